// The vehicle shutdown between the switch and the base: the switch's DCP
// manager (played by the test, with the power handshake of the switch)
// sends DPP ShutDown now; the base's PeerBroker acknowledges at once and
// tells StationSvc, which shuts down at once for the switch (after its
// waits and the 300 s countdown for a ShutDown from the in-car recorder;
// ZEL_TIME_SCALE 100 makes them 3 s) and sends SHUTTING_DOWN to every base
// process (the ones not under test are zelproc stand-ins); PeerBroker
// sends ShutDown to the switch and waits for the acknowledgement with its
// own MAC. With it the base does not power off; without it "poweroff" (a
// recording stub) runs after the four waits. Base, switch and recorder in
// namespaces of their own, joined by the base's bridge "br0".
#include "vehicle_peer.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/ZelMsg.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"

#include <sys/wait.h>

namespace {

using namespace systest;

constexpr uint64_t kSwitchUid = 0x0000000000004002ull;
constexpr uint64_t kRecorderUid = 0x0000000000002001ull;
const std::string kBaseMac = "02:00:00:00:58:01";
constexpr uint64_t kBaseUid = 0x020000005801ull;
constexpr int kShuttingDown = 19;          // SHUTTING_DOWN
constexpr uint16_t kUploadServerAvailable = 12; // UPLOAD_SERVER_AVAILABLE

class VehicleShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.Ok() && sw.Ok() && rec.Ok());
        ASSERT_TRUE(zeltest::LinkNamespaces(sw.Net(), "eth0", "169.254.58.3", base.Net(), "p0", "", false));
        ASSERT_TRUE(zeltest::LinkNamespaces(rec.Net(), "eth0", "169.254.58.4", base.Net(), "p1", "", false));
        for (const zeltest::Device *d : {&sw, &rec})
            ASSERT_TRUE(d->Run({"ip", "route", "add", "default", "dev", "eth0"}));
        ASSERT_TRUE(zeltest::MakeBridge(base.Net(), "br0", "169.254.58.1", {"p0", "p1"}));
        ASSERT_TRUE(base.Run({"ip", "link", "set", "br0", "address", kBaseMac}));
        baseRoot = freshDir("base");
        ASSERT_FALSE(baseRoot.empty());
        writeBaseLinkFiles(baseRoot, kBaseMac);
        for (const char *p : {"poweroff", "systemctl", "cfg_timeserver.sh"})
            stubs.Add(p);
        syslog = std::make_unique<zeltest::DatagramListener>(baseRoot + "/dev/log");
        ASSERT_TRUE(syslog->Ok());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            logs.Print();
            std::cout << "=== base system log\n";
            for (const auto &m : syslog->Messages())
                std::cout << m << "\n";
        }
        manager.reset();
        recorder.reset();
        peerBroker.reset();
        station.reset();
        standIns.clear();
        for (const zeltest::Device *d : {&base, &sw, &rec})
            EXPECT_FALSE(d->Busy()) << "a process outlived the test";
    }

    // The base: stand-ins for the processes not under test, StationSvc
    // (running once it turns a message down) and PeerBroker.
    void startBase()
    {
        zeltest::LaunchOptions o;
        o.root = baseRoot;
        o.timeScale = 100;
        base.Spawn([&] {
            for (const char *n : {"CargoSvc", "AirLinkSvc", "PortGuard", "RelaySvc", "DockLinkSvc"})
                standIns.push_back(std::make_unique<zeltest::ZelProc>(n));
            o.name = "StationSvc";
            station = std::make_unique<zeltest::Daemon>(STATIONSVC_PATH, o);
            // slower: its 15 s wait for the switch's acknowledgement is a
            // round trip through the switch's namespace (1.5 s here)
            o.name = "PeerBroker";
            o.timeScale = 10;
            peerBroker = std::make_unique<zeltest::Daemon>(PEERBROKER_PATH, o);
        });
        for (const auto &p : standIns)
            logs.Add(*p);
        logs.Add("StationSvc", *station);
        logs.Add("PeerBroker", *peerBroker);
        ASSERT_TRUE(syslog->WaitFor("Running Version: 1-4-0-37", 30000)) << station->Log();
        ASSERT_TRUE(WaitUntil(30000, [&] {
            bool sent = false;
            base.RunIn([&] {
                IPC_MessageQueue q("StationSvc", true);
                sent = q.SendMsg(ZelMsgBase(kUploadServerAvailable), 0);
            });
            return sent && syslog->WaitFor("Didn't handle msg of type UPLOAD_SERVER_AVAILABLE", 300);
        }));
    }
    // The switch's manager (and the recorder) up, the base detected for the
    // power handshake.
    void startVehicle(bool acknowledge)
    {
        manager = std::make_unique<VehiclePeer>(sw, kSwitchUid);
        recorder = std::make_unique<VehiclePeer>(rec, kRecorderUid, dcp::DeviceType::ZR8Core);
        manager->AcknowledgeShutDown(acknowledge);
        recorder->AcknowledgeShutDown(false); // only the switch answers a base's ShutDown
        ASSERT_TRUE(manager->Ok() && recorder->Ok());
        ASSERT_TRUE(manager->Start() && recorder->Start());
        ASSERT_TRUE(manager->Detected(kBaseUid)) << peerBroker->Log();
        ASSERT_TRUE(recorder->Detected(kBaseUid)) << peerBroker->Log();
        ASSERT_TRUE(syslog->WaitFor("Starting the Power Protocol", 30000));
    }
    // The first part: ShutDown now from the switch (or the recorder),
    // acknowledged at once with the sender's MAC, then the broadcast (after
    // the countdown when the recorder asked).
    void shutDownFrom(VehiclePeer &sender, uint64_t senderUid)
    {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(sender.SendShutDown(dcp::DppShutDownState::now));
        size_t broadcastBeforeAck = 0;
        ASSERT_TRUE(WaitUntil(30000, [&] {
            for (const auto &p : sender.PowerReceived())
                if (p.id == dcp::DppMessageId::ShutDownAck && p.from == kBaseUid)
                    return true;
            for (const auto &p : standIns)
                broadcastBeforeAck += received(*p, kShuttingDown);
            return false;
        })) << "the base acknowledges at once";
        // at once: before the recorder's countdown ends (3 s here), however
        // late a loaded machine makes both
        if (senderUid == kRecorderUid)
            EXPECT_EQ(0u, broadcastBeforeAck) << "acknowledged only after the countdown";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        for (const auto &p : sender.PowerReceived())
            if (p.id == dcp::DppMessageId::ShutDownAck && p.from == kBaseUid) {
                EXPECT_EQ(VehiclePeer::MacText(senderUid), p.text);
            }
        for (const auto &p : standIns)
            ASSERT_TRUE(WaitUntil(30000, [&] { return received(*p, kShuttingDown) > 0; })) << p->name();
        const auto took = std::chrono::steady_clock::now() - t0;
        if (senderUid == kRecorderUid) {
            // the 300 s countdown at a hundredfold
            EXPECT_GE(took, std::chrono::milliseconds(2900));
            EXPECT_TRUE(syslog->WaitFor("Ready for shutdown", 30000));
        } else {
            // no countdown for the switch (the log tells; the time, 3 s apart
            // at this scale, is no measure on a loaded machine)
            EXPECT_LT(took, std::chrono::seconds(20));
            EXPECT_EQ(0u, syslog->Count("Ready for shutdown"));
            EXPECT_EQ(0u, syslog->Count("Starting final countdown"));
        }
        for (const auto &p : standIns)
            for (const auto &m : p->Received())
                if (m.id == kShuttingDown) {
                    std::vector<uint8_t> one{1, 0, 0, 0};
                    EXPECT_EQ(one, m.payload) << p->name();
                }
        // and PeerBroker's ShutDown now to the switch
        ASSERT_TRUE(WaitUntil(30000, [&] { return manager->PowerCount(dcp::DppMessageId::ShutDown, kBaseUid) > 0; }))
            << peerBroker->Log();
        for (const auto &p : manager->PowerReceived())
            if (p.id == dcp::DppMessageId::ShutDown && p.from == kBaseUid)
                EXPECT_EQ(static_cast<int>(dcp::DppShutDownState::now), p.state);
    }

    Logs logs;
    zeltest::Device base, sw, rec;
    zeltest::StubDir stubs;
    std::string baseRoot;
    std::unique_ptr<zeltest::DatagramListener> syslog;
    std::vector<std::unique_ptr<FakeProc>> standIns;
    std::unique_ptr<zeltest::Daemon> station, peerBroker;
    std::unique_ptr<VehiclePeer> manager, recorder;
};

