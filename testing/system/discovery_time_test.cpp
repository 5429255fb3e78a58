// Discovery and time across the vehicle: the camera (peerlink), the base
// (PeerBroker, StationSvc), the switch's DCP manager (played by the test,
// beside the real PoeHubSvc) and the in-car recorder (played by the test)
// find each other on the base's bridge "br0"; the recorder becomes the time
// source: peerlink tells fixtrack (a stand-in) with MSG_NTP_UPDATE,
// StationSvc runs its time-server script with the recorder's address, and
// PoeHubSvc, told of the recorder by the switch's DCP manager and of its
// port by PortMapSvc (a stand-in), writes the switch's ntpd configuration
// for it. Each device in namespaces of its own; the programs they run are
// recording stubs.
#include "vehicle_peer.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/ZelMsg.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"

#include <arpa/inet.h>
#include <sys/wait.h>

namespace {

using namespace systest;

constexpr uint64_t kCamUid = 0x001122334455ull; // from the camera's MAC
constexpr uint64_t kSwitchUid = 0x0000000000004002ull;
constexpr uint64_t kRecorderUid = 0x0000000000002001ull;
const std::string kBaseMac = "02:00:00:00:58:01";
constexpr uint64_t kBaseUid = 0x020000005801ull;
const std::string kRecorderIp = "169.254.58.4";
constexpr uint16_t kReportDiscoveryEvent = 14; // switch REPORT_DISCOVERY_EVENT
constexpr int kDiscoveredPoeHub = 28;          // base DISCOVERED_POEHUB

class DiscoveryAndTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cam.dev.Ok() && base.Ok() && sw.Ok() && rec.Ok());
        struct Link {
            const zeltest::Device *dev;
            const char *link, *address, *port;
        } links[] = {{&cam.dev, "usb0", "169.254.58.2", "p0"},
                     {&sw, "eth0", "169.254.58.3", "p1"},
                     {&rec, "eth0", kRecorderIp.c_str(), "p2"}};
        for (const Link &l : links) {
            ASSERT_TRUE(zeltest::LinkNamespaces(l.dev->Net(), l.link, l.address, base.Net(), l.port, "", false));
            ASSERT_TRUE(l.dev->Run({"ip", "route", "add", "default", "dev", l.link}));
        }
        ASSERT_TRUE(zeltest::MakeBridge(base.Net(), "br0", "169.254.58.1", {"p0", "p1", "p2"}));
        ASSERT_TRUE(base.Run({"ip", "link", "set", "br0", "address", kBaseMac}));

        const std::string root = getenv("ZEL_ROOT");
        zeltest::MakeDirs(root + "/sys/bus/i2c/drivers/stm32/1-0042");
        std::ofstream(root + "/sys/bus/i2c/drivers/stm32/1-0042/systick") << 1000;
        zeltest::MakeDirs(root + "/var/zel");

        baseRoot = freshDir("base");
        switchRoot = freshDir("switch");
        ASSERT_FALSE(baseRoot.empty() || switchRoot.empty());
        writeBaseLinkFiles(baseRoot, kBaseMac);
        for (const char *d : {"/tmp", "/dev", "/var/zel/persist"})
            zeltest::MakeDirs(switchRoot + d);
        for (const char *p : {"cfg_timeserver.sh", "systemctl", "poweroff", "start-stop-daemon", "route", "reboot"})
            stubs.Add(p);
        baseLog = std::make_unique<zeltest::DatagramListener>(baseRoot + "/dev/log");
        switchLog = std::make_unique<zeltest::DatagramListener>(switchRoot + "/dev/log");
        ASSERT_TRUE(baseLog->Ok() && switchLog->Ok());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            logs.Print();
            for (auto *l : {baseLog.get(), switchLog.get()}) {
                std::cout << "=== " << l->Path() << "\n";
                for (const auto &m : l->Messages())
                    std::cout << m << "\n";
            }
        }
        manager.reset();
        recorder.reset();
        baseDaemons.clear();
        switchDaemons.clear();
        standIns.clear();
        cam.Stop();
        for (const zeltest::Device *d : {&cam.dev, &base, &sw, &rec})
            EXPECT_FALSE(d->Busy()) << "a process outlived the test";
    }
    zeltest::Daemon &start(const zeltest::Device &dev, std::vector<std::unique_ptr<zeltest::Daemon>> &into,
                           const std::string &name, const std::string &path, const std::string &root)
    {
        zeltest::LaunchOptions o;
        o.name = name;
        o.root = root;
        o.timeScale = 100;
        dev.Spawn([&] { into.push_back(std::make_unique<zeltest::Daemon>(path, o)); });
        logs.Add(name, *into.back());
        return *into.back();
    }
    // The switch's DCP manager reports each device its executive associated
    // with to PoeHubSvc.
    void reportDiscoveries()
    {
        for (const auto &a : manager->Associates()) {
            if (!reported.insert(a.second).second)
                continue;
            in_addr addr{};
            if (inet_pton(AF_INET, a.second.c_str(), &addr) != 1)
                continue;
            ZelMsgBase m(kReportDiscoveryEvent);
            ZelMsgSetPayloadInt(m, 0, static_cast<int32_t>(a.first));
            ZelMsgSetPayloadInt(m, 1, static_cast<int32_t>(ntohl(addr.s_addr)));
            ZelMsgSetPayloadInt(m, 2, 0);
            m.length = 38;
            sw.RunIn([&] {
                IPC_MessageQueue q("PoeHubSvc", true);
                q.SendMsg(m, 0);
            });
        }
    }

    Logs logs;
    Camera cam{logs};
    zeltest::Device base, sw, rec;
    zeltest::StubDir stubs;
    std::string baseRoot, switchRoot;
    std::unique_ptr<zeltest::DatagramListener> baseLog, switchLog;
    std::vector<std::unique_ptr<zeltest::Daemon>> baseDaemons, switchDaemons;
    std::vector<std::unique_ptr<FakeProc>> standIns;
    std::unique_ptr<VehiclePeer> manager, recorder;
    std::set<std::string> reported;
};

