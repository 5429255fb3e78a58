// Moving the virtual clock in the tests of the workers and their watchdogs.
#ifndef PEERBROKER_TESTS_WATCHDOG_STEPS_H
#define PEERBROKER_TESTS_WATCHDOG_STEPS_H

#include "PeerBroker/ChannelWatchDog.h"
#include "log_capture.h"
#include "zelsys/clock.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace pbtest {

// Advances by step until done() or maxSteps steps.
inline void StepUntil(zel::VirtualClock &clock, std::chrono::milliseconds step, int maxSteps,
                      const std::function<bool()> &done)
{
    for (int i = 0; i < maxSteps && !done(); ++i)
        clock.Advance(step);
}

// Advances 100 ms at a time until the log shows restartText; the seconds
// from lastPing (wall nanoseconds) to then, or 0 when it never came.
inline double SecondsUntilRestart(zel::VirtualClock &clock, const SyslogCapture &log, const std::string &restartText,
                                  int64_t lastPing)
{
    int64_t restartedAt = 0;
    StepUntil(clock, std::chrono::milliseconds(100), 450, [&] {
        if (log.count(restartText) == 0)
            return false;
        restartedAt = peerbroker::WallNanos();
        return true;
    });
    return restartedAt == 0 ? 0.0 : static_cast<double>(restartedAt - lastPing) / 1e9;
}

// Advances 1 s at a time, pausing in real time (a restart joins its old
// thread in real time), until the log holds text n times.
inline void StepUntilLogged(zel::VirtualClock &clock, const SyslogCapture &log, const std::string &text, size_t n)
{
    StepUntil(clock, std::chrono::seconds(1), 100, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return log.count(text) == n;
    });
}

} // namespace pbtest

#endif
