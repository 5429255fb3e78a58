// The power protocol: its text commands and sent states without an engine,
// the ShutDown handshake and the states received from a switch behind the
// scripted ECP hub, and the heartbeat and the two watchdogs on the virtual
// clock. The tests share the process's one Dpp engine and run in order.
#include "PeerBroker/PowerProtocol.h"
#include "PeerBroker/dppMgr.h"

#include "dcp/DppElements.h"
#include "../../../libdcp/tests/ecp_hub_peer.h"
#undef ZEL_LOG
#include "log_capture.h"
#include "watchdog_steps.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <thread>

using dcp::DppIgnitionState;
using dcp::DppMessageId;
using dcp::DppShutDownState;
using dcp::DppUploadState;

namespace {

// 0x4002 is 16386 in decimal, which is how the type shows up in the text commands and in the
// callback strings below.
constexpr dcp::u16 kSwitchType = 0x4002;
// The switch's MAC is this uid written as six bytes: 0x1a2b3c gives 00:00:00 followed by 1a:2b:3c.
// Changing one of the two constants means changing the other.
constexpr dcp::u64 kSwitchUid = 0x1a2b3c;
const char *kSwitchMac = "00:00:00:1a:2b:3c";

// Looks through all the captured lines, not just the newest, so a line left over from an earlier
// step also matches. Call log_.clear() first where the line must be a fresh one.
bool EndsWithLine(const SyslogCapture &log, const std::string &tail)
{
    for (const std::string &l : log.texts())
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

std::string CTime(std::chrono::system_clock::time_point t)
{
    const time_t s = std::chrono::system_clock::to_time_t(t);
    // ctime_r needs at least 26 bytes. Its text ends in a newline, which stays in the result and
    // is part of what the heartbeat list is compared with.
    char buf[32];
    return ctime_r(&s, buf);
}

// What the callbacks were handed.
struct Received {
    // In the hub tests the callbacks run on the protocol's threads while the test thread reads, so
    // each access takes this lock.
    std::mutex lock;
    std::vector<std::string> calls;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(s);
    }
    // Returns a copy, so the caller can compare it at leisure while more calls come in.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }
};

// The lambdas keep a reference to r, so no callback may run once r is gone. The ShutDown callback
// is not set here; tests that need one install their own.
void SetRecordingCallbacks(Received &r)
{
    PowerProtocol::setIgnitionCallback([&r](DppIgnitionState s) { r.add("ignition " + std::to_string(int(s))); });
    PowerProtocol::setUploadCallback([&r](dcp::DeviceType t, std::string mac, DppUploadState s, std::string a) {
        r.add("upload " + std::to_string(int(t)) + " " + mac + " " + std::to_string(int(s)) + " " + a);
    });
    PowerProtocol::setShutdownAckCallback([&r](std::string text) { r.add("ack " + text); });
}

// No threads; sends go to whatever engine exists (none at first).
class PowerTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::Instance()->Level(0xFFFF);
        PowerProtocol::ResetForTest();
        PowerProtocol::InitCommands();
        // A fixed start time that moves only through Advance or SetWallTime, so time stamps can be
        // compared for equality.
        clock_.SetWallTime(std::chrono::system_clock::from_time_t(1700000000));
        zel::SetClock(&clock_);
    }
    void TearDown() override
    {
        // The global clock pointer must be taken back before the fixture and its clock_ member are
        // destroyed.
        zel::SetClock(nullptr);
        PowerProtocol::ResetForTest();
    }
    zel::ManualClock clock_;
    SyslogCapture log_;
};

