// GpioPower in process: GPIO files under a temporary root, PortMapSvc and
// VehicleIoSvc played by threads, reboot stubbed, sleeps on a ManualClock.
#include "queue_responder.h"
#include "railsvc/GpioPower.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Message numbers as they travel on the queue, written out so that renumbering a type used here
// makes the tests fail.
constexpr uint16_t kWakeReq = 40;
constexpr uint16_t kStatesReq = 45;
constexpr uint16_t kResetIf = 32;

// Collects the lines bound for the system log.
struct SyslogLines {
    // The writer gets a bare pointer to this object, so the destructor must unhook it before the
    // members go away.
    SyslogLines() { SetLogSyslogWriter(&SyslogLines::write, this); }
    ~SyslogLines() { SetLogSyslogWriter(nullptr, nullptr); }
    // Static so that it can be registered as a plain callback; ctx brings the object back.
    static void write(int, const std::string &line, void *ctx)
    {
        auto *self = static_cast<SyslogLines *>(ctx);
        if (line.find("GpioPower.cpp") == std::string::npos)
            return; // the queue layer's own lines
        std::lock_guard<std::mutex> l(self->lock);
        // drop the "<WRN name> file:line [func]  : " prefix
        size_t at = line.find("]  : ");
        // The 5 is the length of "]  : ", so only the message text is kept, for example "Debounced
        // = yes".
        self->lines.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> l(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// Seven state bytes from "LSABIT" letters (an input on) and 'D' (debounced).
std::vector<uint8_t> states(const std::string &on)
{
    // "LSID" gives 1, 1, 0, 0, 1, 0, 1: lights, siren and ignition on, and settled.
    std::vector<uint8_t> v(7, 0);
    // The position of a letter is its payload index, in the order getStates unpacks. Letters
    // outside this string must not be passed, since the lookup result is used as an index
    // unchecked.
    const std::string order = "LSABITD";
    for (char c : on)
        v[order.find(c)] = 1;
    return v;
}

// Answers request 45 from a script; an exhausted script repeats its last.
class VehicleIoScript {
public:
    // Needs at least one reply, because front() is read on every states request.
    explicit VehicleIoScript(std::vector<std::vector<uint8_t>> replies) : replies_(replies.begin(), replies.end()) {}
    bool operator()(ZelMsgBase &msg)
    {
        // Returning false leaves other messages, such as the interface reset, without an answer
        // and without using up a reply.
        if (msg.type != kStatesReq)
            return false;
        std::lock_guard<std::mutex> l(lock_);
        const auto &r = replies_.front();
        // The message length is left alone: the request already covers the seven state bytes, and
        // the responder sends back the length it received.
        memcpy(msg.payload, r.data(), r.size());
        if (replies_.size() > 1)
            replies_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<std::vector<uint8_t>> replies_;
};

// PortMapSvc answering every request with code.
QueueResponder::Handler answering(int32_t code)
{
    return [code](ZelMsgBase &m) {
        ZelMsgSetPayloadInt(m, 0, code);
        // Covers the header and the four-byte code, so the code is sent even when the request
        // carried no payload, as with request 41.
        m.length = 10;
        return true;
    };
}

// Each test gets a fresh root, stub directory and clock, so files, reboot counts and time do not
// carry over between tests.
class GpioPowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::Instance()->ProcessName("RailSvc");
        zel::SetClock(&clock_);
        // Suspends end by running "reboot"; the stub records the call in its place.
        stubs_.Add("reboot");
        // Starts empty, so "standby" in it proves a suspend and an empty file proves there was
        // none.
        root_.write("/sys/power/state", "");
    }
    // The global clock must not keep pointing at clock_, which is destroyed with the fixture.
    void TearDown() override { zel::SetClock(nullptr); }

    std::string read(const std::string &p) { return root_.exists(p) ? root_.read(p) : "<none>"; }
    size_t reboots() { return stubs_.Calls("reboot").size(); }

    zeltest::TempRoot root_;
    zeltest::StubDir stubs_;
    zel::ManualClock clock_;
};

TEST_F(GpioPowerTest, ExportOrderAndValues)
{
    // the export file is a FIFO here, so every write the constructor makes
    // stays readable in order
    std::string exportPath = root_.file("/sys/class/gpio/export");
    ASSERT_EQ(mkfifo(exportPath.c_str(), 0600), 0);
    // Opening for both reading and writing means the constructor's open for writing finds a reader
    // and does not block. It also keeps a writer present, so an empty FIFO gives an error, not end
    // of file, and O_NONBLOCK makes that error immediate.
    int fifo = open(exportPath.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    auto drain = [fifo] {
        std::string all;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fifo, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    };
    { GpioPower power; }
    // The numbers run together without separators: 44, 34, 32, 33.
    EXPECT_EQ(drain(), "44343233");

    // exported lines are left alone: nothing written, directions untouched
    for (int g : {44, 32, 33, 34})
        root_.write("/sys/class/gpio/gpio" + std::to_string(g) + "/direction", "in");
    // Starts at "1" so that switching port 33 off shows as a change.
    root_.write("/sys/class/gpio/gpio33/value", "1");
    GpioPower power;
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(read("/sys/class/gpio/gpio44/direction"), "in");
    close(fifo);

    EXPECT_TRUE(power.TurnPortPowerOn(POE_GPIO_32));
    EXPECT_TRUE(power.TurnPortPowerOff(POE_GPIO_33));
    EXPECT_TRUE(power.Enable_P12V_ON());
    EXPECT_EQ(read("/sys/class/gpio/gpio32/value"), "1");
    EXPECT_EQ(read("/sys/class/gpio/gpio33/value"), "0");
    EXPECT_EQ(read("/sys/class/gpio/gpio44/value"), "1");
    EXPECT_TRUE(power.Disable_P12V_ON());
    EXPECT_EQ(read("/sys/class/gpio/gpio44/value"), "0");

    // a line that does not exist: skipped, still reported as done
    zeltest::RemoveTree(root_.path() + "/sys/class/gpio/gpio34");
    EXPECT_TRUE(power.TurnPortPowerOn(POE_GPIO_34));
    EXPECT_FALSE(root_.exists("/sys/class/gpio/gpio34/value"));
}

TEST_F(GpioPowerTest, SuspendRefusesPortsOutsideZeroToFour)
{
    QueueResponder portMap("PortMapSvc", answering(0));
    GpioPower power;
    // 5 is the first value past the range, and -1 checks that negative numbers are refused too.
    for (int port : {5, -1, 100}) {
        EXPECT_FALSE(power.SuspendPOEHUB(port));
    }
    // The range check comes before any request, so even PortMapSvc hears nothing.
    EXPECT_TRUE(portMap.Types().empty());
    EXPECT_EQ(read("/sys/power/state"), "");
    EXPECT_EQ(reboots(), 0u);
}

TEST_F(GpioPowerTest, FailedWakeRequestReboots)
{
    // Starts on, so that a P12V_ON switched off too early would show at the end.
    root_.write("/sys/class/gpio/gpio44/value", "1");
    GpioPower power;
    // no PortMapSvc at all, then one that answers with a failure code
    testing::internal::CaptureStdout();
    EXPECT_TRUE(power.SuspendPOEHUB(2));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error sending SETUP_LAN_WAKEUP_REQ to PortMapSvc process\n"), std::string::npos) << out;
    EXPECT_EQ(reboots(), 1u);

    QueueResponder portMap("PortMapSvc", [](ZelMsgBase &m) {
        // The request carries the port in the same payload slot that the next line overwrites with
        // the return code, so no new length is needed.
        EXPECT_EQ(ZelMsgPayloadInt(m, 0), 3);
        ZelMsgSetPayloadInt(m, 0, 1);
        return true;
    });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(power.SuspendPOEHUB(3));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SETUP_LAN_WAKEUP_REQ return code = 1\n"), std::string::npos) << out;
    EXPECT_EQ(reboots(), 2u);
    // Only the second suspend is recorded; this responder did not exist during the first.
    EXPECT_EQ(portMap.Types(), std::vector<uint16_t>{kWakeReq});
    // nothing else happened: P12V_ON still on, no suspend
    EXPECT_EQ(read("/sys/class/gpio/gpio44/value"), "1");
    EXPECT_EQ(read("/sys/power/state"), "");
}

TEST_F(GpioPowerTest, OperationalRequest)
{
    GpioPower power;
    testing::internal::CaptureStdout();
    // No responder runs yet, so the request itself fails.
    EXPECT_FALSE(power.RequestOperationalSwitchConfig());
    QueueResponder portMap("PortMapSvc", answering(7));
    // any answer is a success, whatever its code
    EXPECT_TRUE(power.RequestOperationalSwitchConfig());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error sending SETUP_LAN_OPERATE_REQ to PortMapSvc process\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SETUP_LAN_OPERATE_REQ return code = 7\n"), std::string::npos) << out;
    EXPECT_EQ(portMap.Types(), std::vector<uint16_t>{41});
}

// The wake decision of each sleep cycle.
TEST_F(GpioPowerTest, WakeDecisions)
{
    const std::string ign = "Ignition and/or ZR8 Trigger activated; Wake Up!";
    const std::string none = "No external interfaces transitioned; Wake Up!";
    const std::string stay = "One of the external interfaces transitioned; Stay Asleep";
    struct Case {
        const char *name;
        std::vector<std::string> replies; // the first is the state before sleeping
        std::vector<std::string> decisions;
        int standbys;
        int settleSleeps;
    };
    // A reply with D ends the settling of one sleep cycle; each one without it costs a one-second
    // sleep. In "a toggle that returns", the first reply is the baseline, "A" marks a change, ""
    // and "D" match the baseline again, so the switch sleeps on without a decision line. The last
    // "D" shows no change and wakes it: two standbys, two settle sleeps.
    const std::vector<Case> cases = {
        {"ignition on", {"", "ID"}, {ign}, 1, 0},
        {"trigger on", {"L", "LTD"}, {ign}, 1, 0},
        {"nothing changed", {"LB", "LBD"}, {none}, 1, 0},
        {"lights changed, then nothing", {"", "LD", "LD"}, {stay, none}, 2, 0},
        {"siren off while asleep", {"S", "D", "D"}, {stay, none}, 2, 0},
        {"a toggle that returns", {"", "A", "", "D", "D"}, {none}, 2, 2},
        {"toggle, then the ignition", {"", "B", "BD", "BID"}, {stay, ign}, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> replies;
        for (const auto &r : c.replies)
            replies.push_back(states(r));
        // Declared before the responder that refers to it, so the responder's thread has been
        // joined before the script is destroyed.
        VehicleIoScript script(replies);
        QueueResponder vehicleIo("VehicleIoSvc", [&script](ZelMsgBase &m) { return script(m); });
        QueueResponder portMap("PortMapSvc", answering(0));
        root_.write("/sys/class/gpio/gpio44/value", "1");
        // The stub keeps counting across the cases of this test, so each case checks only its own
        // increase.
        size_t rebootsBefore = reboots();
        auto start = clock_.Now();
        SyslogLines log;
        testing::internal::CaptureStdout();
        GpioPower power;
        EXPECT_TRUE(power.SuspendPOEHUB(4));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("SETUP_LAN_WAKEUP_REQ return code = 0\n"), std::string::npos);
        EXPECT_EQ(reboots(), rebootsBefore + 1);
        EXPECT_EQ(read("/sys/class/gpio/gpio44/value"), "0");
        EXPECT_EQ(read("/sys/power/state"), "standby");

        // Keeps the decision lines and drops the seven state lines of each settle step.
        std::vector<std::string> decisions;
        for (const auto &l : log.Lines())
            if (l.find("Wake Up!") != std::string::npos || l.find("Stay Asleep") != std::string::npos)
                decisions.push_back(l);
        EXPECT_EQ(decisions, c.decisions);
        // per cycle: the reset message, then one request per settle step
        auto types = vehicleIo.Types();
        EXPECT_EQ(std::count(types.begin(), types.end(), kResetIf), c.standbys);
        // One states request per scripted reply and one reset per standby: the returning toggle
        // has 5 replies and 2 standbys, so 7 messages.
        EXPECT_EQ(static_cast<int>(types.size()), static_cast<int>(c.replies.size()) + c.standbys);
        // The baseline must be asked for before the sleep, and the reset must come ahead of the
        // first request after it.
        EXPECT_EQ(types.front(), kStatesReq);
        EXPECT_EQ(types[1], kResetIf);
        // The last cycle ends in a reboot without the half-second pause, hence standbys - 1. The
        // returning toggle takes 2 x 1000 + 1 x 500 = 2500 ms.
        EXPECT_EQ(clock_.Now() - start,
                  std::chrono::milliseconds(1000 * c.settleSleeps + 500 * (c.standbys - 1)));
        EXPECT_EQ(portMap.Types(), std::vector<uint16_t>{kWakeReq});
    }
}

TEST_F(GpioPowerTest, WakeStateLines)
{
    // The second reply is settled at once, so exactly one block of seven lines comes before the
    // decision.
    VehicleIoScript script({states("LA"), states("LSID")});
    QueueResponder vehicleIo("VehicleIoSvc", [&script](ZelMsgBase &m) { return script(m); });
    QueueResponder portMap("PortMapSvc", answering(0));
    SyslogLines log;
    GpioPower power;
    EXPECT_TRUE(power.SuspendPOEHUB(0));
    const std::vector<std::string> expected = {
        "Lights      = on --> on",   "Siren       = off --> on", "Aux         = on --> off",
        "Brakes      = off --> off", "Ignition    = off --> on", "ZR8 Trigger = off --> off",
        "Debounced   = yes",         "Ignition and/or ZR8 Trigger activated; Wake Up!"};
    EXPECT_EQ(log.Lines(), expected);
}

TEST_F(GpioPowerTest, VehicleIoSvcMissingWakesUp)
{
    // Only PortMapSvc is played, so both states requests fail, the one before the sleep and the
    // one after it.
    QueueResponder portMap("PortMapSvc", answering(0));
    SyslogLines log;
    GpioPower power;
    EXPECT_TRUE(power.SuspendPOEHUB(1));
    EXPECT_EQ(reboots(), 1u);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Failed to get external interface states prior to sleeping");
    EXPECT_EQ(lines[1], "Failed to get external interface states; Wake Up!");
    // A missing baseline does not stop the sleep; only the failure after it leads to the reboot.
    EXPECT_EQ(read("/sys/power/state"), "standby");
}

} // namespace
