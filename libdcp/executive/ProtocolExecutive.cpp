/*
 * Assembles the executive from a core, a DCP hub and an ECP hub that share one start gate and one
 * lockable data object and are registered with one mediator. Calls either take the data lock for a
 * single operation or go straight to the core or the DCP hub. SetSourceInfo has to succeed once to
 * open the gate; until then the DCP hub's jobs wait in its queue. Destruction unhooks the parts
 * first and releases the shared data and gate last.
 */
#include "dcp/ProtocolExecutive.h"

#include "dcp/DcpHub.h"
#include "dcp/EcpHub.h"
#include "dcp/ExecutiveCore.h"
#include "dcp/ExecutiveData.h"
#include "dcp/ExecutiveMediator.h"
#include "dcp/LibraryLog.h"

#include "zelLogger.h"
#include "zelSyncGate.h"

namespace dcp {

ProtocolExecutive::ProtocolExecutive() : ProtocolExecutive(DeclarationTiming()) {}

ProtocolExecutive::ProtocolExecutive(const DeclarationTiming &timing)
    : gate(std::make_shared<zel::SyncGate>()), data(std::make_unique<SharedExecutiveData>()),
      mediator(std::make_shared<Mediator>())
{
    UseLibraryLogger();
    // The temporary lock ends with this statement, so it is free again before the core and hubs
    // are built on the same data.
    zel::Logger::SetThreadName(data->Lock()->GetNotifierThreadId(), "Exec Notifier");
    core = std::make_shared<Core>(gate, *data, timing);
    dcpHub = std::make_shared<DcpHub>(gate, *data);
    ecpHub = std::make_shared<EcpHub>(gate, *data);
    mediator->RegisterColleague(mediator, core);
    mediator->RegisterColleague(mediator, dcpHub);
    mediator->RegisterColleague(mediator, ecpHub);
}

ProtocolExecutive::~ProtocolExecutive()
{
    mediator->DeregisterColleague(ecpHub);
    mediator->DeregisterColleague(dcpHub);
    mediator->DeregisterColleague(core);
    // No timer command reaches the core once it has stopped its
    // retransmissions; a processor that never started drops its queue.
    core->StopRetransmissions();
    // The DCP hub runs down its processor while being destroyed and holds a reference to the data,
    // so the data must outlive it.
    ecpHub.reset();
    dcpHub.reset();
    core.reset();
    mediator.reset();
    data.reset();
    gate.reset();
}

Status ProtocolExecutive::SetSourceInfo(DeviceType type, DeviceUID_t uid, bool isFirewall,
                                        VoidVoidFuncPtr_t preBroadcast, VoidVoidFuncPtr_t postBroadcast,
                                        ProtocolVersion version)
{
    // Zero is refused because a selfUid of 0 marks the identity as not yet set.
    if (uid == 0)
        return Status::E_Invalid_Value;
    {
        // One lock covers both test and creation, so no other caller can get in between.
        auto locked = data->Lock();
        if (locked->selfUid != 0)
            return Status::E_Illegal_Operation;
        locked->CreateSelfNodeInfo(uid, type, isFirewall, std::move(preBroadcast), std::move(postBroadcast));
        locked->Register(static_cast<ProtocolId_t>(ProtocolId::Dcp), static_cast<ProtocolVersion_t>(version));
    }
    // Opened after the identity is recorded and the lock dropped; the failing returns above leave
    // the gate as it was.
    gate->Release();
    return Status::Success;
}

Status ProtocolExecutive::SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger)
{
    auto locked = data->Lock();
    return locked->SetEventTrigger(std::move(trigger));
}

Status ProtocolExecutive::ClrEventTrigger()
{
    auto locked = data->Lock();
    return locked->ClrEventTrigger();
}

Status ProtocolExecutive::GetExecutiveEvent(ExecutiveEvent &event)
{
    auto locked = data->Lock();
    return locked->GetExecutiveEvent(event);
}

Status ProtocolExecutive::GetExecutiveEvent(ExecutiveEventInfo &info)
{
    auto locked = data->Lock();
    return locked->GetExecutiveEvent(info);
}

ProtocolExecutive::AssociateList_t ProtocolExecutive::GetAssociates()
{
    auto locked = data->Lock();
    return locked->GetAssociates();
}

void ProtocolExecutive::Attached()
{
    core->Attached();
}

void ProtocolExecutive::Released()
{
    core->Released();
    dcpHub->CloseNonTcpConnections();
    // Locked only now because the close above waits for the hub's processor once the gate is open;
    // a job there needing this lock would otherwise never finish.
    auto locked = data->Lock();
    locked->PurgePeerNodes();
}

void ProtocolExecutive::TakeOffline()
{
    Released();
}

Status ProtocolExecutive::SetTarget(const std::string &ipAddress, u16 port)
{
    // The port does not choose the destination: passing 7000 still gives a UDP connection to port
    // 60001.
    dcpHub->SetTarget(ipAddress, port);
    return Status::Success;
}

std::string ProtocolExecutive::GetNetworkTopologyInfo()
{
    auto locked = data->Lock();
    return locked->GetNetworkTopologyInfo();
}

std::string ProtocolExecutive::GetNetworkTopologyState()
{
    auto locked = data->Lock();
    return locked->GetNetworkTopologyState();
}

#ifdef DCP_CAMERA_BUILD
// Like the five calls below, returns after the hub has done the work once the gate is open, so a
// following restart acts on the finished shutdown.
void ProtocolExecutive::ShutdownTcpNetwork()
{
    dcpHub->ShutdownTcpNetwork();
}

void ProtocolExecutive::RestartTcpNetwork()
{
    dcpHub->RestartTcpNetwork();
}

void ProtocolExecutive::ShutdownUdpNetwork()
{
    dcpHub->ShutdownUdpNetwork();
}

void ProtocolExecutive::RestartUdpNetwork()
{
    dcpHub->RestartUdpNetwork();
}

void ProtocolExecutive::ShutdownNetwork()
{
    dcpHub->ShutdownNetwork();
}

void ProtocolExecutive::RestartNetwork()
{
    dcpHub->RestartNetwork();
}
#endif

} // namespace dcp
