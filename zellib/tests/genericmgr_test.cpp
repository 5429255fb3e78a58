// GenericMgr over the device-management set against the scripted ECP hub on
// 127.0.0.1:60010, on the virtual clock: one listener and one watchdog per
// running manager, the event trigger only with an event callback (and armed
// again by every new listener), the watchdog's restart of a listener stuck
// in its callback, and stop. Every wait of the test thread is bounded.
#include "zellib/genericmgr.h"

#include "../../libdcp/tests/ecp_hub_peer.h"
#include "dcp/Dmp.h"
#include "log_capture.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Mgr = GenericMgr<dcp::Dmp>;
using namespace std::chrono_literals;

constexpr dcp::u16 kSwitchType = 0x4002;
constexpr dcp::u64 kSwitchUid = 0x1a2b3c;

// Polls pred in real time for at most ms.
bool WaitReal(int ms, const std::function<bool()> &pred)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Runs fn on a thread of its own, calling tick (when set) while it runs; a
// call that does not end within ms fails the program at once instead of
// leaving the test hanging.
void Bounded(const char *what, int ms, std::function<void()> fn, std::function<void()> tick = {})
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn, done] {
        fn();
        *done = true;
    });
    if (!WaitReal(ms, [&] {
            if (!done->load() && tick)
                tick();
            return done->load();
        })) {
        fprintf(stderr, "%s did not end within %d ms\n", what, ms);
        fflush(stderr);
        std::abort();
    }
    t.join();
}

bool TaskExists(long tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// What the callbacks saw.
struct Seen {
    std::mutex lock;
    std::vector<std::string> messages; // "<id> <UPGRADE_STATUS>"
    std::vector<int> events;
    std::vector<long> listenerTids;
    void message(const std::string &m)
    {
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(m);
        listenerTids.push_back(static_cast<long>(syscall(SYS_gettid)));
    }
    void event(dcp::EngineEvent e)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(static_cast<int>(e));
    }
    size_t messageCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
    size_t eventCount(dcp::EngineEvent e)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (int v : events)
            n += v == static_cast<int>(e);
        return n;
    }
};

class GenericMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate (port 60010)";
        LogClient::Instance()->Level(0xFFFF);
        zel::SetClock(&clock_);
    }
    void TearDown() override
    {
        // A case that failed half-way may leave a callback asleep on the
        // clock: time moves on until the stop is through.
        if (mgr_)
            Bounded("stop", 30000, [this] { mgr_->stop(); }, [this] { clock_.Advance(1s); });
        mgr_.reset();
        client_.reset();
        zel::SetClock(nullptr);
        LogClient::Instance()->Level(kDefaultLogMask);
    }

    // A manager whose callbacks record into seen_; events only when asked.
    void Make(bool withEvents)
    {
        mgr_ = std::make_unique<Mgr>("DmpMgr");
        SetCallbacks(withEvents);
    }
    void SetCallbacks(bool withEvents)
    {
        mgr_->receiveCallback = [this](dcp::ReceiveInfo<dcp::DmpMessageId> info,
                                       std::unique_ptr<dcp::DataElement> element) {
            auto facts = zel::dynamic_unique_pointer_cast<dcp::DeviceConfigurationElement>(std::move(element));
            std::string status = facts ? facts->configuration["UPGRADE_STATUS"] : "-";
            if (onMessage_)
                onMessage_();
            seen_.message(std::to_string(static_cast<int>(info.messageId)) + " " + status);
        };
        if (withEvents)
            mgr_->eventCallback = [this](dcp::EngineEvent &e) { seen_.event(e); };
    }
    // Starts the manager and takes its engine's connection at the hub.
    void StartAndConnect()
    {
        mgr_->start();
        client_ = hub_.Accept(30000);
        ASSERT_NE(client_, nullptr);
        dcp::ByteVector subscribe;
        ASSERT_TRUE(client_->Read(subscribe, 30000));
    }
    void SetVersion()
    {
        ASSERT_TRUE(client_->Send(
            dcptest::MakeAdmin(dcp::EcpMessageId::SetVersion, static_cast<dcp::u8>(dcp::ProtocolId::Dmp), 1)));
    }
    void FromSwitch(const std::string &upgradeStatus)
    {
        dcp::DeviceConfigurationElement facts({{"UPGRADE_STATUS", upgradeStatus}});
        dcp::ByteVector payload;
        facts.Encode(payload);
        ASSERT_TRUE(client_->Send(dcptest::MakeUser(static_cast<dcp::u8>(dcp::ProtocolId::Dmp), 1,
                                                     static_cast<dcp::u16>(dcp::DmpMessageId::DeviceConfiguration),
                                                     payload, kSwitchType, kSwitchUid)));
    }
    // Advances the clock 1 s at a time (with a real pause for the sockets)
    // until done(), at most maxSteps times (and 60 s of real time). A step
    // waits until sleepers threads wait on the clock: on a loaded machine,
    // time does not pass a late listener by.
    bool StepUntil(int maxSteps, const std::function<bool()> &done, size_t sleepers = 2)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; i < maxSteps && std::chrono::steady_clock::now() < end; ++i) {
            bool asleep = false;
            for (auto wait = std::chrono::steady_clock::now() + 30s; !asleep;) {
                if (done())
                    return true;
                if (std::chrono::steady_clock::now() > wait) {
                    ADD_FAILURE() << "fewer than " << sleepers << " threads wait on the clock";
                    return false;
                }
                asleep = clock_.WaitForSleepers(sleepers, 100ms);
            }
            clock_.Advance(1s);
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    // Steps until what the hub sent reached the callbacks: the engine takes
    // it in real time, the listener on its next turn, however many virtual
    // seconds a loaded machine takes for it.
    bool Deliver(const std::function<bool()> &done) { return StepUntil(1000, done); }

    // One per case: an engine of an earlier case never meets this one.
    dcptest::EcpHubPeer hub_{60010};
    std::unique_ptr<dcptest::HubClient> client_;
    zel::VirtualClock clock_;
    SyslogCapture log_;
    Seen seen_;
    std::function<void()> onMessage_;
    std::unique_ptr<Mgr> mgr_;
};

