// PortGuard as a process (ZEL_TIME_SCALE) with the GPIO files under the
// root, edges through the test FIFO named by ZEL_GPIO_EDGES, a DockLinkSvc
// stand-in, a reload-script stub and the service-manager and system-log
// listeners; and the reload timeline in process on a manual clock.
#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "portguard/PortGuard.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using zeltest::Daemon;
using zeltest::LaunchOptions;

constexpr long kScale = 40;
const std::string kGpio = "/sys/class/gpio/gpio97/";
const std::string kScript = "reload_usb.sh";

// Messages of one type (and value) DockLinkSvc received.
size_t countAtDock(const zeltest::ZelProc &dock, int type, int32_t value)
{
    size_t n = 0;
    for (const auto &m : dock.Received())
        if (m.id == type && m.payload.size() >= 4) {
            int32_t v;
            memcpy(&v, m.payload.data(), 4);
            n += v == value;
        }
    return n;
}

class PortGuardProcess : public ::testing::Test {
protected:
    PortGuardProcess()
    {
        std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
        root.write(kGpio + "value", "0\n");
        root.write(kGpio + "edge", "");
        stubs.Add(kScript);
        fifo = root.path() + "/gpio97.edges";
        mkfifo(fifo.c_str(), 0600);
        edges = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~PortGuardProcess() override { close(edges); }

    void start(long scale = kScale)
    {
        scale_ = scale;
        LaunchOptions o;
        o.name = "PortGuard";
        o.timeScale = scale;
        o.env = {{"ZEL_GPIO_EDGES", fifo}};
        guard = std::make_unique<Daemon>(PORTGUARD_PATH, o);
        ASSERT_TRUE(notify.WaitFor("READY=1")) << guard->Log();
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(kGpio + "edge") == "rising"; }));
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return countAtDock(dock, ERROR_CLEARED, 2) == 1; }));
    }

    // Sets the line's level in place (as sysfs shows it) and signals an edge.
    void line(bool high)
    {
        int fd = open(root.file(kGpio + "value").c_str(), O_WRONLY);
        ASSERT_EQ(2, pwrite(fd, high ? "1\n" : "0\n", 2, 0));
        close(fd);
        ASSERT_EQ(1, write(edges, "e", 1));
    }

    void toGuard(int type, const std::string &text = "")
    {
        ASSERT_TRUE(dock.Command(text.empty() ? "sendint PortGuard " + std::to_string(type) + " 1"
                                              : "sendtext PortGuard " + std::to_string(type) + " " + text));
    }

    void virtualSleep(double seconds) const { std::this_thread::sleep_for(duration<double>(seconds / scale_)); }
    // Virtual seconds since a time point of the test.
    double virtualSince(steady_clock::time_point t) const
    {
        return duration<double>(steady_clock::now() - t).count() * scale_;
    }

    // Waits until the daemon took every edge signalled so far.
    bool edgesTaken() const
    {
        return zeltest::WaitUntil(30000, [&] {
            int n = 0;
            return ioctl(edges, FIONREAD, &n) == 0 && n == 0;
        });
    }

    size_t reloads() const { return stubs.Calls(kScript).size(); }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    zeltest::SyslogListener syslog;
    zeltest::NotifyListener notify;
    zeltest::ZelProc dock{"DockLinkSvc"};
    std::string fifo;
    int edges = -1;
    long scale_ = kScale;
    std::unique_ptr<Daemon> guard;
};

TEST_F(PortGuardProcess, GpioFilesNotificationsAndSigint)
{
    start();
    EXPECT_EQ("97", root.read("/sys/class/gpio/export"));
    EXPECT_FALSE(root.exists("/sys/class/gpio/unexport"));
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 30000, 3)) << "one after every pass";

    guard->Signal(SIGINT);
    int ws = guard->Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << guard->Log();
    EXPECT_EQ(0, WEXITSTATUS(ws));
    EXPECT_EQ("97", root.read("/sys/class/gpio/unexport"));
    EXPECT_TRUE(syslog.WaitFor("Switching to shutting down"));
    EXPECT_TRUE(syslog.WaitFor("Shutting down"));

    // the last datagram, sent before the exit: the listener takes it on its
    // own thread
    ASSERT_TRUE(notify.WaitFor("STOPPING=1"));
    std::vector<std::string> n = notify.Messages();
    ASSERT_GE(n.size(), 3u);
    EXPECT_EQ("READY=1", n.front());
    EXPECT_EQ("STOPPING=1", n.back());
    for (size_t i = 1; i + 1 < n.size(); ++i)
        EXPECT_EQ("WATCHDOG=1", n[i]) << i;
}

