// railctl as a process: its payloads on a queue the test holds, its usage
// errors, and its commands carried out by the RailSvc stand-in (GpioPower)
// down to the GPIO files, including a suspend through the PortMapSvc
// stand-in on the simulated chip and VehicleIoSvc with a played input
// device. System-log lines arrive on the rooted "/dev/log".
#include "switchchip_sim/MdioSim.h"
#include "zelsys/root.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string usage(const std::string &error)
{
    const std::string n = RAILCTL;
    return error + "\nUsage: " + n +
           "\n\t{-p | --port} <portNum>  {-s | --state} {0 | 1} \n\t{-v | --p12v_on} {-s | --state} {0 | 1} \n"
           "\t{-d | --suspend} {0 .. 4} \n\t{-l | --loglevel}\n\nWhere <portNum> ranges from 2 to 4\n\nExamples:\n"
           "Enable port 2: " +
           n + " -p 2 -s 1\nEnable P12V_ON: " + n + " -v -s 1\nDisable P12V_ON: " + n +
           " --p12v_on --state 0\nSuspend POEHUB: " + n + " --suspend 1\n";
}

zeltest::ToolResult railctl(const std::vector<std::string> &args, const std::string &in = "")
{
    return zeltest::RunTool(RAILCTL, args, in);
}

// Waits for a daemon's queue to appear.
bool waitQueue(const std::string &name)
{
    return zeltest::WaitUntil(30000, [&name] {
        mqd_t q = mq_open(("/" + name + "_queue").c_str(), O_WRONLY | O_NONBLOCK);
        if (q == static_cast<mqd_t>(-1))
            return false;
        mq_close(q);
        return true;
    });
}

class RailctlTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (held_ != static_cast<mqd_t>(-1))
            mq_close(held_);
        procs_.clear();
        for (const char *q : {"/RailSvc_queue", "/PortMapSvc_queue", "/VehicleIoSvc_queue"})
            mq_unlink(q);
    }
    std::string read(const std::string &p) { return root_.exists(p) ? root_.read(p) : "<none>"; }

    // A RailSvc queue nobody answers.
    void holdQueue()
    {
        mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = 134;
        held_ = mq_open("/RailSvc_queue", O_CREAT | O_RDONLY | O_NONBLOCK, 0644, &attr);
        ASSERT_NE(held_, static_cast<mqd_t>(-1));
    }
    // The next message on the held queue: type (2 bytes) and payload.
    std::vector<uint8_t> next()
    {
        char buf[134];
        ssize_t n = mq_receive(held_, buf, sizeof buf, nullptr);
        if (n < 6)
            return {};
        return std::vector<uint8_t>(buf + 4, buf + n);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<uint8_t> sent; // type (2 bytes, little end first) and payload
    };
    // Each run: its exit status, its output and what reached the held queue.
    void expectCases(const std::vector<Case> &cases)
    {
        for (const auto &c : cases) {
            std::string joined;
            for (const auto &a : c.args)
                joined += a + " ";
            SCOPED_TRACE(joined);
            auto r = railctl(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(next(), c.sent);
        }
    }

    zeltest::TempRoot root_;
    mqd_t held_ = static_cast<mqd_t>(-1);
    std::vector<std::unique_ptr<zeltest::Daemon>> procs_;
    void start(const char *program, long timeScale = 0)
    {
        zeltest::LaunchOptions o;
        o.timeScale = timeScale;
        // the switch chip is a simulator of this process: each poll waits for its next pass
        o.env = {{"ZEL_POLL_PASSES", zel::RootPath("/dev/mem") + ".passes"}};
        procs_.push_back(std::make_unique<zeltest::Daemon>(program, o));
    }
};

TEST_F(RailctlTest, Payloads)
{
    holdQueue();
    expectCases({
        {{"-p", "3", "-s", "1"}, 0, "", {2, 0, 3, 1}},
        {{"--port", "4", "--state", "yes"}, 0, "", {2, 0, 4, 0}},
        {{"-v", "-s", "0"}, 0, "", {3, 0, 0, 0, 0, 0}},
        {{"-v", "-s", "1"}, 0, "", {3, 0, 1, 0, 0, 0}},
        {{"-d", "2"}, 0, "", {11, 0, 2, 0, 0, 0}},
        {{"--suspend", "0"}, 0, "", {11, 0, 0, 0, 0, 0}},
        // a port wins over -v and -d; -v with -d switches P12V_ON
        {{"-p", "2", "-v", "-s", "1"}, 0, "", {2, 0, 2, 1}},
        {{"-v", "-d", "3"}, 0, "", {3, 0, 0, 0, 0, 0}},
    });
}

TEST_F(RailctlTest, UsageErrors)
{
    holdQueue();
    expectCases({
        {{"-p", "3"}, 1, usage("State argument was not specified"), {}},
        {{"-p", "1", "-s", "0"}, 1, usage("Bad Port Number"), {}},
        {{"-p", "5", "-s", "1"}, 1, usage("Bad Port Number"), {}},
        {{"-p", "3x", "-s", "1"}, 1, usage("Bad Port Number"), {}},
        {{"-s", "1"}, 1, usage("Badly formed CLI command"), {}},
        {{"-d", "7"}, 1, usage("Bad or missing suspend argument"), {}},
        // getopt's own diagnostic goes to standard error
        {{"-x"}, 1, usage("Bad argument"), {}},
        {{}, 1, usage("State argument was not specified"), {}},
    });
}

