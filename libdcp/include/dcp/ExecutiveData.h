// The memory of a process's protocol executive: the own node, the protocols
// the process serves and how far their versions are agreed, every peer
// heard, device look-up, known peers, duplicate records, executive events,
// the network topology texts and the executive's timer service.
//
// The data is passive. Every caller holds the executive data lock (the
// Lockable base, a recursive mutex) for the whole of each use, through the
// shared holder's one accessor:
//     auto locked = data.Lock(); locked->Call();
// The only thread inside is the timer service's dispatcher. The event
// queue's mutex and the timer service's mutex are taken only while the data
// lock is held.
#ifndef DCP_EXECUTIVEDATA_H
#define DCP_EXECUTIVEDATA_H

#include "dcp/Connection.h"
#include "dcp/DcpTypes.h"
#include "zel/Shareable.h"
#include "zelNotificationProcessor.h"
#include "zelSelectTrigger.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace dcp {

using VoidVoidFuncPtr_t = std::function<void()>;

struct ExecutiveEventInfo {
    ExecutiveEvent event = ExecutiveEvent::DeviceAssociation;
    DeviceType_t deviceType = 0;
    DeviceUID_t deviceUid = 0;
};

// What a registered protocol has agreed.
struct NegotiationInfo {
    ProtocolVersion_t supportedVersion = 0;
    ProtocolVersion_t negotiatedVersion = 0;
    NegotiationState state = NegotiationState::Unnegotiated;
};

// One pair per associated device: its type and address text.
using AssociateList_t = std::vector<std::pair<DeviceType, std::string>>;

class ExecutiveData : public zel::Lockable {
public:
    struct NodeInfo {
        struct ProtocolInfo {
            ProtocolId_t protocolId = 0;
            s32 supportedVersion = -1;
            s32 utilizingVersion = -1;
            s32 declaringVersion = -1;
            s32 acceptingVersion = -1;
            NegotiationState state = NegotiationState::Unknown;
            ConnectionInfo connection;
        };

        NodeInfo() = default;
        NodeInfo(const NodeInfo &other);
        NodeInfo &operator=(const NodeInfo &other);

        DeviceUID_t uid = 0;
        DeviceType deviceType = static_cast<DeviceType>(0);
        std::string ipAddress = "Unknown";
        std::atomic<bool> isFirewall{false};
        std::atomic<bool> discoveryEnabled{false};
        VoidVoidFuncPtr_t preBroadcastCB;
        VoidVoidFuncPtr_t postBroadcastCB;
        std::map<ConnectionInfo, std::set<ProtocolId_t>> endpoints;
        std::map<ProtocolId, ProtocolInfo> protocolInfo;
        std::map<MTypeMessageId_t, SequenceId_t> messageInfo;
    };

    // (address, device type, status 'A' active or 'I' inactive)
    using LookupEntry_t = std::tuple<std::string, DeviceType_t, char>;
    using PeerKey_t = std::pair<DeviceUID_t, DeviceType>;

    ExecutiveData();
    ~ExecutiveData() override;

    // ---- own node and registered protocols
    void CreateSelfNodeInfo(DeviceUID_t uid, DeviceType type, bool isFirewall, VoidVoidFuncPtr_t pre,
                            VoidVoidFuncPtr_t post);
    ProtocolVersion_t Register(ProtocolId_t p, ProtocolVersion_t v);
    ProtocolVersion_t Negotiate(ProtocolId_t p, ProtocolVersion_t v);
    bool GetProtocolToNegotiate(ProtocolId_t &out);
    void QueueRegisteredForRenegotiation();
    NegotiationState GetState(ProtocolId_t p) const;
    ProtocolVersion_t GetSupportedVersion(ProtocolId_t p) const;
    ProtocolVersion_t GetNegotiatedVersion(ProtocolId_t p) const;
    ProtocolVersion_t GetActiveVersion(ProtocolId_t p) const;
    ProtocolVersion_t SetNegotiatedVersion(ProtocolId_t p, ProtocolVersion_t v);
    ProtocolVersion_t SetActiveVersion(ProtocolId_t p, ProtocolVersion_t v);
    void ChangeState(ProtocolId_t p, NegotiationState state);
    void ResetProtocolInfo(DeviceUID_t uid);

