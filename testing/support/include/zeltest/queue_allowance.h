// Queue bytes without the per-user limit, for test programs that run as
// their namespace's root and hold many queues at once (daemons and their
// stand-ins): included once or more, registered once per program.
#ifndef ZELTEST_QUEUE_ALLOWANCE_H
#define ZELTEST_QUEUE_ALLOWANCE_H

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zeltest {

class QueueAllowance : public ::testing::Environment {
public:
    void SetUp() override
    {
        struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MSGQUEUE, &r);
    }
};

inline const auto *const kQueueAllowance = ::testing::AddGlobalTestEnvironment(new QueueAllowance);

} // namespace zeltest

#endif