// Depends on running before any test that starts the protocol, so it must stay the first test
// defined here and does not survive shuffling.
TEST_F(PowerTextTest, StatesBeforeTheEngineExistAreLoggedAndStored)
{
    // First in the program: no engine yet.
    ASSERT_EQ(peerbroker::dppMgr::engine(), nullptr);
    PowerProtocol::uploadState(DppUploadState::uploading, "10.0.0.25");
    EXPECT_TRUE(EndsWithLine(log_, "uploadState: Sending upload state = Uploading"));
    EXPECT_EQ(PowerProtocol::lastUploadState.load(), DppUploadState::uploading);
    PowerProtocol::uploadState(DppUploadState::idle, "");
    EXPECT_TRUE(EndsWithLine(log_, "uploadState: Sending upload state = Idle"));
    EXPECT_EQ(PowerProtocol::lastUploadState.load(), DppUploadState::idle);

    PowerProtocol::ignitionState(DppIgnitionState::on);
    EXPECT_TRUE(EndsWithLine(log_, "ignitionState: Sending vehicle's ignition state = On"));
    PowerProtocol::ignitionState(DppIgnitionState::off);
    EXPECT_TRUE(EndsWithLine(log_, "ignitionState: Sending vehicle's ignition state = Off"));
    EXPECT_EQ(PowerProtocol::lastIgnitionState.load(), DppIgnitionState::off);

    // 7 is no named state: it is still stored as the last state, but no line is logged for it. The
    // empty string marks that case.
    const std::vector<std::pair<int, std::string>> shutdowns = {
        {1, "pending"}, {2, "cancelled"}, {3, "now"}, {7, ""}};
    for (const auto &s : shutdowns) {
        // Without this the line of the previous round would still be there, and the count of 0 for
        // state 7 would fail.
        log_.clear();
        PowerProtocol::shutDown(static_cast<DppShutDownState>(s.first));
        EXPECT_EQ(static_cast<int>(PowerProtocol::lastShutDownState.load()), s.first);
        if (s.second.empty())
            EXPECT_EQ(log_.count("Sending shut down state"), 0u);
        else
            EXPECT_TRUE(EndsWithLine(log_, "shutDown: Sending shut down state = " + s.second)) << s.first;
    }
    log_.clear();
    PowerProtocol::sendState();
    EXPECT_TRUE(EndsWithLine(log_, "sendState: Sending state information"));
    // All three states are stored by now, yet without an engine sendState writes its own line and
    // none for the single states.
    EXPECT_EQ(log_.texts().size(), 1u);
    // Sending must not create the engine as a side effect.
    EXPECT_EQ(peerbroker::dppMgr::engine(), nullptr);
}

struct Refusal {
    // The whole command text, also expected back in the echo on stdout.
    std::string text;
    std::string line; // the end of the CRI line
};

TEST_F(PowerTextTest, RefusedCommandsChangeNothing)
{
    Received r;
    SetRecordingCallbacks(r);
    const auto before = PowerProtocol::LastHeartbeat();
    // Moves the time on so that a refused command which wrongly counted as our heartbeat would
    // give a value different from before.
    clock_.Advance(std::chrono::seconds(5));
    // UploadStatus takes four fields, IgnitionStatus one and Heartbeat two. An unknown name
    // without parameters is an invalid command quoted in full, but with parameters it is reported
    // as a wrong count under its bare name: compare Foo with Foo=1. Names are case sensitive, so
    // heartbeat=1/cam1 is refused like Foo=1 although it has two fields.
    const std::vector<Refusal> cases = {
        {"UploadStatus=16386/00:11:22:33:44:55/2", "ProcessCommand: Invalid Number of Parameters Received: UploadStatus"},
        {"UploadStatus=16386/00:11:22:33:44:55/2/10.0.0.1/x", "ProcessCommand: Invalid Number of Parameters Received: UploadStatus"},
        // A separator at the end adds no empty field.
        {"UploadStatus=16386/aa/2/", "ProcessCommand: Invalid Number of Parameters Received: UploadStatus"},
        {"Foo", "ProcessCommand: Invalid Command Received: Foo"},
        {"Foo=1", "ProcessCommand: Invalid Number of Parameters Received: Foo"},
        {"IgnitionStatus", "ProcessCommand: Invalid Number of Parameters Received: IgnitionStatus"},
        {"IgnitionStatus=", "ProcessCommand: Invalid Number of Parameters Received: IgnitionStatus"},
        {"IgnitionStatus=1/2", "ProcessCommand: Invalid Number of Parameters Received: IgnitionStatus"},
        {"ShutDown=1", "ProcessCommand: Invalid Command Received: ShutDown=1"},
        {"ShutDownAck=00:00:00:1a:2b:3c", "ProcessCommand: Invalid Command Received: ShutDownAck=00:00:00:1a:2b:3c"},
        {"ShutDown", "ProcessCommand: Invalid Number of Parameters Received: ShutDown"},
        {"Heartbeat=cam1", "ProcessCommand: Invalid Number of Parameters Received: Heartbeat"},
        {"heartbeat=1/cam1", "ProcessCommand: Invalid Number of Parameters Received: heartbeat"},
        {"", "ProcessCommand: Invalid Command Received: "},
    };
    for (const Refusal &c : cases) {
        log_.clear();
        std::string echo;
        {
            // The capture covers just the command; it has ended before the checks below, so their
            // failure messages go to the real stdout.
            StdoutCapture out;
            PowerProtocol::ProcessCommand(c.text);
            echo = out.text();
        }
        // The echo has no line end: the log line's copy follows it.
        EXPECT_EQ(echo.rfind("Received: " + c.text + "<INF > ", 0), 0u) << echo;
        EXPECT_TRUE(EndsWithLine(log_, c.line)) << "[" << c.text << "]";
        // One refusal per command: a text with several things wrong must not be reported twice.
        EXPECT_EQ(log_.count("Invalid"), 1u) << c.text;
    }
    EXPECT_TRUE(r.get().empty());
    EXPECT_TRUE(PowerProtocol::Heartbeats().empty());
    EXPECT_EQ(PowerProtocol::LastHeartbeat(), before);
    EXPECT_EQ(PowerProtocol::lastShutDownState.load(), DppShutDownState::undefined);
}

