/*
 * Builds the surroundings in which the daemon runs as a process of its own, and gives tests the
 * means to drive and watch it. The bench's constructor lays out the rooted files and listeners,
 * Launch starts the daemon, and its messages to other base processes collect in QueueStandIn
 * objects. Their queries and waits go through Drain, which empties the queue into got_, so they
 * cover everything since the last Clear. The power and configuration waits talk DCP through a peer
 * device and loop until an answer fits or a steady-clock deadline passes.
 */
#include "base_bench.h"

#include "zellib/IPC_MessageQueue.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

namespace pbtest {

namespace {

using Clock = std::chrono::steady_clock;

int Left(Clock::time_point deadline)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

} // namespace

// ------------------------------------------------------------ queue stand-in

int32_t QueueStandIn::Msg::Int(size_t index) const
{
    // Integer index lies at bytes 4 * index to 4 * index + 3, so index 1 needs a payload of 8
    // bytes; a shorter one gives 0.
    int32_t v = 0;
    if (payload.size() >= 4 * (index + 1))
        memcpy(&v, payload.data() + 4 * index, sizeof v);
    return v;
}

std::string QueueStandIn::Msg::Text() const
{
    // The text ends at the first NUL; without one, find gives npos and substr keeps the whole
    // payload.
    std::string t(payload.begin(), payload.end());
    return t.substr(0, t.find('\0'));
}

QueueStandIn::QueueStandIn(const std::string &name) : name_("/" + name + "_queue")
{
    mq_attr attr{};
    attr.mq_maxmsg = kQueueMaxMessages;
    attr.mq_msgsize = kQueueMessageSize;
    // Removes a queue left by an earlier run, which O_CREAT alone would open with its old messages
    // and attributes.
    mq_unlink(name_.c_str());
    // Non-blocking, so that mq_receive fails on an empty queue and Drain can return.
    queue_ = mq_open(name_.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644, &attr);
}

QueueStandIn::~QueueStandIn()
{
    if (Ok()) {
        mq_close(queue_);
        mq_unlink(name_.c_str());
    }
}

bool QueueStandIn::Drain()
{
    bool any = false;
    if (!Ok())
        return false;
    for (;;) {
        // mq_receive refuses a buffer smaller than the queue's mq_msgsize, so this must hold at
        // least kQueueMessageSize bytes.
        uint8_t buf[kZelMsgMaxSize + 16];
        ssize_t n = mq_receive(queue_, reinterpret_cast<char *>(buf), sizeof buf, nullptr);
        if (n < 0)
            return any;
        any = true;
        // Too short to hold a type: it counts as an arrival for WaitQuiet but is not stored.
        if (n < static_cast<ssize_t>(kZelMsgHeaderSize))
            continue;
        Msg m;
        memcpy(&m.type, buf + 4, sizeof m.type);
        m.payload.assign(buf + kZelMsgHeaderSize, buf + n);
        got_.push_back(std::move(m));
    }
}

std::vector<QueueStandIn::Msg> QueueStandIn::All()
{
    Drain();
    return got_;
}

std::vector<QueueStandIn::Msg> QueueStandIn::Of(uint16_t type)
{
    std::vector<Msg> out;
    for (auto &m : All())
        if (m.type == type)
            out.push_back(m);
    return out;
}

std::vector<int32_t> QueueStandIn::IntsOf(uint16_t type)
{
    std::vector<int32_t> out;
    for (auto &m : Of(type))
        out.push_back(m.Int());
    return out;
}

std::vector<std::string> QueueStandIn::TextsOf(uint16_t type)
{
    std::vector<std::string> out;
    for (auto &m : Of(type))
        out.push_back(m.Text());
    return out;
}

bool QueueStandIn::WaitFor(uint16_t type, size_t count, int timeoutMs)
{
    return zeltest::WaitUntil(timeoutMs, [&] { return Of(type).size() >= count; });
}

bool QueueStandIn::WaitQuiet(int quietMs, int timeoutMs)
{
    // An arrival restarts the quiet time but not the timeout. With quietMs 300, messages at 0 and
    // 200 ms give true at about 500 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto last = Clock::now();
    while (Clock::now() < deadline) {
        if (Drain())
            last = Clock::now();
        else if (Clock::now() - last >= std::chrono::milliseconds(quietMs))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void QueueStandIn::Clear()
{
    Drain();
    got_.clear();
}

// ------------------------------------------------------------------- bench

BaseBench::BaseBench()
{
    root.write("/sys/class/net/br0/address", std::string(kBaseMac) + "\n");
    // The route file holds addresses as hex in little-endian order: FE01FEA9 read from its end is
    // A9.FE.01.FE, the gateway 169.254.1.254.
    root.write("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                                  "br0\t00000000\tFE01FEA9\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    for (const char *d : {"/tmp", "/dev", "/var/zel/persist"})
        zeltest::MakeDirs(root.path() + d);
    // The daemon spawns poweroff when its shutdown stays unanswered; the stub takes that call.
    stubs.Add("poweroff");
    notify = std::make_unique<zeltest::NotifyListener>();
    syslog = std::make_unique<zeltest::SyslogListener>();
}

BaseBench::~BaseBench()
{
    // Ends the daemon while its peers still exist; the members' own order of destruction would
    // remove the peers first.
    daemon.reset();
    peers.clear();
}

bool BaseBench::Ok() const
{
    return net.Ok() && notify->Ok() && syslog->Ok() && dock.Ok() && station.Ok() && cargo.Ok();
}

bool BaseBench::Launch(long scale)
{
    zeltest::LaunchOptions o;
    o.name = "PeerBroker";
    o.netns = net.Ns().Path();
    o.timeScale = scale;
    // READY alone is too early, as the daemon sends it before its state machine has made a turn;
    // the log line shows that it has.
    daemon = std::make_unique<zeltest::Daemon>(PEERBROKER_PATH, o);
    return daemon->Started() && notify->WaitFor("READY=1", 30000) &&
           Logged("Configuring DCP and transitioning to run state");
}

PeerDevice &BaseBench::AddSwitch(const std::string &address, dcp::DeviceUID_t uid, PeerSets sets)
{
    return AddDevice(address, dcp::DeviceType::PoeHubUnit, uid, sets);
}

PeerDevice &BaseBench::AddRecorder(const std::string &address, PeerSets sets)
{
    return AddDevice(address, dcp::DeviceType::ZR8Core, kRecorderUid, sets);
}

PeerDevice &BaseBench::AddDevice(const std::string &address, dcp::DeviceType type, dcp::DeviceUID_t uid,
                                 PeerSets sets)
{
    // Held by pointer, so the returned reference stays valid when peers grows. A device that is
    // not Ok is returned too, but not started.
    peers.push_back(std::make_unique<PeerDevice>(net, address, type, uid, true, sets));
    PeerDevice &d = *peers.back();
    if (d.Ok())
        d.Start();
    return d;
}

bool BaseBench::Send(const ZelMsgBase &msg)
{
    IPC_MessageQueue q("PeerBroker", true);
    return q.IsOpen() && q.SendMsg(msg, 0);
}

bool BaseBench::Logged(const std::string &text, size_t count, int timeoutMs) const
{
    return syslog->WaitFor(text, timeoutMs, count);
}

size_t BaseBench::LogCount(const std::string &text) const
{
    return syslog->Count(text);
}

std::string BaseBench::LogText() const
{
    std::string all;
    for (auto &m : syslog->Messages())
        all += m + "\n";
    return all;
}

// Sends again in each round, because a ShutDown sent before the base's power engine is online gets
// no answer.
bool BaseBench::WaitPowerLink(PeerDevice &device, int timeoutMs)
{
    const std::string mac = device.Mac();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Left(deadline) > 0) {
        auto e = std::make_unique<dcp::DppShutDownStateElement>(dcp::DppShutDownState::pending);
        if (device.dpp->Send(dcp::DppMessageId::ShutDown, std::move(e), 0) == dcp::Status::Success) {
            Received<dcp::DppMessageId> ack;
            auto mine = [&mac](const Received<dcp::DppMessageId> &a) {
                auto *text = ElementAs<dcp::StringElement>(a);
                return text && text->text == mac;
            };
            // Waits at most a second per round and never less than 1 ms: with 250 ms left it waits
            // 250, with -5 left it waits 1.
            if (ReceiveMatching(*device.dpp, dcp::DppMessageId::ShutDownAck, mine, ack,
                                std::min(1000, std::max(Left(deadline), 1))))
                return true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

bool BaseBench::WaitConfiguration(PeerDevice &sw, const std::string &key, const std::string &value,
                                  dcp::DeviceConfigurationElement *out, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Left(deadline) > 0) {
        Received<dcp::DmpMessageId> r;
        // Each pass consumes one message; configurations without the wanted value are dropped
        // until one fits or the time is up.
        if (!ReceiveId(*sw.dmp, dcp::DmpMessageId::DeviceConfiguration, r, Left(deadline)))
            return false;
        auto *config = ElementAs<dcp::DeviceConfigurationElement>(r);
        if (!config)
            continue;
        auto it = config->configuration.find(key);
        if (it != config->configuration.end() && it->second == value) {
            if (out)
                *out = *config;
            return true;
        }
    }
    return false;
}

} // namespace pbtest