    // ---- per-node protocol information
    void UpdateSupportedInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v);
    void UpdateUtilizingInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v);
    void UpdateDeclaringInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v);
    void UpdateAcceptingInfo(DeviceUID_t uid, ProtocolId_t p, ProtocolVersion_t v);
    void UpdateNegotiationInfo(DeviceUID_t uid, ProtocolId_t p, NegotiationState s);
    void UpdateTopologyInfo(DeviceUID_t uid, DeviceType type, ConnectionType cType, const std::string &address,
                            ProtocolId_t p);
    void UpdateEndpointInfo(ProtocolId_t p, ConnectionInfo info);
    void UpdateFirewallInfo(DeviceUID_t uid, bool isFirewall, VoidVoidFuncPtr_t pre, VoidVoidFuncPtr_t post);
    void UpdateDiscoveryInfo(DeviceUID_t uid, bool isEnabled);
    bool GetDeviceType(DeviceUID_t uid, DeviceType &out);
    ProtocolVersion_t GetDeclaringInfo(DeviceUID_t uid, ProtocolId_t p);
    ProtocolVersion_t GetAcceptingInfo(DeviceUID_t uid, ProtocolId_t p);
    bool ProtocolIsSupported(DeviceUID_t uid, ProtocolId_t p);
    void PurgePeerNodes();

    // ---- device look-up, known peers, duplicate detection
    void UpdateDeviceLookupInfo(DeviceUID_t uid, DeviceType_t type, const std::string &address);
    bool GetDeviceInfo(const std::string &address, DeviceType_t &type, DeviceUID_t &uid) const;
    AssociateList_t GetAssociates() const;
    void UpdatePeerInfo(DeviceUID_t uid, DeviceType type, ProtocolId p);
    bool LocatePeerInfo(DeviceUID_t uid, DeviceType type, ProtocolId p) const;
    void RemovePeerInfo(DeviceUID_t uid, DeviceType type);
    std::vector<PeerKey_t> GetKnownPeers(ProtocolId p) const;
    void UpdateMessageInfo(DeviceUID_t uid, DeviceType type, MTypeMessageId_t m, SequenceId_t s);
    bool IsRetransmission(DeviceUID_t uid, MTypeMessageId_t m, SequenceId_t s) const;

    // ---- timers (the executive's notification processor)
    zel::NotificationId_t ScheduleNotification(u32 delayMs, std::function<void()> command, bool repeat,
                                               s32 repeatCount);
    bool CancelNotification(zel::NotificationId_t id);
    size_t PendingNotifications();
    std::thread::id GetNotifierThreadId() const { return notifier.GetThreadId(); }

    // ---- executive events
    Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger);
    Status ClrEventTrigger();
    void SignalExecutiveEvent(ExecutiveEventInfo info);
    Status GetExecutiveEvent(ExecutiveEvent &out);
    Status GetExecutiveEvent(ExecutiveEventInfo &out);

    // ---- topology texts
    std::ostream &PrintNetworkTopologyInfo(std::ostream &os) const;
    std::ostream &PrintShortFormTopologyInfo(std::ostream &os) const;
    void PrintNetworkTopologyState(std::ostream &os) const;
    std::string GetNetworkTopologyInfo() const;
    std::string GetShortFormTopologyInfo() const;
    std::string GetNetworkTopologyState() const;
    std::ostream &PrintNodeInfo(std::ostream &os, const NodeInfo &node) const;
    std::ostream &PrintShortFormNodeInfo(std::ostream &os, const NodeInfo &node) const;
    std::ostream &PrintNodeState(std::ostream &os, const NodeInfo &node) const;

    // ---- read-only views of the tables, for the colleagues and tests
    const std::map<DeviceUID_t, NodeInfo> &Nodes() const { return nodes; }
    const std::map<ProtocolId_t, NegotiationInfo> &RegisteredProtocols() const { return registeredProtocols; }
    const std::deque<ProtocolId_t> &SubscriptionQueue() const { return subscriptionQueue; }
    const std::map<DeviceUID_t, std::set<LookupEntry_t>> &DeviceLookup() const { return deviceLookup; }
    const std::map<PeerKey_t, std::set<ProtocolId>> &KnownPeers() const { return knownPeers; }

    // ---- fields the colleagues read and write directly, under the lock
    DeviceType selfDeviceType = static_cast<DeviceType>(0);
    DeviceUID_t selfUid = 0;
    bool selfIsFirewall = false;
    VoidVoidFuncPtr_t preBroadcastCB;
    VoidVoidFuncPtr_t postBroadcastCB;
    bool messagingEnabled = false;
    bool discoveryEnabled = false;
    u16 creationTime = 0;
    u32 txDeclaringFirewall = 0;
    u32 rxDeclaringFirewall = 0;
    u32 txDeclaringDiscoverable = 0;
    u32 rxDeclaringDiscoverable = 0;
    u32 txDeclaringVersion = 0;
    u32 rxDeclaringVersion = 0;
    u32 txAcceptingVersion = 0;
    u32 rxAcceptingVersion = 0;

private:
    enum class Rendering { Full, Short, State };

    NodeInfo &FindOrCreateNode(DeviceUID_t uid);
    NodeInfo::ProtocolInfo &FindOrCreateRecord(NodeInfo &node, ProtocolId_t p);
    void InsertRegistered(ProtocolId_t p, ProtocolVersion_t v);
    ProtocolVersion_t StoreNegotiatedVersion(ProtocolId_t p, ProtocolVersion_t v);
    // The full topology text at DEBUG, built only when DEBUG is enabled.
    void LogTopology() const;
    std::ostream &PrintNode(std::ostream &os, const NodeInfo &node, Rendering how) const;
    void PrintTopology(std::ostream &os, const char *title, Rendering how, bool ownOnly,
                       const char *failure) const;

    std::deque<ProtocolId_t> subscriptionQueue;
    std::map<ProtocolId_t, NegotiationInfo> registeredProtocols;
    std::map<DeviceUID_t, NodeInfo> nodes;
    std::map<DeviceUID_t, std::set<LookupEntry_t>> deviceLookup;
    std::map<PeerKey_t, std::set<ProtocolId>> knownPeers;
    std::shared_ptr<zel::SelectTrigger> eventTrigger;
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    std::queue<ExecutiveEventInfo> eventQueue;
    // Last, so destroyed first: its dispatcher stops before the tables go.
    zel::NotificationProcessor notifier;
};

using SharedExecutiveData = zel::Shareable<ExecutiveData>;

// "0x" and 16 lower-case hexadecimal digits.
std::string FormatUid(DeviceUID_t uid);

} // namespace dcp

#endif
