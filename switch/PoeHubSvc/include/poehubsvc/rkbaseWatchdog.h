// Supervision of the Wi-Fi bases on PoE ports 2 and 3: a base that is not
// discovered in time, that no camera joins in time, or that does not power
// down after it was told to, gets its port power-cycled through RailSvc,
// at most three times per recovery. The main loop reports events; a thread
// of its own checks the limits once a second while some port waits.
//
// One watchdog per process: every member is static. Every method and each
// port step of the thread work under one mutex; the thread's 1 s sleeps and
// the pause between the off and on messages run without it. Waits run on
// the clock seam.
#ifndef POEHUBSVC_RKBASEWATCHDOG_H
#define POEHUBSVC_RKBASEWATCHDOG_H

#include "zelsys/clock.h"

#include <stdint.h>

#include <atomic>
#include <bitset>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wwdEntry {
    enum State : int32_t {
        IDLE = 0,
        WAIT_DISCOVERY = 1,
        WAIT_JOIN = 2,
        WAIT_POWEROFF = 3,
    };
    static const char *const enum2str[4];

    zel::Clock::Steady::time_point time{};
    int32_t state = IDLE;
    int32_t thr = 0;
    int32_t cnt = 0;
    bool id = false;
    bool joined = false;

    // The state's text, "Unknown state" for 4 or more (and below 0).
    const char *state2str() const;
    // state, thr and cnt 0, both flags false, time now.
    void reset();
};

class rkbaseWatchdog {
public:
    static constexpr int kDiscoveryWaitS = 90;
    static constexpr int kInitialJoinWaitS = 300;
    static constexpr int kPowerOffWaitS = 60;
    static constexpr int kRediscoveryWaitS = 180;
    static constexpr int kMaxTriggers = 2; // the limit is reached above this

    static void macDetected(int port);
    static void needKavro(int port, bool force);
    static void kavroFound(int port);
    static void shutdownToPoweroff(int port);
    static void portPoweredDown(int port);
    static void updateDockState(int port, bool docked);
    static void isUploading(int port, bool uploading);
    static bool isActive(int port);
    static void start(int index);
    static void stop();
    static void stopIfNotActive();
    static void LogState();

    // One pass of the thread over ports 0 to 4 (recoveries included).
    static void CheckOnce();
    // Test seam: while false, start() creates no thread (tests drive
    // CheckOnce themselves). True at start.
    static void SetThreadEnabled(bool enabled);
    // Test seam: every entry, bit and limit back to the start values,
    // after stopping a running thread.
    static void ResetForTest();

    // Copies for tests and the dump.
    static wwdEntry Entry(int port);
    static int32_t NeedKavroTimeout();
    static bool ThreadRunning();

private:
    static void run();
    static void logStateLocked();
    static void stopLocked(std::unique_lock<std::mutex> &lock);
    static void stopIfIdleLocked(std::unique_lock<std::mutex> &lock);
    static bool checkPort(int port, std::unique_lock<std::mutex> &lock);

    static std::vector<wwdEntry> portMonitor;
    static std::bitset<5> portUploading;
    static std::bitset<5> kavroDockedOnPort;
    static int32_t needKavroTimeoutS;
    static std::atomic<bool> running;
    static std::shared_ptr<std::thread> wd;
    static std::mutex lock;
    static std::atomic<bool> threadEnabled;
};

#endif
