/*
 * Runs a PoeHub inside the test process and drives it with messages built byte by byte. The hub
 * opens its peers through an opener that FakePeers installs, so a send ends up in a record and a
 * request is answered by a scripted function chosen by process and type. HubTest scripts the port
 * lookups from its own maps, which a test fills before delivering the messages that depend on
 * them. The message helpers go through Deliver, and the checks then read the recorded sends,
 * programs and log lines. The clock, peer opener and watchdog are process-wide, so the destructors
 * put them back for the next test.
 */
#include "hub_fixture.h"

#include "poehub/IpcMsgType.h"
#include "zellib/LogClient.h"

#include <unistd.h>

#include <cstring>

// Reads the i-th 4-byte word, in the byte order of the machine. A payload too short for it gives
// 0: Int(1) needs at least 8 bytes. memcpy is used because the bytes need not be aligned for an
// int32_t.
int32_t SentMsg::Int(size_t i) const
{
    if (payload.size() < 4 * i + 4)
        return 0;
    int32_t v;
    memcpy(&v, payload.data() + 4 * i, 4);
    return v;
}

namespace {

// Holds no state but its name. It refers to the FakePeers that made it, so it must not be used
// after that object is gone.
class FakeQueue : public PeerQueue {
public:
    FakeQueue(FakePeers &peers, std::string name) : peers_(peers), name_(std::move(name)) {}
    bool SendMsg(const ZelMsgBase &msg, unsigned) override { return peers_.send(name_, msg); }
    int Request(ZelMsgBase &msg, timespec *) override { return peers_.request(name_, msg); }

private:
    FakePeers &peers_;
    std::string name_;
};

SentMsg record(const std::string &to, const ZelMsgBase &msg)
{
    SentMsg s{to, msg.type, msg.length, {}};
    // The header takes 6 bytes of the length: 38 gives 32 payload bytes, and 6 or less gives none.
    // The copy is limited to the payload array, so an oversized length cannot read past it.
    size_t n = msg.length > 6 ? static_cast<size_t>(msg.length) - 6 : 0;
    s.payload.assign(msg.payload, msg.payload + std::min(n, kZelMsgPayloadSize));
    return s;
}

} // namespace

FakePeers::FakePeers()
{
    SetPeerOpener([this](const std::string &name) { return std::make_unique<FakeQueue>(*this, name); });
}

FakePeers::~FakePeers()
{
    // The installed opener captures this object, so it is replaced before the object goes away.
    SetPeerOpener({});
}

void FakePeers::Script(const std::string &process, uint16_t type, Answer answer)
{
    std::lock_guard<std::mutex> g(lock_);
    // Scripting the same process and type again replaces the earlier answer.
    answers_[{process, type}] = std::move(answer);
}

void FakePeers::Fail(const std::string &process, bool fail)
{
    std::lock_guard<std::mutex> g(lock_);
    failing_[process] = fail;
}

std::vector<SentMsg> FakePeers::Sent() const
{
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

std::vector<SentMsg> FakePeers::Sent(const std::string &to, uint16_t type) const
{
    std::vector<SentMsg> out;
    // Sent() takes the lock and returns a copy. Locking here as well would deadlock on the
    // non-recursive mutex.
    for (const auto &s : Sent())
        if (s.to == to && s.type == type)
            out.push_back(s);
    return out;
}

std::vector<SentMsg> FakePeers::Requests(uint16_t type) const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<SentMsg> out;
    for (const auto &s : requests_)
        if (s.type == type)
            out.push_back(s);
    return out;
}

// Forgets only the records. Scripted answers and failing peers stay in force.
void FakePeers::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
    requests_.clear();
}

bool FakePeers::send(const std::string &to, const ZelMsgBase &msg)
{
    std::lock_guard<std::mutex> g(lock_);
    // A process that was never passed to Fail gets a false entry here and so counts as working.
    // Failed sends are not recorded.
    if (failing_[to])
        return false;
    sent_.push_back(record(to, msg));
    return true;
}

