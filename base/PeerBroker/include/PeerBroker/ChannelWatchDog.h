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
#ifndef PEERBROKER_CHANNELWATCHDOG_H
#define PEERBROKER_CHANNELWATCHDOG_H

#include "zelsys/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace peerbroker {

// One CRI line of a watchdog: location, operation name, ": ", text. Kept out
// of line so that this header does not bring in a logging macro.
void WatchDogLog(const char *file, int line, const char *func, const char *op, const char *text);
#define PB_WATCHDOG_LOG(op, text) ::peerbroker::WatchDogLog(__FILE__, __LINE__, __func__, op, text)

// Wall-clock nanoseconds since the epoch, as kept by the watchdogs.
inline int64_t WallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(zel::GetClock().WallNow().time_since_epoch())
        .count();
}

template <typename Traits>
class ChannelWatchDog {
public:
    static void start()
    {
        std::lock_guard<std::mutex> lock(control);
        if (wd)
            return;
        running = true;
        wd = std::make_shared<std::thread>(&ChannelWatchDog::run);
    }

    static void stop()
    {
        std::shared_ptr<std::thread> t;
        {
            std::lock_guard<std::mutex> lock(control);
            if (!wd)
                return;
            running = false;
            t = std::move(wd);
        }
        if (t->joinable())
            t->join();
        PB_WATCHDOG_LOG("stop", Traits::kStopped);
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

private:
    static inline std::mutex control;
    static inline std::shared_ptr<std::thread> wd;
    static inline std::atomic<bool> running{false};
    static inline std::atomic<int64_t> lastUpdate{0};
};

} // namespace peerbroker

#endif
