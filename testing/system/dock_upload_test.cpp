// A recording goes from the camera to the upload server through the base:
// the camera records 10 s (mediacore; the card stand-in, fake cardkeeper,
// drains the stream into the card directory and lists the event as the
// card does); it docks: usblinkd speaks the dock serial protocol over a
// pty pair with the base's DockLinkSvc, played by the test on KavroSerial
// with its queue in the base's namespaces; CargoSvc asks for the card,
// DockLinkSvc switches the camera to mass storage and shows the card to the
// base as a directory (a bind mount in the base's mount namespace);
// CargoSvc runs the upload protocol with the scripted server and puts the
// file to the HTTP receiver on the base's loopback; the uploaded event
// comes back to the camera as a deletion mark (EVT_MFD on the dock line).
// The base's PeerBroker passes CargoSvc's progress on to the in-car
// recorder (played by the test beside the vehicle's switch) as RKBDep
// transfer reports. Camera, base, switch and recorder each in namespaces of
// their own, joined by the base's bridge "br0".
#include "vehicle_peer.h"
#include "transfer_peers.h"
#include "upload_server_peer.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/KavroSerial.h"
#include "zellib/ZelMsg.h"
#include "zeltest/patient_clock.h"
#include "zeltest/pty.h"
#include "zeltest/stubs.h"

#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using namespace systest;

const std::string kReid = "CAM58-0001";
const std::string kBaseMac = "02:00:00:00:58:01";
constexpr uint64_t kBaseUid = 0x020000005801ull;
constexpr uint64_t kRecorderUid = 0x0000000000002001ull;
constexpr uint64_t kSwitchUid = 0x0000000000004002ull;
const std::string kFile = "CAM58-0001-1.ts";

// What CargoSvc's messages to DockLinkSvc are: type and payload.
struct Message {
    uint16_t type;
    std::vector<uint8_t> payload;
    int32_t Int() const
    {
        int32_t v = 0;
        if (payload.size() >= 4)
            memcpy(&v, payload.data(), 4);
        return v;
    }
    std::string Text() const
    {
        std::string t(payload.begin(), payload.end());
        return t.substr(0, t.find('\0'));
    }
};

// The base's DockLinkSvc as the test plays it: its queue in the base's
// namespaces, the serial line through KavroSerial.
class DockLink {
public:
    DockLink(const zeltest::Device &base, const std::string &port) : serial(port), base_(base)
    {
        // a receive on the serial line is five reads 0.5 s apart: here 5 s
        // apart, for a camera that a loaded machine holds up
        zel::SetClock(&patient_);
        base.RunIn([this] {
            mq_attr attr{};
            attr.mq_maxmsg = 30;
            attr.mq_msgsize = 134;
            queue_ = mq_open("/DockLinkSvc_queue", O_CREAT | O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0644, &attr);
        });
        reader_ = std::thread([this] {
            while (!stop_) {
                char buf[134];
                ssize_t n = mq_receive(queue_, buf, sizeof buf, nullptr);
                if (n < 6) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                Message m;
                memcpy(&m.type, buf + 4, 2);
                m.payload.assign(buf + 6, buf + n);
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(m);
            }
        });
    }
    ~DockLink()
    {
        zel::SetClock(nullptr);
        stop_ = true;
        reader_.join();
        if (queue_ != static_cast<mqd_t>(-1))
            mq_close(queue_);
    }
    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    std::vector<Message> Received(uint16_t type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        for (const auto &m : received_)
            if (m.type == type)
                out.push_back(m);
        return out;
    }
    bool WaitFor(uint16_t type, int32_t value, int ms = 30000)
    {
        return WaitUntil(ms, [&] {
            for (const auto &m : Received(type))
                if (m.Int() == value)
                    return true;
            return false;
        });
    }
    // One message to a base daemon's queue.
    bool Send(const std::string &to, uint16_t type, int32_t value)
    {
        ZelMsgBase m(type);
        memcpy(m.payload, &value, 4);
        m.length = static_cast<int32_t>(kZelMsgHeaderSize + 4);
        return send(to, m);
    }
    bool SendText(const std::string &to, uint16_t type, const std::string &text, size_t field)
    {
        ZelMsgBase m(type);
        ZelMsgSetPayloadText(m, 0, field, text);
        m.length = static_cast<int32_t>(kZelMsgHeaderSize + field);
        return send(to, m);
    }