TEST_F(GenericMgrTest, StartWithoutReceiveCallbackMakesTheEngineOnly)
{
    mgr_ = std::make_unique<Mgr>("DmpMgr");
    EXPECT_EQ(mgr_->engine, nullptr);
    mgr_->start();
    ASSERT_NE(mgr_->engine, nullptr);
    auto engine = mgr_->engine;
    mgr_->start();
    EXPECT_EQ(mgr_->engine, engine) << "the engine is made once";
    EXPECT_FALSE(mgr_->isRunning());
    EXPECT_EQ(log_.count("DmpMgr Mgr started"), 2u);
    EXPECT_EQ(log_.count("listener thread started"), 0u);
    Bounded("stop", 30000, [this] {
        mgr_->stop();
        mgr_->stop();
    });
    EXPECT_EQ(log_.count("WatchDog"), 0u);
}

TEST_F(GenericMgrTest, StartTwiceRunsOneListenerAndStopTwiceIsHarmless)
{
    Make(false);
    StartAndConnect();
    mgr_->start();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s)) << "listener and watchdog";
    EXPECT_EQ(log_.count("DmpMgr: listener thread started"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: WatchDog thread started"), 1u);
    EXPECT_TRUE(mgr_->isRunning());
    const auto wd = mgr_->watchdogThreadId();
    EXPECT_NE(wd, std::thread::id());

    SetVersion();
    FromSwitch("N/A");
    ASSERT_TRUE(Deliver([&] { return seen_.messageCount() == 1; }));
    EXPECT_EQ(seen_.messages[0], "2 N/A");
    const long listenerTid = seen_.listenerTids[0];

    Bounded("stop", 30000, [this] { mgr_->stop(); });
    EXPECT_EQ(log_.count(" WatchDog stopped"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: WatchDog thread stopped!"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: listener thread stopped!"), 1u);
    EXPECT_FALSE(mgr_->isRunning());
    EXPECT_EQ(mgr_->watchdogThreadId(), std::thread::id());
    EXPECT_FALSE(TaskExists(listenerTid)) << "the listener is joined";

    Bounded("second stop", 30000, [this] { mgr_->stop(); });
    EXPECT_EQ(log_.count(" WatchDog stopped"), 1u);
    EXPECT_EQ(log_.count("thread stopped!"), 2u);

    // Started again: a new pair on the same engine, messages flow again.
    auto engine = mgr_->engine;
    mgr_->start();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    EXPECT_EQ(mgr_->engine, engine);
    EXPECT_EQ(log_.count("DmpMgr: listener thread started"), 2u);
    EXPECT_EQ(log_.count("DmpMgr: WatchDog thread started"), 2u);
    FromSwitch("Staging 1-2-3-4");
    ASSERT_TRUE(Deliver([&] { return seen_.messageCount() == 2; }));
    EXPECT_EQ(seen_.messages[1], "2 Staging 1-2-3-4");
    Bounded("stop", 30000, [this] { mgr_->stop(); });
    EXPECT_EQ(log_.count(" WatchDog stopped"), 2u);
    EXPECT_EQ(log_.count("restarting!"), 0u);
}

TEST_F(GenericMgrTest, NoEventCallbackLeavesTheEngineWithoutTrigger)
{
    Make(false);
    StartAndConnect();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    SetVersion();
    FromSwitch("N/A");
    ASSERT_TRUE(Deliver([&] { return seen_.messageCount() == 1; }));
    // The listener is past its set-up: had it set a trigger, clearing would
    // succeed.
    EXPECT_EQ(mgr_->engine->ClrEventTrigger(), dcp::Status::E_Trigger_Clr);
    EXPECT_TRUE(seen_.events.empty());
}

// The context's sequence (start, callbacks, stop, start) and later stops and
// starts: each new listener takes the engine's events.
TEST_F(GenericMgrTest, EveryNewListenerReceivesEngineEvents)
{
    mgr_ = std::make_unique<Mgr>("DmpMgr");
    StartAndConnect();
    EXPECT_FALSE(mgr_->isRunning());
    SetCallbacks(true);
    Bounded("stop", 30000, [this] { mgr_->stop(); });
    mgr_->start();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    SetVersion();
    ASSERT_TRUE(Deliver([&] {
        return seen_.eventCount(dcp::EngineEvent::SetVersion) == 1 && seen_.eventCount(dcp::EngineEvent::Online) == 1;
    }));

    for (size_t round = 2; round <= 3; ++round) {
        Bounded("stop", 30000, [this] { mgr_->stop(); });
        mgr_->start();
        ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
        StepUntil(3, [] { return false; });
        SetVersion();
        ASSERT_TRUE(Deliver([&] { return seen_.eventCount(dcp::EngineEvent::SetVersion) == round; }))
            << "round " << round;
    }
    FromSwitch("N/A");
    ASSERT_TRUE(Deliver([&] { return seen_.messageCount() == 1; }));
}

// An event queued while no listener ran reaches the next one.
TEST_F(GenericMgrTest, EventQueuedBetweenListenersIsNotLost)
{
    Make(true);
    StartAndConnect();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    SetVersion();
    ASSERT_TRUE(Deliver([&] { return seen_.eventCount(dcp::EngineEvent::SetVersion) == 1; }));
    Bounded("stop", 30000, [this] { mgr_->stop(); });
    SetVersion(); // the stopped listener's trigger is still in place: queued
    std::this_thread::sleep_for(200ms);
    mgr_->start();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    ASSERT_TRUE(Deliver([&] { return seen_.eventCount(dcp::EngineEvent::SetVersion) == 2; }));
}

TEST_F(GenericMgrTest, CallbackBlockingFiveSecondsIsRestartedByTheWatchDog)
{
    Make(true);
    std::atomic<int> calls{0};
    onMessage_ = [&] {
        if (calls++ == 0)
            zel::GetClock().SleepFor(5s);
    };
    StartAndConnect();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 30s));
    const auto wd = mgr_->watchdogThreadId();
    SetVersion();
    ASSERT_TRUE(Deliver([&] { return seen_.eventCount(dcp::EngineEvent::SetVersion) == 1; }));
    FromSwitch("N/A");
    ASSERT_TRUE(Deliver([&] { return calls.load() == 1; }));

    // The watchdog notices after 3 s, then waits for the callback to end
    // (in the join: one thread on the clock meanwhile).
    ASSERT_TRUE(StepUntil(10, [&] { return log_.count("restarting!") == 1; }));
    ASSERT_TRUE(StepUntil(10, [&] { return log_.count("DmpMgr: listener thread started") == 2; }, 1))
        << "no new listener";
    ASSERT_EQ(log_.count("restarting!"), 1u);
    std::string line;
    for (const std::string &l : log_.texts())
        if (l.find("restarting!") != std::string::npos)
            line = l;
    const std::string head = "DmpMgr:  thread stopped for ";
    const size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 16), "s , restarting! ") << line;
    const double seconds = std::stod(line.substr(at + head.size()));
    EXPECT_GT(seconds, 3.0) << line;
    EXPECT_LE(seconds, 4.5) << line;
    EXPECT_EQ(seen_.messageCount(), 1u) << "the callback finished on the old listener";
    EXPECT_EQ(log_.count("DmpMgr: listener thread stopped!"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: WatchDog thread started"), 1u);
    EXPECT_EQ(mgr_->watchdogThreadId(), wd);

    // The new listener takes messages and events.
    FromSwitch("Pending 2-0-0-1");
    ASSERT_TRUE(Deliver([&] { return seen_.messageCount() == 2; }));
    EXPECT_EQ(seen_.messages[1], "2 Pending 2-0-0-1");
    SetVersion();
    ASSERT_TRUE(Deliver([&] { return seen_.eventCount(dcp::EngineEvent::SetVersion) == 2; }));
    EXPECT_EQ(log_.count("restarting!"), 1u);

    Bounded("stop", 30000, [this] { mgr_->stop(); });
    EXPECT_EQ(log_.count(" WatchDog stopped"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: WatchDog thread stopped!"), 1u);
    EXPECT_EQ(log_.count("DmpMgr: listener thread stopped!"), 2u);
    EXPECT_FALSE(mgr_->isRunning());
    for (long tid : seen_.listenerTids)
        EXPECT_FALSE(TaskExists(tid));
}

} // namespace
