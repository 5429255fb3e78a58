// peerlink's logic without the network: identity, level command, DCP log
// bridge, the "dep" command and the message loop over a stand-in
// executive (the SysTick comes from the stand-in's sysfs file).
#include "camcore_shell.h"
#include "camcore.h"
#include "daemon.h"
#include "dep_mgr.h"
#include "managers.h"
#include "peerlink.h"
#include "zelSelectTrigger.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using dcp::DeviceType;

class PeerLinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        zel_start_logging("peerlink");
        zel_register_log_filters();
    }
};
// The variable exists to make the call during static initialisation, before the tests are run.
// GoogleTest takes ownership of the environment and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PeerLinkEnv);

// The second argument is the size of the buffer, an upper bound for the scan. A valid text has 17
// characters, and 12 hex digits once the colons are taken out; upper and lower case are equal.
TEST(Identity, MacTexts)
{
    zeltest::ZlogCapture log(true);
    EXPECT_EQ(mac2uint64("00:11:22:33:44:55", 36), 0x001122334455ull);
    EXPECT_EQ(mac2uint64("ff:FF:00:00:00:01", 36), 0xffff00000001ull);
    EXPECT_TRUE(log.contains("converting 001122334455 to uint64_t..."));

    // Two checks in turn: total length, then digits without colons. The third text has the right
    // 17 characters but just 4 colons, leaving 13 digits; the fourth has 6 colons, leaving 11.
    struct Bad {
        const char *text;
        const char *warning;
    } bad[] = {
        {"00:11:22:33:44:5", "invalid mac string size (16)"},
        {"00:11:22:33:44:555", "invalid mac string size (18)"},
        {"00112:23:33:44:55", "invalid raw mac string size (13)"},
        {"0:11:22:33:44:5:5", "invalid raw mac string size (11)"},
        {"", "invalid mac string size (0)"},
    };
    for (const Bad &b : bad) {
        log.clear();
        // Converted twice on purpose: the same bad text must give two different values, so the
        // fallback is neither a constant nor derived from the text. The two calls also account for
        // the count of 2 below.
        uint64_t a = mac2uint64(b.text, 36);
        uint64_t c = mac2uint64(b.text, 36);
        EXPECT_NE(a, c) << b.text << ": random identities from the system differ";
        EXPECT_NE(a, 0u);
        EXPECT_GE(log.count(b.warning), 1u) << b.text;
        EXPECT_EQ(log.count("Invalid device Uid...generating random value"), 2u) << b.text;
    }
    // A full buffer without a terminator is read only inside its bounds.
    char full[17];
    memcpy(full, "00:11:22:33:44:55", 17);
    EXPECT_EQ(mac2uint64(full, sizeof full), 0x001122334455ull);
    char wide[36];
    // No terminator within 36 bytes: the reported size of 36 shows that the scan stopped at the
    // bound. The returned value is random and not looked at.
    memset(wide, 'a', sizeof wide);
    log.clear();
    mac2uint64(wide, sizeof wide);
    EXPECT_TRUE(log.contains("invalid mac string size (36)"));
}

TEST(LevelCommand, SetsMasksAndThresholds)
{
    zeltest::ZlogCapture log(true);
    setLogLevel("dcp debug");
    // The dcp level is a mask that collects every step up to the chosen one: 0x01, 0x02, 0x04,
    // 0x08, 0x20 and 0x40 make 0x6F. Bit 0x10 is not part of it, nor of the mask for "all" (0xEF).
    EXPECT_EQ(static_cast<uint16_t>(zel::Logger::GetLogLevel()), 0x6F);
    // One line for clearing the mask (OFF) and one for each of the six bits then set, which makes
    // seven, ending with DEBUG.
    EXPECT_EQ(log.count("setting dcp log level to: "), 7u);
    auto texts = log.texts();
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts.front(), "setting dcp log level to: OFF(0)");
    EXPECT_EQ(texts[6], "setting dcp log level to: DEBUG(64)");

    // Words may be shortened and their case is ignored. Every command replaces the mask left by
    // the one before, so "off" after 0xEF gives 0 and "c" after that gives just 0x01.
    struct Case {
        const char *text;
        uint16_t mask;
    } dcpCases[] = {{"dcp info", 0x2F}, {"DCP Trace", 0xEF}, {"d all", 0xEF}, {"dcp off", 0}, {"dcp c", 0x01}};
    for (const Case &c : dcpCases) {
        setLogLevel(c.text);
        EXPECT_EQ(static_cast<uint16_t>(zel::Logger::GetLogLevel()), c.mask) << c.text;
    }

    // The zel level is a single threshold, not a mask. "Zorro" is accepted as well, so the type is
    // told by its first letter.
    struct Zel {
        const char *text;
        int level;
    } zelCases[] = {{"zel w", 3}, {"ZEL all", 6}, {"zel off", 0}, {"Zorro n", 4}};
    for (const Zel &z : zelCases) {
        setLogLevel(z.text);
        EXPECT_EQ(_hierarchicalLevel, z.level) << z.text;
    }
}

