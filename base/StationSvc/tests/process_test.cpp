// The StationSvc program as a process at ZEL_TIME_SCALE 100 (300 s take
// 3 s): the shutdown broadcast and the power-off watchdog after a pending
// request or SIGINT, and a card scan that goes through the upgrade package
// library the program loads (its XML names exported by the program).
#include "archives.h"
#include "station_fixture.h"

#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;
using stationtest::IntsOf;

// Waits for things that take milliseconds: long enough for a loaded machine.
constexpr int kPatienceMs = 30000;

class StationProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        stubs_.Add("systemctl");
        stubs_.Add("cfg_timeserver.sh");
        stubs_.Add("upgrade.sh");
        zeltest::MakeDirs(root_.path() + "/tmp");
        ASSERT_TRUE(syslog_.Ok());
    }

    void Launch()
    {
        zeltest::LaunchOptions o;
        o.name = "StationSvc";
        o.timeScale = 100;
        daemon_ = std::make_unique<zeltest::Daemon>(STATIONSVC_PATH, o);
        ASSERT_TRUE(daemon_->Started());
        ASSERT_TRUE(syslog_.WaitFor("Running Version: 1-4-0-37", kPatienceMs)) << daemon_->Log();
        ASSERT_TRUE(zeltest::WaitUntil(kPatienceMs, [&] {
            queue_ = std::make_unique<IPC_MessageQueue>("StationSvc", true);
            return queue_->IsOpen();
        }));
        // a message taken before the first pass (still in Start) is lost:
        // probe until one is turned down in Running
        ASSERT_TRUE(zeltest::WaitUntil(kPatienceMs, [&] {
            queue_->SendMsg(ZelMsgBase(UPLOAD_SERVER_AVAILABLE), SEND_NONE);
            return syslog_.WaitFor("[1] Didn't handle msg of type UPLOAD_SERVER_AVAILABLE", 300);
        }));
    }

    void Send(const ZelMsgBase &m) { ASSERT_TRUE(queue_->SendMsg(m, SEND_NONE)); }

    // Returns once the listener has read every line sent to the log before
    // the call: a line of the test's own, sent after them, has arrived (the
    // socket keeps the order). A count taken before may miss lines still
    // queued.
    void SyslogSettled()
    {
        const std::string marker = "settled " + std::to_string(++settled_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(syslog_.Path().size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, syslog_.Path().c_str(), syslog_.Path().size());
        const std::string line = "<14>Jan  1 00:00:00 test[1]: " + marker;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ssize_t n = sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        close(fd);
        ASSERT_EQ(static_cast<ssize_t>(line.size()), n);
        ASSERT_TRUE(syslog_.WaitFor(marker, kPatienceMs));
    }

    void ExpectShutdownBroadcast()
    {
        for (auto *p : {&dockLink_, &peerBroker_}) {
            ASSERT_TRUE(zeltest::WaitUntil(kPatienceMs, [&] { return !IntsOf(*p, SHUTTING_DOWN).empty(); }))
                << p->name();
            EXPECT_EQ(IntsOf(*p, SHUTTING_DOWN), std::vector<int32_t>{1});
        }
        int status = daemon_->Wait(kPatienceMs);
        ASSERT_TRUE(WIFEXITED(status)) << status << daemon_->Log();
        SyslogSettled();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(stubs_.Calls("systemctl"), (std::vector<std::vector<std::string>>{{"start", "haltguard.service"}}));
        // (the listener reads on a thread of its own: wait for the line)
        EXPECT_TRUE(syslog_.WaitFor("Shutting down"));
        EXPECT_EQ(syslog_.Count("Shutting down"), 1u);
    }

    zeltest::TempRoot root_;
    zeltest::StubDir stubs_;
    zeltest::SyslogListener syslog_;
    zeltest::ZelProc dockLink_{"DockLinkSvc"};
    zeltest::ZelProc peerBroker_{"PeerBroker"};
    std::unique_ptr<zeltest::Daemon> daemon_;
    std::unique_ptr<IPC_MessageQueue> queue_;
    int settled_ = 0;
};

