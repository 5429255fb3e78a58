// peerlink as a process with its DRP manager among the devices of a
// vehicle: an in-car recorder (0x2001), another camera (4) and the switch
// (0x4002), each an executive with a DRP engine in its own network
// namespace, joined by the switch's bridge on link-local addresses; the
// camera's other processes are fakeproc stand-ins (isolated: fixed queue
// names and ports). The tick files are written by the test.
#include "cam_common.h"
#include "dcp/DrpEngine.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ProtocolExecutive.h"
#include "fakeproc/fakeproc.h"
#include "zelLogger.h"
#include "zelSelectTrigger.h"
#include "zeltest/queue_allowance.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dcp::DeviceStatusElement;
using dcp::DeviceType;
using dcp::DrpMessageId;
using dcp::RecordingState;
using zeltest::FakeProc;
using zeltest::Netns;
using zeltest::WaitUntil;
using Msg = FakeProc::Message;

// Takes the log record by value and lets it go out of scope, so whatever the peers' library logs
// is freed and stays out of the test output.
void noLog(std::unique_ptr<zel::LogData>) {}
zel::Logger g_logger(&noLog); // the DCP library's logger for the peers

// peerlink's identity from the MAC 00:11:22:33:44:55.
constexpr uint64_t kCamUid = 0x001122334455ull;
constexpr uint64_t kRecorderUid = 0x0000000000002001ull;
// The one peer whose UID differs from its device type 4: the expected "from device: 0x4" lines
// therefore show that peerlink logs the type, not the UID.
constexpr uint64_t kCameraUid = 0x0000000000000404ull;
constexpr uint64_t kSwitchUid = 0x0000000000004002ull;

std::string root()
{
    // Checked before use because a std::string must not be built from a null pointer.
    const char *r = getenv("ZEL_ROOT");
    return r ? r : "";
}

// One device of the vehicle: its executive and a v1 DRP engine.
class DrpPeer {
public:
    DrpPeer(const Netns &ns, DeviceType type, uint64_t uid, bool firewall) : type_(type), uid_(uid), firewall_(firewall)
    {
        ns.RunIn([this] {
            executive = std::make_unique<dcp::ProtocolExecutive>(dcp::DeclarationTiming{200, 400});
            engine = std::make_unique<dcp::DrpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
        });
        engine->SetEventTrigger(events_);
    }
    // Takes down the engine before the executive. Left to the members' own order, events_ would go
    // first, as it is declared last; resetting here ends both users while it still exists.
    ~DrpPeer()
    {
        engine.reset();
        executive.reset();
    }
    // Kept apart from the constructor so that a refused identity can fail a test through an
    // assertion.
    bool Start()
    {
        return executive->SetSourceInfo(type_, uid_, firewall_, {}, {}, dcp::ProtocolVersion::v1) ==
               dcp::Status::Success;
    }
    // Waits until this device detected peerlink for DRP.
    bool Detected(int timeoutMs = 20000)
    {
        // Each poll drains every queued engine event and throws away those that are not peerlink's
        // detection. As the event is consumed, detected_ remembers it, and a later call succeeds
        // even though no new event comes.
        return WaitUntil(timeoutMs, [this] {
            dcp::EngineEventInfo info;
            while (engine->GetEngineEvent(info) == dcp::Status::Success)
                if (info.event == dcp::EngineEvent::PeerDetected && info.srcUID == kCamUid)
                    detected_ = true;
            return detected_;
        });
    }
    bool Send(DrpMessageId id, std::unique_ptr<dcp::DataElement> e = nullptr)
    {
        // An empty pointer selects the overload for messages without an element, such as
        // EnteringClandestine.
        dcp::Status st = e ? engine->Send(id, std::move(e), 0) : engine->Send(id, 0);
        return st == dcp::Status::Success;
    }
    // The next DeviceStatus from peerlink (others are skipped).
    bool ReceiveStatus(DeviceStatusElement &out, int timeoutMs = 10000)
    {
        // A failed Receive only goes round again until the deadline. Messages from other senders
        // or of other types are consumed and lost, so a test that also wants those cannot use this
        // method first.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            dcp::ReceiveInfo<DrpMessageId> info;
            std::unique_ptr<dcp::DataElement> e;
            if (engine->Receive(info, e, 200) != dcp::Status::Success)
                continue;
            // The cast gives null for a missing element as well as for one of another type, so the
            // one test of s below covers both.
            auto *s = dynamic_cast<DeviceStatusElement *>(e.get());
            if (info.messageId == DrpMessageId::DeviceStatus && s && info.srcUID == kCamUid) {
                out = *s;
                return true;
            }
        }
        return false;
    }
    DeviceType type() const { return type_; }
    uint64_t uid() const { return uid_; }

    std::unique_ptr<dcp::ProtocolExecutive> executive;
    std::unique_ptr<dcp::DrpEngine> engine;