TEST_F(PortGuardProcess, ADockReportAfterThreeSecondsEndsTheWatchWithoutAReload)
{
    // real time: the report must come before the first reload (21 s); four
    // times faster, a loaded two-core machine missed that window
    start(1);
    auto before = steady_clock::now();
    line(true);
    ASSERT_TRUE(syslog.WaitFor("Sending positive"));
    // the rise was taken once the daemon names the watch state (3) in its
    // answer to a message it does not handle. The poll thread logs "Sending
    // positive" before it queues the change, so a probe can still overtake
    // it and be answered in the undocked state: each answer is awaited, and
    // another probe follows only such an earlier one.
    const std::string unhandled = "Didn't handle msg of type KAVRO_UPLOAD_IN_PROGRESS";
    bool watching = false;
    for (size_t probes = 1; !watching && probes <= 20; ++probes) {
        toGuard(KAVRO_UPLOAD_IN_PROGRESS);
        ASSERT_TRUE(syslog.WaitFor(unhandled, 30000, probes));
        watching = syslog.WaitFor("3 " + unhandled, 0);
    }
    ASSERT_TRUE(watching);
    virtualSleep(3);
    toGuard(KAVRO_DOCKED, "SN0001");
    ASSERT_TRUE(syslog.WaitFor("We took "));
    double elapsed = virtualSince(before);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(kGpio + "edge") == "none"; }));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return countAtDock(dock, ERROR_CLEARED, 2) == 2; }));

    std::string took;
    for (const auto &m : syslog.Messages())
        if (m.find("We took ") != std::string::npos)
            took = m.substr(m.find("We took "));
    double since = 0, total = 0;
    ASSERT_EQ(2, sscanf(took.c_str(), "We took %lf to receive a DOCK message (%lf total)", &since, &total)) << took;
    EXPECT_GE(since, 2.9);
    EXPECT_LE(since, elapsed) << "within the test's own measure";
    EXPECT_DOUBLE_EQ(since, total) << "no reload restarted the stamp";
    EXPECT_EQ(1u, syslog.Count("We took "));
    EXPECT_EQ(0u, reloads());

    // docked: a second dock report is not handled; the line is not watched
    toGuard(KAVRO_DOCKED, "SN0001");
    EXPECT_TRUE(syslog.WaitFor("4 Didn't handle msg of type KAVRO_DOCKED"));
    toGuard(KAVRO_UNDOCKED, "SN0001");
    ASSERT_TRUE(syslog.WaitFor("Transitioning back to undocked"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(kGpio + "edge") == "rising"; }));
}

TEST_F(PortGuardProcess, AMissingReportReloadsEvery21SecondsAndRaisesTheErrorPast180)
{
    start();
    auto rose = steady_clock::now(); // (before the daemon sees the rise)
    line(true);
    ASSERT_TRUE(syslog.WaitFor("Sending positive"));
    // (seen late on a loaded machine, more may have come: the bounds below
    // hold however late the test looks)
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return reloads() >= 1; }));
    double first = virtualSince(rose);
    EXPECT_GE(first, 20.0) << "virtual seconds to the first reload";

    // a repeated rise report is consumed and changes nothing
    toGuard(DEVICE_CHANGE);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return countAtDock(dock, ERROR_ACTIVE, 2) >= 1; }));
    size_t atError = reloads();
    double errorAt = virtualSince(rose);
    EXPECT_GE(errorAt, 180.0) << "virtual seconds: with the first reload after 180 s";
    // nine at an idle pace (about 189 s); reloads at least 21 s apart, so no
    // more than one per 21 s the test has seen go by; a loaded machine
    // stretches each 21 s at this scale, so only the pace is checked here
    // (the counts are the timeline test's, on a manual clock)
    EXPECT_GE(atError, 2u);
    EXPECT_LE(atError, static_cast<size_t>(errorAt / 21.0));
    EXPECT_TRUE(syslog.WaitFor("Took too long to switch.  Triggering workaround."));
    EXPECT_EQ(0u, syslog.Count("Didn't handle msg"));
    for (const auto &call : stubs.Calls(kScript))
        EXPECT_TRUE(call.empty()) << "the script runs without arguments";

    // the line falls: found low within about five poll time-outs
    auto fell = steady_clock::now();
    line(false);
    ASSERT_TRUE(syslog.WaitFor("Sending negative"));
    // about 5 s when idle; at this scale a loaded machine adds virtual seconds
    EXPECT_LT(virtualSince(fell), 120.0) << "about 5 s when idle";
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return countAtDock(dock, ERROR_CLEARED, 2) == 2; }));
    size_t after = reloads();
    virtualSleep(30);
    EXPECT_EQ(after, reloads()) << "undocked: no more reloads";
}