    zeltest::PatientClock patient_{10};
    KavroSerial serial;

private:
    bool send(const std::string &to, const ZelMsgBase &m)
    {
        bool ok = false;
        base_.RunIn([&] {
            IPC_MessageQueue peer(to, true);
            ok = peer.SendMsg(m, 0);
        });
        return ok;
    }

    const zeltest::Device &base_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    std::mutex mutex_;
    std::vector<Message> received_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

std::string description(size_t size)
{
    return "<?xml version=\"1.0\"?>\n<event desiredStreamState=\"Routine\">\n <video><streams><stream>\n"
           "  <file name=\"" + kFile + "\" filesize=\"" + std::to_string(size) + "\"/>\n"
           " </stream></streams></video>\n</event>\n";
}

std::string contents()
{
    return "<?xml version=\"1.0\"?>\n<contents><recording-events>\n <recording-event reid=\"" + kReid +
           "\" name=\"" + kReid + ".xml\" groupid=\"g\" part=\"1\" totalParts=\"1\" dvr=\"dvr-7\"/>\n"
           "</recording-events></contents>\n";
}

// The camera's answer file on the card, read at the session's start.
const char kResponses[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<responses>"
    "<msg req=\"OK\" source=\"CAM-58\" time=\"2026-01-01T00:00:00Z\" configVersion=\"cfg-1\" "
    "protocolVersion=\"2.1\" maxSupportedProtocolVersion=\"2.3\" softwareVersion=\"4.1.0\" dvr=\"dvr-7\" "
    "deviceType=\"3\" uid=\"KVA1-12345\"/></responses>\n";

class DockUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cam.dev.Ok() && base.Ok() && rec.Ok() && sw.Ok());
        ASSERT_TRUE(zeltest::LinkNamespaces(cam.dev.Net(), "usb0", "169.254.58.2", base.Net(), "p0", "", false));
        ASSERT_TRUE(zeltest::LinkNamespaces(rec.Net(), "eth0", "169.254.58.4", base.Net(), "p1", "", false));
        ASSERT_TRUE(cam.dev.Run({"ip", "route", "add", "default", "dev", "usb0"}));
        ASSERT_TRUE(zeltest::LinkNamespaces(sw.Net(), "eth0", "169.254.58.3", base.Net(), "p2", "", false));
        for (const zeltest::Device *d : {&rec, &sw})
            ASSERT_TRUE(d->Run({"ip", "route", "add", "default", "dev", "eth0"}));
        ASSERT_TRUE(zeltest::MakeBridge(base.Net(), "br0", "169.254.58.1", {"p0", "p1", "p2"}));
        ASSERT_TRUE(base.Run({"ip", "link", "set", "br0", "address", kBaseMac}));
        const std::string root = getenv("ZEL_ROOT");
        camRoot = root;
        zeltest::MakeDirs(root + "/sys/bus/i2c/drivers/stm32/1-0042");
        std::ofstream(root + "/sys/bus/i2c/drivers/stm32/1-0042/systick") << 5000;
        for (const char *d : {"/var/zel", "/sys/power/zel", "/sys/bus/i2c/drivers/sensor-fpga/1-0041",
                              "/usr/share/fonts", "/proc", "/run/camcore/board", "/dev/input"})
            zeltest::MakeDirs(root + d);
        ASSERT_EQ(0, system(("cp " + std::string(FONTS_DIR) + "/*.bmp " + root + "/usr/share/fonts/").c_str()));
        std::ofstream(root + "/proc/modules") << "g_multi_ser_ms 2000 0 - Live 0x0\n";
        std::ofstream(root + "/run/camcore/board/usb_phy_power") << "1\n";
        std::ofstream(root + "/var/zel/device_config");
        ASSERT_EQ(0, mkfifo((root + "/dev/input/event0").c_str(), 0600));
        for (const char *p : {"modprobe", "rmmod", "mount", "umount", "hwclock", "poweroff"})
            stubs.Add(p);

