// PoeHubSvc run as a process against stand-in peers on real queues in the
// test's own IPC namespace, runit supervising the switch DCP manager's
// stand-in and busybox udhcpd, and stubs for route, start-stop-daemon and
// reboot. Time runs ZEL_TIME_SCALE times faster in the daemon.
#include "poehub/IpcMsgType.h"
#include "zellib/IPC_MessageQueue.h"
#include "zelsys/runner.h"
#include "zeltest/listeners.h"
#include "zeltest/mounts.h"
#include "zeltest/netns.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        out.push_back(line);
    return out;
}

size_t countIn(const std::vector<std::string> &lines, const std::string &needle)
{
    size_t n = 0;
    for (const auto &l : lines)
        if (l.find(needle) != std::string::npos)
            ++n;
    return n;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 30s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A child process started with argv and extra environment, its output in a
// file; ended with SIGTERM (then SIGKILL) at the end of the test.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &outFile,
          const std::vector<std::string> &env = {}, const std::string &cwd = "")
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            for (const auto &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

uint32_t ip(int a, int b, int c, int d)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

class PoeHubProcessTest : public ::testing::Test {
protected:
    PoeHubProcessTest()
    {
        // this network namespace's own limit: room for a burst of log lines
        std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
        dir_ = root_.path() + "/peers";
        zeltest::MakeDirs(dir_);
        zeltest::MakeDirs(root_.path() + "/tmp");
        for (const char *name : {"PortMapSvc", "RailSvc", "PeerBroker"})
            EXPECT_EQ(symlink(PEER_STANDIN, (dir_ + "/" + name).c_str()), 0);
        stubs_.Add("route");
        stubs_.Add("start-stop-daemon");
        stubs_.Add("reboot");
    }

    void Script(const std::string &peer, const std::string &lines)
    {
        std::ofstream(dir_ + "/" + peer + ".script", std::ios::app) << lines;
    }

    void StartPeer(const std::string &name)
    {
        peers_.push_back(std::make_unique<Child>(std::vector<std::string>{dir_ + "/" + name},
                                                 dir_ + "/" + name + ".out", std::vector<std::string>{}, dir_));
        ASSERT_TRUE(waitFor([&] { return countIn(PeerLog(name), "start ") > 0; }));
    }

    // A runit service under the rooted "/var/service/<name>" whose run
    // script execs argv, supervised by Debian's runsv.
    void StartService(const std::string &name, const std::string &command, const std::string &cwd = "/")
    {
        std::string svc = root_.path() + "/var/service/" + name;
        zeltest::MakeDirs(svc);
        std::ofstream(svc + "/run") << "#!/bin/sh\ncd " << cwd << " || exit 1\nexec " << command << "\n";
        chmod((svc + "/run").c_str(), 0755);
        services_.push_back(std::make_unique<Child>(std::vector<std::string>{"/usr/bin/runsv", svc},
                                                    dir_ + "/runsv-" + name + ".out"));
        ASSERT_TRUE(waitFor([&] { return root_.read("/var/service/" + name + "/supervise/stat").rfind("run", 0) == 0; }));
    }

    void StartHub(int timeScale)
    {
        hub_ = std::make_unique<Child>(std::vector<std::string>{POEHUBSVC}, dir_ + "/PoeHubSvc.out",
                                       std::vector<std::string>{"ZEL_TIME_SCALE=" + std::to_string(timeScale)});
        // the own queue exists before the first line
        ASSERT_TRUE(waitFor([&] { return HubSays(" started") > 0; }));
        ASSERT_TRUE(to_.Open("PoeHubSvc", true));
    }

    std::vector<std::string> PeerLog(const std::string &name) const { return readLines(dir_ + "/" + name + ".log"); }
    // Lines of peer's log for messages of type (after its last start when
    // sinceStart is set).
    std::vector<std::string> Received(const std::string &name, unsigned type) const
    {
        std::vector<std::string> out;
        for (const auto &l : PeerLog(name))
            if (l.rfind(std::to_string(type) + " ", 0) == 0)
                out.push_back(l);
        return out;
    }
    std::vector<std::string> HubLines() const { return readLines(dir_ + "/PoeHubSvc.out"); }
    size_t HubSays(const std::string &needle) const { return countIn(HubLines(), needle); }
    // Lines from the mark-th on (a mark is a line count taken earlier).
    size_t HubSaysSince(size_t mark, const std::string &needle) const
    {
        auto lines = HubLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
        return countIn(lines, needle);
    }

    void Send(const ZelMsgBase &msg)
    {
        ASSERT_TRUE(to_.SendMsg(msg, 0));
    }
    void SendInts(IpcMsgType type, std::vector<int32_t> values, const std::string &mac = "", int length = -1)
    {
        ZelMsgBase m(MsgType(type));
        for (size_t i = 0; i < values.size(); ++i)
            ZelMsgSetPayloadInt(m, i, values[i]);
        if (!mac.empty())
            ZelMsgSetPayloadText(m, 12, 18, mac);
        m.length = length > 0 ? length : static_cast<int32_t>(6 + std::max<size_t>(4 * values.size(), mac.empty() ? 0 : 32));
        Send(m);
    }
    void NewDevice(int port, const uint8_t (&mac)[6])
    {
        ZelMsgBase m(MsgType(IpcMsgType::NEW_DEVICE_DETECTED));
        ZelMsgSetPayloadInt(m, 0, port);
        memcpy(m.payload + 8, mac, 6);
        m.length = 20;
        Send(m);
    }
    void Discovery(uint16_t type, uint32_t address)
    {
        SendInts(IpcMsgType::REPORT_DISCOVERY_EVENT, {type, static_cast<int32_t>(address), 0}, "", 38);
    }

    zeltest::TempRoot root_;
    zeltest::StubDir stubs_;
    std::string dir_;
    std::vector<std::unique_ptr<Child>> peers_;
    std::vector<std::unique_ptr<Child>> services_;
    std::unique_ptr<Child> hub_;
    IPC_MessageQueue to_;
};

const uint8_t kBaseMacRaw[6] = {0x00, 0xaa, 0x00, 0x00, 0x00, 0x20};
const uint8_t kOtherMacRaw[6] = {0x00, 0xaa, 0x00, 0x00, 0x00, 0x40};

} // namespace

