// GenericMgr<P>: runs one DCP protocol engine of message set P for an
// application. The first start() makes the engine (version v1, the process's
// ECP hub at 127.0.0.1:60010); with a receive callback set, start() also runs
// a listener thread that hands every received message and, when an event
// callback is set, every engine event to the callbacks; a watchdog thread
// restarts the listener when it has not reported for more than 3 s (a
// callback that blocks that long). Users link `dcp` and the set's engine.
//
//   GenericMgr<dcp::Dmp> mgr("DmpMgr");
//   mgr.start();                           // the engine only
//   mgr.receiveCallback = ...; mgr.eventCallback = ...;
//   mgr.stop(); mgr.start();               // listener and watchdog
//   mgr.engine->Send(...);                 // the application sends itself
//   mgr.stop();                            // both threads joined
//
// Set the callbacks while no listener runs: a listener runs a copy of the
// receive callback and reads the event callback as it was when it began.
// Both callbacks run on the listener thread. Time (the 1 s waits, the 3 s
// limit, the last report) comes from zel::GetClock(); stop() wakes the
// threads' waits at once. The engine lives as long as the manager.
#ifndef ZELLIB_GENERICMGR_H
#define ZELLIB_GENERICMGR_H

#include "dcp/DataElement.h"
#include "dcp/ProtocolEngine.h"
#include "zelSelectTrigger.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// "genericmgr:<line> [<function>]  : " lines at INF through SysLogMsg.
#define GENERIC_MGR_LOG                                                                                      \
    for (bool gm_log_on_ = LogClient::Enabled(LVL_INF); gm_log_on_; gm_log_on_ = false)                    \
    SysLogMsg().Log(LVL_INF, LogClient::Instance()->ProcessName())                                          \
        << "genericmgr:" << __LINE__ << " [" << __func__ << "] "                                            \
        << " : "

template <typename P>
class GenericMgr {
public:
    using MsgId = typename P::MsgId;
    using Engine = dcp::ProtocolEngine<P>;
    using ReceiveCallback_t = std::function<void(dcp::ReceiveInfo<MsgId>, std::unique_ptr<dcp::DataElement>)>;
    using EventCallback_t = std::function<void(dcp::EngineEvent &)>;
    using Clock = zel::Clock;

    // The restarter of the listener. Its thread keeps running across the
    // restarts it makes; only stop() ends it.
    class genericMgrWatchDog {
    public:
        genericMgrWatchDog(std::string mgrName, GenericMgr *owner) : manager(owner), name(std::move(mgrName)) {}

        // Called by the listener whenever it reports.
        void ping() { lastPing = zel::GetClock().Now(); }
        // Seconds since the last report.
        double secondsSincePing() const
        {
            return std::chrono::duration<double>(zel::GetClock().Now() - lastPing.load()).count();
        }
        std::thread::id threadId() const { return thread ? thread->get_id() : std::thread::id(); }

    private:
        friend class GenericMgr;

        void start()
        {
            running = true;
            lastPing = zel::GetClock().Now();
            thread = std::make_shared<std::thread>(&genericMgrWatchDog::run, this);
        }
        // Clears the flag, wakes the thread and joins it.
        void stop()
        {
            {
                std::lock_guard<std::mutex> lock(waitLock);
                running = false;
            }
            wake.notify_all();
            if (thread && thread->joinable())
                thread->join();
            thread.reset();
        }

        void run()
        {
            GENERIC_MGR_LOG << name << ": WatchDog thread started";
            lastPing = zel::GetClock().Now();
            while (running) {
                const double seconds = secondsSincePing();
                if (seconds > 3.0) {
                    GENERIC_MGR_LOG << name << ":  thread stopped for " << seconds << "s , restarting! ";
                    manager->restartListener();
                    lastPing = zel::GetClock().Now();
                }
                std::unique_lock<std::mutex> lock(waitLock);
                zel::GetClock().WaitFor(wake, lock, std::chrono::seconds(1), [this] { return !running; });
            }
            GENERIC_MGR_LOG << name << ": WatchDog thread stopped!";
        }

        std::shared_ptr<std::thread> thread;
        std::atomic<bool> running{false};
        // Written by the listener, read by the watchdog.
        std::atomic<Clock::Steady::time_point> lastPing{Clock::Steady::time_point()};
        GenericMgr *manager;
        std::string name;
        std::mutex waitLock;
        std::condition_variable wake;
    };

    explicit GenericMgr(std::string mgrName) : name(std::move(mgrName)) {}
    GenericMgr(const GenericMgr &) = delete;
    GenericMgr &operator=(const GenericMgr &) = delete;
    // Stops what still runs: a running thread is never released.
    ~GenericMgr() { stop(); }

    // Makes the engine when there is none; starts the listener (and through
    // it the watchdog) when none runs and a receive callback is set.
    bool start()
    {
        std::lock_guard<std::mutex> lock(control);
        startLocked();
        return true;
    }

