// Keys, power saving, alerts and the battery log of panelctl as a process:
// the test holds the key device (a FIFO under the root) open and feeds it
// 16-byte records, injects records through the debug key file, moves
// SysTick and reads the device journal and the daemon's log.
#include "panel_process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

constexpr uint16_t kPower = 256, kBacklight = 257, kRecord = 258, kDock = 259, kBattFull = 264;

std::string record(uint16_t type, uint16_t code, int32_t value)
{
    unsigned char r[16] = {};
    r[0] = 0x11; // seconds and microseconds: not read
    r[4] = 0x22;
    r[8] = static_cast<unsigned char>(type);
    r[9] = static_cast<unsigned char>(type >> 8);
    r[10] = static_cast<unsigned char>(code);
    r[11] = static_cast<unsigned char>(code >> 8);
    for (int i = 0; i < 4; ++i)
        r[12 + i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
    return std::string(reinterpret_cast<char *>(r), sizeof r);
}

// The 32-bit value a message carries (0 without one).
int32_t intOf(const FakeProc::Message &m)
{
    if (m.payload.size() < 4)
        return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(m.payload[0]) | static_cast<uint32_t>(m.payload[1]) << 8 |
                                static_cast<uint32_t>(m.payload[2]) << 16 | static_cast<uint32_t>(m.payload[3]) << 24);
}

class PanelKeys : public PanelctlProcess {
protected:
    void SetUp() override
    {
        PanelctlProcess::SetUp();
        zeltest::MakeDirs(root() + "/dev/input");
        std::string fifo = root() + "/dev/input/event1";
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        keys = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // held open: the reader never sees an end
        ASSERT_GE(keys, 0);
        zeltest::MakeDirs(root() + "/tmp/zel/debug");
    }
    void TearDown() override
    {
        daemon.reset();
        if (keys >= 0)
            close(keys);
    }

    void cfg8(int offset, int value)
    {
        ASSERT_TRUE(life->Command("cfg " + std::to_string(offset) + " u8 " + std::to_string(value)));
    }

    void key(uint16_t code, int32_t value, uint16_t type = 1)
    {
        std::string r = record(type, code, value);
        ASSERT_EQ(16, write(keys, r.data(), r.size()));
    }
    // A press and a release at the current tick.
    void tap(uint16_t code)
    {
        key(code, 1);
        key(code, 0);
    }
    // Writes the debug key file whole (temporary name, then renamed).
    void inject(const std::string &bytes)
    {
        std::string path = root() + "/tmp/zel/debug/event0";
        {
            std::ofstream(path + ".tmp", std::ios::binary) << bytes;
        }
        ASSERT_EQ(0, rename((path + ".tmp").c_str(), path.c_str()));
    }
    // Waits until the key thread has read everything written so far.
    bool drained()
    {
        return WaitUntil(30000, [&] {
            int n = -1;
            return ioctl(keys, FIONREAD, &n) == 0 && n == 0;
        });
    }
    // Returns once every record written before has been handled: a
    // synchronisation record (type 0, no key) read means the pass of the
    // record before it is over.
    void keyPasses()
    {
        ASSERT_TRUE(drained());
        key(0, 0, 0);
        ASSERT_TRUE(drained());
        key(0, 0, 0);
        ASSERT_TRUE(drained());
    }
    // Running, and the key thread has made a pass since: a change of
    // whether sleep is allowed stamps every key at the next pass, which
    // would end a hold begun in that same pass (a loaded machine can hold
    // that pass back until the test's first key).
    void running()
    {
        powerUp();
        send(MSG_CFG_DONE);
        // the first such line is the daemon's initial state
        ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: RUNNING\n", 30000, 2)) << daemon->Log();
        keyPasses();
    }

    int keys = -1;
};