// Returns the length of the answer, or 0 when there is none. The request is recorded in either
// case, before the answer overwrites msg.
int FakePeers::request(const std::string &to, ZelMsgBase &msg)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(record(to, msg));
        auto it = answers_.find({to, msg.type});
        if (it == answers_.end() || failing_[to])
            return 0;
        // Copied so that the answer runs without the lock and may itself call FakePeers.
        answer = it->second;
    }
    // Saved first because the answer may overwrite the type in msg.
    uint16_t type = msg.type;
    if (!answer(msg))
        return 0;
    msg.type = static_cast<uint16_t>(type | kIpcResponseBit);
    return msg.length;
}

// Puts the first part in the highest byte: Ip(169, 254, 1, 10) is 0xA9FE010A.
uint32_t Ip(int a, int b, int c, int d)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

HubTest::HubTest()
{
    zeltest::MakeDirs(root_.path() + "/tmp");
    zel::SetClock(&clock_);
    rkbaseWatchdog::ResetForTest();
    // With the thread disabled, start() only notes the time of a wait, so nothing checks the ports
    // behind the test's back.
    rkbaseWatchdog::SetThreadEnabled(false);
    LogClient::Instance()->Level(0xF17 | LVL_INF);
    // The request carries the address in word 0, and the answer puts the port in its place. Length
    // 10 is the 6-byte header and that one word. An unmapped address gets no answer.
    peers_.Script(kPortMapSvc, MsgType(IpcMsgType::GET_DEVICE_PORT_REQ), [this](ZelMsgBase &m) {
        auto it = ipPorts_.find(static_cast<uint32_t>(ZelMsgPayloadInt(m, 0)));
        if (it == ipPorts_.end())
            return false;
        ZelMsgSetPayloadInt(m, 0, it->second);
        m.length = 10;
        return true;
    });
    // The MAC is text in an 18-byte field at payload byte 12. Unlike the address lookup, an
    // unknown MAC is answered, with port -1.
    peers_.Script(kPortMapSvc, MsgType(IpcMsgType::FIND_MAC_PORT_REQ), [this](ZelMsgBase &m) {
        auto it = macPorts_.find(ZelMsgPayloadText(m, 12, 18));
        ZelMsgSetPayloadInt(m, 0, it == macPorts_.end() ? -1 : it->second);
        return true;
    });
    peers_.Script(kPortMapSvc, MsgType(IpcMsgType::EXTERNAL_PORT_REQ), [this](ZelMsgBase &m) {
        // Read at each request, so SetExternalPort also takes effect after construction.
        ZelMsgSetPayloadInt(m, 0, externalPort_);
        m.length = 10;
        return true;
    });
    // Made before the hub, which is given a reference to it.
    own_ = std::make_unique<IPC_MessageQueue>(getpid());
    hub_ = std::make_unique<PoeHub>(*own_, [this](const std::vector<std::string> &argv) {
        programs_.push_back(argv);
        // A program without an entry in programStatus_ exits with 0. The entry is looked up by
        // argv[0] exactly as the hub passes it.
        auto it = programStatus_.find(argv[0]);
        return it == programStatus_.end() ? 0 : it->second;
    });
}

HubTest::~HubTest()
{
    // The hub goes first, while the manual clock and the fake peers it may use are still in place.
    hub_.reset();
    rkbaseWatchdog::ResetForTest();
    rkbaseWatchdog::SetThreadEnabled(true);
    zel::SetClock(nullptr);
}

void HubTest::MapIp(uint32_t ip, int port)
{
    ipPorts_[ip] = port;
}

void HubTest::MapMac(const std::string &mac, int port)
{
    macPorts_[mac] = port;
}

void HubTest::Deliver(ZelMsgBase &msg)
{
    hub_->Dispatch(msg);
    hub_->ApplyPendingStates();
}

void HubTest::Discovery(uint16_t deviceType, uint32_t ip, const std::string &mac)
{
    ZelMsgBase m(MsgType(IpcMsgType::REPORT_DISCOVERY_EVENT));
    ZelMsgSetPayloadInt(m, 0, deviceType);
    ZelMsgSetPayloadInt(m, 1, static_cast<int32_t>(ip));
    ZelMsgSetPayloadText(m, 12, 18, mac);
    // 38 is the header and 32 payload bytes: type and address in words 0 and 1, and the MAC text
    // in bytes 12 to 29.
    m.length = 38;
    Deliver(m);
}