TEST_F(PowerTextTest, HeartbeatCommandRecordsTheDeviceAndTheListShowsIt)
{
    // Starts as something other than empty, so that the check for an empty list proves the output
    // was really read.
    std::string list = "x";
    {
        StdoutCapture out;
        PowerProtocol::heartbeatsList();
        list = out.text();
    }
    EXPECT_EQ(list, "");
    const auto before = PowerProtocol::LastHeartbeat();
    // Separates the device's time stamp from our own last heartbeat, which the check further down
    // needs to tell them apart.
    clock_.Advance(std::chrono::seconds(5));
    const auto at = clock_.WallNow();
    std::string echo;
    {
        StdoutCapture out;
        // The first field is the device type and the second the name that keys the entry. The type
        // x does not parse and is stored as 0.
        PowerProtocol::ProcessCommand("Heartbeat=x/cam1");
        echo = out.text();
    }
    EXPECT_EQ(echo.rfind("Received: Heartbeat=x/cam1<INF > ", 0), 0u) << echo;
    EXPECT_TRUE(EndsWithLine(log_, "ProcessCommand: Heartbeat(x/cam1)"));
    EXPECT_TRUE(EndsWithLine(log_, "heartbeat: Heartbeat from cam1"));
    auto beats = PowerProtocol::Heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    ASSERT_EQ(beats.count("cam1"), 1u);
    EXPECT_EQ(static_cast<int>(beats["cam1"].first), 0);
    EXPECT_EQ(beats["cam1"].second, at);
    EXPECT_EQ(PowerProtocol::LastHeartbeat(), before); // a device's heartbeat is not ours
    {
        StdoutCapture out;
        PowerProtocol::heartbeatsList();
        list = out.text();
    }
    EXPECT_EQ(list, "cam1 @ " + CTime(at));

    // The same name again keeps one entry, with the new type and time.
    clock_.Advance(std::chrono::seconds(3));
    // 16386 is the PoeHubUnit type. This replaces both the 0 and the time stored by the first
    // heartbeat of cam1.
    PowerProtocol::ProcessCommand("Heartbeat=16386/cam1");
    beats = PowerProtocol::Heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats["cam1"].first, dcp::DeviceType::PoeHubUnit);
    EXPECT_EQ(beats["cam1"].second, clock_.WallNow());
}

struct Conversion {
    // The command as it would be typed, fed to ProcessCommand unchanged.
    std::string text;
    std::string call; // what the callback was handed
};