TEST_F(PanelKeys, PowerKeyAsksThenShutsDownAndAHoldTogglesCovert)
{
    start("2");
    running();
    tap(kPower);
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Message state: QUESTION_OFF")) << daemon->Log();
    tap(kPower); // the second short press within 5 s
    ASSERT_TRUE(daemon->WaitLog("Power button pressed for msec = ")) << daemon->Log();
    ASSERT_TRUE(WaitUntil(30000, [&] {
        for (const auto &m : life->Received())
            if (m.id == MSG_SYS_SHUTDOWN && intOf(m) == 0)
                return true;
        return false;
    }));
    // the question ends with its 5 s timer
    ASSERT_TRUE(daemon->WaitLog("timerOffExpired", 30000)) << daemon->Log();

    // held for 3 s: covert mode once, and the release asks nothing
    startPeers();
    uint32_t t = kStartTick + 100;
    setTick(t);
    key(kPower, 1);
    keyPasses();
    setTick(t + 7);
    ASSERT_TRUE(daemon->WaitLog("Setting COVERT ON")) << daemon->Log();
    ASSERT_TRUE(waitReceived(peer("factlog"), MSG_COVERT_ON));
    setTick(t + 9);
    key(kPower, 0);
    keyPasses();
    keyPasses();
    EXPECT_EQ(1u, countLines(daemon->Log(), "Setting COVERT ON"));
    EXPECT_EQ(0u, countLines(daemon->Log(), "Setting COVERT OFF"));
    EXPECT_EQ(1u, countLines(daemon->Log(), "Power button pressed for msec"));
    EXPECT_EQ(1u, countLines(daemon->Log(), ">>>Adding Message state: QUESTION_OFF"));
}

TEST_F(PanelKeys, BacklightHoldMutesAndItsReleaseUnmutes)
{
    cfg8(514, 1); // muteButtonEnabled
    startPeers();
    start("2");
    running();
    uint32_t t = kStartTick + 10;
    setTick(t);
    key(kBacklight, 1);
    keyPasses();
    setTick(t + 2); // one second held
    ASSERT_TRUE(waitReceived(peer("mediacore"), MSG_MUTE_AUDIO)) << daemon->Log();
    key(kBacklight, 0);
    ASSERT_TRUE(waitReceived(peer("mediacore"), MSG_UNMUTE_AUDIO)) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("backlight button short released (MUTE)"));
    keyPasses();
    drain(peer("peerlink"));
    EXPECT_EQ(0u, countLines(daemon->Log(), "Backlight button released ")) << "a mute release publishes nothing";
    EXPECT_EQ(0u, received(peer("peerlink"), MSG_BACKLIGHT_RELEASED));

    // a short press afterwards is an ordinary release
    tap(kBacklight);
    ASSERT_TRUE(waitReceived(peer("peerlink"), MSG_BACKLIGHT_RELEASED)) << daemon->Log();
    keyPasses();
    drain(peer("mediacore"));
    EXPECT_EQ(1u, received(peer("mediacore"), MSG_MUTE_AUDIO));
}

TEST_F(PanelKeys, RecordKeyAndBadRecords)
{
    startPeers();
    start("2");
    running();
    tap(kRecord);
    ASSERT_TRUE(waitReceived(peer("factlog"), MSG_REC_PRESSED)) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("REC button pressed"));

    // an injected record replaces the device's one of the same pass
    inject(record(1, kRecord, 1));
    ASSERT_TRUE(daemon->WaitLog("input event override 1 258 1")) << daemon->Log();
    ASSERT_TRUE(waitReceived(peer("factlog"), MSG_REC_PRESSED, 2));
    WaitUntil(30000, [&] { return zeltest::ReadFile(root() + "/tmp/zel/debug/event0").empty(); });
    EXPECT_EQ("", zeltest::ReadFile(root() + "/tmp/zel/debug/event0")) << "a taken record empties the file";

    // a short record is discarded and the file emptied
    inject(record(1, kRecord, 1).substr(0, 10));
    ASSERT_TRUE(WaitUntil(30000, [&] { return zeltest::ReadFile(root() + "/tmp/zel/debug/event0").empty(); }));
    keyPasses();
    drain(peer("factlog"));
    EXPECT_EQ(1u, countLines(daemon->Log(), "input event override 1 258")) << daemon->Log();
    EXPECT_EQ(2u, received(peer("factlog"), MSG_REC_PRESSED));

    // codes outside the table, and events that are not keys
    tap(999);
    ASSERT_TRUE(daemon->WaitLog("Unhandled button event", 30000, 2)) << daemon->Log();
    key(kRecord, 1, 3); // an absolute-axis event: not a key
    keyPasses();
    drain(peer("factlog"));
    EXPECT_EQ(2u, received(peer("factlog"), MSG_REC_PRESSED));
}

