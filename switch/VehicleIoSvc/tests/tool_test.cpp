// vehicleioctl against VehicleIoSvc run as a process (its input device
// played through a FIFO, its clock scaled by ZEL_TIME_SCALE), with the test
// holding the "PeerBroker" queue.
#include "zelsys/root.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs vehicleioctl with args, stdinText on its standard input.
zeltest::ToolResult runTool(const std::vector<std::string> &args, const std::string &stdinText = "")
{
    return zeltest::RunTool(VEHICLEIOCTL, args, stdinText);
}

std::string statesText(const char *lights = "off", const char *trigger = "off")
{
    return std::string("Lights      = ") + lights + "\nSiren       = off\nAux         = off\nBrakes      = off\n" +
           "Ignition    = off\nZR8 Trigger = " + trigger + "\n";
}

const std::string kUsage = "Bad argument\nUsage: " + std::string(VEHICLEIOCTL) +
                           "\n\t{-g | --get} : retrieve the current external interface states\n\t{-l | --loglevel}\n";

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = 134;
        peer_ = mq_open("/PeerBroker_queue", O_CREAT | O_RDONLY, 0644, &attr);
        ASSERT_NE(peer_, static_cast<mqd_t>(-1));
    }
    void TearDown() override
    {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        if (fifo_ >= 0)
            close(fifo_);
        mq_close(peer_);
        mq_unlink("/PeerBroker_queue");
    }
    void startDaemon()
    {
        std::string dev = zel::RootPath("/dev/input/event0");
        zeltest::MakeDirs(zel::RootPath("/dev/input"));
        ASSERT_EQ(mkfifo(dev.c_str(), 0600), 0);
        fifo_ = open(dev.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo_, 0);
        daemon_ = fork();
        if (daemon_ == 0) {
            setenv("ZEL_TIME_SCALE", "50", 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(FAKE_DAEMON, FAKE_DAEMON, nullptr);
            _exit(127);
        }
        ASSERT_TRUE(zeltest::WaitUntil(30000, [] {
            mqd_t q = mq_open("/VehicleIoSvc_queue", O_WRONLY | O_NONBLOCK);
            if (q == static_cast<mqd_t>(-1))
                return false;
            mq_close(q);
            return true;
        })) << "the daemon's queue did not appear";
    }
    void input(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(fifo_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next message on "PeerBroker" within 30 s: type and payload.
    std::pair<int, std::vector<uint8_t>> nextReport()
    {
        char buf[134];
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        t.tv_sec += 30;
        ssize_t n;
        do {
            n = mq_timedreceive(peer_, buf, sizeof buf, nullptr, &t);
        } while (n < 0 && errno == EINTR);
        if (n < 6)
            return {-1, {}};
        uint16_t type;
        memcpy(&type, buf + 4, 2);
        return {type, std::vector<uint8_t>(buf + 6, buf + n)};
    }

    pid_t daemon_ = -1;
    int fifo_ = -1;
    mqd_t peer_ = -1;
};

} // namespace

TEST_F(ToolTest, OptionsAgainstTheDaemon)
{
    startDaemon();
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, "", 0, ""},
        {{"-g"}, "", 0, statesText()},
        {{"-g", "-g"}, "", 0, statesText() + statesText()},
        {{"--get"}, "", 1, kUsage},
        {{"-x"}, "", 1, kUsage},
        {{"-g", "-x", "-g"}, "", 1, statesText() + kUsage},
    };
    for (const auto &c : cases) {
        auto r = runTool(c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out, c.out);
    }

    // the states are raw values: the trigger shows at once
    input("K 112 1");
    input("K 116 1");
    std::string shown;
    zeltest::WaitUntil(30000, [&shown] {
        shown = runTool({"-g"}).out;
        return shown == statesText("on", "on");
    });
    EXPECT_EQ(shown, statesText("on", "on"));

    // -g -l: the states, then the editor; -l -g: the editor only
    auto r = runTool({"-g", "-l"}, "q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(statesText("on", "on") + " mask = f17\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Log Level not Changed\n"), std::string::npos);
    r = runTool({"-l", "-g"}, "1 q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Lights"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 18), "Log Level Changed\n");
    r = runTool({"--loglevel"}, "q\n");
    EXPECT_EQ(r.out.rfind(" mask = f16\n", 0), 0u) << r.out;

    // the lights change reaches the switch DCP manager once 15 scaled
    // seconds have passed since the daemon started. The ignition as found at
    // start (off) is reported on its own once 600 scaled seconds (12 s
    // here) have passed: on a slow run, before the lights.
    auto report = nextReport();
    if (report.first == 16) {
        EXPECT_EQ(report.second, (std::vector<uint8_t>{1, 0, 0, 0})) << "ignition off";
        report = nextReport();
    }
    ASSERT_EQ(report.first, 30);
    ASSERT_EQ(report.second.size(), 16u);
    EXPECT_EQ(report.second[5], 1);
}

TEST_F(ToolTest, NoDaemon)
{
    auto r = runTool({"-g"});
    EXPECT_EQ(r.status, 0);
    // the queue layer's own line says why; the tool's text ends the output
    EXPECT_NE(r.out.find("/VehicleIoSvc_queue could not be opened!"), std::string::npos) << r.out;
    const std::string failed = "Failed to get the interface state";
    ASSERT_GE(r.out.size(), failed.size());
    EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed);
    // it gave up at once, without waiting for an answer
    const std::string waited = "/VehicleIoSvc_queue timeout while waiting on response";
    EXPECT_EQ(r.out.find(waited), std::string::npos) << r.out;

    // a queue that nobody answers: the request gives up after 3 s
    mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    mqd_t silent = mq_open("/VehicleIoSvc_queue", O_CREAT | O_RDONLY, 0644, &attr);
    ASSERT_NE(silent, static_cast<mqd_t>(-1));
    auto begin = std::chrono::steady_clock::now();
    r = runTool({"-g"});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(waited), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed);
    mq_close(silent);
    mq_unlink("/VehicleIoSvc_queue");
}