TEST_F(PortGuardProcess, ABouncingLineGivesOneRise)
{
    start();
    for (int i = 0; i < 5; ++i)
        line(i % 2 == 0);
    line(true);
    ASSERT_TRUE(syslog.WaitFor("Sending positive"));
    ASSERT_TRUE(edgesTaken());
    virtualSleep(3);
    EXPECT_EQ(1u, syslog.Count("Sending positive"));
    EXPECT_EQ(0u, syslog.Count("Sending negative"));

    toGuard(KAVRO_DOCKED, "SN0001");
    ASSERT_TRUE(syslog.WaitFor("We took "));
}

TEST_F(PortGuardProcess, ADockReportWithoutARiseIsTakenAsAMissedInterrupt)
{
    start();
    toGuard(KAVRO_UNDOCKED, "SN0001");
    toGuard(KAVRO_DOCKED, "SN0001");
    ASSERT_TRUE(syslog.WaitFor("Switching right from Undocked to Docked.  Missed interrupt?"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(kGpio + "edge") == "none"; }));
    EXPECT_EQ(0u, syslog.Count("Didn't handle msg")) << "an undock while undocked is consumed silently";
}

TEST_F(PortGuardProcess, AMissingValueFileLeavesOnlyTheDockReports)
{
    ::unlink(root.file(kGpio + "value").c_str());
    start();
    ASSERT_TRUE(syslog.WaitFor("Couldn't open GPIO for interrupt [" + root.path() + kGpio + "value]"));
    toGuard(KAVRO_DOCKED, "SN0001");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(kGpio + "edge") == "none"; }));
}

// The reload timeline on a manual clock: one pass a second (and a little).
TEST(PortGuardTimeline, ReloadsEvery21SecondsAndTheErrorFromTheFirstPast180)
{
    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    stubs.Add(kScript, 1, "no usb\n");
    zeltest::SyslogListener syslog;
    zeltest::ZelProc dock("DockLinkSvc");
    zel::ManualClock clock;
    zel::SetClock(&clock);

    PortGuardContext ctx;
    ctx.workaroundStamp = ctx.watchdogStart = clock.Now();
    ZelMsgBase none;
    std::vector<int> reloadAt, errorAt;
    size_t seen = 0;
    for (int ms = 0; ms <= 240000; ms += 1010) {
        clock.Advance(milliseconds(ms) - duration_cast<milliseconds>(clock.Now() - ctx.watchdogStart));
        auto r = interruptWatchdogState(&ctx, PortGuardState::InterruptWatchdog, &none);
        EXPECT_EQ(MsgState::NotHandled, r.first);
        EXPECT_EQ(PortGuardState::NoChange, r.second);
        if (stubs.Calls(kScript).size() > seen) {
            seen = stubs.Calls(kScript).size();
            reloadAt.push_back(ms / 1000);
        }
    }
    zel::SetClock(nullptr);
    EXPECT_EQ((std::vector<int>{21, 42, 63, 84, 106, 127, 148, 169, 190, 212, 233}), reloadAt);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return countAtDock(dock, ERROR_ACTIVE, 2) == 3; }));
    EXPECT_TRUE(syslog.WaitFor("Unable to spawn usb reload script [no usb\n]"));
    EXPECT_EQ(11u, syslog.Count("Took too long to switch.  Triggering workaround."));
}

TEST(PortGuardLevel, OnlyOneAndALineFeedIsHigh)
{
    zeltest::TempRoot root;
    struct Case {
        std::string content;
        bool high;
    } cases[] = {{"1\n", true}, {"1", false}, {"0\n", false}, {"1\n\n", false}, {"", false}, {"11\n", false},
                 {std::string(100, '1'), false}};
    for (const auto &c : cases) {
        root.write("/v", c.content);
        int fd = open(root.file("/v").c_str(), O_RDONLY);
        char buf[64];
        EXPECT_EQ(c.high, isGpioValueHigh(buf, fd)) << '"' << c.content << '"';
        EXPECT_EQ(c.high, isGpioValueHigh(buf, fd)) << "read again from the start";
        close(fd);
    }
}

} // namespace