TEST_F(PanelKeys, DockKeyAnnouncesTheVersionAndLogsTheBattery)
{
    boardFact("uint0", "0x0203");
    start("2");
    running();
    boardFact("binary0", "1");
    tap(kDock);
    key(kDock, 1);
    ASSERT_TRUE(WaitUntil(30000, [&] {
        for (const auto &m : life->Received())
            if (m.id == MSG_DOCKED && intOf(m) == 0x203)
                return true;
        return false;
    })) << daemon->Log();
    ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: DOCKED")) << daemon->Log();
}

// ---- power saving ----

class PowerSaving : public PanelKeys {
protected:
    // Running, every key stamped now (sleep allowed anew), then the sleep
    // times set: the idle times count from here.
    void running()
    {
        PanelKeys::running();
        send(MSG_ALLOW_SLEEP);
        sync();
        keyPasses();
        cfg(780, 10); // buttonSleepTime
        cfg(784, 10); // motionSleepTime
    }
};

TEST_F(PowerSaving, WarningThenSleepAndAKeyCancelsAWarning)
{
    start("2");
    running();
    uint32_t t = kStartTick + 4;
    setTick(t);
    keyPasses();
    setTick(t + 2 * 11); // eleven idle seconds
    ASSERT_TRUE(daemon->WaitLog("Sleep State: WAKE (0x00) -> WARNING_SLEEP (0x03)")) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("Sleep warning mode buttons"));

    // a key press in the warning cancels it
    tap(kRecord);
    ASSERT_TRUE(daemon->WaitLog("uiPwrChgWarningCancel (03)")) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("Button canceled power change warning"));
    ASSERT_TRUE(waitReceived(*life, MSG_SYS_WAKEUP)) << daemon->Log();
    EXPECT_EQ(0u, received(*life, MSG_SYS_SLEEP));

    // a new warning, then 16 s more: standby
    t += 2 * 11 + 2;
    setTick(t);
    keyPasses();
    setTick(t + 2 * 11);
    ASSERT_TRUE(daemon->WaitLog("-> WARNING_SLEEP (0x03)", 30000, 2)) << daemon->Log();
    size_t mark = commands().size();
    setTick(t + 2 * 11 + 2 * 15); // 15 s: not yet
    keyPasses();
    keyPasses();
    sync(); // what the key thread published arrived before the answer
    EXPECT_EQ(0u, received(*life, MSG_SYS_SLEEP));
    setTick(t + 2 * 11 + 2 * 16);
    ASSERT_TRUE(waitReceived(*life, MSG_SYS_SLEEP)) << daemon->Log();
    EXPECT_TRUE(daemon->WaitLog("WARNING_SLEEP (0x03) -> SLEEP (0x03)"));
    EXPECT_TRUE(sentInOrder({"4 0", "9 0", "25 1"}, mark));
    EXPECT_TRUE(daemon->WaitLog(">>>Adding Run state: SLEEPING")) << daemon->Log();
}