TEST_F(VehicleShutdown, AcknowledgedByTheSwitch)
{
    ASSERT_NO_FATAL_FAILURE(startBase());
    ASSERT_NO_FATAL_FAILURE(startVehicle(true));
    ASSERT_NO_FATAL_FAILURE(shutDownFrom(*manager, kSwitchUid));
    ASSERT_TRUE(syslog->WaitFor("POEHUB acknowledged the Shutdown", 30000)) << peerBroker->Log();
    int ws = peerBroker->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    ws = station->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_TRUE(stubs.Calls("poweroff").empty());
    EXPECT_EQ(1u, manager->PowerCount(dcp::DppMessageId::ShutDown, kBaseUid)) << "no retry";
}

TEST_F(VehicleShutdown, FromTheRecorderAfterTheCountdown)
{
    ASSERT_NO_FATAL_FAILURE(startBase());
    ASSERT_NO_FATAL_FAILURE(startVehicle(true));
    ASSERT_NO_FATAL_FAILURE(shutDownFrom(*recorder, kRecorderUid));
    ASSERT_TRUE(syslog->WaitFor("POEHUB acknowledged the Shutdown", 30000)) << peerBroker->Log();
    int ws = peerBroker->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_TRUE(stubs.Calls("poweroff").empty());
}

TEST_F(VehicleShutdown, WithoutAcknowledgementTheBasePowersOff)
{
    ASSERT_NO_FATAL_FAILURE(startBase());
    ASSERT_NO_FATAL_FAILURE(startVehicle(false));
    ASSERT_NO_FATAL_FAILURE(shutDownFrom(*manager, kSwitchUid));
    // four waits of 15 s (1.5 s each here), a ShutDown after each
    ASSERT_TRUE(WaitUntil(30000, [&] { return !stubs.Calls("poweroff").empty(); })) << peerBroker->Log();
    EXPECT_TRUE(syslog->WaitFor("Exhausted all retries", 30000));
    int ws = peerBroker->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{}}), stubs.Calls("poweroff"));
    EXPECT_EQ(5u, manager->PowerCount(dcp::DppMessageId::ShutDown, kBaseUid)) << "the first and one after each wait";
    EXPECT_EQ(4u, syslog->Count(" seconds for POEHUB, ACKed: 0"));
}

} // namespace