TEST(LevelCommand, BadTextsChangeNothingAndLogOneLine)
{
    // Both levels are put at known values that none of the texts asks for. Clearing ALL before
    // setting ERROR leaves the mask at exactly 0x02, so any change shows up in the checks at the
    // end of the loop.
    __atomic_store_n(&_hierarchicalLevel, 4, __ATOMIC_RELAXED);
    zel::Logger::ClrLogLevel(zel::LogLevel::ALL);
    zel::Logger::SetLogLevel(zel::LogLevel::ERROR);
    // The number of words is checked first, and a wrong count quotes the whole text; with two
    // words the type is checked and then the level. The last row makes sure that percent signs in
    // the input are printed as they are and not taken as a format.
    struct Case {
        const char *text;
        const char *line;
    } cases[] = {
        {"zel x", "Invalid zel log level: 'x'"},
        {"dcp q", "Invalid dcp log level: 'q'"},
        {"dcp", "Invalid level setting: 'dcp'"},
        {"dcp info extra", "Invalid level setting: 'dcp info extra'"},
        {"", "Invalid level setting: ''"},
        {"info dcp", "Invalid type setting: 'info', must be 'zel' or 'dcp'"},
        {"%s%n %x", "Invalid type setting: '%s%n', must be 'zel' or 'dcp'"},
    };
    for (const Case &c : cases) {
        zeltest::ZlogCapture log(true);
        setLogLevel(c.text);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line}) << c.text;
        EXPECT_EQ(_hierarchicalLevel, 4);
        EXPECT_EQ(static_cast<uint16_t>(zel::Logger::GetLogLevel()), 0x02);
    }
}

TEST(LogBridge, RecordsReachZlogAtMappedLevels)
{
    // Single bits have their own zlog level. 0x10, a combination such as 0x03 and the unknown
    // 0x100 all come out as 30.
    const std::pair<uint16_t, int> table[] = {{0x01, 31}, {0x02, 32}, {0x04, 33}, {0x08, 34}, {0x10, 30},
                                              {0x20, 35}, {0x40, 36}, {0x80, 37}, {0x03, 30}, {0x100, 30}};
    for (const auto &t : table) {
        zeltest::ZlogCapture log(true);
        // A new record for every row, because zlogSink takes ownership of it.
        auto r = std::make_unique<zel::LogData>();
        r->file = "Engine.cpp";
        r->line = 77;
        r->function = "Send";
        r->level = static_cast<zel::LogLevel>(t.first);
        // The percent signs must arrive unchanged: the message is data, not a format string. File,
        // function and line must likewise be those of the record, not those of the bridge.
        r->message = "100% sure %s";
        zlogSink(std::move(r));
        auto recs = log.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, t.second) << std::hex << t.first;
        EXPECT_EQ(recs[0].text, "100% sure %s");
        EXPECT_EQ(recs[0].file, "Engine.cpp");
        EXPECT_EQ(recs[0].func, "Send");
        EXPECT_EQ(recs[0].line, 77);
        EXPECT_EQ(recs[0].category, "peerlink");
    }
}