private:
    DeviceType type_;
    uint64_t uid_;
    bool firewall_;
    bool detected_ = false;
    std::shared_ptr<zel::SelectTrigger> events_ = std::make_shared<zel::SelectTrigger>();
};

// Counts over everything the process has received since it was created, so tests compare with
// running totals and not with what is new since the last check.
size_t count(const FakeProc &p, int id)
{
    size_t n = 0;
    for (const auto &m : p.Received())
        n += m.id == id;
    return n;
}

std::vector<Msg> of(const FakeProc &p, int id)
{
    std::vector<Msg> out;
    for (const auto &m : p.Received())
        if (m.id == id)
            out.push_back(m);
    return out;
}

// Reads a fixed-size text field: up to its first NUL, or all of it if the text fills the field.
// The caller must make sure that at + size lies within the payload.
std::string textAt(const std::vector<uint8_t> &b, size_t at, size_t size)
{
    std::string s(reinterpret_cast<const char *>(b.data() + at), size);
    return s.substr(0, strnlen(s.c_str(), size));
}

// Reads an unsigned little-endian number of at most 8 bytes: 01 20 with width 2 gives 0x2001. The
// cast before the shift is needed, since a byte would be promoted to int and shifts of 32 and more
// would be undefined.
uint64_t le(const std::vector<uint8_t> &b, size_t at, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

class DrpProcess : public ::testing::Test {
protected:
    // Prepares everything the daemon meets when it starts: files, network, the other processes and
    // its configuration. The daemon itself is launched by start(), so a test can still add files
    // or settings before it.
    void SetUp() override
    {
        zeltest::MakeDirs(root() + "/sys/bus/i2c/drivers/stm32/1-0042");
        // The stream is a temporary, closed at the end of the statement, so the text is in the
        // file before the daemon can read it. The tests' tick files are written the same way.
        std::ofstream(root() + "/sys/bus/i2c/drivers/stm32/1-0042/systick") << 1000;
        zeltest::MakeDirs(root() + "/var/zel");
        // The switch's bridge joins the camera and the other devices.
        ASSERT_TRUE(sw.Ok() && cam.Ok() && rec.Ok() && other.Ok());
        // One cable per device: link and address are the device's end, port is the end in the
        // switch's namespace. The ports do nothing until MakeBridge joins them, so their names
        // must match its list.
        struct Link {
            const Netns *ns;
            const char *link, *address, *port;
        } links[] = {{&cam, "wlan0", "169.254.40.10", "p0"},
                     {&rec, "eth0", "169.254.40.2", "p1"},
                     {&other, "eth0", "169.254.40.3", "p2"}};
        for (const Link &l : links) {
            ASSERT_TRUE(zeltest::LinkNamespaces(*l.ns, l.link, l.address, sw, l.port, "", false));
            // A new namespace has no default route. Without one, packets to destinations outside
            // the link's own subnet, such as a multicast group, would have no way out.
            ASSERT_TRUE(l.ns->Run({"ip", "route", "add", "default", "dev", l.link}));
        }
        ASSERT_TRUE(zeltest::MakeBridge(sw, "br0", "169.254.40.1", {"p0", "p1", "p2"}));

        life = std::make_unique<FakeProc>("lifecycled");
        // The pointers below pick from this list by position (fixtrack 0, mediacore 1, factlog 2,
        // cardkeeper 4), so inserting or reordering names means changing those indexes too.
        for (const char *name : {"fixtrack", "mediacore", "factlog", "panelctl", "cardkeeper", "radiolink"})
            peers.push_back(std::make_unique<FakeProc>(name));
        factlog = peers[2].get();
        cardkeeper = peers[4].get();
        mediacore = peers[1].get();
        fixtrack = peers[0].get();
        cfg("48094 text 00:11:22:33:44:55");
        cfg("48392 u32 3");
        cfg("47812 u32 1000");
        // This unit id comes back in the statuses and in the "EvtLog Tx: id: CAM-7" line that
        // OwnRecordingReachesThePeers expects.
        cfg("1084 text CAM-7");
        // Remote start is on by default; DeviceStatusFromTheGroup sets this key again for each of
        // its cases.
        cfg("796 u8 1");
        cfg("797 u8 1");
    }
    // Every test also checks an orderly shutdown: exit status 0 and the closing lines of both
    // threads. The peers stay up until the daemon has exited, so it has to end with its
    // connections still open. Without a launched daemon there is nothing to check.
    void TearDown() override
    {
        if (daemon) {
            send(MSG_PWR_DOWN);
            int st = daemon->Wait(30000);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon->Log();
            EXPECT_TRUE(daemon->LogHas("drpMgrThread Done...")) << daemon->Log();
            EXPECT_TRUE(daemon->LogHas("evtMonitor Done..."));
        }
        recorder.reset();
        camera.reset();
        poeHub.reset();
    }
    // ASSERT_TRUE returns from the function it stands in, so a failure here or in send() is
    // reported and marks the test failed, but the calling test runs on.
    void cfg(const std::string &args) { ASSERT_TRUE(life->Command("cfg " + args)); }
    // The payload is given as hex digits, two for each byte; messages without a payload pass "-".
    void send(int id, const std::string &hex = "-")
    {
        ASSERT_TRUE(life->Command("send peerlink " + std::to_string(id) + " " + hex));
    }

    // peerlink powered up and attached, every device detected both ways.
    void start(long timeScale = 0)
    {
        zeltest::LaunchOptions o;
        o.name = "peerlink";
        o.netns = cam.Path();
        o.timeScale = timeScale;
        daemon = std::make_unique<zeltest::Daemon>(PEERLINK_PATH, o);
        // Power-up has to wait for the daemon's own report to lifecycled that it is ready. The log
        // is added to the failure text because a daemon that died early would show up here first.
        ASSERT_TRUE(WaitUntil(30000, [&] { return count(*life, MSG_PROC_RDY) > 0; })) << daemon->Log();
        send(MSG_PWR_UP);
        send(MSG_WIFI_CONNECTED);
        poeHub = std::make_unique<DrpPeer>(sw, DeviceType::PoeHubUnit, kSwitchUid, true);
        recorder = std::make_unique<DrpPeer>(rec, DeviceType::ZR8Core, kRecorderUid, false);
        camera = std::make_unique<DrpPeer>(other, DeviceType::OnePieceWKAVRO, kCameraUid, false);
        // All three are started before any detection is awaited, so they come up side by side and
        // the waits below overlap instead of adding up.
        for (DrpPeer *p : {poeHub.get(), recorder.get(), camera.get()})
            ASSERT_TRUE(p->Start());
        // A peer's event proves one direction only, that this device knows peerlink. The log count
        // below proves the other; tests send both ways, so they need both.
        for (DrpPeer *p : {poeHub.get(), recorder.get(), camera.get()})
            ASSERT_TRUE(p->Detected()) << std::hex << p->uid() << "\n" << daemon->Log();
        // and peerlink's v2 engine saw the three of them
        ASSERT_TRUE(daemon->WaitLog("PeerDetected <<", 30000, 3)) << daemon->Log();
    }

    // Members are destroyed in reverse order, so the namespaces, declared first, outlive the
    // daemon and the peers that live in them.
    Netns sw, cam, rec, other;
    std::unique_ptr<FakeProc> life;
    std::vector<std::unique_ptr<FakeProc>> peers;
    // Borrowed from peers, which owns the processes; valid for as long as that vector keeps its
    // elements.
    FakeProc *factlog = nullptr, *cardkeeper = nullptr, *mediacore = nullptr, *fixtrack = nullptr;
    std::unique_ptr<zeltest::Daemon> daemon;
    std::unique_ptr<DrpPeer> poeHub, recorder, camera;
};

// Builds the status a peer would send about itself. The source's type, UID and start time are
// filled in even when srcReid is empty, so a test can tell which origin peerlink chose: start time
// 1000 means the sender, 900 the source.
std::unique_ptr<DeviceStatusElement> statusOf(const DrpPeer &p, const std::string &unit, RecordingState state,
                                              const std::string &reid, const std::string &srcReid = "")
{
    auto s = std::make_unique<DeviceStatusElement>();
    s->deviceType = static_cast<uint16_t>(p.type());
    s->deviceId = p.uid();
    s->unitId = unit;
    s->eventCreated = state == RecordingState::Recording;
    s->recordingState = state;
    s->event.reid = reid;
    s->event.startTime = 1000;
    s->source.sourceDeviceType = 0x2002;
    s->source.sourceDeviceUid = 0xABCD;
    s->source.sourceReid = srcReid;
    s->source.sourceStartTime = 900;
    return s;
}

// Exactly the 32 bytes of a REID field, leaving no room for a terminator. k40 runs 8 characters
// past the field, and k300 past the 256 bytes of a unit field.
const std::string k32 = "0123456789abcdef0123456789ABCDEF";
const std::string k40 = k32 + "overflow";
const std::string k300(300, 'u');

// One DeviceStatus from the group and what lifecycled gets for it.
struct StatusCase {
    const char *name;
    bool fromRecorder; // else the other camera
    RecordingState state;
    std::string unit, reid, srcReid;
    uint8_t remoteStart;
    bool started;    // MSG_REMOTE_REC_STARTED
    bool fromSource; // ... with the element's source (else the sender)
    bool grpInfo;    // MSG_GRP_EVT_INFO
    bool stopped;    // MSG_REMOTE_REC_STOPPED
    // Left empty where the case has no log line to check.
    std::string logLine;
};

TEST_F(DrpProcess, DeviceStatusFromTheGroup)
{
    const std::string pwned = root() + "/pwned";
    // If a REID ever went through a shell, the command substitution would create the file, which
    // the last line of the test looks for. The same text stands in tick0001.xml, so a literal
    // search must find it and the case expects no message.
    const std::string shelly = "R;$(touch " + pwned + ")|*";
    std::ofstream(root() + "/var/zel/tick0001.xml")
        << "<event><reid>R-KNOWN</reid><source>S-KNOWN</source><odd>" << shelly << "</odd></event>";
    std::ofstream(root() + "/var/zel/tick0002.xml") << "<event><reid>R-B1</reid></event>";
    start();
    const auto Rec = RecordingState::Recording, Stop = RecordingState::Stopped;
    // The rules behind the table: a recording with a known REID causes nothing. With an unknown
    // one, lifecycled gets the group info, and before it a remote start if that is switched on and
    // the source REID is not known. A stop counts only from the recorder; the other camera's is
    // ignored.
    const StatusCase cases[] = {
        {"unknown REID, remote start, no source", true, Rec, "ZR8-1", "R-A1", "", 1, true, false, true, false,
         "EvtLog Rx: id: ZR8-1, evt R-A1, evt src , REC"},
        {"source REID equal to the REID is not searched", true, Rec, "ZR8-1", "R-A2", "R-A2", 1, true, true, true,
         false, "evt R-A2, evt src R-A2, REC"},
        {"known source REID", true, Rec, "ZR8-1", "R-A3", "S-KNOWN", 1, false, false, true, false,
         "evt R-A3, evt src S-KNOWN, IGN"},
        {"known REID", true, Rec, "ZR8-1", "R-KNOWN", "", 1, false, false, false, false, "known REID nothing to do..."},
        {"remote start off", true, Rec, "ZR8-1", "R-A5", "", 0, false, false, true, false, ""},
        {"a camera's stop", false, Stop, "CAM-2", "R-A6", "", 1, false, false, false, false, ""},
        {"the recorder's stop", true, Stop, "ZR8-1", "R-A7", "", 1, false, false, false, true, ""},
        {"a camera's recording", false, Rec, "CAM-2", "R-A8", "", 1, true, false, true, false, ""},
        {"shell characters searched literally", true, Rec, "ZR8-1", shelly, "", 1, false, false, false, false, ""},
        {"pattern characters are no pattern", true, Rec, "ZR8-1", "R-A1.*", "", 1, true, false, true, false, ""},
        {"over-long unit and REID", true, Rec, k300, k40, "", 1, true, false, true, false, ""},
    };
    int mark = 0;
    size_t seen = 0; // lifecycled's messages handled so far
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        DrpPeer &from = c.fromRecorder ? *recorder : *camera;
        // Set ahead of the status, which is judged by the setting in force when it arrives.
        cfg("796 u8 " + std::to_string(c.remoteStart));
        ASSERT_TRUE(from.Send(DrpMessageId::DeviceStatus, statusOf(from, c.unit, c.state, c.reid, c.srcReid)));
        // A marker behind it on the same connection: a recording of its own.
        const std::string m = "MARK-" + std::to_string(++mark);
        // The marker goes out as unit id and REID. Its group info comes even with remote start
        // off, so it ends every case, also those in which the status itself causes no message.
        ASSERT_TRUE(from.Send(DrpMessageId::DeviceStatus, statusOf(from, m, RecordingState::Recording, m)));
        auto isMark = [&m](const Msg &x) { return x.id == MSG_GRP_EVT_INFO && textAt(x.payload, 2, 256) == m; };
        ASSERT_TRUE(WaitUntil(30000, [&] {
            for (const auto &x : life->Received())
                if (isMark(x))
                    return true;
            return false;
        })) << daemon->Log();
        std::vector<Msg> got;
        std::vector<Msg> all = life->Received();
        size_t i = seen;
        // Collects what arrived between the last marker and this one. The marker is a recording
        // too and may cause a remote start of its own just before its group info; this is
        // recognised by the REID at offset 309 and left out.
        for (; i < all.size() && !isMark(all[i]); ++i) {
            const Msg &x = all[i];
            bool ours = x.id == MSG_REMOTE_REC_STARTED || x.id == MSG_REMOTE_REC_STOPPED || x.id == MSG_GRP_EVT_INFO;
            if (ours && !(x.id == MSG_REMOTE_REC_STARTED && textAt(x.payload, 309, 32).rfind("MARK-", 0) == 0))
                got.push_back(x);
        }
        // Steps over the marker itself, so that the next case begins with the first message behind
        // it.
        seen = i + 1;

        std::vector<int> ids;
        for (const Msg &x : got)
            ids.push_back(x.id);
        // The order matters, as the lists are compared element by element: a remote start has to
        // come before the group info of the same status.
        std::vector<int> want;
        if (c.stopped)
            want.push_back(MSG_REMOTE_REC_STOPPED);
        if (c.started)
            want.push_back(MSG_REMOTE_REC_STARTED);
        if (c.grpInfo)
            want.push_back(MSG_GRP_EVT_INFO);
        ASSERT_EQ(ids, want) << daemon->Log();
        for (const Msg &x : got) {
            if (x.id == MSG_REMOTE_REC_STOPPED) {
                EXPECT_TRUE(x.payload.empty());
            }
            if (x.id == MSG_REMOTE_REC_STARTED) {
                // Both kinds of message have 345 bytes: type at 0, unit at 2, REID at 258, event
                // flag at 298, then the source with type at 299, UID at 301, REID at 309 and start
                // time at 341. A remote start fills only the source part, so bytes 0 to 298 must
                // be zero.
                ASSERT_EQ(x.payload.size(), 345u);
                EXPECT_EQ(std::vector<uint8_t>(x.payload.begin(), x.payload.begin() + 299), std::vector<uint8_t>(299, 0));
                const std::string &reid = c.fromSource ? c.srcReid : c.reid;
                // With the source named, as for R-A2, these are 0x2002, 0xABCD and 900. Otherwise
                // they are the sender's own values, for the recorder 0x2001, its UID and 1000.
                EXPECT_EQ(le(x.payload, 299, 2), c.fromSource ? 0x2002u : static_cast<uint64_t>(from.type()));
                EXPECT_EQ(le(x.payload, 301, 8), c.fromSource ? 0xABCDu : from.uid());
                EXPECT_EQ(textAt(x.payload, 309, 32), reid.substr(0, 32)); // 32 characters: no terminator
                EXPECT_EQ(le(x.payload, 341, 4), c.fromSource ? 900u : 1000u);
            }
            if (x.id == MSG_GRP_EVT_INFO) {
                ASSERT_EQ(x.payload.size(), 345u);
                EXPECT_EQ(le(x.payload, 0, 2), static_cast<uint64_t>(from.type()));
                // Unlike the source REID of a remote start, the texts here keep a terminator: the
                // 300-character unit is cut to 255 with a zero at 2 + 255 = 257, the 40-character
                // REID to 31 with a zero at 258 + 31 = 289.
                EXPECT_EQ(textAt(x.payload, 2, 256), c.unit.substr(0, 255));
                EXPECT_EQ(x.payload[257], 0);
                EXPECT_EQ(textAt(x.payload, 258, 32), c.reid.substr(0, 31));
                EXPECT_EQ(x.payload[289], 0);
                EXPECT_EQ(x.payload[298], 1);
                EXPECT_EQ(std::vector<uint8_t>(x.payload.begin() + 290, x.payload.begin() + 298), std::vector<uint8_t>(8, 0));
                // The source part stays empty, 345 - 299 = 46 bytes, even when the status named a
                // source.
                EXPECT_EQ(std::vector<uint8_t>(x.payload.begin() + 299, x.payload.end()), std::vector<uint8_t>(46, 0));
            }
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(daemon->LogHas(c.logLine)) << c.logLine;
        }
    }
    EXPECT_FALSE(std::ifstream(pwned).good());
}

