// The protocol executive: the one object through which a process joins DCP.
//
//   zel::Logger logger(&Sink);              // optional, before anything else
//   dcp::ProtocolExecutive executive;       // servers listen, work waits
//   ... create the engines (127.0.0.1:60010) ...
//   executive.SetEventTrigger(trigger);     // DeviceAssociation events
//   executive.SetSourceInfo(type, mac, false, {}, {}, dcp::ProtocolVersion::v1);
//   executive.Attached() / Released()       // as the network comes and goes
//
// Its colleagues are nested classes, each in a header of its own:
//   Mediator  (ExecutiveMediator.h)  carries packages between the others
//   Core      (ExecutiveCore.h)      declarations, negotiation, conversions
//   DcpHub    (DcpHub.h)             network side: TCP 60000, UDP 60001,
//                                    discovery broadcasts
//   EcpHub    (EcpHub.h)             engines on 127.0.0.1:60010
// The camera build (DCP_CAMERA_BUILD, target dcpexec_camera) adds the
// network shutdown and restart operations; the base build (dcpexec_base)
// has none. The executive is neither copied nor moved.
#ifndef DCP_PROTOCOLEXECUTIVE_H
#define DCP_PROTOCOLEXECUTIVE_H

#include "dcp/DcpTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel {
class SyncGate;
class SelectTrigger;
template <typename T>
class Shareable;
} // namespace zel

namespace dcp {

class ExecutiveData;
struct ExecutiveEventInfo;
struct DeclarationTiming;

class ProtocolExecutive {
public:
    class Mediator;
    class Core;
    class DcpHub;
    class EcpHub;

    using VoidVoidFuncPtr_t = std::function<void()>;
    using AssociateList_t = std::vector<std::pair<DeviceType, std::string>>;

    ProtocolExecutive();
    // Declaration resend intervals other than 1000 ms and 2000 ms.
    explicit ProtocolExecutive(const DeclarationTiming &timing);
    ~ProtocolExecutive();
    ProtocolExecutive(const ProtocolExecutive &) = delete;
    ProtocolExecutive &operator=(const ProtocolExecutive &) = delete;

    // Starts the executive once: E_Invalid_Value for identity 0,
    // E_Illegal_Operation after an earlier success.
    Status SetSourceInfo(DeviceType type, DeviceUID_t uid, bool isFirewall, VoidVoidFuncPtr_t preBroadcast,
                         VoidVoidFuncPtr_t postBroadcast, ProtocolVersion version);
    Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger);
    Status ClrEventTrigger();
    Status GetExecutiveEvent(ExecutiveEvent &event);
    Status GetExecutiveEvent(ExecutiveEventInfo &info);
    AssociateList_t GetAssociates();
    void Attached();
    void Released();
    void TakeOffline();
    Status SetTarget(const std::string &ipAddress, u16 port);
    std::string GetNetworkTopologyInfo();
    std::string GetNetworkTopologyState();
#ifdef DCP_CAMERA_BUILD
    void ShutdownTcpNetwork();
    void RestartTcpNetwork();
    void ShutdownUdpNetwork();
    void RestartUdpNetwork();
    void ShutdownNetwork();
    void RestartNetwork();
#endif

    // The executive data (lock it around each call), for diagnostics.
    zel::Shareable<ExecutiveData> &Data() { return *data; }

private:
    std::shared_ptr<zel::SyncGate> gate;
    std::unique_ptr<zel::Shareable<ExecutiveData>> data;
    std::shared_ptr<Mediator> mediator;
    std::shared_ptr<Core> core;
    std::shared_ptr<DcpHub> dcpHub;
    std::shared_ptr<EcpHub> ecpHub;
};

} // namespace dcp

#endif