// Runs one shell line; returns what the shell wrote back.
std::string shell(const std::string &line)
{
    // A static initialiser runs once, so the shell is started by the first call and later calls
    // reuse it.
    static bool registered = [] {
        startDebugShell(0);
        return true;
    }();
    (void)registered;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The command runs to its end before anything is read, so its output has to fit into the
    // pipe's buffer; a longer one would block here.
    pshell_runLine(line.c_str(), fds[1]);
    // The read loop ends at end of file, which comes once the write end is closed. Without this
    // close it would wait forever.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(DepCommand, SubCommandsAbbreviationsAndUsage)
{
    const std::string usage = "Usage: dep show | keepAlive {on | off} | pairing {on | off} | throttle "
                              "<throttleSize> <throttleRate> <transferSize>\n";
    // depMgr is shared by all tests in the program, so the test sets its own starting point.
    depMgr.needKeepAlive(false);
    // Two letters are enough for a subcommand, while one is not: "dep k on" is among the rejected
    // lines below. A command that succeeds prints nothing.
    EXPECT_EQ(shell("dep ke on"), "");
    EXPECT_TRUE(depMgr.keepAliveIsNeeded());
    EXPECT_EQ(shell("dep keepAlive off"), "");
    EXPECT_FALSE(depMgr.keepAliveIsNeeded());
    EXPECT_EQ(shell("dep pa off"), "");
    // The flag is the reverse of the word: pairing off sets the override, pairing on removes it.
    EXPECT_TRUE(depMgr.pairingIsOverridden());
    EXPECT_EQ(shell("dep pairing on"), "");
    EXPECT_FALSE(depMgr.pairingIsOverridden());
    EXPECT_EQ(shell("dep th 10 20 400"), "");
    // The transfer size is rounded down to a multiple of 188 bytes, the size of an MPEG transport
    // packet: 400 holds two, so 376.
    EXPECT_EQ(depMgr.throttleText(), "10 20 376"); // whole transport packets
    EXPECT_NE(shell("dep sh").find("Need Keep Alive........: NO\n"), std::string::npos);
    EXPECT_NE(shell("dep show extra words").find("Event Transfer Size....: 376 (bytes)\n"), std::string::npos);

    // Wrong words and counts show the usage and change nothing.
    for (const char *line : {"dep keepAlive o", "dep k on", "dep keepAlive on x", "dep throttle 1 2",
                             "dep pairing maybe", "dep nothing", "dep", "dep a b c d e", "dep -h"}) {
        // "o" could be on or off and is refused. Too few and too many words are refused too,
        // although "show" accepts extra ones.
        EXPECT_EQ(shell(line), usage) << line;
    }
    EXPECT_FALSE(depMgr.keepAliveIsNeeded());
    EXPECT_FALSE(depMgr.pairingIsOverridden());
    EXPECT_EQ(depMgr.throttleText(), "10 20 376");
    // Numbers that are not numbers are taken as 0, as the shell reads them.
    EXPECT_EQ(shell("dep throttle x 2 3"), "");
    // The word becomes 0, and so does the transfer size 3, which is less than one packet.
    EXPECT_EQ(depMgr.throttleText(), "0 2 0");
}

// The executive as the loop sees it, recording its calls.
class FakeExec : public NetExec {
public:
    // Held by the test and by the executive together, so a test can feed events and read the
    // record although PeerLink owns the executive. The methods below take the lock before touching
    // it, as the calls may come from different threads.
    struct Shared {
        std::mutex lock;
        std::vector<std::string> calls;
        Associates associates;
        std::deque<dcp::ExecutiveEvent> events;
        std::shared_ptr<zel::SelectTrigger> trigger;
        DeviceType type{};
        uint64_t uid = 0;
    };
    explicit FakeExec(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    dcp::Status SetSourceInfo(DeviceType type, uint64_t uid) override
    {
        std::lock_guard<std::mutex> g(s_->lock);
        s_->type = type;
        s_->uid = uid;
        return dcp::Status::Success;
    }
    dcp::Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> t) override
    {
        std::lock_guard<std::mutex> g(s_->lock);
        s_->trigger = std::move(t);
        return dcp::Status::Success;
    }
    // Gives out one event per call and clears the trigger with the last one, so the waiting thread
    // sleeps again. This happens under the lock that a test holds while it queues an event and
    // sets the trigger; otherwise a Clear could wipe out a Set that had just been made. Needs
    // SetEventTrigger to have been called before an event is queued.
    dcp::Status GetExecutiveEvent(dcp::ExecutiveEvent &e) override
    {
        std::lock_guard<std::mutex> g(s_->lock);
        if (s_->events.empty())
            return dcp::Status::E_Queue_Empty;
        e = s_->events.front();
        s_->events.pop_front();
        if (s_->events.empty())
            s_->trigger->Clear();
        return dcp::Status::Success;
    }
    Associates GetAssociates() override
    {
        std::lock_guard<std::mutex> g(s_->lock);
        return s_->associates;
    }
    void Attached() override { call("Attached"); }
    void Released() override { call("Released"); }
    void ShutdownNetwork() override { call("ShutdownNetwork"); }
    void RestartNetwork() override { call("RestartNetwork"); }
    void ShutdownUdpNetwork() override { call("ShutdownUdpNetwork"); }
    void RestartUdpNetwork() override { call("RestartUdpNetwork"); }

private:
    // Just the six network calls are recorded, in order. Setting the source or the trigger and
    // asking for associates leave no trace, so the expected lists need not mention them.
    void call(const char *name)
    {
        std::lock_guard<std::mutex> g(s_->lock);
        s_->calls.push_back(name);
    }
    std::shared_ptr<Shared> s_;
};

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The SysTick runs on from the value a test writes as the clock
        // moves: on a clock that moves only when told, each written value
        // is the one read.
        zel::SetClock(heldClock());
        // The parentheses zero the structure, so settings not given here are 0.
        cfg_.reset(new configParams_t());
        strcpy(cfg_->macAddressText, "00:11:22:33:44:55");
        cfg_->deviceType = 17;
        cfg_->maxTsFiles = 1000;
        // Written before PeerLink is built, so there is a tick to read from the start.
        setTick(1000);
        shared_ = std::make_shared<FakeExec::Shared>();
        // A local copy, because a lambda can capture the pointer itself by value but a member only
        // through this. The executive made by the factory then shares the test's record.
        auto s = shared_;
        link_ = std::make_unique<PeerLink>(cfg_.get(), [s] { return std::make_unique<FakeExec>(s); });
    }

    void TearDown() override { zel::SetClock(nullptr); }
    // Never freed: the managers' threads started by a power-up may still be
    // in one of its waits when the test ends.
    static zel::ManualClock *heldClock()
    {
        static auto *clock = new zel::ManualClock;
        return clock;
    }

    void setTick(uint32_t t) { root_.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", std::to_string(t)); }

    // The length of 10 is 6 bytes ahead of the payload plus the 4-byte value. The result is that
    // of handle: true to go on, false once power-down ends the loop.
    bool send(uint8_t id, int32_t value = 0)
    {
        CamIpcMsg m{};
        m.id = id;
        memcpy(m.payload, &value, sizeof value);
        return link_->handle(m, 10);
    }
    // Sends the terminating zero too, so a text of 9 characters has length 6 + 9 + 1 = 16. The
    // text and its zero must fit into the payload.
    bool sendText(uint8_t id, const std::string &text)
    {
        CamIpcMsg m{};
        m.id = id;
        memcpy(m.payload, text.c_str(), text.size() + 1);
        return link_->handle(m, static_cast<int>(6 + text.size() + 1));
    }
    // The calls made since the last look.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        // Moving leaves the vector in an unspecified state; the clear that follows makes it
        // certainly empty for the next look.
        auto c = std::move(shared_->calls);
        shared_->calls.clear();
        return c;
    }
    // Runs the check directly after writing the tick, so the watchdog tests need no real waiting.
    void tickWatchdog(uint32_t tick)
    {
        setTick(tick);
        link_->checkAndTriggerDCPDiscovery();
    }

    // Members are destroyed in reverse order: link_ goes first, while the configuration and the
    // tick file it was using are still there.
    zeltest::TempRoot root_;
    std::unique_ptr<configParams_t> cfg_;
    std::shared_ptr<FakeExec::Shared> shared_;
    std::unique_ptr<PeerLink> link_;
};

