// PeerBroker as a process on a test bench: the base's namespace with "br0"
// (169.254.1.1/24; its MAC and gateway in the rooted address files), the
// daemon started in it under its own name, the queues of DockLinkSvc,
// StationSvc and CargoSvc owned and read by the test, the service
// manager's socket, the rooted system log, a recording "poweroff", and the
// vehicle switch and in-car recorder as DCP devices on the bridge.
#ifndef PEERBROKER_TESTS_BASE_BENCH_H
#define PEERBROKER_TESTS_BASE_BENCH_H

#include "peer_devices.h"

#include "dcp/DmpElements.h"
#include "dcp/DppElements.h"
#include "dcp/RKBDepElements.h"
#include "zellib/ZelMsg.h"
#include "zeltest/launcher.h"
#include "zeltest/listeners.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <mqueue.h>

#include <memory>
#include <string>
#include <vector>

namespace pbtest {

constexpr char kBaseMac[] = "02:00:00:00:ba:5e";
constexpr char kBaseAddress[] = "169.254.1.1";
constexpr char kGateway[] = "169.254.1.254";
constexpr char kSwitchAddress[] = "169.254.1.5";
constexpr char kRecorderAddress[] = "169.254.1.9";
constexpr dcp::DeviceUID_t kSwitchUid = 0x020000004002ull;
constexpr dcp::DeviceUID_t kRecorderUid = 0x020000002001ull;
constexpr char kDatabase[] = "/var/zel/persist/kavro.db";

// The queue of another base process ("/<name>_queue"), made and read by
// the test in that process's place.
class QueueStandIn {
public:
    struct Msg {
        uint16_t type;
        std::vector<uint8_t> payload;
        int32_t Int(size_t index = 0) const;
        std::string Text() const;
    };
    explicit QueueStandIn(const std::string &name);
    ~QueueStandIn();
    QueueStandIn(const QueueStandIn &) = delete;
    QueueStandIn &operator=(const QueueStandIn &) = delete;

    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    // Everything received so far (and what waits on the queue now).
    std::vector<Msg> All();
    std::vector<Msg> Of(uint16_t type);
    std::vector<int32_t> IntsOf(uint16_t type);
    std::vector<std::string> TextsOf(uint16_t type);
    // Waits until count messages of type arrived.
    bool WaitFor(uint16_t type, size_t count = 1, int timeoutMs = 30000);
    // Waits until nothing arrived for quietMs (at most timeoutMs).
    bool WaitQuiet(int quietMs, int timeoutMs = 30000);
    // Forgets what was received.
    void Clear();

private:
    bool Drain();

    std::string name_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    std::vector<Msg> got_;
};

class BaseBench {
public:
    BaseBench();
    ~BaseBench();

    // Checks of the bench itself (namespace, listeners, queues).
    bool Ok() const;
    // Starts the daemon (scale: ZEL_TIME_SCALE, 0 none) and waits for
    // READY=1 and its run state.
    bool Launch(long scale = 0);
    // The switch (DMP, DPP) or recorder (RKBDep) at address, started.
    PeerDevice &AddSwitch(const std::string &address = kSwitchAddress, dcp::DeviceUID_t uid = kSwitchUid,
                          PeerSets sets = {true, true, false});
    PeerDevice &AddRecorder(const std::string &address = kRecorderAddress, PeerSets sets = {false, false, true});
    // Any device (a firewall side, so that it declares itself).
    PeerDevice &AddDevice(const std::string &address, dcp::DeviceType type, dcp::DeviceUID_t uid, PeerSets sets);

    // Sends msg to the daemon's queue.
    bool Send(const ZelMsgBase &msg);
    // Waits until the system log has count lines containing text.
    bool Logged(const std::string &text, size_t count = 1, int timeoutMs = 30000) const;
    size_t LogCount(const std::string &text) const;
    std::string LogText() const;

    // The base answered a ShutDown (pending) of the device's DPP engine with
    // the acknowledgement carrying the device's MAC: the base's power
    // engine is online and reaches the device.
    bool WaitPowerLink(PeerDevice &device, int timeoutMs = 30000);
    // A DeviceConfiguration at sw whose key has value.
    bool WaitConfiguration(PeerDevice &sw, const std::string &key, const std::string &value,
                           dcp::DeviceConfigurationElement *out = nullptr, int timeoutMs = 30000);

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::unique_ptr<zeltest::NotifyListener> notify;
    std::unique_ptr<zeltest::SyslogListener> syslog;
    QueueStandIn dock{"DockLinkSvc"};
    QueueStandIn station{"StationSvc"};
    QueueStandIn cargo{"CargoSvc"};
    BaseNetwork net{std::string(kBaseAddress) + "/24"};
    std::unique_ptr<zeltest::Daemon> daemon;
    std::vector<std::unique_ptr<PeerDevice>> peers;
};

} // namespace pbtest

#endif