TEST_F(PoeHubProcessTest, TimeSourceDcpManagerRestartsAndTheFullShutdown)
{
    // udhcpd on a veth of this namespace, under runit
    ASSERT_EQ(system("ip link add zveth0 type veth peer name zveth1 && ip addr add 169.254.10.1/16 dev zveth0 && "
                     "ip link set zveth0 up && ip link set zveth1 up"),
              0);
    std::string leases = root_.path() + "/udhcpd.leases";
    std::ofstream(root_.path() + "/udhcpd.conf") << "interface zveth0\nstart 169.254.10.10\nend 169.254.10.50\n"
                                                 << "lease_file " << leases << "\npidfile " << root_.path()
                                                 << "/udhcpd.pid\n";
    zeltest::SyslogListener devLog;
    StartService("udhcpd", "/usr/bin/busybox udhcpd -f " + root_.path() + "/udhcpd.conf");
    StartService("PeerBroker", "./PeerBroker", dir_);
    ASSERT_TRUE(waitFor([&] { return countIn(PeerLog("PeerBroker"), "start ") == 1; }));

    const uint32_t zr8 = ip(169, 254, 1, 10), base = ip(169, 254, 1, 20), camera = ip(169, 254, 1, 30);
    Script("PortMapSvc", "43 " + std::to_string(zr8) + " 0\n43 " + std::to_string(base) + " 2\n43 " +
                             std::to_string(camera) + " 2\n42 00:aa:00:00:00:20 2\n42 00:aa:00:00:00:10 0\n39 1\n");
    StartPeer("PortMapSvc");
    StartPeer("RailSvc");
    // real time: runit's restarts are polled for about 1 s each way
    StartHub(1);

    // the recorder is the time source
    SendInts(IpcMsgType::REPORT_IGNITION_STATE, {2});
    Discovery(0x2001, zr8);
    ASSERT_TRUE(waitFor([&] { return stubs_.Calls("start-stop-daemon").size() == 2; }));
    EXPECT_THAT(stubs_.Calls("start-stop-daemon")[0], ElementsAre("-K", "-q", "-n", "ntpd"));
    EXPECT_THAT(stubs_.Calls("start-stop-daemon")[1],
                ElementsAre("-S", "-q", "-x", "/usr/sbin/ntpd", "--", "-g", "-c", "/tmp/poehub_ntpZR8.conf"));
    EXPECT_EQ(root_.read("/tmp/poehub_ntpZR8.conf"),
              "server 169.254.1.10 iburst burst minpoll 3 maxpoll 3\n");

    NewDevice(2, kBaseMacRaw);
    Discovery(0x4001, base);
    Discovery(0x0004, camera);
    ASSERT_TRUE(waitFor([&] { return Received("PeerBroker", 31).size() == 2; }));
    EXPECT_EQ(Received("PeerBroker", 31)[0], "31 38 02000000" "02000000" "ffffffff" + std::string(40, '0'));

    // after the recorder left, each new device restarts the DCP manager,
    // and message 33 reaches the new process
    SendInts(IpcMsgType::PORT_UNOCCUPIED, {0});
    NewDevice(3, kOtherMacRaw);
    ASSERT_TRUE(waitFor([&] { return countIn(PeerLog("PeerBroker"), "start ") == 2; }));
    ASSERT_TRUE(waitFor([&] { return Received("PeerBroker", 33).size() == 1; }));
    // runsv holds back a start within 1 s of the last one
    std::this_thread::sleep_for(1100ms);
    NewDevice(4, kOtherMacRaw);
    ASSERT_TRUE(waitFor([&] { return Received("PeerBroker", 33).size() == 2; }));
    auto log = PeerLog("PeerBroker");
    ASSERT_EQ(countIn(log, "start "), 3u);
    EXPECT_EQ(log.back(), "33 6 "); // the newest process took it
    Discovery(0x2001, zr8);
    ASSERT_TRUE(waitFor([&] { return stubs_.Calls("start-stop-daemon").size() == 4; }));
    NewDevice(3, kOtherMacRaw);
    // the recorder's departure dumped the table too: judge only the dump
    // asked for, whole (its last line is the radio port)
    const size_t mark = HubLines().size();
    SendInts(IpcMsgType::DUMP_DEVICE_MAP, {});
    ASSERT_TRUE(waitFor([&] { return HubSaysSince(mark, "wirelessRadioPort: -1") >= 1; }));
    EXPECT_EQ(countIn(PeerLog("PeerBroker"), "start "), 3u);
    EXPECT_EQ(HubSaysSince(mark, " 1      ---       External   "), 1u);

    // shutdown: ignition off, the base told to go now, the recorder leaves
    EXPECT_NE(access(leases.c_str(), F_OK), 0);
    SendInts(IpcMsgType::REPORT_IGNITION_STATE, {1});
    SendInts(IpcMsgType::SHUTDOWN_STATE_NOTIFICATION, {3, 0, 0}, "00:aa:00:00:00:20");
    SendInts(IpcMsgType::PORT_UNOCCUPIED, {0});
    ASSERT_TRUE(waitFor([&] { return !Received("RailSvc", 11).empty(); }));
    EXPECT_EQ(Received("RailSvc", 11)[0], "11 10 00000000"); // the recorder's port
    EXPECT_GE(HubSays("Entering syspend mode..."), 1u);
    // sent before the suspend, but PortMapSvc's stand-in logs in its own time
    ASSERT_TRUE(waitFor([&] { return !Received("PortMapSvc", 18).empty(); }));
    EXPECT_THAT(Received("PortMapSvc", 18).front(), "18 10 02000000");
    for (const char *off : {"2 8 0200", "2 8 0300", "2 8 0400"})
        EXPECT_GE(countIn(PeerLog("RailSvc"), off), 1u) << off;
    // runit passed SIGUSR1 on to udhcpd, which wrote its leases
    EXPECT_TRUE(waitFor([&] { return access(leases.c_str(), F_OK) == 0; }));
    // the daemon's lines reached the system log (the listener takes them on
    // its own thread, in the order they were sent)
    ASSERT_TRUE(devLog.WaitFor("Entering syspend mode..."));
    bool critical = false;
    for (const auto &l : devLog.Lines())
        critical = critical || (l.priority == 10 && l.ident.rfind("PoeHubSvc[", 0) == 0 && l.text.rfind("<WRN PoeHubSvc> ", 0) == 0);
    EXPECT_TRUE(critical);
    EXPECT_GE(devLog.Count("Entering syspend mode..."), 1u);
}