// Turns the record's raw memory into the hex text that send() takes. Every byte of the record goes
// out, so records must start zeroed, as the {} initialisers do.
std::string hex(const grpMemberEventInfo_t &r)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST_F(DrpProcess, OwnRecordingReachesThePeers)
{
    start();
    grpMemberEventInfo_t own{};
    // Seven bytes are the six characters and their NUL, which ends the text inside the field.
    memcpy(own.reid, "CAM-R1", 7);
    own.startTime = 500;
    own.eventCreated = 1;
    grpMemberEventInfo_t grouped = own;
    memcpy(grouped.srcReid, "ZR8-R9", 7);
    grouped.srcDeviceType = 0x2001;
    grouped.srcDeviceUid = kRecorderUid;
    grouped.srcStartTime = 400;
    // The record still holds a REID and a start time. The status expected for it has neither, nor
    // a source: a blocked recording tells the group only its state.
    grpMemberEventInfo_t blocked = own;
    blocked.eventCreated = 0;
    grpMemberEventInfo_t stop = own;
    stop.stopTime = 700;
    grpMemberEventInfo_t longStop = stop;
    memcpy(longStop.reid, k32.data(), 32); // fills its field: no terminator

    // The parts that every status of this camera has in common; whatever an expectation does not
    // set stays at the element's default and is compared as well.
    auto fresh = [] {
        DeviceStatusElement e;
        e.deviceType = 3;
        e.deviceId = kCamUid;
        e.unitId = "CAM-7";
        return e;
    };
    DeviceStatusElement recording = fresh();
    recording.eventCreated = true;
    recording.recordingState = RecordingState::Recording;
    recording.event.reid = "CAM-R1";
    recording.event.startTime = 500;
    recording.source.sourceDeviceType = 3;
    recording.source.sourceDeviceUid = kCamUid;
    recording.source.sourceReid = "CAM-R1";
    recording.source.sourceStartTime = 500;
    // When the record names a source REID, the source is passed on as given; when it is empty, as
    // in the case before, the camera names itself with its own REID and start time.
    DeviceStatusElement fromGroup = recording;
    fromGroup.source.sourceDeviceType = 0x2001;
    fromGroup.source.sourceDeviceUid = kRecorderUid;
    fromGroup.source.sourceReid = "ZR8-R9";
    fromGroup.source.sourceStartTime = 400;
    DeviceStatusElement isBlocked = fresh();
    isBlocked.recordingState = RecordingState::Blocked;
    // A stop sends the REID with start and stop time, but leaves eventCreated false and the source
    // empty.
    DeviceStatusElement stopped = fresh();
    stopped.recordingState = RecordingState::Stopped;
    stopped.event.reid = "CAM-R1";
    stopped.event.startTime = 500;
    stopped.event.stopTime = 700;
    DeviceStatusElement longStopped = stopped;
    longStopped.event.reid = k32;

    const struct {
        const char *name;
        int id;
        const grpMemberEventInfo_t &record;
        const DeviceStatusElement &expected;
    } cases[] = {
        {"own start: the camera is its own source", MSG_REC_START, own, recording},
        {"start from a group event", MSG_REC_START, grouped, fromGroup},
        {"no event created: blocked", MSG_REC_START, blocked, isBlocked},
        {"stop", MSG_REC_STOP, stop, stopped},
        {"a 32-character REID goes whole", MSG_REC_STOP, longStop, longStopped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.id, hex(c.record));
        // Each peer must get its own copy. ReceiveStatus hands out the next status in line, so a
        // duplicate or an extra one would turn up in the following case and fail there.
        for (DrpPeer *p : {recorder.get(), camera.get(), poeHub.get()}) {
            DeviceStatusElement got;
            ASSERT_TRUE(p->ReceiveStatus(got)) << std::hex << p->uid() << "\n" << daemon->Log();
            // These three come first because they print both values on a failure; the comparison
            // of whole elements below covers all the rest but says only true or false.
            EXPECT_EQ(got.recordingState, c.expected.recordingState);
            EXPECT_EQ(got.event.reid, c.expected.event.reid);
            EXPECT_EQ(got.source.sourceReid, c.expected.source.sourceReid);
            EXPECT_TRUE(got == c.expected) << std::hex << p->uid();
        }
    }
    EXPECT_TRUE(daemon->LogHas("EvtLog Tx: id: CAM-7, evt CAM-R1, evt src ZR8-R9"));
    EXPECT_TRUE(daemon->LogHas("Sending 'rec start' to KavroBase: Status::Success"));
    EXPECT_TRUE(daemon->LogHas("Sending 'rec stop' to KavroBase: Status::Success"));
}

