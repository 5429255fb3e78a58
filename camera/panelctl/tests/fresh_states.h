// In-process panelctl tests: logging under the daemon's category and the
// three state stacks as initializeStates leaves them.
#ifndef PANELCTL_TESTS_FRESH_STATES_H
#define PANELCTL_TESTS_FRESH_STATES_H

#include "panelctl.h"

#include <gtest/gtest.h>

class FreshStates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zel_start_logging("panelctl"); }

    void SetUp() override
    {
        run_states.reset();
        error_states.reset();
        message_states.reset();
        initializeStates();
        for (auto &r : ledBlinkReasons)
            r.store(false);
    }
};

#endif
