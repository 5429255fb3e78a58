// peerlink as a process among fake outside processes (isolated: fixed
// queue names and ports), its default route on a veth to a peer namespace.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "peerlink_process.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using zeltest::FakeProc;
using peerlinktest::connectTo;
using peerlinktest::received;
using peerlinktest::waitReceived;
using zeltest::WaitUntil;

std::string readUntil(int fd, const std::string &suffix)
{
    // Only the end of the text is compared, so the suffix must be the last thing the shell sends.
    // With more bytes behind it, reading goes on until the peer closes or the time is up.
    return peerlinktest::readUntil(fd, [&](const std::string &got) {
        return got.size() >= suffix.size() && got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

class PeerlinkProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *r = getenv("ZEL_ROOT");
        std::string root = r ? r : "";
        zeltest::MakeDirs(root + "/sys/bus/i2c/drivers/stm32/1-0042");
        // The starting tick, from which the watchdog test counts. The temporary stream closes at
        // the end of the statement, so the value is in the file before the daemon starts.
        std::ofstream(root + "/sys/bus/i2c/drivers/stm32/1-0042/systick") << 1000;
        link = std::make_unique<zeltest::PeerNamespace>("wlan0", "169.254.20.1", "eth0", "169.254.20.2");
        ASSERT_TRUE(link->Ok());
        life = std::make_unique<FakeProc>("lifecycled");
        for (const char *name : {"fixtrack", "mediacore", "factlog", "panelctl", "cardkeeper", "radiolink"})
            peers.push_back(std::make_unique<FakeProc>(name));
        ASSERT_TRUE(life->Command("cfg 48094 text 00:11:22:33:44:55"));
        ASSERT_TRUE(life->Command("cfg 48392 u32 3"));
        ASSERT_TRUE(life->Command("cfg 47812 u32 1000"));
    }

    // Call it once per test: the wait is for a first MSG_PROC_RDY, which an earlier start would
    // already have satisfied. A failed assertion here or in the other helpers leaves only the
    // helper, not the test.
    void start(zeltest::LaunchOptions::Env env = {})
    {
        zeltest::LaunchOptions o;
        o.name = "peerlink";
        o.env = std::move(env);
        o.env.push_back({"PEERLINK_SIGNAL_CLEANUP_MS", "3000"});
        daemon = std::make_unique<zeltest::Daemon>(PEERLINK_PATH, o);
        ASSERT_TRUE(waitReceived(*life, MSG_PROC_RDY)) << daemon->Log();
    }
    void send(int id) { ASSERT_TRUE(life->Command("send peerlink " + std::to_string(id) + " -")); }
    void sendText(int id, const std::string &t)
    {
        ASSERT_TRUE(life->Command("sendtext peerlink " + std::to_string(id) + " " + t));
    }
    // Messages sent before the ping are taken before it, so its answer shows they were handled.
    // The answers are counted before sending, so an earlier one can't end the wait.
    void sync()
    {
        size_t n = received(*life, MSG_PING_RESP);
        send(MSG_PING);
        ASSERT_TRUE(waitReceived(*life, MSG_PING_RESP, n + 1)) << daemon->Log();
    }
    int exitStatus()
    {
        int st = daemon->Wait(30000);
        // -1000 stands for an end by signal; it can't be mistaken for an exit status, which lies
        // in 0 to 255.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1000;
    }

    std::unique_ptr<zeltest::PeerNamespace> link;
    std::unique_ptr<FakeProc> life;
    std::vector<std::unique_ptr<FakeProc>> peers;
    std::unique_ptr<zeltest::Daemon> daemon;
};

TEST_F(PeerlinkProcess, PowerDownBeforePowerUp)
{
    start();
    send(MSG_PWR_DOWN);
    EXPECT_EQ(exitStatus(), 0) << daemon->Log();
    EXPECT_TRUE(waitReceived(*life, MSG_PROC_DONE));
    EXPECT_TRUE(daemon->LogHas("exiting program, exitCode: NORMAL(0)"));
    // The process has ended by now, so the log is complete and a missing line is conclusive.
    EXPECT_FALSE(daemon->LogHas("Exec evt monitor thread cancel..."));
}

TEST_F(PeerlinkProcess, PowerUpThenDownAndLevelMessages)
{
    start();
    send(MSG_PWR_UP);
    sync();
    EXPECT_TRUE(daemon->WaitLog("converting 001122334455 to uint64_t..."));
    // The configured address without its colons, read as hex: 0x001122334455 is 73588229205.
    EXPECT_TRUE(daemon->WaitLog("device Uid: 73588229205"));

    sendText(MSG_LOG_LEVEL, "dcp debug");
    // A known name with a bad level and a single word without a level are reported by different
    // lines, both checked below.
    sendText(MSG_LOG_LEVEL, "zel x");
    sendText(MSG_LOG_LEVEL, "bogus");
    sync();
    EXPECT_EQ(daemon->WaitLog("setting dcp log level to: ", 30000, 7), true);
    EXPECT_TRUE(daemon->LogHas("setting dcp log level to: DEBUG(64)"));
    EXPECT_TRUE(daemon->LogHas("Invalid zel log level: 'x'"));
    EXPECT_TRUE(daemon->LogHas("Invalid level setting: 'bogus'"));
    send(200); // no such message
    sync();
    EXPECT_TRUE(daemon->LogHas("not supported "));

    send(MSG_PWR_DOWN);
    EXPECT_EQ(exitStatus(), 0) << daemon->Log();
    EXPECT_TRUE(waitReceived(*life, MSG_PROC_DONE));
    EXPECT_TRUE(daemon->LogHas("Exec evt monitor thread Done..."));
}

TEST_F(PeerlinkProcess, SigtermEndsWithTheSignalNumber)
{
    start();
    send(MSG_PWR_UP);
    send(MSG_WIFI_CONNECTED);
    sync();
    auto t0 = std::chrono::steady_clock::now();
    daemon->Signal(SIGTERM);
    int st = daemon->Wait(30000);
    // The daemon has to catch the signal and exit by itself with status 15; being killed by
    // SIGTERM would fail here.
    ASSERT_TRUE(WIFEXITED(st)) << daemon->Log();
    EXPECT_EQ(WEXITSTATUS(st), 15);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    std::string log = daemon->Log();
    EXPECT_NE(log.find("rcvd signal: Terminated(15)"), std::string::npos) << log;
    EXPECT_NE(log.find(" : "), std::string::npos) << "stack dump";
    EXPECT_NE(log.find("exiting program, exitCode: Terminated(15)"), std::string::npos) << log;
}

TEST_F(PeerlinkProcess, DebugShellOnLoopbackOnly)
{
    start();
    // Ready does not mean that the shell is listening yet, so connects are retried; each
    // successful probe is closed at once.
    ASSERT_TRUE(WaitUntil(30000, [] {
        int fd = connectTo("127.0.0.1", 9191);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }));
    int fd = connectTo("127.0.0.1", 9191);
    ASSERT_GE(fd, 0);
    send(MSG_STORAGE);
    // Two commands in one write, both abbreviated. The second prints the state, which shows that
    // the first took effect.
    std::string s = "dep ke off\ndep sh\n";
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    std::string got = readUntil(fd, "Active REID............: NONE\n\n");
    EXPECT_NE(got.find("Need Keep Alive........: NO\n"), std::string::npos) << got;
    s = "dep keepAlive o\n";
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    // rfind from position 0 tests for a prefix. It relies on the read above having consumed the
    // whole earlier reply.
    EXPECT_EQ(readUntil(fd, "<transferSize>\n").rfind("Usage: dep show", 0), 0u);
    close(fd);

    // Not served on the link address.
    EXPECT_LT(connectTo("169.254.20.1", 9191), 0);
    send(MSG_PWR_DOWN);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(PeerlinkProcess, ShellHostIsASetting)
{
    start({{"PEERLINK_SHELL_HOST", "anyhost"}});
    // The same link address that refuses connections in the test above must accept them with this
    // setting.
    ASSERT_TRUE(WaitUntil(30000, [] {
        int fd = connectTo("169.254.20.1", 9191);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }));
    send(MSG_PWR_DOWN);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(PeerlinkProcess, SwitchWatchdogRestartsUdpEachMinuteUntilDocked)
{
    const char *r = getenv("ZEL_ROOT");
    const std::string tickFile = std::string(r ? r : "") + "/sys/bus/i2c/drivers/stm32/1-0042/systick";
    start();
    sendText(MSG_LOG_LEVEL, "dcp info");
    send(MSG_PWR_UP);
    send(MSG_WIFI_CONNECTED);
    // Makes sure the watchdog was armed at tick 1000 before the file changes.
    sync();
    std::ofstream(tickFile) << 1120; // 60 s on: not yet
    // Two round trips give the watchdog time to see the new tick before its silence is checked.
    sync();
    sync();
    EXPECT_FALSE(daemon->LogHas("ATTN! POEHUB not associated"));
    // Two ticks make a second, and the limit must be exceeded: 1120 - 1000 = 120 is not enough,
    // 121 is. Armed again at 1121, it stays quiet at 1241 and fires at 1242.
    std::ofstream(tickFile) << 1121;
    ASSERT_TRUE(daemon->WaitLog("ATTN! POEHUB not associated", 30000)) << daemon->Log();
    sync(); // the restart has finished and re-armed at 1121
    std::ofstream(tickFile) << 1241;
    sync();
    sync();
    std::ofstream(tickFile) << 1242;
    // Waits for two occurrences, as the first is still in the log.
    ASSERT_TRUE(daemon->WaitLog("ATTN! POEHUB not associated", 30000, 2));

    // Docking stops the watchdog.
    send(MSG_DOCKED);
    std::ofstream(tickFile) << 5000;
    sync();
    sync();
    std::string log = daemon->Log();
    size_t n = 0;
    // Tick 5000 is far beyond 1242 + 120, so a watchdog still running would have added a third
    // line.
    for (size_t at = log.find("ATTN! POEHUB"); at != std::string::npos; at = log.find("ATTN! POEHUB", at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << log;
    send(MSG_PWR_DOWN);
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