TEST_F(PoeHubProcessTest, BadInputIsLoggedAndTheLoopGoesOn)
{
    zeltest::SyslogListener devLog;
    StartPeer("PortMapSvc");
    StartPeer("RailSvc");
    StartHub(10);
    SendInts(IpcMsgType::REPORT_IGNITION_STATE, {0});
    Send(ZelMsgBase(45));
    Send(ZelMsgBase(0x802C));
    NewDevice(5, kOtherMacRaw);
    SendInts(IpcMsgType::SHUTDOWN_STATE_NOTIFICATION, {200, 0, 0}, "00:aa:00:00:00:20");
    SendInts(IpcMsgType::DUMP_DEVICE_MAP, {});
    ASSERT_TRUE(waitFor([&] { return HubSays("wirelessRadioPort: -1") == 1; }));
    ASSERT_TRUE(waitFor([&] { return devLog.Count("wirelessRadioPort: -1") == 1; }, 5s));
    EXPECT_EQ(devLog.Count("Invalid ignition switch state: undefined"), 1u);
    EXPECT_EQ(devLog.Count("Unexpected message rcvd: 45"), 1u);
    EXPECT_EQ(devLog.Count("Unexpected message rcvd: 32812"), 1u);
    EXPECT_EQ(devLog.Count("Invalid port 5 in New Device Detected; ignored"), 1u);
    EXPECT_EQ(devLog.Count("Invalid shutdown state 200"), 1u);
    EXPECT_EQ(devLog.Count(" Ignition State = undefined, Shutdown State = cancelled"), 1u);
    // no answer to request 39 within 3 s: no port is external
    EXPECT_EQ(devLog.Count(" 1      ---       No         ---"), 1u);
    EXPECT_TRUE(Received("RailSvc", 2).empty());
}

