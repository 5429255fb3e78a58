// Shared set-up of the mediahw tests: a device root with the sensor FPGA's
// attributes, a configuration record, a clock whose waits are journalled,
// and platform/daemon hooks that journal their calls and return injected
// results.
#ifndef MEDIAHW_TESTS_HW_FIXTURE_H
#define MEDIAHW_TESTS_HW_FIXTURE_H

#include "mediahw/mediahw.h"

#include "cam_common.h"
#include "camcore.h"

#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hwtest {

// Results the hooks return, by name ("DRV_init", "startEncoders", ...);
// unnamed hooks return 0 (checkAudioInput 1).
void SetHookResult(const std::string &hook, int result);
void ResetHooks();
// Wires every hook of ops to the journalling fakes.
void WireHooks(MediaHwOps &ops);

// Journals each sleep as "sleep <ms>" and advances at once.
class JournalClock : public zel::ManualClock {
public:
    void SleepFor(std::chrono::milliseconds d) override;
};

class HwTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Journal lines without the process-name prefix, optionally only those
    // starting with prefix; Mark() hides everything written so far.
    std::vector<std::string> Journal(const std::string &prefix = "") const;
    void Mark();
    // An FPGA attribute's file content.
    std::string Attr(const std::string &name) const;
    void SetAttr(const std::string &name, const std::string &value) const;
    void SetBoard(const std::string &fact, const std::string &value) const;

    std::unique_ptr<zeltest::TempRoot> root_;
    std::unique_ptr<zeltest::ZlogCapture> log_;
    JournalClock clock_;
    std::unique_ptr<configParams_t> cfg_;
    MediaHwState s_;
    size_t mark_ = 0;
};

} // namespace hwtest

#endif
