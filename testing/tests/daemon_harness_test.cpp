// The harness for daemons run as processes (isolated: fixed queue names,
// namespaces): the launcher, scaled time, the service-manager and system-log
// listeners, a libzellib daemon stand-in, linked network namespaces and the
// tool runner.
#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono;
using zeltest::Daemon;
using zeltest::LaunchOptions;

LaunchOptions waiter(const std::string &how, int seconds, long scale)
{
    LaunchOptions o;
    o.name = "zelwaitd";
    o.args = {how, std::to_string(seconds)};
    o.timeScale = scale;
    return o;
}

TEST(Launcher, ScaledDaemonDoesA300SecondWallClockWaitInAbout3Seconds)
{
    zeltest::NotifyListener notify;
    Daemon d(ZELWAIT_PATH, waiter("wall", 300, 100));
    ASSERT_TRUE(d.Started());
    EXPECT_TRUE(notify.WaitFor("READY=1")) << "NOTIFY_SOCKET reaches the child";
    ASSERT_TRUE(d.WaitLog("woke", 30000)) << d.Log();
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(0, WEXITSTATUS(ws));
    long ms = -1;
    ASSERT_EQ(1, sscanf(d.Log().c_str(), "waiting 300s\nwoke after %ld ms", &ms)) << d.Log();
    EXPECT_GE(ms, 2990);
    EXPECT_LT(ms, 6000) << "a loaded machine adds little to one wait";
}

TEST(Launcher, NamesSignalsAndExitStatus)
{
    Daemon d(ZELWAIT_PATH, waiter("sleep", 3600, 0));
    ASSERT_TRUE(d.WaitLog("waiting 3600s"));
    EXPECT_TRUE(d.Running());
    EXPECT_EQ("zelwaitd", zeltest::ReadFile("/proc/" + std::to_string(d.Pid()) + "/comm").substr(0, 8));
    EXPECT_EQ(-1, d.Wait(50)) << "still waiting";
    d.Signal(SIGTERM);
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(3, WEXITSTATUS(ws));
    EXPECT_TRUE(d.LogHas("terminated"));
    EXPECT_FALSE(d.Running());

    Daemon bad(ZELWAIT_PATH, LaunchOptions{});
    ws = bad.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(2, WEXITSTATUS(ws));
    EXPECT_TRUE(bad.LogHas("usage: zelwait"));
}

TEST(ZelProc, BaseDaemonStandInAnswersARequestAndItsSyslogLinesReachTheTest)
{
    zeltest::SyslogListener syslog;
    ASSERT_TRUE(syslog.Ok()) << syslog.Path();
    zeltest::ZelProc dock("DockLinkSvc");
    ASSERT_TRUE(dock.Command("replyint 0x0310 7 -2"));
    ASSERT_TRUE(dock.Command("on 0x0310 log 0x4 request 0x0310 answered"));

    IPC_MessageQueue peer("DockLinkSvc", true);
    ASSERT_TRUE(peer.IsOpen());
    ZelMsgBase m(0x0310);
    ZelMsgSetPayloadInt(m, 0, 42);
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + 4);
    timespec timeout{5, 0};
    ASSERT_EQ(static_cast<int>(kZelMsgHeaderSize + 8), peer.Request(m, &timeout));
    EXPECT_EQ(0x8310, m.type);
    EXPECT_EQ(7, ZelMsgPayloadInt(m, 0));
    EXPECT_EQ(-2, ZelMsgPayloadInt(m, 1));

    ASSERT_TRUE(dock.WaitReceived(1));
    auto got = dock.Received();
    EXPECT_EQ(0x0310, got[0].id);
    EXPECT_EQ(std::to_string(getpid()), got[0].from);
    EXPECT_EQ((std::vector<uint8_t>{42, 0, 0, 0}), got[0].payload);

    ASSERT_TRUE(syslog.WaitFor("request 0x0310 answered")) << testing::PrintToString(syslog.Raw());
    auto lines = syslog.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_USER | LOG_WARNING, lines[0].priority);
    EXPECT_EQ("DockLinkSvc[" + std::to_string(dock.pid()) + "]", lines[0].ident);
    EXPECT_EQ("<WRN DockLinkSvc> request 0x0310 answered", lines[0].text);

    // and it sends what the test scripts, to the test's own queue
    IPC_MessageQueue own(getpid());
    ASSERT_TRUE(own.IsOpen());
    ASSERT_TRUE(dock.Command("sendint " + own.ProcName() + " 0x0205 1 2"));
    ZelMsgBase in;
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return own.ReceiveMsg(in) > 0; }));
    EXPECT_EQ(0x0205, in.type);
    EXPECT_EQ(dock.pid(), in.pid);
    EXPECT_EQ(2, ZelMsgPayloadInt(in, 1));
}