TEST_F(PowerSaving, AHeldKeyKeepsTheCameraAwake)
{
    start("2");
    running();
    uint32_t t = kStartTick + 4;
    setTick(t);
    key(kRecord, 1); // held
    keyPasses();
    setTick(t + 2 * 100);
    keyPasses();
    keyPasses();
    EXPECT_EQ(0u, countLines(daemon->Log(), "WARNING_SLEEP")) << daemon->Log();
    key(kRecord, 0);
    keyPasses();
    setTick(t + 2 * 100 + 2 * 11);
    ASSERT_TRUE(daemon->WaitLog("Sleep State: WAKE (0x00) -> WARNING_SLEEP (0x03) B 11 M 11")) << daemon->Log();
}

TEST_F(PowerSaving, AMobileChargerNeverLeavesWake)
{
    boardFact("dock_type", "M");
    startPeers();
    start("2");
    running();
    ASSERT_TRUE(waitReceived(peer("radiolink"), MSG_MOBILE_CHARGER_CONNECTED)) << daemon->Log();
    uint32_t t = kStartTick + 4;
    for (int i = 1; i <= 4; ++i) {
        setTick(t + static_cast<uint32_t>(i) * 2 * 60);
        keyPasses();
    }
    sync(); // what the key thread published arrived before the answer
    EXPECT_EQ(0u, countLines(daemon->Log(), "Sleep State:")) << daemon->Log();
    EXPECT_EQ(0u, received(*life, MSG_SYS_SLEEP));

    boardFact("dock_type", "0");
    ASSERT_TRUE(waitReceived(peer("radiolink"), MSG_MOBILE_CHARGER_DISCONNECTED)) << daemon->Log();
    EXPECT_EQ(1u, received(peer("radiolink"), MSG_MOBILE_CHARGER_CONNECTED));
}

// ---- alerts ----

TEST_F(PanelKeys, TwoAlertsInARowNeverOverlap)
{
    zeltest::MakeDirs(root() + "/usr/share");
    std::ofstream(root() + "/usr/share/panelctl_actions.txt") << "# test alerts\n"
                                                                 "40,T,C4,300,E4,300\n"
                                                                 "40,V,7,600\n"
                                                                 "41,T,A1,100\n"
                                                                 "41,V,9,100\n";
    cfg(45200, 3); // alertMode: tones and vibration
    start("2");
    ASSERT_TRUE(daemon->WaitLog("Create action Vibe for req 41")) << daemon->Log();
    size_t mark = commands().size();
    sendInt(MSG_UI_CLI_PLAYACTION, 40);
    sendInt(MSG_UI_CLI_PLAYACTION, 41);
    ASSERT_TRUE(WaitUntil(30000, [&] { return countOf(commandsSince(mark), "2 0") == 2 && countOf(commandsSince(mark), "3 0") == 2; }))
        << join(commandsSince(mark));
    std::vector<std::string> seen;
    for (const auto &c : commandsSince(mark))
        if (c.rfind("2 ", 0) == 0 || c.rfind("3 ", 0) == 0)
            seen.push_back(c);
    // every step and both stops of 40 come before the first step of 41
    std::vector<std::string> first = {"3 40", "3 44"}; // tones and vibration play side by side
    size_t lastOfFirst = 0, firstOfSecond = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == "3 1" || seen[i] == "2 9")
            firstOfSecond = std::min(firstOfSecond, i);
        else if (seen[i] != "3 0" && seen[i] != "2 0")
            lastOfFirst = i;
    }
    EXPECT_LT(lastOfFirst, firstOfSecond) << join(seen);
    size_t stops = 0;
    for (size_t i = 0; i < firstOfSecond; ++i)
        stops += seen[i] == "3 0" || seen[i] == "2 0";
    EXPECT_EQ(2u, stops) << "both stops of the first alert precede the second: " << join(seen);
    EXPECT_TRUE(inOrder(first, seen)) << join(seen);
}