// Numbers that do not parse read as 0, numbers out of range keep their low
// bits, raw states pass through; the two status commands put off our own
// heartbeat and change nothing else.
TEST_F(PowerTextTest, NumbersAreReadWithoutACheck)
{
    Received r;
    SetRecordingCallbacks(r);
    // The ignition state keeps 8 bits, so 258 = 256 + 2 reads as 2; the device type keeps 16 bits,
    // so 65537 = 65536 + 1 reads as 1. In the last case the two empty fields still count towards
    // the four: the type becomes 0 and the MAC stays empty, which leaves two spaces in the
    // recorded call.
    const std::vector<Conversion> cases = {
        {"IgnitionStatus=2", "ignition 2"},
        {"IgnitionStatus=on", "ignition 0"},
        {"IgnitionStatus=7", "ignition 7"},
        {"IgnitionStatus=258", "ignition 2"},
        {"UploadStatus=16386/00:11:22:33:44:55/2/10.0.0.25", "upload 16386 00:11:22:33:44:55 2 10.0.0.25"},
        {"UploadStatus=x/aa/4/-", "upload 0 aa 4 -"},
        {"UploadStatus=65537/aa/idle/1.2.3.4", "upload 1 aa 0 1.2.3.4"},
        {"UploadStatus=//9/a", "upload 0  9 a"},
    };
    for (const Conversion &c : cases) {
        // Each round gets a time of its own, so the LastHeartbeat check below can hold only if
        // this very command set it.
        clock_.Advance(std::chrono::seconds(2));
        const size_t n = r.size();
        PowerProtocol::ProcessCommand(c.text);
        // Exactly one callback per command. It has to be an ASSERT because back() on an empty list
        // is undefined.
        ASSERT_EQ(r.size(), n + 1) << c.text;
        EXPECT_EQ(r.get().back(), c.call) << c.text;
        EXPECT_EQ(PowerProtocol::LastHeartbeat(), clock_.WallNow()) << c.text;
    }
    EXPECT_EQ(log_.count("Invalid"), 0u);
    EXPECT_TRUE(PowerProtocol::Heartbeats().empty());
    // What others report goes to the callbacks only. The last states hold what we sent ourselves,
    // which is what sendState repeats.
    EXPECT_EQ(PowerProtocol::lastIgnitionState.load(), DppIgnitionState::undefined);
    EXPECT_EQ(PowerProtocol::lastUploadState.load(), DppUploadState::undefined);

    // Without callbacks the commands still count as our heartbeat.
    PowerProtocol::ResetForTest();
    PowerProtocol::InitCommands();
    clock_.Advance(std::chrono::seconds(2));
    PowerProtocol::ProcessCommand("IgnitionStatus=2");
    EXPECT_EQ(PowerProtocol::LastHeartbeat(), clock_.WallNow());
}

// --- the switch behind the scripted hub -----------------------------------------