void HubTest::NewDevice(int port, const uint8_t (&mac)[6])
{
    ZelMsgBase m(MsgType(IpcMsgType::NEW_DEVICE_DETECTED));
    ZelMsgSetPayloadInt(m, 0, port);
    // Here the MAC is six raw bytes at payload byte 8, not text. They end at byte 13, which is
    // just what length 20 covers.
    memcpy(m.payload + 8, mac, 6);
    m.length = 20;
    Deliver(m);
}

void HubTest::PortLeft(int port)
{
    Int(MsgType(IpcMsgType::PORT_UNOCCUPIED), port);
}

void HubTest::Ignition(int32_t value)
{
    Int(MsgType(IpcMsgType::REPORT_IGNITION_STATE), value);
}

void HubTest::ShutdownState(uint8_t state, const std::string &mac)
{
    ZelMsgBase m(MsgType(IpcMsgType::SHUTDOWN_STATE_NOTIFICATION));
    ZelMsgSetPayloadInt(m, 0, state);
    ZelMsgSetPayloadText(m, 12, 18, mac);
    m.length = 38;
    Deliver(m);
}

void HubTest::UploadState(uint16_t deviceType, uint8_t state, uint32_t ip, const std::string &mac)
{
    ZelMsgBase m(MsgType(IpcMsgType::REPORT_UPLOAD_STATE_CHANGE));
    ZelMsgSetPayloadInt(m, 0, deviceType);
    ZelMsgSetPayloadInt(m, 1, state);
    // Words 0 to 2 fill bytes 0 to 11, directly before the MAC text at 12.
    ZelMsgSetPayloadInt(m, 2, static_cast<int32_t>(ip));
    ZelMsgSetPayloadText(m, 12, 18, mac);
    m.length = 38;
    Deliver(m);
}

void HubTest::RemoveDevice(int port, uint32_t ip)
{
    ZelMsgBase m(MsgType(IpcMsgType::REMOVE_DEVICE));
    ZelMsgSetPayloadInt(m, 0, port);
    ZelMsgSetPayloadInt(m, 1, static_cast<int32_t>(ip));
    m.length = 20;
    Deliver(m);
}

void HubTest::DockState(int docked, int port)
{
    ZelMsgBase m(MsgType(IpcMsgType::BASE_DOCK_STATE));
    ZelMsgSetPayloadInt(m, 0, docked);
    // The port goes in word 2, and word 1 is not set here.
    ZelMsgSetPayloadInt(m, 2, port);
    m.length = 38;
    Deliver(m);
}

void HubTest::Int(uint16_t type, int32_t value)
{
    ZelMsgInt m(type, value);
    Deliver(m);
}

void HubTest::Bare(uint16_t type)
{
    ZelMsgBase m(type);
    Deliver(m);
}

void HubTest::Idle(int n)
{
    for (int i = 0; i < n; ++i)
        hub_->IdleSecond();
}

// The addresses are mapped before the discoveries because the lookups are answered from ipPorts_.
// The base and the camera share port 2. Clearing the records at the end lets a test compare only
// what its own messages cause.
void HubTest::SetUpVehicle()
{
    static const uint8_t baseMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    MapIp(Ip(169, 254, 1, 10), 0);
    MapIp(Ip(169, 254, 1, 20), 2);
    MapIp(Ip(169, 254, 1, 30), 2);
    Ignition(2);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    NewDevice(2, baseMac);
    Discovery(kBase, Ip(169, 254, 1, 20));
    Discovery(kCamera, Ip(169, 254, 1, 30));
    peers_.Clear();
    programs_.clear();
}

std::vector<std::string> HubTest::PowerMessages() const
{
    std::vector<std::string> out;
    for (const auto &s : peers_.Sent(kRailSvc, MsgType(IpcMsgType::POE_PORT_POWER)))
        out.push_back(std::to_string(s.payload.at(0)) + ":" + std::to_string(s.payload.at(1)));
    return out;
}

std::vector<std::string> HubTest::Lines() const
{
    std::vector<std::string> out;
    for (const auto &t : syslog_.texts()) {
        size_t p = t.find("]  : ");
        // The marker is five characters long, so p + 5 is where the text starts. A line without it
        // is kept whole.
        out.push_back(p == std::string::npos ? t : t.substr(p + 5));
    }
    return out;
}