TEST_F(DiscoveryAndTime, TheRecorderBecomesTheTimeSource)
{
    // the camera: peerlink among stand-ins
    cam.StartPeers({"lifecycled", "fixtrack", "mediacore", "factlog", "panelctl", "cardkeeper", "radiolink"});
    cam.Cfg("48094 text 00:11:22:33:44:55");
    cam.Cfg("48392 u32 3");
    cam.Cfg("1084 text CAM-58");
    zeltest::LaunchOptions po;
    zeltest::Daemon &peerlink = cam.Start("peerlink", PEERLINK_PATH, po);
    ASSERT_TRUE(waitReceived(cam.peer("lifecycled"), MSG_PROC_RDY)) << peerlink.Log();
    cam.Send("peerlink", MSG_PWR_UP);
    cam.Send("peerlink", MSG_WIFI_CONNECTED);

    // the base: StationSvc and PeerBroker, a stand-in for CargoSvc
    base.Spawn([&] { standIns.push_back(std::make_unique<zeltest::ZelProc>("CargoSvc")); });
    start(base, baseDaemons, "StationSvc", STATIONSVC_PATH, baseRoot);
    start(base, baseDaemons, "PeerBroker", PEERBROKER_PATH, baseRoot);
    ASSERT_TRUE(baseLog->WaitFor("Running Version: 1-4-0-37", 30000));

    // the switch: PoeHubSvc, stand-ins for PortMapSvc (every device on
    // port 0) and RailSvc, and the DCP manager
    sw.Spawn([&] {
        for (const char *n : {"PortMapSvc", "RailSvc"})
            standIns.push_back(std::make_unique<zeltest::ZelProc>(n));
    });
    for (const auto &p : standIns)
        logs.Add(*p);
    ASSERT_TRUE(standIns[1]->Command("replyint 43 0"));
    manager = std::make_unique<VehiclePeer>(sw, kSwitchUid);
    ASSERT_TRUE(manager->Ok());
    start(sw, switchDaemons, "PoeHubSvc", POEHUBSVC_PATH, switchRoot);
    ASSERT_TRUE(switchLog->WaitFor(" started", 30000)) << switchDaemons[0]->Log();
    ASSERT_TRUE(manager->Start());

    // the recorder comes up last
    recorder = std::make_unique<VehiclePeer>(rec, kRecorderUid, dcp::DeviceType::ZR8Core);
    ASSERT_TRUE(recorder->Ok() && recorder->Start());

    // discovery: every device found the others
    for (uint64_t uid : {kCamUid, kBaseUid, kRecorderUid})
        EXPECT_TRUE(manager->Detected(uid)) << std::hex << uid;
    for (uint64_t uid : {kCamUid, kBaseUid, kSwitchUid})
        EXPECT_TRUE(recorder->Detected(uid)) << std::hex << uid;
    EXPECT_TRUE(WaitUntil(30000, [&] {
        bool recorderSeen = false, baseSeen = false;
        for (const auto &a : manager->Associates()) {
            recorderSeen |= a.first == dcp::DeviceType::ZR8Core && a.second == kRecorderIp;
            baseSeen |= a.first == dcp::DeviceType::KAVROBase;
        }
        return recorderSeen && baseSeen;
    }));
    // peerlink's DRP engine saw the switch and the recorder; PeerBroker
    // told CargoSvc where the switch is
    EXPECT_TRUE(peerlink.WaitLog("PeerDetected <<", 30000, 2)) << peerlink.Log();
    FakeProc &cargo = *standIns[0];
    ASSERT_TRUE(waitReceived(cargo, kDiscoveredPoeHub));
    for (const auto &m : cargo.Received())
        if (m.id == kDiscoveredPoeHub) {
            std::string text(m.payload.begin(), m.payload.end());
            EXPECT_EQ("169.254.58.3", text.substr(0, text.find('\0')));
        }

    // the time source, on each device
    FakeProc &fixtrack = cam.peer("fixtrack");
    ASSERT_TRUE(waitReceived(fixtrack, MSG_NTP_UPDATE)) << peerlink.Log();
    for (const auto &m : fixtrack.Received())
        if (m.id == MSG_NTP_UPDATE) {
            std::string want = kRecorderIp + '\0';
            EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), m.payload);
        }
    ASSERT_TRUE(WaitUntil(30000, [&] { return !stubs.Calls("cfg_timeserver.sh").empty(); }));
    for (const auto &call : stubs.Calls("cfg_timeserver.sh"))
        EXPECT_EQ(std::vector<std::string>{kRecorderIp}, call);
    ASSERT_TRUE(WaitUntil(30000, [&] {
        reportDiscoveries();
        return zeltest::ReadFile(switchRoot + "/tmp/poehub_ntpZR8.conf") != "";
    }));
    EXPECT_EQ("server " + kRecorderIp + " iburst burst minpoll 3 maxpoll 3\n",
              zeltest::ReadFile(switchRoot + "/tmp/poehub_ntpZR8.conf"));
    ASSERT_TRUE(WaitUntil(30000, [&] { return stubs.Calls("start-stop-daemon").size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"-S", "-q", "-x", "/usr/sbin/ntpd", "--", "-g", "-c", "/tmp/poehub_ntpZR8.conf"}),
              stubs.Calls("start-stop-daemon").back());
    if (getenv("SHOW_LOGS"))
        logs.Print();
}

} // namespace
