// Moving the virtual clock in the tests of the workers and their watchdogs.
#ifndef PEERBROKER_TESTS_WATCHDOG_STEPS_H
#define PEERBROKER_TESTS_WATCHDOG_STEPS_H

#include "PeerBroker/ChannelWatchDog.h"
#include "log_capture.h"
#include "zelsys/clock.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace pbtest {

// Waits (real time, up to 30 s) until sleepers threads wait on the clock,
// or done(): 1 asleep, 2 done, 0 neither came. Costs nothing when the
// threads are asleep already, as they are unless a loaded machine holds one
// up.
inline int AsleepOrDone(zel::VirtualClock &clock, size_t sleepers, const std::function<bool()> &done)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
        if (clock.Sleepers() >= sleepers)
            return 1;
        if (done())
            return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// Advances by step until done() or maxSteps steps. With sleepers, a step
// waits until that many threads wait on the clock: time does not pass a
// thread that a loaded machine holds up.
inline void StepUntil(zel::VirtualClock &clock, std::chrono::milliseconds step, int maxSteps,
                      const std::function<bool()> &done, size_t sleepers = 0)
{
    for (int i = 0; i < maxSteps && !done(); ++i) {
        if (sleepers > 0 && AsleepOrDone(clock, sleepers, done) != 1)
            return;
        clock.Advance(step);
    }
}

// Advances 100 ms at a time (each step once sleepers threads wait on the
// clock) until the log shows restartText; the seconds from lastPing (wall
// nanoseconds) to then, or 0 when it never came.
inline double SecondsUntilRestart(zel::VirtualClock &clock, const SyslogCapture &log, const std::string &restartText,
                                  int64_t lastPing, size_t sleepers = 0)
{
    int64_t restartedAt = 0;
    StepUntil(
        clock, std::chrono::milliseconds(100), 450,
        [&] {
            if (log.count(restartText) == 0)
                return false;
            restartedAt = peerbroker::WallNanos();
            return true;
        },
        sleepers);
    return restartedAt == 0 ? 0.0 : static_cast<double>(restartedAt - lastPing) / 1e9;
}

// Advances 1 s at a time, pausing in real time (a restart joins its old
// thread in real time), until the log holds text n times; with sleepers as
// in StepUntil.
inline void StepUntilLogged(zel::VirtualClock &clock, const SyslogCapture &log, const std::string &text, size_t n,
                            size_t sleepers = 0)
{
    StepUntil(
        clock, std::chrono::seconds(1), 100,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return log.count(text) == n;
        },
        sleepers);
}

// Holds every thread that enters WatchDog::start() until WatchDog::stop()
// has returned, so that a worker on its way in starts its watchdog after its
// owner stopped it. Destroy it once the workers have been joined.
template <typename WatchDog>
class StartAfterStop {
public:
    StartAfterStop()
    {
        WatchDog::setTestHook([this](peerbroker::WatchDogPoint point) {
            std::unique_lock<std::mutex> hold(lock_);
            if (point == peerbroker::WatchDogPoint::Starting) {
                ++held_;
                // Bounded only so that a broken stop cannot hang the test.
                cv_.wait_for(hold, std::chrono::seconds(60), [this] { return stopped_; });
            } else if (point == peerbroker::WatchDogPoint::Stopped) {
                stopped_ = true;
                cv_.notify_all();
            }
        });
    }
    ~StartAfterStop() { WatchDog::setTestHook(nullptr); }
    StartAfterStop(const StartAfterStop &) = delete;
    StartAfterStop &operator=(const StartAfterStop &) = delete;
    // Threads that entered start().
    int held()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return held_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int held_ = 0;
    bool stopped_ = false;
};

// Signals when a thread reaches WatchDog::stop()'s join, with its flag
// cleared.
template <typename WatchDog>
class JoinSignal {
public:
    JoinSignal()
    {
        WatchDog::setTestHook([this](peerbroker::WatchDogPoint point) {
            if (point != peerbroker::WatchDogPoint::Joining)
                return;
            std::lock_guard<std::mutex> hold(lock_);
            joining_ = true;
            cv_.notify_all();
        });
    }
    ~JoinSignal() { WatchDog::setTestHook(nullptr); }
    JoinSignal(const JoinSignal &) = delete;
    JoinSignal &operator=(const JoinSignal &) = delete;
    bool wait(std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, timeout, [this] { return joining_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool joining_ = false;
};

// Advances 1 s at a time until done is ready, for at most limit of real time.
inline bool AdvanceUntilReady(zel::VirtualClock &clock, std::future<void> &done, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        clock.Advance(std::chrono::seconds(1));
    }
    return true;
}

} // namespace pbtest

#endif