TEST_F(StationProcess, PendingRequestShutsTheBaseDownAfterTheCountdown)
{
    Launch();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the 20 s grace
    Send(ZelMsgInt(SHUTDOWN_PENDING_STATUS, 2));
    const auto sent = Steady::now();
    ASSERT_TRUE(syslog_.WaitFor("Starting final countdown...", 30000)) << daemon_->Log();
    ASSERT_TRUE(zeltest::WaitUntil(60000, [&] { return !IntsOf(dockLink_, SHUTTING_DOWN).empty(); }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - sent);
    EXPECT_GE(took.count(), 2900) << "300 s at scale 100";
    // about 3 s; a loaded machine adds to it, a countdown ten times as long
    // would not fit
    EXPECT_LE(took.count(), 25000);
    ExpectShutdownBroadcast();
}

TEST_F(StationProcess, SigintShutsDownAtOnceEvenWhenTheWatchdogFails)
{
    stubs_.Add("systemctl", 1);
    Launch();
    daemon_->Signal(SIGINT);
    ASSERT_TRUE(syslog_.WaitFor("Switching to shutting down")) << daemon_->Log();
    ASSERT_TRUE(syslog_.WaitFor("Error starting power off watchdog"));
    ExpectShutdownBroadcast();
}

TEST_F(StationProcess, CardScanAndTimeSource)
{
    const std::string card = root_.path() + "/var/zel/kavro/zel/upgrade";
    upgtest::ArchiveDir archives;
    zeltest::MakeDirs(card);
    ASSERT_EQ(rename(archives.Zip("a.zip", upgtest::Manifest("1-5-0-0")).c_str(), (card + "/kwbase_1-5-0-0.zip").c_str()), 0);
    ASSERT_EQ(rename(archives.Zip("b.zip", upgtest::Manifest("2-1-0-0")).c_str(), (card + "/poehub_2-1-0-0.zip").c_str()), 0);
    root_.write("/var/zel/kavro/zel/currentConfig/config.xml", "<<< not a configuration");
    Launch();
    Send(ZelMsgInt(KAVRO_MASS_STORAGE_AVAIL, 1));
    ASSERT_TRUE(dockLink_.WaitReceived(4, kPatienceMs)) << daemon_->Log();
    ASSERT_TRUE(peerBroker_.WaitReceived(3, kPatienceMs));
    EXPECT_EQ(IntsOf(dockLink_, KAVRO_MASS_STORAGE_REQ), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(IntsOf(dockLink_, DEVICE_UPGRADE_STATUS), (std::vector<int32_t>{0, 1}));
    auto pb = peerBroker_.Received();
    ASSERT_EQ(pb.size(), 3u);
    EXPECT_EQ(pb[0].id, UPDATE_DEVICE_CONFIG_STATE);
    EXPECT_EQ(pb[1].id, UPDATE_DEVICE_CONFIG_STATE);
    EXPECT_EQ(pb[2].id, POEHUB_UPGRADE_AVAILABLE);
    EXPECT_EQ(stubs_.Calls("upgrade.sh"), (std::vector<std::vector<std::string>>{{card + "/kwbase_1-5-0-0.zip"}}));
    SyslogSettled(); // the line went out before the last messages
    EXPECT_EQ(syslog_.Count("Unable to parse KAVRO config"), 1u);

    Send(ZelMsgString<DISCOVERED_DVR, 17>("169.254.3.4"));
    ASSERT_TRUE(syslog_.WaitFor("Discovered a DVR at 169.254.3.4", kPatienceMs));
    ASSERT_TRUE(zeltest::WaitUntil(kPatienceMs, [&] { return !stubs_.Calls("cfg_timeserver.sh").empty(); }));
    EXPECT_EQ(stubs_.Calls("cfg_timeserver.sh"), (std::vector<std::vector<std::string>>{{"169.254.3.4"}}));

    daemon_->Signal(SIGINT);
    ExpectShutdownBroadcast();
}

} // namespace