TEST_F(PoeHubProcessTest, WatchdogPowerCyclesAndJoinTimeouts)
{
    const uint32_t base = ip(169, 254, 1, 20);
    Script("PortMapSvc", "43 " + std::to_string(base) + " 2\n39 -1\n");
    StartPeer("PortMapSvc");
    StartPeer("RailSvc");
    StartPeer("PeerBroker");
    StartHub(100);
    auto powerOf = [&](int port) {
        std::vector<std::string> out;
        for (const auto &l : Received("RailSvc", 2))
            if (l.compare(0, 6, "2 8 0" + std::to_string(port)) == 0)
                out.push_back(l);
        return out;
    };

    // a device on port 3 that is never discovered: 90 s, then 180 s twice
    NewDevice(3, kOtherMacRaw);
    ASSERT_TRUE(waitFor([&] { return HubSays("Max trigger per recovery exceeded for port 3") == 1; }, 60s));
    ASSERT_TRUE(waitFor([&] { return powerOf(3).size() == 6; }));
    auto power = powerOf(3);
    for (size_t i = 0; i < power.size(); ++i)
        EXPECT_EQ(power[i], i % 2 ? "2 8 0301" : "2 8 0300");

    // a base on port 2 that no camera joins: 300 s, then 900 s, then 2700 s
    NewDevice(2, kBaseMacRaw);
    Discovery(0x4001, base);
    ASSERT_TRUE(waitFor([&] { return HubSays("kavro join timeout updated to 900 seconds, trigger count = 1") == 1; }, 60s));
    Discovery(0x4001, base); // rediscovered within 180 s: waits 900 s
    ASSERT_TRUE(waitFor([&] { return HubSays("kavro join timeout updated to 2700 seconds, trigger count = 2") == 1; }, 60s));
    Discovery(0x4001, base);
    ASSERT_TRUE(waitFor([&] { return HubSays("watchdog for kavro joining, timeout = 2700 seconds") == 1; }));
    ASSERT_TRUE(waitFor([&] { return powerOf(2).size() == 4; }));

    // a docked camera pauses the wait on port 3
    SendInts(IpcMsgType::BASE_DOCK_STATE, {1, 0, 3}, "00:aa:00:00:00:30");
    NewDevice(3, kOtherMacRaw);
    ASSERT_TRUE(waitFor([&] { return HubSays("Kavro is Docked on Port 3") == 1; }));
    std::this_thread::sleep_for(1200ms); // 120 s at this scale: the 90 s wait would be over
    EXPECT_EQ(powerOf(3).size(), 6u);
    SendInts(IpcMsgType::BASE_DOCK_STATE, {0, 0, 3}, "00:aa:00:00:00:30");
    ASSERT_TRUE(waitFor([&] { return powerOf(3).size() == 8u; }));
    EXPECT_EQ(powerOf(2).size(), 4u);
}