        card = freshDir("card");
        baseRoot = freshDir("base");
        ASSERT_FALSE(card.empty() || baseRoot.empty());
        for (const char *d : {"/zel/protocol", "/zel/mfd", "/zel/firmware"})
            zeltest::MakeDirs(card + d);
        std::ofstream(card + "/zel/protocol/responses.xml") << kResponses;
        for (const char *d : {"/var/zel/kavro", "/tmp", "/dev", "/sys/class/net/br0", "/proc/net", "/var/zel/persist"})
            zeltest::MakeDirs(baseRoot + d);
        std::ofstream(baseRoot + "/sys/class/net/br0/address") << kBaseMac << "\n";
        std::ofstream(baseRoot + "/proc/net/route")
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
               "br0\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";

        camPty = zeltest::OpenRawPty();
        basePty = zeltest::OpenRawPty();
        ASSERT_TRUE(camPty >= 0 && basePty >= 0);
        ASSERT_EQ(0, symlink(ptsname(camPty), (root + "/dev/ttyGS0").c_str()));
        pump = std::make_unique<zeltest::BytePump>(camPty, basePty);
    }
    void TearDown() override
    {
        if (HasFailure())
            logs.Print();
        cam.Stop();
        pump.reset();
        close(camPty);
        close(basePty);
    }

    // The card seen by the base under its root, or hidden again.
    bool showCard(bool shown)
    {
        bool ok = false;
        const std::string at = baseRoot + "/var/zel/kavro";
        base.RunIn([&] {
            ok = shown ? mount(card.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0
                       : umount2(at.c_str(), MNT_DETACH) == 0;
        });
        return ok;
    }

    Logs logs;
    Camera cam{logs};
    zeltest::Device base, rec, sw;
    zeltest::StubDir stubs;
    std::string camRoot, card, baseRoot;
    int camPty = -1, basePty = -1;
    std::unique_ptr<zeltest::BytePump> pump;
};

