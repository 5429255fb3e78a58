// The watchdog of PeerBroker's worker threads: a thread that restarts its
// worker when the worker has not pinged for more than 30 s of wall time.
// A wall-clock step of 3 s or more between two passes (the base's time being
// set, or the watchdog held up) counts as a fresh ping; a step back restarts
// nothing. Each watchdog is one instantiation over a traits class giving its
// texts and its worker's restart:
//   struct Traits {
//       static constexpr const char *kStarted, *kRestarting, *kEnded, *kStopped;
//       static void Restart();
//   };
//
// The worker starts its watchdog on its way in; the owner stops it before the
// worker. The owner's start enables the watchdog before it starts the worker,
// and stop() disables it: a worker that reaches start() after the stop (one
// started just before, or one the watchdog's last restart made) starts none,
// so one stop is enough whatever the threads' order.
#ifndef PEERBROKER_CHANNELWATCHDOG_H
#define PEERBROKER_CHANNELWATCHDOG_H

#include "zelsys/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace peerbroker {

// One CRI line of a watchdog: location, operation name, ": ", text. Kept out
// of line so that this header does not bring in a logging macro.
void WatchDogLog(const char *file, int line, const char *func, const char *op, const char *text);
#define PB_WATCHDOG_LOG(op, text) ::peerbroker::WatchDogLog(__FILE__, __LINE__, __func__, op, text)

// Points of start() and stop() where a test can hold the calling thread.
enum class WatchDogPoint {
    Starting, // start() entered (the worker on its way in)
    Joining,  // stop() has cleared the flag and is about to join the thread
    Stopped,  // stop() returns
};

// Wall-clock nanoseconds since the epoch, as kept by the watchdogs.
inline int64_t WallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(zel::GetClock().WallNow().time_since_epoch())
        .count();
}

template <typename Traits>
class ChannelWatchDog {
public:
    // Lets the worker's start() start the watchdog; the owner calls it before
    // it starts the worker. Undone by stop().
    static void enable()
    {
        std::lock_guard<std::mutex> lock(control);
        enabled = true;
    }

    // Starts the watchdog thread unless one is held or the watchdog is
    // disabled.
    static void start()
    {
        testPoint(WatchDogPoint::Starting);
        std::lock_guard<std::mutex> lock(control);
        if (wd || !enabled)
            return;
        running = true;
        wd = std::make_shared<std::thread>(&ChannelWatchDog::run);
    }

    // Disables the watchdog and ends its thread: clears the flag, joins the
    // thread, and only then drops it, so that a worker the watchdog restarts
    // meanwhile finds it in place and starts no other. Called by the owner,
    // never by the worker or the watchdog.
    static void stop()
    {
        std::lock_guard<std::mutex> serial(stopLock);
        std::shared_ptr<std::thread> t;
        {
            std::lock_guard<std::mutex> lock(control);
            enabled = false;
            if (wd) {
                running = false;
                t = wd;
            }
        }
        if (t) {
            testPoint(WatchDogPoint::Joining);
            // Without the lock: a restart in progress may start a worker,
            // whose start() takes it.
            if (t->joinable())
                t->join();
            {
                std::lock_guard<std::mutex> lock(control);
                wd.reset();
            }
            PB_WATCHDOG_LOG("stop", Traits::kStopped);
        }
        testPoint(WatchDogPoint::Stopped);
    }

    static void ping() { lastUpdate = WallNanos(); }
    static bool isRunning()
    {
        std::lock_guard<std::mutex> lock(control);
        return wd != nullptr;
    }
    // The worker's last ping, wall-clock nanoseconds.
    static int64_t lastPing() { return lastUpdate; }

    static void run()
    {
        PB_WATCHDOG_LOG("run", Traits::kStarted);
        int64_t lastTimeSync = WallNanos();
        lastUpdate = lastTimeSync;
        while (running) {
            int64_t now = WallNanos();
            if (static_cast<double>(now - lastTimeSync) / 1e9 >= 3.0) {
                lastUpdate = now;
                lastTimeSync = now;
            } else {
                lastTimeSync = now;
                if (static_cast<double>(now - lastUpdate.load()) / 1e9 > 30.0) {
                    PB_WATCHDOG_LOG("run", Traits::kRestarting);
                    Traits::Restart();
                    lastUpdate = WallNanos();
                    lastTimeSync = lastUpdate;
                }
            }
            zel::GetClock().SleepFor(std::chrono::seconds(1));
        }
        PB_WATCHDOG_LOG("run", Traits::kEnded);
    }

    // Test seam: hook called on the calling thread at each WatchDogPoint;
    // empty to remove it (with no thread in start() or stop()).
    static void setTestHook(std::function<void(WatchDogPoint)> hook)
    {
        std::lock_guard<std::mutex> lock(hookLock);
        testHook = std::move(hook);
    }

private:
    static void testPoint(WatchDogPoint point)
    {
        std::function<void(WatchDogPoint)> hook;
        {
            std::lock_guard<std::mutex> lock(hookLock);
            hook = testHook;
        }
        if (hook)
            hook(point);
    }

    static inline std::mutex stopLock; // one stop at a time: one join
    static inline std::mutex control;  // wd, enabled
    static inline bool enabled = false;
    static inline std::shared_ptr<std::thread> wd;
    static inline std::atomic<bool> running{false};
    static inline std::atomic<int64_t> lastUpdate{0};
    static inline std::mutex hookLock;
    static inline std::function<void(WatchDogPoint)> testHook;
};

} // namespace peerbroker

#endif