TEST_F(DrpProcess, CovertTagsLocationAndStatusRequests)
{
    start();
    // Online and every PeerDetected of the v2 engine asked for the status.
    ASSERT_TRUE(daemon->WaitLog("Online <<"));
    // One Online and three PeerDetected events make at least 4. A device may be detected more than
    // once, so the target is counted from the log rather than fixed, and the comparison is
    // repeated until requests and events agree.
    ASSERT_TRUE(WaitUntil(30000, [&] {
        std::string log = daemon->Log();
        size_t events = 0;
        for (const char *e : {"EngineEvent::Online <<", "EngineEvent::PeerDetected <<"})
            for (size_t at = log.find(e); at != std::string::npos; at = log.find(e, at + 1))
                ++events;
        return count(*cardkeeper, MSG_STATUS_REQ) == events && events >= 4;
    })) << daemon->Log();

    // Covert requests: only from in-car senders, each in its mode.
    auto handled = [&](const std::string &line, size_t n) { return daemon->WaitLog(line, 30000, n); };
    ASSERT_TRUE(camera->Send(DrpMessageId::EnteringClandestine));
    ASSERT_TRUE(handled("EnteringClandestine not permitted from device: 0x4", 1));
    ASSERT_TRUE(poeHub->Send(DrpMessageId::EnteringClandestine));
    ASSERT_TRUE(handled("EnteringClandestine not permitted from device: 0x4002", 1));
    // Nothing to leave yet, so no MSG_COVERT_OFF may follow; the count of exactly 1 further down
    // would show it.
    ASSERT_TRUE(recorder->Send(DrpMessageId::ExitingClandestine)); // covert mode off
    ASSERT_TRUE(handled("Received ExitingClandestine", 1));
    ASSERT_TRUE(recorder->Send(DrpMessageId::EnteringClandestine));
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*factlog, MSG_COVERT_ON) == 1; }));
    // Turns covert mode on in the configuration. From here on the recorder's request to enter is
    // refused and its request to exit takes effect.
    cfg("515 u8 1");
    ASSERT_TRUE(recorder->Send(DrpMessageId::EnteringClandestine)); // already covert
    ASSERT_TRUE(handled("EnteringClandestine not permitted from device: 0x2001", 1));
    // Received and logged, but it comes from a device outside the car, so covert mode stays on and
    // factlog gets nothing.
    ASSERT_TRUE(camera->Send(DrpMessageId::ExitingClandestine));
    ASSERT_TRUE(handled("Received ExitingClandestine", 2));
    ASSERT_TRUE(recorder->Send(DrpMessageId::ExitingClandestine));
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*factlog, MSG_COVERT_OFF) == 1; }));
    EXPECT_EQ(count(*factlog, MSG_COVERT_ON), 1u);

    // Location: from the camera ignored, from the recorder with its NUL.
    ASSERT_TRUE(camera->Send(DrpMessageId::GpsLocation, std::make_unique<dcp::GpsLocationElement>("cam place")));
    ASSERT_TRUE(camera->Send(DrpMessageId::EnteringClandestine)); // behind it: handled once this is
    // The third match, though only the camera's second: the text ending in 0x4 is also the
    // beginning of the switch's line ending in 0x4002.
    ASSERT_TRUE(handled("EnteringClandestine not permitted from device: 0x4", 3));
    ASSERT_TRUE(recorder->Send(DrpMessageId::GpsLocation, std::make_unique<dcp::GpsLocationElement>("N 45 12.3")));
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*fixtrack, MSG_GPS_DATA) == 1; }));
    const std::string place = "N 45 12.3";
    std::vector<uint8_t> withNul(place.begin(), place.end());
    // The 9 characters go out as 10 bytes, terminator included.
    withNul.push_back(0);
    EXPECT_EQ(of(*fixtrack, MSG_GPS_DATA)[0].payload, withNul);

    // Event tags: one record each, the last flagged.
    auto report = std::make_unique<dcp::EventTagReportElement>();
    report->critical = true;
    report->answers = {{"Q1", "A1"}, {"Q2", "A2"}, {k300, "A3"}};
    ASSERT_TRUE(recorder->Send(DrpMessageId::EventTagReport, std::move(report)));
    ASSERT_TRUE(WaitUntil(30000, [&] { return count(*cardkeeper, MSG_REMOTE_EVT_TAG) == 3; }));
    auto tags = of(*cardkeeper, MSG_REMOTE_EVT_TAG);
    const struct {
        std::string tag, answer;
        uint8_t last;
    } want[] = {{"Q1", "A1", 0}, {"Q2", "A2", 0}, {k300.substr(0, 255), "A3", 1}};
    // A record has 418 bytes: tag at 0, answer at 256, a text at 384 that stays empty, the
    // report's critical flag at 416 and the last-record flag at 417. The 300-character tag is cut
    // to 255 to keep its NUL.
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(tags[i].payload.size(), 418u);
        EXPECT_EQ(textAt(tags[i].payload, 0, 256), want[i].tag);
        EXPECT_EQ(textAt(tags[i].payload, 256, 128), want[i].answer);
        EXPECT_EQ(textAt(tags[i].payload, 384, 32), "");
        EXPECT_EQ(tags[i].payload[416], 1);
        EXPECT_EQ(tags[i].payload[417], want[i].last);
    }
}