using Calls = std::vector<std::string>;

TEST_F(Loop, PowerUpAnnouncesIdentityAndType)
{
    // Type 17 is announced under another type; 3 stands for the numbers that pass through
    // unchanged.
    EXPECT_EQ(PeerLink::announcedType(17), DeviceType::OnePieceWKAVRO);
    EXPECT_EQ(PeerLink::announcedType(3), static_cast<DeviceType>(3));
    EXPECT_TRUE(send(MSG_PWR_UP));
    EXPECT_EQ(shared_->uid, 0x001122334455ull);
    EXPECT_EQ(shared_->type, DeviceType::OnePieceWKAVRO);
    EXPECT_EQ(drpMgr.getDeviceUid(), 0x001122334455ull);
    zeltest::ZlogCapture log(true);
    __atomic_store_n(&_hierarchicalLevel, 6, __ATOMIC_RELAXED); // the managers report at info level
    // The monitor thread's last line is checked without waiting, so it must have ended by the time
    // power-down returns. The other threads and the timer are ended by cleanup.
    EXPECT_FALSE(send(MSG_PWR_DOWN));
    __atomic_store_n(&_hierarchicalLevel, 4, __ATOMIC_RELAXED);
    EXPECT_FALSE(log.contains("PoweringDown")); // no phone to tell
    EXPECT_TRUE(log.contains("Exec evt monitor thread Done..."));
    link_->cleanup();
    EXPECT_TRUE(log.contains("depMgrThread Done..."));
    EXPECT_TRUE(log.contains("appMonitorTimer Deleted..."));
}