class PowerHubTest : public ::testing::Test {
protected:
    // PowerClockTest inherits this, so it runs once for each of the two suites, and each gets its
    // own hub.
    static void SetUpTestSuite() { hub_ = new dcptest::EcpHubPeer(60010); }
    static void TearDownTestSuite()
    {
        delete client_;
        // Clearing the pointer makes ConnectHub accept a new connection when the next suite sets
        // up its hub.
        client_ = nullptr;
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override
    {
        LogClient::Instance()->Level(0xFFFF);
        PowerProtocol::ResetForTest();
    }
    void TearDown() override
    {
        // The threads are stopped before the clock and the protocol's state are reset underneath
        // them; draining comes last, when nothing more is being sent.
        PowerProtocol::stop();
        zel::SetClock(nullptr);
        PowerProtocol::ResetForTest();
        Drain();
    }
    // Starts the protocol and brings the engine online behind the hub.
    void StartOnline(bool heartbeats)
    {
        PowerProtocol::start(heartbeats);
        ConnectHub();
    }
    static void ConnectHub()
    {
        // The connection is kept from test to test, so only the first test of a suite goes through
        // the handshake.
        if (client_ != nullptr)
            return;
        client_ = hub_->Accept(10000).release();
        ASSERT_NE(client_, nullptr);
        dcp::ByteVector subscribe;
        // Takes the engine's first message off the wire; otherwise the first Expect of a test
        // would read it.
        ASSERT_TRUE(client_->Read(subscribe, 30000));
        ASSERT_TRUE(client_->Send(
            dcptest::MakeAdmin(dcp::EcpMessageId::SetVersion, static_cast<dcp::u8>(dcp::ProtocolId::Dpp), 1)));
        // The engine handles the version message on its own thread, so this polls in real time for
        // up to 30 seconds (3000 times 10 ms).
        for (int i = 0; i < 3000 && !peerbroker::dppMgr::engine()->IsOnline(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(peerbroker::dppMgr::engine()->IsOnline());
    }
    static void Drain()
    {
        dcp::ByteVector m;
        // Reads until the wire has been quiet for 50 ms, so that leftovers of one test are not
        // taken for the next one's messages.
        while (client_ != nullptr && client_->Read(m, 50)) {
        }
    }
    // The next message from the engine: its id and payload.
    static void Expect(DppMessageId id, const dcp::DataElement *element, int timeoutMs = 30000)
    {
        dcp::EcpHeader h;
        dcp::ByteVector message;
        ASSERT_TRUE(client_->Read(h, message, timeoutMs)) << "message " << static_cast<int>(id) << " missing";
        EXPECT_EQ(h.messageId, static_cast<dcp::u16>(id));
        dcp::ByteVector payload;
        // No element means that an empty payload is expected.
        if (element)
            element->Encode(payload);
        // The payload begins after the first 32 bytes of the message, so only what follows them is
        // compared.
        EXPECT_EQ(dcp::ByteVector(message.begin() + 32, message.end()), payload)
            << "message " << static_cast<int>(id);
    }
    // Can only pass by waiting out the whole time, so each use costs that much real time.
    static void ExpectNothing(int ms = 300)
    {
        dcp::ByteVector message;
        EXPECT_FALSE(client_->Read(message, ms)) << "unexpected message";
    }
    // Sends a message as if it came from the switch: the type and uid travel with the message, and
    // the protocol takes the device type and MAC for its callbacks from them.
    static void FromSwitch(DppMessageId id, const dcp::DataElement *element)
    {
        dcp::ByteVector payload;
        if (element)
            element->Encode(payload);
        ASSERT_TRUE(client_->Send(dcptest::MakeUser(static_cast<dcp::u8>(dcp::ProtocolId::Dpp), 1,
                                                     static_cast<dcp::u16>(id), payload, kSwitchType, kSwitchUid)));
    }
    static inline dcptest::EcpHubPeer *hub_ = nullptr;
    static inline dcptest::HubClient *client_ = nullptr;
    SyslogCapture log_;
};

// A gate the shutdown callback waits at, so the test can look at the wire
// while the callback has not returned.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    // Both counters only grow. One release lets exactly one entry pass, and a release that comes
    // before the wait is not lost.
    int entered = 0;
    int released = 0;
    void enterAndWait()
    {
        std::unique_lock<std::mutex> hold(lock);
        // The caller's number in line: the first gets 0 and passes once released is 1, the second
        // gets 1 and needs released to be 2.
        const int me = entered++;
        cv.notify_all();
        cv.wait(hold, [&] { return released > me; });
    }
    // Returns false after 5 seconds, so a callback that never comes fails the test instead of
    // hanging it.
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::seconds(5), [&] { return entered >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        ++released;
        cv.notify_all();
    }
};

TEST_F(PowerHubTest, ShutDownInAnyStateIsAcknowledgedAfterTheCallback)
{
    // Without heartbeats nothing but the answers is on the wire, which ExpectNothing and Expect
    // rely on.
    StartOnline(false);
    Gate gate;
    Received r;
    PowerProtocol::setShutdownCallback([&](dcp::DeviceType t, std::string mac, DppShutDownState s) {
        r.add(std::to_string(int(t)) + " " + mac + " " + std::to_string(int(s)));
        gate.enterAndWait();
    });
    // The acknowledgement carries the MAC of the switch that asked, not one of our own.
    const dcp::StringElement ack(kSwitchMac);
    int n = 0;
    // 7 is no named state; it reaches the callback as it is and is acknowledged like the others.
    for (int state : {1, 2, 3, 7}) {
        dcp::DppShutDownStateElement e(static_cast<DppShutDownState>(state));
        FromSwitch(DppMessageId::ShutDown, &e);
        ASSERT_TRUE(gate.waitEntered(++n)) << state;
        EXPECT_EQ(r.get().back(), "16386 00:00:00:1a:2b:3c " + std::to_string(state));
        ExpectNothing(200); // not before the callback returned
        gate.release();
        Expect(DppMessageId::ShutDownAck, &ack);
    }
    EXPECT_TRUE(EndsWithLine(log_, "ProcessCommand: ShutDown command "));
}

TEST_F(PowerHubTest, ShutDownWithoutCallbackIsNotAnswered)
{
    StartOnline(false);
    dcp::DppShutDownStateElement e(DppShutDownState::now);
    FromSwitch(DppMessageId::ShutDown, &e);
    // Waits until the command has been handled, so that the silence checked afterwards means no
    // answer rather than a message still on its way.
    for (int i = 0; i < 3000 && log_.count("ShutDown command") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log_.count("ShutDown command"), 1u);
    ExpectNothing(1200);
}

TEST_F(PowerHubTest, ReceivedStatesReachTheirCallbacksUnchanged)
{
    StartOnline(false);
    Received r;
    SetRecordingCallbacks(r);
    const dcp::DppIgnitionStateElement on(DppIgnitionState::on);
    const dcp::DppUploadStateElement upload(static_cast<DppUploadState>(4), "10.0.0.25");
    const dcp::StringElement ack("00:00:00:00:00:01");
    // Goes first and calls no callback. As the messages are handled in order, its log line is
    // there by the time the three calls below have been recorded.
    FromSwitch(DppMessageId::Heartbeat, nullptr);
    FromSwitch(DppMessageId::IgnitionStatus, &on);
    FromSwitch(DppMessageId::UploadStatus, &upload);
    FromSwitch(DppMessageId::ShutDownAck, &ack);
    for (int i = 0; i < 3000 && r.size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The upload's MAC is that of the sending switch, since its payload holds only the state and
    // the address; the acknowledgement's text is passed on as received.
    EXPECT_EQ(r.get(), (std::vector<std::string>{"ignition 2", "upload 16386 00:00:00:1a:2b:3c 4 10.0.0.25",
                                                 "ack 00:00:00:00:00:01"}));
    EXPECT_TRUE(EndsWithLine(log_, "ProcessCommand: Heartbeat command "));
    EXPECT_TRUE(PowerProtocol::Heartbeats().empty()); // a switch's Heartbeat is not recorded
    ExpectNothing();
}

TEST_F(PowerHubTest, StatesGoOutWithTheirPayloads)
{
    StartOnline(false);
    log_.clear();
    PowerProtocol::sendState(); // nothing stored yet: only its line
    EXPECT_TRUE(EndsWithLine(log_, "sendState: Sending state information"));
    ExpectNothing();

    PowerProtocol::uploadState(DppUploadState::uploading, "10.0.0.25");
    const dcp::DppUploadStateElement uploading(DppUploadState::uploading, "10.0.0.25");
    Expect(DppMessageId::UploadStatus, &uploading);
    PowerProtocol::shutDown(DppShutDownState::now);
    const dcp::DppShutDownStateElement now(DppShutDownState::now);
    Expect(DppMessageId::ShutDown, &now);
    PowerProtocol::ignitionState(DppIgnitionState::on);
    const dcp::DppIgnitionStateElement on(DppIgnitionState::on);
    Expect(DppMessageId::IgnitionStatus, &on);

    // Again, in their order; the upload without its address.
    PowerProtocol::sendState();
    // sendState uses its own fixed order, ignition, upload, shutdown, and not the order in which
    // the states were first sent above.
    Expect(DppMessageId::IgnitionStatus, &on);
    // Only the upload state is stored, so the repeated message has an empty address.
    const dcp::DppUploadStateElement noAddress(DppUploadState::uploading, "");
    Expect(DppMessageId::UploadStatus, &noAddress);
    Expect(DppMessageId::ShutDown, &now);
    ExpectNothing();
}

TEST_F(PowerHubTest, StopRightAfterStartLeavesNoWatchDog)
{
    // The power manager and the listener reach their watchdogs' start only
    // once stop() has stopped those watchdogs.
    pbtest::StartAfterStop<PowerProtocolWatchDog> managerLate;
    pbtest::StartAfterStop<peerbroker::dppMgrWatchDog> listenerLate;
    PowerProtocol::start(true);
    PowerProtocol::stop();
    // Shows that each start really was held back until after the stop; without that the checks
    // below would prove nothing.
    EXPECT_EQ(managerLate.held(), 1);
    EXPECT_EQ(listenerLate.held(), 1);
    EXPECT_FALSE(PowerProtocolWatchDog::isRunning());
    EXPECT_FALSE(peerbroker::dppMgrWatchDog::isRunning());
    EXPECT_EQ(log_.count("WatchDog thread started"), 0u);
    // What a broken stop left behind.
    PowerProtocolWatchDog::stop();
    peerbroker::dppMgrWatchDog::stop();
}

// --- the heartbeat and the watchdogs on the virtual clock -------------------------

class PowerClockTest : public PowerHubTest {
protected:
    void SetUp() override
    {
        PowerHubTest::SetUp();
        // The engine is connected before the virtual clock goes in, because from then on time
        // moves only when the test steps it.
        peerbroker::dppMgr::start(); // the engine exists from the earlier tests
        ConnectHub();
        clock_ = std::make_unique<zel::VirtualClock>();
        zel::SetClock(clock_.get());
    }
    void TearDown() override
    {
        // The clock goes before the base class stops the threads: nobody steps virtual time any
        // more, so a thread asleep on it would not wake by itself.
        zel::SetClock(nullptr);
        clock_.reset(); // wakes whatever still sleeps on it
        PowerHubTest::TearDown();
    }
    void Start(bool heartbeats)
    {
        PowerProtocol::start(heartbeats);
        // listener and its watchdog; the power manager and its watchdog
        ASSERT_TRUE(clock_->WaitForSleepers(heartbeats ? 4 : 2, std::chrono::seconds(30)));
        start_ = clock_->WallNow();
    }
    double Elapsed() const
    {
        // Virtual wall time, so a jump made with SetWallTime counts as well; the clock jump test
        // therefore measures from its own starting point.
        return std::chrono::duration<double>(clock_->WallNow() - start_).count();
    }
    void StepUntil(std::chrono::milliseconds step, int maxSteps, const std::function<bool()> &done,
                   size_t sleepers = 0)
    {
        pbtest::StepUntil(*clock_, step, maxSteps, done, sleepers);
    }
    // Steps 1 s at a time until the power manager sends a heartbeat (its
    // line is logged before the send), at most maxSteps; then the hub must
    // read it, whatever the wire's real-time delay.
    bool NextHeartbeat(int maxSteps)
    {
        // Compares the count with its earlier value, so the call works for the second and later
        // heartbeats too.
        const size_t sent = log_.count("Sending heartbeat");
        // each step once the four threads wait on the clock again
        StepUntil(std::chrono::seconds(1), maxSteps, [&] { return log_.count("Sending heartbeat") != sent; }, 4);
        if (log_.count("Sending heartbeat") == sent)
            return false;
        dcp::EcpHeader h;
        dcp::ByteVector m;
        return client_->Read(h, m, 30000) && h.messageId == static_cast<dcp::u16>(DppMessageId::Heartbeat);
    }
    std::unique_ptr<zel::VirtualClock> clock_;
    std::chrono::system_clock::time_point start_;
};

TEST_F(PowerClockTest, HeartbeatGoesOutAboutEverySixtyOneSeconds)
{
    Start(true);
    EXPECT_TRUE(EndsWithLine(log_, "start: Heartbeat enabled"));
    // 70 steps of one second leave some room beyond the 61 to 62 seconds that are expected.
    ASSERT_TRUE(NextHeartbeat(70));
    EXPECT_GE(Elapsed(), 61.0);
    EXPECT_LE(Elapsed(), 62.0);
    const double first = Elapsed();
    ASSERT_TRUE(NextHeartbeat(70));
    // The second interval is measured from the first heartbeat, which shows that the period holds
    // and is not just a start delay.
    EXPECT_GE(Elapsed() - first, 61.0);
    EXPECT_LE(Elapsed() - first, 62.0);
    EXPECT_TRUE(EndsWithLine(log_, "run: Sending heartbeat"));
    EXPECT_EQ(log_.count("restarting!"), 0u);
}

TEST_F(PowerClockTest, ClockJumpPutsTheHeartbeatOffAndRestartsNothing)
{
    Start(true);
    // The condition never holds, so this simply takes all 20 steps and the jump falls in the
    // middle of an interval.
    StepUntil(std::chrono::seconds(1), 20, [] { return false; });
    clock_->SetWallTime(clock_->WallNow() + std::chrono::hours(1));
    const auto jump = clock_->WallNow();
    ASSERT_TRUE(NextHeartbeat(70));
    const double after = std::chrono::duration<double>(clock_->WallNow() - jump).count();
    // The wall clock says over an hour has passed, yet the heartbeat does not go out at once: a
    // full interval is counted again from the jump.
    EXPECT_GT(after, 60.0);
    EXPECT_LE(after, 63.0);
    // Back an hour: nothing is restarted either.
    clock_->SetWallTime(clock_->WallNow() - std::chrono::hours(1));
    // 40 seconds is longer than the 30 after which a watchdog acts, so a restart caused by the
    // step back would show by now.
    StepUntil(std::chrono::seconds(1), 40, [] { return false; });
    EXPECT_EQ(log_.count("restarting!"), 0u);
    EXPECT_EQ(log_.count("Power manager thread started"), 1u);
    EXPECT_EQ(log_.count("dppMgr listener thread started"), 1u);
}

TEST_F(PowerClockTest, IgnitionStatusPutsTheNextHeartbeatOff)
{
    Start(true);
    // With 50 of about 61 seconds gone the next heartbeat would be due in about 11; the command
    // makes it wait a whole interval again.
    StepUntil(std::chrono::seconds(1), 50, [] { return false; });
    PowerProtocol::ProcessCommand("IgnitionStatus=2");
    const double at = Elapsed();
    ASSERT_TRUE(NextHeartbeat(70));
    EXPECT_GE(Elapsed() - at, 60.0);
    EXPECT_LE(Elapsed() - at, 62.0);
}

TEST_F(PowerClockTest, StalledListenerIsReplacedAfterThirtySeconds)
{
    // Counted on the listener's thread and read by the test's, hence atomic.
    std::atomic<int> calls{0};
    PowerProtocol::setShutdownCallback([&](dcp::DeviceType, std::string, DppShutDownState) {
        // Only the first call stalls, for 40 virtual seconds, which is more than the watchdog's
        // 30; a later call returns at once.
        if (calls++ == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(40));
    });
    Start(false);
    dcp::DppShutDownStateElement e(DppShutDownState::pending);
    FromSwitch(DppMessageId::ShutDown, &e);
    // the engine takes the message in real time: step (listener and
    // watchdog asleep each time) until the listener has it
    StepUntil(
        std::chrono::seconds(1), 1000,
        [&] {
            // Gives the engine 20 ms of real time per step to deliver the message, since virtual
            // steps alone take almost none.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return calls.load() == 1;
        },
        2);
    ASSERT_EQ(calls.load(), 1);
    // Both threads still sleep on the clock, the listener inside the callback. The gap counts from
    // the listener's last ping, not from the moment the message was sent.
    const double gap = pbtest::SecondsUntilRestart(*clock_, log_, "dppMgr thread stopped, restarting!",
                                                   peerbroker::dppMgrWatchDog::lastPing(), 2);
    EXPECT_GT(gap, 30.0);
    EXPECT_LE(gap, 31.1);
    // The replacement starts once the blocked pass has ended, which
    // acknowledges the ShutDown on its way out.
    EXPECT_EQ(log_.count("dppMgr listener thread started"), 1u);
    // Steps until the start line has been logged twice, which needs the callback's sleep to run
    // out first.
    pbtest::StepUntilLogged(*clock_, log_, "dppMgr listener thread started", 2, 1);
    EXPECT_EQ(log_.count("dppMgr listener thread started"), 2u);
    // The watchdog replaces the listener and keeps running itself.
    EXPECT_EQ(log_.count("dppMgrWatchDog thread started"), 1u);
    const dcp::StringElement ack(kSwitchMac);
    Expect(DppMessageId::ShutDownAck, &ack);
}

TEST_F(PowerClockTest, StalledPowerManagerIsReplacedAfterThirtySeconds)
{
    Start(true);
    clock_->SetSettleTime(std::chrono::milliseconds(20));
    StepUntil(std::chrono::seconds(1), 3, [] { return false; });
    {
        // The manager pings, then blocks on the heartbeat lock.
        std::unique_lock<std::mutex> hold(PowerProtocol::timeLock);
        // Remembers the ping so that the loop below can tell a new one. The gap must be measured
        // from the ping the manager makes just before it blocks.
        const int64_t before = PowerProtocolWatchDog::lastPing();
        clock_->Advance(std::chrono::seconds(1));
        // The manager wakes in real time after the step, so the test polls for its ping while it
        // keeps holding the lock.
        for (int i = 0; i < 3000 && PowerProtocolWatchDog::lastPing() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(PowerProtocolWatchDog::lastPing(), before) << "the manager's ping";
        // the manager blocked: the other three threads wait on the clock
        const double gap = pbtest::SecondsUntilRestart(*clock_, log_, "PowerProtocol thread stopped, restarting!",
                                                       PowerProtocolWatchDog::lastPing(), 3);
        EXPECT_GT(gap, 30.0);
        EXPECT_LE(gap, 31.1);
        // The old manager is still stuck on the lock, so its replacement cannot have started.
        EXPECT_EQ(log_.count("Power manager thread started"), 1u);
    }
    // The old thread ends its pass once the lock is free; then the new one.
    // (each step once the new manager waits on the clock too: a late one is
    // not taken for stalled)
    pbtest::StepUntilLogged(*clock_, log_, "Power manager thread started", 2, 4);
    // One stall gives one restart: a second announcement would mean the new manager had been taken
    // for stalled as well.
    EXPECT_EQ(log_.count("PowerProtocol thread stopped, restarting!"), 1u);
    EXPECT_EQ(log_.count("Power manager thread stopped!"), 1u);
    EXPECT_EQ(log_.count("Power manager thread started"), 2u);
    EXPECT_EQ(log_.count("PowerProtocolWatchDog thread started"), 1u);
}

} // namespace