std::vector<uint8_t> action(uint32_t input, uint32_t change)
{
    std::vector<uint8_t> b(8);
    memcpy(b.data(), &input, 4);
    memcpy(b.data() + 4, &change, 4);
    return b;
}

// Sorted, so that the inputs changed by one message can be compared whatever order they are
// reported in.
std::vector<std::vector<uint8_t>> actions(const FakeProc &p)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &m : of(p, MSG_EXTERNAL_INPUT_ACTION))
        out.push_back(m.payload);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DrpProcess, VehicleInputsFromTheSwitch)
{
    cfg("798 u8 1");  // lights: at once
    cfg("799 u8 1");  // siren: after 10 s
    cfg("812 u32 10");
    start(10); // the daemon's clock runs ten times as fast
    auto vehicle = [](bool lights, bool siren, bool brakes) {
        auto v = std::make_unique<dcp::VehicleStatusElement>();
        v->lights = lights;
        v->siren = siren;
        v->brakes = brakes;
        v->ignition = dcp::IgnitionState::on;
        return v;
    };
    auto starts = [&] { return count(*life, MSG_REMOTE_REC_STARTED); };
    // Lights, brakes and ignition go on, reported as inputs 1, 4 and 5, each with change 1. Only
    // the lights are set to start a recording at once, hence a single start.
    ASSERT_TRUE(poeHub->Send(DrpMessageId::VehicleStatus, vehicle(true, false, true)));
    ASSERT_TRUE(WaitUntil(30000, [&] { return actions(*mediacore).size() == 3 && starts() == 1; })) << daemon->Log();
    EXPECT_EQ(actions(*mediacore), (std::vector<std::vector<uint8_t>>{action(1, 1), action(4, 1), action(5, 1)}));
    // All zero: a start caused by the vehicle has no group event to name as its source.
    EXPECT_EQ(of(*life, MSG_REMOTE_REC_STARTED)[0].payload, std::vector<uint8_t>(345, 0));
    ASSERT_TRUE(WaitUntil(30000, [&] { return actions(*factlog).size() == 3; }));
    EXPECT_TRUE(daemon->LogHas(".... external inputs    = Lights(T), Siren(F), Aux(F), Brakes(T), Ignition(T)"));

    // The siren counts down 10 s (1 s here), then starts once.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(poeHub->Send(DrpMessageId::VehicleStatus, vehicle(true, true, true)));
    ASSERT_TRUE(WaitUntil(30000, [&] { return actions(*mediacore).size() == 4; }));
    // The change is reported at once while the start is still counting down. This check has to run
    // within that second.
    EXPECT_EQ(starts(), 1u);
    ASSERT_TRUE(WaitUntil(30000, [&] { return starts() == 2; })) << daemon->Log();
    // The 10 s take 1 s at tenfold speed; 900 ms leaves some tolerance and still fails if the
    // delay is skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(of(*life, MSG_REMOTE_REC_STARTED)[1].payload, std::vector<uint8_t>(345, 0));

    // The same inputs again, then all off: reports only.
    ASSERT_TRUE(poeHub->Send(DrpMessageId::VehicleStatus, vehicle(true, true, true)));
    ASSERT_TRUE(poeHub->Send(DrpMessageId::VehicleStatus, vehicle(false, false, false)));
    ASSERT_TRUE(WaitUntil(30000, [&] { return actions(*mediacore).size() == 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past another countdown
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(actions(*mediacore).size(), 7u);
}

} // namespace