// Receives one datagram on port in ns: its text, or "" after a second.
std::string receiveOne(int fd)
{
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int boundUdp(const zeltest::Netns &ns, uint16_t port)
{
    int fd = ns.Socket(SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    return fd;
}

bool sendUdp(int fd, const std::string &to, uint16_t port, const std::string &text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(text.size());
}

TEST(Netns, ThreeDevicesOnABaseBridgeReachEachOther)
{
    zeltest::Netns base, camera, sw;
    ASSERT_TRUE(base.Ok() && camera.Ok() && sw.Ok());
    // the camera's usb0 and the switch's eth0 on the base's br0
    ASSERT_TRUE(zeltest::LinkNamespaces(base, "usbport", "", camera, "usb0", "169.254.1.2", false));
    ASSERT_TRUE(zeltest::LinkNamespaces(base, "ethport", "", sw, "eth0", "169.254.1.3", false));
    ASSERT_TRUE(zeltest::MakeBridge(base, "br0", "169.254.1.1", {"usbport", "ethport"}));
    ASSERT_TRUE(camera.Run({"ip", "route", "add", "default", "dev", "usb0"}));
    ASSERT_TRUE(sw.Run({"ip", "route", "add", "default", "dev", "eth0"}));

    int atBase = boundUdp(base, 5000), atSwitch = boundUdp(sw, 5000), fromCamera = boundUdp(camera, 0);
    ASSERT_GE(atBase, 0);
    ASSERT_GE(atSwitch, 0);
    ASSERT_GE(fromCamera, 0);
    ASSERT_TRUE(sendUdp(fromCamera, "169.254.1.1", 5000, "to base"));
    EXPECT_EQ("to base", receiveOne(atBase));
    ASSERT_TRUE(sendUdp(fromCamera, "169.254.1.3", 5000, "to switch"));
    EXPECT_EQ("to switch", receiveOne(atSwitch));
    for (int fd : {atBase, atSwitch, fromCamera})
        close(fd);

    // a program run inside sees the namespace's links only
    LaunchOptions o;
    o.args = {"ip", "-o", "-4", "addr", "show"};
    o.netns = camera.Path();
    Daemon ip("/usr/bin/env", o);
    ASSERT_EQ(0, ip.Wait());
    EXPECT_TRUE(ip.LogHas("usb0    inet 169.254.1.2/16")) << ip.Log();
    EXPECT_FALSE(ip.LogHas("br0")) << ip.Log();
}

TEST(Netns, PeerNamespaceJoinsTheTestsOwn)
{
    zeltest::PeerNamespace peer("zth0", "169.254.9.1", "eth0", "169.254.9.2");
    ASSERT_TRUE(peer.Ok());
    zeltest::Netns here; // unused: only the peer's link counts
    int in = peer.Socket(SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    ASSERT_EQ(0, bind(in, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(sendUdp(out, peer.PeerAddress(), 5001, "over the link"));
    EXPECT_EQ("over the link", receiveOne(in));
    close(in);
    close(out);
}

// A tool run to its end: input in, output and exit status out.
TEST(RunTool, FeedsInputAndCollectsOutputAndStatus)
{
    auto r = zeltest::RunTool("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "abc\n");
    EXPECT_EQ(3, r.status);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ("abc\n", r.out);
    r = zeltest::RunTool("/bin/sh", {"-c", "echo err >&2"}, "", true);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("err\n", r.out);
}

// A tool that does not end, or closes its output and goes on, is killed at
// the time-out and says so at the end of its output.
TEST(RunTool, StuckToolIsKilledAtTheTimeOut)
{
    const std::string note = "\n[/bin/sh still ran after 1000 ms: killed]\n";
    for (const char *script : {"echo begun; exec sleep 600", "echo begun; exec >&-; exec sleep 600"}) {
        SCOPED_TRACE(script);
        auto r = zeltest::RunTool("/bin/sh", {"-c", script}, "", false, 1000);
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(-1, r.status);
        ASSERT_GE(r.out.size(), note.size());
        EXPECT_EQ(note, r.out.substr(r.out.size() - note.size()));
    }
}

// A process another thread starts while a tool runs holds none of the
// tool's pipes: the tool's input still ends when all of it is written.
TEST(RunTool, PipesAreNotInheritedByOtherChildren)
{
    zeltest::TempRoot root;
    const std::string fifo = root.path() + "/go";
    const std::string begun = root.path() + "/begun";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::unique_ptr<Daemon> other;
    std::thread starter([&] {
        // the tool runs and its input is still being written (more than a
        // pipe holds): start a long-lived process, then let the tool read
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return access(begun.c_str(), F_OK) == 0; }));
        other = std::make_unique<Daemon>(ZELWAIT_PATH, waiter("sleep", 3600, 0));
        ASSERT_TRUE(other->WaitLog("waiting 3600s"));
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, write(fd, "go\n", 3));
        close(fd);
    });
    const std::string input(1 << 20, 'z');
    auto r = zeltest::RunTool("/bin/sh", {"-c", "touch " + begun + "; read x < " + fifo + "; wc -c"}, input);
    starter.join();
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::to_string(input.size()) + "\n", r.out);
    ASSERT_TRUE(other && other->Running()) << "the other process still runs";
}

} // namespace