// Message 25 with an encryption path writes the tunnel and starts stunnel
// under runit; poehubctl -u hands a package over and the switch's DCP
// manager hears message 29 before and after the installation.
TEST_F(PoeHubProcessTest, TunnelSetUpAndAnUpgradeFromPoehubctl)
{
    zeltest::PrivateMount run("/run", "0755");
    ASSERT_TRUE(run.Ok()) << run.Error();
    std::string svc = root_.path() + "/var/service/stunnel";
    zeltest::MakeDirs(svc);
    zeltest::MakeDirs(root_.path() + "/etc/stunnel");
    std::ofstream(svc + "/run") << "#!/bin/sh\nexec /usr/bin/stunnel4 " << root_.path() << "/etc/stunnel/stunnel.conf\n";
    chmod((svc + "/run").c_str(), 0755);
    std::ofstream(svc + "/down").flush();
    services_.push_back(std::make_unique<Child>(std::vector<std::string>{"/usr/bin/runsv", svc}, dir_ + "/runsv-stunnel.out"));
    ASSERT_TRUE(waitFor([&] { return root_.read("/var/service/stunnel/supervise/stat") == "down\n"; }));
    stubs_.Add("upgrade.sh", 0, "installed\n");

    Script("PortMapSvc", "39 -1\n");
    StartPeer("PortMapSvc");
    StartPeer("RailSvc");
    StartPeer("PeerBroker");
    StartHub(100);

    SendInts(IpcMsgType::REPORT_UPLOAD_STATE_CHANGE, {0x4001, 3, static_cast<int32_t>(ip(127, 0, 0, 1))},
             "00:aa:00:00:00:20");
    ASSERT_TRUE(waitFor([&] { return root_.read("/var/service/stunnel/supervise/stat") == "run\n"; }));
    EXPECT_NE(root_.read("/etc/stunnel/stunnel.conf").find("[uploadprotocolBS1-1]\nclient = yes\naccept = 5002\n"
                                                           "connect = 127.0.0.1:5002\n"),
              std::string::npos);

    std::string pkg = root_.path() + "/poehub.zip";
    std::ofstream(root_.path() + "/manifest.xml") << "<Manifest><Packages version=\"1-4-0-43\"/></Manifest>\n";
    ASSERT_EQ(0, zel::RunProgram({"zip", "-q", "-j", pkg, root_.path() + "/manifest.xml"}));
    Child ctl(std::vector<std::string>{POEHUBCTL, "-u", pkg}, dir_ + "/poehubctl.out");
    ASSERT_TRUE(waitFor([&] { return HubSays("Successfully upgraded") == 1; })) << root_.read("/peers/PoeHubSvc.out");
    ASSERT_TRUE(waitFor([&] { return Received("PeerBroker", 29).size() == 2; }));
    EXPECT_EQ(Received("PeerBroker", 29)[0].rfind("29 6", 0), 0u) << "no payload";
    ASSERT_EQ(stubs_.Calls("upgrade.sh").size(), 1u);
    EXPECT_THAT(stubs_.Calls("upgrade.sh")[0], ElementsAre(pkg));
    services_.clear(); // runsv takes stunnel down before /run goes
}

// A tunnel file of older firmware, its client services without the server
// check lines, is brought up to them at start-up, and the running stunnel
// is restarted on it (and accepts it).
TEST_F(PoeHubProcessTest, StartUpBringsAnOlderTunnelFileUpToTheChecks)
{
    zeltest::PrivateMount run("/run", "0755");
    ASSERT_TRUE(run.Ok()) << run.Error();
    unsetenv("POEHUBSVC_TUNNEL_CAFILE");
    const std::string head = "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n\npid = /run/stunnel.pid\n"
                             "foreground = quiet\n\n";
    const std::string upload = "[uploadprotocolBS1-1]\nclient = yes\naccept = 5002\nconnect = 127.0.0.1:5002\n";
    const std::string http = "[httpdataBS1-1]\nclient = yes\naccept = 9046\nconnect = 127.0.0.1:9145\n";
    root_.write("/etc/stunnel/stunnel.conf", head + upload + "\n" + http + "\n");
    StartService("stunnel", "/usr/bin/stunnel4 " + root_.path() + "/etc/stunnel/stunnel.conf");
    ASSERT_TRUE(waitFor([&] { return zeltest::TcpListening(5002) && zeltest::TcpListening(9046); }));
    const std::string before = root_.read("/var/service/stunnel/supervise/pid");

    StartHub(100);
    ASSERT_TRUE(waitFor([&] { return HubSays("Stunnel configuration brought up to the server checks") == 1; }))
        << root_.read("/peers/PoeHubSvc.out");
    const std::string check = "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckIP = 127.0.0.1\n";
    EXPECT_EQ(root_.read("/etc/stunnel/stunnel.conf"), head + upload + check + "\n" + http + check + "\n");
    ASSERT_TRUE(waitFor([&] {
        const std::string pid = root_.read("/var/service/stunnel/supervise/pid");
        return !pid.empty() && pid != before && root_.read("/var/service/stunnel/supervise/stat") == "run\n" &&
               zeltest::TcpListening(5002) && zeltest::TcpListening(9046);
    })) << "restarted on the checked file";
    services_.clear(); // runsv takes stunnel down before /run goes
}