// No RailSvc: the send fails, the exit status stays 0.
TEST_F(RailctlTest, NoRailSvc)
{
    auto r = railctl({"-p", "2", "-s", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Error sending POE Port Power message to RailSvc process\n"), std::string::npos) << r.out;
    r = railctl({"-v", "-s", "1"});
    EXPECT_NE(r.out.find("Error sending P12V_ON message to RailSvc process\n"), std::string::npos) << r.out;
    r = railctl({"-d", "1"});
    EXPECT_NE(r.out.find("Error sending SUSPEND_POEHUB message to RailSvc process\n"), std::string::npos) << r.out;
}

TEST_F(RailctlTest, CommandsReachTheGpioFiles)
{
    root_.write("/sys/class/gpio/export", "");
    start(RAILSVC);
    ASSERT_TRUE(waitQueue("RailSvc"));
    // the stand-in's GpioPower exported its lines at start
    ASSERT_TRUE(zeltest::WaitUntil(30000, [this] { return read("/sys/class/gpio/export") == "33"; }));
    for (int g : {44, 32, 33, 34})
        root_.write("/sys/class/gpio/gpio" + std::to_string(g) + "/value", "");

    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string value;
    };
    const std::vector<Case> cases = {
        {{"-p", "2", "-s", "1"}, "gpio32", "1"}, {{"-p", "3", "-s", "1"}, "gpio33", "1"},
        {{"-p", "4", "-s", "1"}, "gpio34", "1"}, {{"-p", "3", "-s", "0"}, "gpio33", "0"},
        {{"-v", "-s", "1"}, "gpio44", "1"},      {{"--p12v_on", "--state", "0"}, "gpio44", "0"},
    };
    for (const auto &c : cases) {
        auto r = railctl(c.args);
        EXPECT_EQ(r.status, 0);
        std::string path = "/sys/class/gpio/" + c.file + "/value";
        EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return read(path) == c.value; })) << path << " = " << read(path);
    }
    EXPECT_EQ(read("/sys/class/gpio/gpio32/value"), "1");
    EXPECT_EQ(read("/sys/class/gpio/gpio34/value"), "1");

    // -l edits RailSvc's mask over message 44
    auto r = railctl({"-l"}, "q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(" mask = f17\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 22), "Log Level not Changed\n");
}

// railctl -d 2: RailSvc asks PortMapSvc to arm energy detection on port 2
// (simulated chip), switches P12V_ON off, suspends and, finding no input
// changed after the sleep, reboots.
TEST_F(RailctlTest, SuspendEndsInReboot)
{
    zeltest::MdioSim sim;
    // port 2's link is down; energy shows on the fourth interrupt status read
    auto reads = std::make_shared<std::atomic<int>>(0);
    sim.SetReadHook([reads](int device, int page, int reg, uint16_t &value) {
        if (device == 2 && page == 0 && reg == 17)
            value = 0;
        if (device == 2 && page == 0 && reg == 19)
            value = ++*reads == 4 ? 0x0010 : 0;
    });
    zeltest::StubDir stubs;
    stubs.Add("reboot");

    zeltest::SyslogListener log;
    ASSERT_TRUE(log.Ok());

    // VehicleIoSvc with its input device played through a FIFO
    std::string dev = root_.file("/dev/input/event0");
    ASSERT_EQ(mkfifo(dev.c_str(), 0600), 0);
    int fifo = open(dev.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    root_.write("/sys/power/state", "");
    root_.write("/sys/class/gpio/gpio44/value", "1");
    for (const char *program : {VEHICLEIOSVC, PORTMAPSVC, RAILSVC})
        start(program, 50);
    for (const char *name : {"VehicleIoSvc", "PortMapSvc", "RailSvc"})
        ASSERT_TRUE(waitQueue(name)) << name;

    auto r = railctl({"-d", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    bool rebooted = zeltest::WaitUntil(30000, [&] { return stubs.Calls("reboot").size() == 1; });
    EXPECT_TRUE(rebooted) << procs_[1]->Log() << procs_[2]->Log();
    EXPECT_EQ(read("/sys/class/gpio/gpio44/value"), "0");
    EXPECT_EQ(read("/sys/power/state"), "standby");
    EXPECT_EQ(sim.Reg(2, 16) & 0x0300, 0x0200) << "energy detection armed on PHY 2";

    ASSERT_TRUE(log.WaitFor("Wake Up!"));
    close(fifo);
    std::vector<std::string> rail;
    for (const auto &l : log.Lines()) {
        if (l.text.find("<WRN RailSvc> GpioPower.cpp") != std::string::npos) {
            EXPECT_EQ(l.priority, 10) << "user, critical";
            rail.push_back(l.text.substr(l.text.find("]  : ") + 5));
        }
    }
    // seven lines a settle step until the fresh input reader has settled
    const std::vector<std::string> step = {"Lights      = off --> off", "Siren       = off --> off",
                                           "Aux         = off --> off", "Brakes      = off --> off",
                                           "Ignition    = off --> off", "ZR8 Trigger = off --> off"};
    ASSERT_EQ(rail.size() % 7, 1u);
    for (size_t i = 0; i + 1 < rail.size(); i += 7) {
        EXPECT_EQ(std::vector<std::string>(rail.begin() + static_cast<long>(i), rail.begin() + static_cast<long>(i) + 6),
                  step);
        EXPECT_EQ(rail[i + 6], i + 8 == rail.size() ? "Debounced   = yes" : "Debounced   = no");
    }
    EXPECT_EQ(rail.back(), "No external interfaces transitioned; Wake Up!");
}

} // namespace