TEST_F(Loop, PowerDownBeforePowerUpSendsNoReport)
{
    zeltest::ZlogCapture log(true);
    __atomic_store_n(&_hierarchicalLevel, 6, __ATOMIC_RELAXED);
    EXPECT_FALSE(send(MSG_PWR_DOWN));
    link_->cleanup();
    __atomic_store_n(&_hierarchicalLevel, 4, __ATOMIC_RELAXED);
    EXPECT_FALSE(log.contains("PoweringDown"));
    EXPECT_TRUE(log.contains("DCP protocol executive was not initialized."));
}

TEST_F(Loop, SwitchWatchdog)
{
    // Before power-up only the flags move.
    send(MSG_WIFI_CONNECTED);
    // A tick of 0 means that no watchdog is running.
    EXPECT_EQ(link_->attachTick(), 0u);
    send(MSG_PWR_UP);
    send(MSG_WIFI_CONNECTED);
    EXPECT_EQ(calls(), Calls{"Attached"});
    EXPECT_EQ(link_->attachTick(), 1000u);

    // 120 ticks make 60 s, so a tick is half a second. The limit must be exceeded: 1120 - 1000 =
    // 120 does nothing, 121 restarts.
    tickWatchdog(1120); // 60 s exactly: not yet
    EXPECT_EQ(calls(), Calls{});
    tickWatchdog(1121);
    // A restart by the watchdog touches just the UDP side, between a release and a new attach. It
    // also arms the watchdog again from 1121, so the next one comes at 1242 and not at 1241.
    EXPECT_EQ(calls(), (Calls{"Released", "ShutdownUdpNetwork", "RestartUdpNetwork", "Attached"}));
    EXPECT_EQ(link_->attachTick(), 1121u);
    tickWatchdog(1241);
    EXPECT_EQ(calls(), Calls{});
    tickWatchdog(1242);
    EXPECT_EQ(calls().size(), 4u);

    {
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->associates = {{DeviceType::PoeHubUnit, "169.254.3.4"}};
    }
    zeltest::ZlogCapture log(true);
    // Far past the limit, but a device has been found: the watchdog stops instead of restarting
    // the network.
    tickWatchdog(5000);
    EXPECT_TRUE(log.contains("DCP firewall discovered at 169.254.3.4"));
    EXPECT_EQ(link_->attachTick(), 0u);
    EXPECT_EQ(calls(), Calls{});

    // Docking, undocking and a lost Wi-Fi each stop a running watchdog.
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        // Without this the rounds below would stop because of the known device and not because of
        // the message under test.
        shared_->associates.clear();
    }
    struct Stop {
        uint8_t id;
        Calls calls;
    } stops[] = {{MSG_DOCKED, {"Released", "ShutdownNetwork"}},
                 {MSG_TXR_STATION_DOCK, {"Released", "ShutdownNetwork"}},
                 {MSG_UNDOCKED, {"RestartNetwork"}},
                 {MSG_PARSE_CMD_FILE_DONE, {"RestartNetwork"}},
                 {MSG_WIFI_NOT_CONNECTED, {"Released"}}};
    for (const Stop &s : stops) {
        // Every round arms the watchdog again at 6000 and throws away the resulting "Attached". At
        // 9000 it would be long overdue, so an empty list shows that the message really stopped
        // it.
        setTick(6000);
        send(MSG_WIFI_CONNECTED);
        calls();
        send(s.id);
        EXPECT_EQ(calls(), s.calls) << int(s.id);
        EXPECT_EQ(link_->attachTick(), 0u);
        tickWatchdog(9000);
        EXPECT_EQ(calls(), Calls{}) << int(s.id);
    }
    send(MSG_PWR_DOWN);
    link_->cleanup();
}