TEST_F(DockUpload, RecordDockUploadAndMarkForDeletion)
{
    // the camera records 10 s; the card stand-in keeps the stream as the
    // event's file
    cam.StartPeers({"lifecycled", "cardkeeper", "settingsd", "panelctl", "radiolink", "factlog"});
    for (const char *c : {"48130 text KVA1-12345", "48094 text 00:11:22:aa:bb:cc", "47812 u32 200", "1084 text CAM-58",
                          "45724 u32 3", "45728 u32 1"})
        cam.Cfg(c);
    FakeProc &life = cam.peer("lifecycled");
    FakeProc &keeper = cam.peer("cardkeeper");
    const std::string recording = card + "/zel/" + kFile;
    ASSERT_TRUE(keeper.Command("autodrain ts " + recording));
    zeltest::LaunchOptions media;
    media.env = {{"MEDIACORE_NO_RT", "1"}};
    zeltest::Daemon &mediacore = cam.Start("mediacore", MEDIACORE_PATH, media);
    zeltest::LaunchOptions usb;
    usb.timeScale = 10;
    zeltest::Daemon &usblinkd = cam.Start("usblinkd", USBLINKD_PATH, usb);
    ASSERT_TRUE(waitReceived(life, MSG_PROC_RDY, 2)) << mediacore.Log() << usblinkd.Log();
    int keys = open((camRoot + "/dev/input/event0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keys, 0);
    ASSERT_TRUE(life.Command("sendint mediacore 12 0"));
    cam.Send("usblinkd", MSG_PWR_UP);
    ASSERT_TRUE(life.Command("send mediacore 18 -"));
    ASSERT_TRUE(waitReceived(keeper, MSG_REC_START));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(life.Command("send mediacore 19 -"));
    ASSERT_TRUE(waitReceived(keeper, MSG_REC_STOP));
    ASSERT_TRUE(life.Command("sendint mediacore 13 0"));
    int ws = mediacore.Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    const std::string recorded = zeltest::ReadFile(recording);
    ASSERT_GT(recorded.size(), 188u * 1000);
    std::ofstream(card + "/zel/" + kReid + ".xml") << description(recorded.size());
    std::ofstream(card + "/zel/zel-contents.xml") << contents();

    // the base: CargoSvc among stand-ins, the upload server and the HTTP
    // receiver on its loopback
    DockLink dock(base, ptsname(basePty));
    ASSERT_TRUE(dock.Ok());
    std::unique_ptr<FakeProc> station;
    std::unique_ptr<zeltest::Daemon> peerBroker;

    transfertest::HttpReceiver receiver;
    prototest::UploadServer server;
    prototest::Script script;
    script.Greeting();
    script.Req("\"NEXT_EVENT\" reid=\"" + kReid + "\"").Expect("EVENT");
    script.Req("\"GET_FILE\" file=\"" + kFile + "\" path=\"http://127.0.0.2:8080/up/" + kFile + "\"")
        .Expect("FILE_COMPLETE");
    script.Req("\"EVENT_XFER_COMPLETE\" reid=\"" + kReid + "\"").Expect("EVENT_XFER_ACK");
    script.Req("\"DONE\"").Idle(1);
    bool serving = false;
    std::unique_ptr<zeltest::Daemon> cargo;
    zeltest::LaunchOptions co;
    co.name = "CargoSvc";
    co.root = baseRoot;
    co.timeScale = 10;
    base.Spawn([&] {
        station = std::make_unique<zeltest::ZelProc>("StationSvc");
        zeltest::LaunchOptions po = co;
        po.name = "PeerBroker";
        po.timeScale = 100;
        peerBroker = std::make_unique<zeltest::Daemon>(PEERBROKER_PATH, po);
        serving = receiver.Start("127.0.0.2", 8080) && server.Start(script.Text(60));
        cargo = std::make_unique<zeltest::Daemon>(CARGOSVC_PATH, co);
    });
    ASSERT_TRUE(serving);
    logs.Add("CargoSvc", *cargo);
    logs.Add("PeerBroker", *peerBroker);
    // the vehicle's switch and recorder come up after the base, whose DCP
    // manager then finds them
    VehiclePeer manager(sw, kSwitchUid);
    VehiclePeer recorder(rec, kRecorderUid, dcp::DeviceType::ZR8Core);
    ASSERT_TRUE(manager.Ok() && manager.Start());
    ASSERT_TRUE(recorder.Ok() && recorder.Start());
    ASSERT_TRUE(recorder.Detected(kBaseUid)) << peerBroker->Log();

    // docking: the camera's enquiry, the base's date, the camera's status
    ASSERT_TRUE(life.Command("sendint usblinkd 22 50")); // MSG_STORAGE
    ASSERT_TRUE(life.Command("send usblinkd 32 -"));     // MSG_BATT_FULL
    ASSERT_TRUE(life.Command("send usblinkd 69 -"));     // MSG_GOTO_SERIAL_MODE
    ASSERT_TRUE(dock.serial.connect()) << usblinkd.Log();
    ASSERT_TRUE(dock.serial.sendDateTime()) << usblinkd.Log();
    unsigned charge = 0, battery = 0, storage = 0;
    ASSERT_TRUE(dock.serial.queryKavroStatus(charge, battery, storage, 3)) << usblinkd.Log();
    EXPECT_EQ(100u, battery);
    for (const char *to : {"CargoSvc", "PeerBroker"})
        ASSERT_TRUE(dock.SendText(to, 1, "KVA1-12345", 33)); // KAVRO_DOCKED
    ASSERT_TRUE(dock.SendText("CargoSvc", 3, "127.0.0.2", 17)); // UPLOAD_SERVER_ADDRESS
    ASSERT_TRUE(dock.Send("CargoSvc", 34, static_cast<int32_t>(charge)));
    ASSERT_TRUE(dock.Send("CargoSvc", 33, static_cast<int32_t>(battery)));
    ASSERT_TRUE(dock.Send("CargoSvc", 35, static_cast<int32_t>(storage)));

    // CargoSvc asks for the card: the camera leaves serial mode for mass
    // storage, and the card appears at the base
    ASSERT_TRUE(dock.WaitFor(30, 1)) << cargo->Log();
    ASSERT_TRUE(dock.serial.switchToMassStorage()) << usblinkd.Log();
    ASSERT_TRUE(waitReceived(life, MSG_EXIT_SERIAL_MODE)) << usblinkd.Log();
    ASSERT_TRUE(life.Command("send usblinkd 71 -")); // MSG_GOTO_MASS_STORAGE_MODE
    ASSERT_TRUE(usblinkd.WaitLog("USBLNK_STATE_RUNNING_MASS_STORAGE", 30000)) << usblinkd.Log();
    ASSERT_TRUE(showCard(true));
    ASSERT_TRUE(dock.Send("CargoSvc", 29, 1)); // KAVRO_MASS_STORAGE_AVAIL

    // the upload: the server's transcript ends, the card is released
    EXPECT_EQ(0, server.Wait(30000)) << server.Failure();
    ASSERT_TRUE(dock.WaitFor(30, 0)) << cargo->Log();
    auto puts = receiver.Requests();
    ASSERT_EQ(1u, puts.size());
    EXPECT_EQ("PUT", puts[0].method);
    EXPECT_EQ("/up/" + kFile, puts[0].target);
    EXPECT_TRUE(recorded == zeltest::ReadFile(puts[0].bodyPath)) << "the server got the recording byte for byte";

    // PeerBroker's transfer reports reached the recorder: the one event
    // over HTTP, then none left, then the session's end
    auto reports = [&] {
        std::ostringstream out;
        for (const auto &r : recorder.TransferReports())
            out << "status " << int(r.transferStatus) << "/" << int(r.transferStatusDetail) << " event "
                << r.eventNumber << " of " << r.eventCount << " file " << r.eventFileNumber << " of "
                << r.eventFileCount << " remaining " << r.eventsRemaining << "\n";
        return out.str();
    };
    using dcp::RKBDepTransferStatus;
    using Detail = dcp::RKBDepTransferStatusDetail;
    ASSERT_TRUE(WaitUntil(30000, [&] {
        auto r = recorder.TransferReports();
        return !r.empty() && r.back().transferStatus == RKBDepTransferStatus::notConnectedToServer;
    })) << reports();
    bool overHttp = false, allDone = false;
    for (const auto &r : recorder.TransferReports()) {
        EXPECT_LE(r.eventCount, 1u) << reports();
        overHttp |= r.transferStatus == RKBDepTransferStatus::connectedToServer &&
                    r.transferStatusDetail == Detail::eventHTTPTransfer && r.eventNumber == 1 && r.eventCount == 1 &&
                    r.eventsRemaining == 1;
        allDone |= overHttp && r.transferStatus == RKBDepTransferStatus::connectedToServer &&
                   r.transferStatusDetail == Detail::noEventsToTransfer && r.eventCount == 1 && r.eventsRemaining == 0;
    }
    EXPECT_TRUE(overHttp && allDone) << reports();

    // the deletion mark asked of DockLinkSvc
    ASSERT_TRUE(WaitUntil(30000, [&] { return !dock.Received(25).empty(); })) << cargo->Log();
    EXPECT_EQ(kReid, dock.Received(25)[0].Text());
    EXPECT_EQ(1u, dock.Received(25).size());
    ASSERT_TRUE(showCard(false));

    // the camera back on the dock line: DockLinkSvc passes the mark on
    ASSERT_TRUE(life.Command("send usblinkd 29 -")); // MSG_UNDOCKED
    ASSERT_TRUE(waitReceived(life, MSG_EXIT_MASS_STORAGE_MODE)) << usblinkd.Log();
    ASSERT_TRUE(life.Command("send usblinkd 69 -")); // MSG_GOTO_SERIAL_MODE
    ASSERT_TRUE(dock.serial.connect()) << usblinkd.Log();
    for (const auto &m : dock.Received(25))
        ASSERT_TRUE(dock.serial.sendEventMfd(m.Text())) << usblinkd.Log();
    ASSERT_TRUE(waitReceived(life, MSG_EVENT_MFD)) << usblinkd.Log();
    std::vector<uint8_t> mfd;
    for (const auto &m : life.Received())
        if (m.id == MSG_EVENT_MFD)
            mfd = m.payload;
    std::string want = kReid + '\0';
    EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), mfd);
    if (getenv("SHOW_LOGS"))
        logs.Print();

    // orderly ends; nothing of either device stays behind
    cam.Send("usblinkd", MSG_PWR_DOWN);
    ws = usblinkd.Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    cargo->Signal(SIGINT);
    ws = cargo->Wait(30000);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    close(keys);
    cargo.reset();
    peerBroker.reset();
    station.reset();
    receiver.Stop();
    cam.Stop();
    EXPECT_FALSE(cam.dev.Busy());
    EXPECT_FALSE(base.Busy());
}

} // namespace
