// The protocol logic of the executive: converts engine messages (ECP) to
// network messages (DCP) and back, answers the administrative messages of
// peers and engines (declarations, version negotiation, the fixed-version
// answers to messages that came over TCP), sends the discovery and firewall
// declarations with their retransmissions, and tells the engines of
// versions, peers and the network.
//
// Everything runs on "Exec Core CP", held at the executive's gate; Accept,
// Attached and Released only queue work and change executive data.
#ifndef DCP_EXECUTIVECORE_H
#define DCP_EXECUTIVECORE_H

#include "dcp/ExecutiveData.h"
#include "dcp/MessagePackage.h"
#include "dcp/ProtocolExecutive.h"

#include "zelCommandProcessor.h"
#include "zelNotificationProcessor.h"
#include "zelSyncGate.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dcp {

using RetransmitCount_t = s32;
using RetransmitInterval_t = u32;

struct RetransmissionInfo {
    MessagePackage_t package;
    MTypeMessageId_t messageTypeId = 0;
    RetransmitCount_t count = 0;
    RetransmitInterval_t interval = 0;
    zel::NotificationId_t notificationId = 0;
};

// A sequence id and whether one was found.
using RetransmitMatch_t = std::pair<SequenceId_t, bool>;

// Intervals of the declarations' resends.
struct DeclarationTiming {
    RetransmitInterval_t discoverableMs = 1000;
    RetransmitInterval_t firewallMs = 2000;
};

class ProtocolExecutive::Core : public ExecutiveColleague {
public:
    Core(zel::SharedSyncGate_t gate, SharedExecutiveData &data, DeclarationTiming timing = DeclarationTiming());
    // Cancels the retransmission timers, then ends the processor after the
    // work already queued.
    ~Core() override;

    Status Accept(MessagePackage_t package) override;
    void Attached();
    void Released();

    // Next sequence id (atomic; wraps at 65535).
    SequenceId_t NextSequenceId();
    // Cancels every retransmission timer and empties the table; waits for
    // the processor once the gate is open.
    void StopRetransmissions();

private:
    void Activate();
    void Process(const MessagePackage_t &package);
    void ProcessAdminMessage(const MessagePackage_t &package);
    void ProcessQZAdminMessage(const MessagePackage_t &package);
    void ProcessEcpAdminMessage(const MessagePackage_t &package);
    void EngineToNetwork(const MessagePackage_t &package);
    void NetworkToEngine(const MessagePackage_t &package);

    std::shared_ptr<DcpHeader> CreateDCPHeader(ProtocolVersion_t dcpVer, ProtocolId_t dProt,
                                               ProtocolVersion_t dProtVer);
    // A bare admin message for the network; hLen and totalLength 10.
    MessagePackage_t BuildDcpAdmin(ProtocolVersion_t dcpVer, ProtocolId_t dProt, ProtocolVersion_t dProtVer,
                                   MTypeMessageId_t mTypeMessageId, bool broadcast, ConnectionType type);
    // A bare 32-byte admin message for the engines, logged and forwarded.
    void SendEcpAdmin(EcpMessageId id, ProtocolId_t protocol, ProtocolVersion_t version, DeviceType_t srcType,
                      DeviceUID_t srcUid, const char *tag, const char *title, const char *notice);
    void ToDcpHub(const MessagePackage_t &package, const char *operation);
    void Queue(std::function<void()> job);

    // Negotiation.
    void DeclareVersion(ProtocolId_t p);
    void AcceptVersion(ProtocolId_t p);
    void SetVersion(ProtocolId_t p);
    void ProcessPendingNegotiations();
    void PeerDeclaringVersion(const DcpHeader &h);
    void PeerAcceptingVersion(const DcpHeader &h);
    ProtocolVersion_t ApplyVersionRule(ProtocolId_t p, ProtocolVersion_t offered, bool &lowered);
    void DeclareQZVersion(ProtocolId_t p);
    void AcceptQZVersion(ProtocolId_t p);

    // Engine notices.
    void TakeEnginesOnline();
    void TakeEnginesOffline();
    void NotifyPeerDetected(DeviceUID_t uid, DeviceType_t type, ProtocolId_t p);
    void NotifyPeerPurged(DeviceUID_t uid, DeviceType_t type);
    void NotifyPeerReset();

    // Declarations and retransmission.
    void DeclareDiscoverable();
    void DeclareFirewall();
    void ScheduleRetransmitEntry(SequenceId_t id, const MessagePackage_t &package, MTypeMessageId_t m,
                                 RetransmitCount_t count, RetransmitInterval_t interval);
    RetransmitMatch_t FindRetransmitEntry(MTypeMessageId_t m) const;
    void RescheduleTransmitEntry(SequenceId_t id, RetransmitCount_t count, RetransmitInterval_t interval);
    void Retransmit(SequenceId_t id);
    void DeleteRetransmitEntry(SequenceId_t id);
    void NotifyRetransmit(SequenceId_t id);
    // The timer command of an entry.
    std::function<void()> RetransmitCommand(SequenceId_t id);
    void PeerDeclaringFirewall();
    void PeerDeclaringDiscoverable(const DcpHeader &h);

    zel::SharedSyncGate_t gate;
    const std::map<ProtocolId_t, std::pair<ProtocolVersion_t, ProtocolVersion_t>> fixedVersionTable;
    std::atomic<u16> sequenceCounter{0};
    std::map<SequenceId_t, RetransmissionInfo> retransmitTable;
    SharedExecutiveData &data;
    const DeclarationTiming timing;
    // Cleared when destruction begins; a timer command that finds it
    // cleared queues nothing.
    struct Liveness {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    // Last, so destroyed first: queued work runs while the tables live.
    zel::CommandProcessor processor;
};

using SharedCore_t = std::shared_ptr<ProtocolExecutive::Core>;

} // namespace dcp

#endif