TEST_F(PanelKeys, AMissingActionsFileOnlyLogs)
{
    start("2");
    ASSERT_TRUE(daemon->WaitLog("Could not open action file /usr/share/panelctl_actions.txt")) << daemon->Log();
    size_t mark = commands().size();
    sendInt(MSG_UI_CLI_PLAYACTION, 14);
    sync();
    ASSERT_TRUE(daemon->WaitLog("Playing action 14 at (nil), (nil)")) << daemon->Log();
    // a player started for it would have sent at once: the LED's next
    // passes come a second apart on the daemon's clock
    size_t passes = commands().size();
    ASSERT_TRUE(waitLedPasses(passes, 2)) << join(commandsSince(passes));
    for (const auto &c : commandsSince(mark))
        EXPECT_TRUE(c.rfind("2 ", 0) != 0 && c.rfind("3 ", 0) != 0) << c;
}

// ---- battery log ----

std::vector<std::string> batteryLines(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        size_t at = l.find("[zel_bat]");
        if (at == std::string::npos)
            continue;
        size_t colon = l.find(": ", at);
        out.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
    }
    return out;
}

TEST_F(PanelKeys, BatteryLogMarkersAndOverheat)
{
    boardFact("battery_percent", "80");
    boardFact("battery_mv", "4012");
    boardFact("battery_status", "0x64"); // USB, fast charge, power good
    boardFact("battery_fault", "0x06");  // hot
    boardFact("dock_type", "B");
    startPeers();
    start("20");
    running();
    boardFact("binary0", "1");
    // five hot readings: docking and undocking write one line each
    for (int i = 0; i < 2; ++i) {
        send(MSG_UI_CLI_DOCK);
        send(MSG_UI_CLI_UNDOCK);
    }
    send(MSG_UI_CLI_DOCK);
    ASSERT_TRUE(WaitUntil(30000, [&] { return batteryLines(daemon->Log()).size() >= 5; })) << daemon->Log();

    // the overheat count reached 5: the charging screen says so
    ASSERT_TRUE(WaitUntil(30000, [&] {
        std::ifstream in(root() + "/run/camcore/journal");
        for (std::string l; std::getline(in, l);)
            if (l == "panelctl sendLcdChars 17 OVERTEMP")
                return true;
        return false;
    })) << daemon->Log();

    // battery full: a "*D" line each time, announced once until docked again
    tap(kBattFull);
    tap(kBattFull);
    ASSERT_TRUE(WaitUntil(30000, [&] { return batteryLines(daemon->Log()).size() >= 7; })) << daemon->Log();
    keyPasses();
    drain(peer("factlog"));
    EXPECT_EQ(1u, received(peer("factlog"), MSG_BATT_FULL));

    // a minute later the timer writes a " D" line; undocking an " E" line
    ASSERT_TRUE(WaitUntil(15000, [&] {
        for (const auto &l : batteryLines(daemon->Log()))
            if (l.compare(0, 3, " D,") == 0)
                return true;
        return false;
    })) << daemon->Log();
    send(MSG_UI_CLI_UNDOCK);
    // the undock's own line: earlier " E" lines are there already
    ASSERT_TRUE(WaitUntil(30000, [&] {
        std::vector<std::string> now = batteryLines(daemon->Log());
        return now.size() >= 9 && now.back().compare(0, 3, " E,") == 0;
    })) << daemon->Log();

    std::vector<std::string> lines = batteryLines(daemon->Log());
    ASSERT_GE(lines.size(), 9u);
    const char *const markers[] = {" S,", " E,", " S,", " E,", " S,", "*D,", "*D,", " D,"};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(0u, lines[i].find(std::string(markers[i]) + "80,4012,")) << i << ": " << lines[i];
    EXPECT_EQ(0u, lines[0].find(" S,80,4012,0.000000,")) << lines[0];
    for (const auto &l : lines)
        EXPECT_NE(std::string::npos, l.find(",USB VBUS,Fst chrg,Nrm chrg,Hot NTC,B,25,PG,0")) << l;
    EXPECT_EQ(0u, lines.back().find(" E,80,4012,")) << lines.back();
    EXPECT_EQ(std::string::npos, lines.back().find(" E,80,4012,0.000000,")) << "the docked time: " << lines.back();
}

} // namespace
