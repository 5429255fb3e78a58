// The library logs through the process's category, as in the daemon.
#include "camcore.h"

#include <gtest/gtest.h>

namespace {

class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { zel_start_logging("mediats_test"); }
};

const ::testing::Environment *const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

} // namespace
