// In-process peerlink tests: logging as peerlink, with its trace levels,
// set up once per test program.
#ifndef PEERLINK_TESTS_PEERLINK_ENV_H
#define PEERLINK_TESTS_PEERLINK_ENV_H

#include "camcore.h"
#include "peerlink.h"

#include <gtest/gtest.h>

class PeerLinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        zel_start_logging("peerlink");
        zel_register_log_filters();
    }
};

inline const ::testing::Environment *const g_peerLinkEnv = ::testing::AddGlobalTestEnvironment(new PeerLinkEnv);

#endif