TEST_F(Loop, HotspotCountRestartsOncePerChange)
{
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 2); // before power-up: remembered only
    send(MSG_PWR_UP);
    // The count remembered from before power-up is the same, so this is no change. A drop to 0 is
    // one, but causes no restart either.
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 2);
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 0);
    EXPECT_EQ(calls(), Calls{});
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 3);
    // Unlike the watchdog, a new client count restarts the whole network and not just UDP.
    EXPECT_EQ(calls(), (Calls{"Released", "ShutdownNetwork", "RestartNetwork", "Attached"}));
    EXPECT_EQ(link_->attachTick(), 0u); // Wi-Fi not attached
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 3);
    EXPECT_EQ(calls(), Calls{});
    send(MSG_WIFI_CONNECTED);
    calls();
    setTick(2000);
    send(MSG_HOTSPOT_CLIENTS_ACTIVE, 4);
    EXPECT_EQ(calls().size(), 4u);
    // With Wi-Fi attached the restart also arms the watchdog anew, from the current tick of 2000
    // instead of 1000.
    EXPECT_EQ(link_->attachTick(), 2000u);
    send(MSG_PWR_DOWN);
    link_->cleanup();
}

TEST_F(Loop, RecorderAddressPublishedOncePerNewAddress)
{
    send(MSG_PWR_UP);
    zeltest::ZlogCapture log(true);
    // Publishes the associates, the event and the trigger in one locked step, so the monitor
    // thread cannot see one without the others. The hub in the list has a different address and
    // must not be taken for the recorder.
    auto event = [&](const std::string &addr) {
        {
            std::lock_guard<std::mutex> g(shared_->lock);
            shared_->associates = {{DeviceType::PoeHubUnit, "169.254.9.9"}, {DeviceType::ZR8Core, addr}};
            shared_->events.push_back(dcp::ExecutiveEvent::DeviceAssociation);
            shared_->trigger->Set();
        }
        // An empty queue shows that the event was fetched, not that it was handled, so the callers
        // wait separately for the address or the log line.
        return zeltest::WaitUntil(30000, [&] {
            std::lock_guard<std::mutex> g(shared_->lock);
            return shared_->events.empty();
        });
    };
    ASSERT_TRUE(event("169.254.1.2"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return link_->lastZr8IpAddr() == "169.254.1.2"; }));
    ASSERT_TRUE(event("169.254.1.2"));
    // The first address is the beginning of this one, so a comparison by prefix would miss the
    // change.
    ASSERT_TRUE(event("169.254.1.20"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return link_->lastZr8IpAddr() == "169.254.1.20"; }));
    // Docking forgets the address, so the same one counts as new afterwards. That makes three log
    // lines in all: the first address once and the second twice.
    send(MSG_DOCKED);
    EXPECT_EQ(link_->lastZr8IpAddr(), "");
    ASSERT_TRUE(event("169.254.1.20"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return log.count("New ZR8 IP addr: ") == 3; }));
    EXPECT_EQ(log.count("New ZR8 IP addr: 169.254.1.20"), 2u);
    send(MSG_PWR_DOWN);
    link_->cleanup();
}

TEST_F(Loop, StorageAndUnknownMessages)
{
    send(MSG_STORAGE, 250);
    // 250 files of the 1000 allowed are 25 percent.
    EXPECT_EQ(depMgr.getStoragePercent(), 25);
    // With no limit there is nothing to divide by, so the message is logged and the old value
    // stays. The 300 sent next would have been 30 percent of the former limit, so 25 shows it was
    // not used. PeerLink sees the change because it works on the test's configuration object.
    cfg_->maxTsFiles = 0;
    zeltest::ZlogCapture log(true);
    send(MSG_STORAGE, 300);
    EXPECT_EQ(depMgr.getStoragePercent(), 25);
    EXPECT_TRUE(log.contains("no file limit"));
    log.clear();
    // An unsupported message is logged by name and the loop goes on, hence true.
    EXPECT_TRUE(send(MSG_GPS_DATA));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"IPC message 'MSG_GPS_DATA' not supported "});
    EXPECT_TRUE(sendText(MSG_LOG_LEVEL, "zel debug"));
    EXPECT_EQ(_hierarchicalLevel, 6);
    // The level is global; it is put back so that later tests do not run at debug level.
    __atomic_store_n(&_hierarchicalLevel, 4, __ATOMIC_RELAXED);
}

} // namespace