    // Stops the watchdog, then the listener. Nothing happens when neither
    // runs; a second stop is harmless.
    bool stop()
    {
        std::shared_ptr<genericMgrWatchDog> wd;
        {
            std::lock_guard<std::mutex> lock(control);
            if (!listener && !watchdog)
                return true;
            // No listener starts and no watchdog is made until stop ends.
            stopping = true;
            wd = std::move(watchdog);
        }
        // Without the lock: a restart in progress on the watchdog takes it.
        if (wd) {
            wd->stop();
            GENERIC_MGR_LOG << name << " WatchDog stopped";
        }
        std::shared_ptr<std::thread> old;
        {
            std::lock_guard<std::mutex> lock(control);
            old = takeListener();
        }
        joinListener(old);
        std::lock_guard<std::mutex> lock(control);
        stopping = false;
        return true;
    }

    // Whether a listener or a watchdog runs.
    bool isRunning() const
    {
        std::lock_guard<std::mutex> lock(control);
        return listener || watchdog;
    }
    // The watchdog's thread, or an empty id when none runs.
    std::thread::id watchdogThreadId() const
    {
        std::lock_guard<std::mutex> lock(control);
        return watchdog ? watchdog->threadId() : std::thread::id();
    }

    // Made by the first start; the application sends through it.
    std::shared_ptr<Engine> engine;
    ReceiveCallback_t receiveCallback;
    EventCallback_t eventCallback;
    const std::string name;

private:
    void startLocked()
    {
        if (!engine)
            engine = std::make_shared<Engine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        if (!listener && !stopping && receiveCallback) {
            // Set before the thread exists, so that a stop right after ends it.
            running = true;
            ReceiveCallback_t receive = receiveCallback;
            listener = std::make_shared<std::thread>(&GenericMgr::run, this, std::move(receive));
        }
        GENERIC_MGR_LOG << name << " Mgr started";
    }

    // Takes the listener out under the lock, clearing its flag.
    std::shared_ptr<std::thread> takeListener()
    {
        std::shared_ptr<std::thread> old = std::move(listener);
        if (old) {
            std::lock_guard<std::mutex> wait(waitLock);
            running = false;
        }
        listenerWake.notify_all();
        return old;
    }

    static void joinListener(const std::shared_ptr<std::thread> &old)
    {
        if (old && old->joinable())
            old->join();
    }

    // The watchdog's restart: the old listener is joined (its callback in
    // progress completes first), then a new one starts.
    void restartListener()
    {
        std::shared_ptr<std::thread> old;
        {
            std::lock_guard<std::mutex> lock(control);
            old = takeListener();
        }
        joinListener(old);
        std::lock_guard<std::mutex> lock(control);
        if (!stopping)
            startLocked();
    }

    // The watchdog the listener reports to, made when none runs.
    std::shared_ptr<genericMgrWatchDog> attachWatchDog()
    {
        std::lock_guard<std::mutex> lock(control);
        if (!watchdog && !stopping) {
            watchdog = std::make_shared<genericMgrWatchDog>(name, this);
            watchdog->start();
        }
        return watchdog;
    }

    // The listener: body of its thread.
    void run(ReceiveCallback_t receive)
    {
        GENERIC_MGR_LOG << name << ": listener thread started";
        std::shared_ptr<genericMgrWatchDog> wd = attachWatchDog();
        auto report = [&wd] {
            if (wd)
                wd->ping();
        };
        EventCallback_t onEvent = eventCallback;
        std::shared_ptr<zel::SelectTrigger> trigger;
        if (onEvent) {
            // The engine keeps one trigger and refuses a second: an earlier
            // listener's goes first. Set once, so that events queued while
            // no listener ran are fetched too.
            trigger = std::make_shared<zel::SelectTrigger>();
            engine->ClrEventTrigger();
            engine->SetEventTrigger(trigger);
            trigger->Set();
        }
        while (running) {
            if (trigger) {
                pollfd pfd{trigger->GetFd(), POLLIN, 0};
                if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
                    dcp::EngineEventInfo info;
                    if (engine->GetEngineEvent(info) == dcp::Status::Success)
                        onEvent(info.event);
                    else
                        trigger->Clear();
                }
            }
            if (!engine->MessageWaiting()) {
                std::unique_lock<std::mutex> lock(waitLock);
                zel::GetClock().WaitFor(listenerWake, lock, std::chrono::seconds(1), [this] { return !running; });
                lock.unlock();
                report();
                continue;
            }
            dcp::ReceiveInfo<MsgId> info{};
            std::unique_ptr<dcp::DataElement> element;
            const dcp::Status status = engine->Receive(info, element, 1000);
            report();
            if (status == dcp::Status::Success && receive)
                receive(info, std::move(element));
        }
        GENERIC_MGR_LOG << name << ": listener thread stopped!";
    }

    mutable std::mutex control; // listener, watchdog, stopping; start, stop, restart
    std::shared_ptr<std::thread> listener;
    std::atomic<bool> running{false};
    std::mutex waitLock; // the listener's 1 s wait
    std::condition_variable listenerWake;
    std::shared_ptr<genericMgrWatchDog> watchdog;
    bool stopping = false;
};

#endif
