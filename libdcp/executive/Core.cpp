// Executive core: dispatch, conversions between engine and network
// messages, message builders, attach and release, engine notices.
#include "dcp/ExecutiveCore.h"

#include "dcp/LibraryLog.h"
#include "dcp/NameTables.h"

#include "zelLogger.h"

#include "CoreIds.h"
#include "ProcessorWait.h"

#include <algorithm>

namespace dcp {

using zel::LogLevel;
using Core = ProtocolExecutive::Core;

namespace {

using detail::kAdminType;
using detail::kAllId;
using detail::kDcpId;
using detail::kRKDepId;

// Gives each listed protocol the pair 1, 1. Mmp, Test, Test02 and All get no entry, so a lookup in
// the table has to allow for a missing key.
std::map<ProtocolId_t, std::pair<ProtocolVersion_t, ProtocolVersion_t>> FixedVersions()
{
    std::map<ProtocolId_t, std::pair<ProtocolVersion_t, ProtocolVersion_t>> table;
    for (ProtocolId p : {ProtocolId::Dcp, ProtocolId::Ecp, ProtocolId::Drp, ProtocolId::Dap, ProtocolId::Dpp,
                         ProtocolId::Dmp, ProtocolId::RKBDbp, ProtocolId::RKDep, ProtocolId::RKBDep})
        table[static_cast<ProtocolId_t>(p)] = {1, 1};
    return table;
}

} // namespace

// The processor is built from the member gate, since gate_ has already been moved from; gate must
// therefore stay declared ahead of processor in the class.
Core::Core(zel::SharedSyncGate_t gate_, SharedExecutiveData &data_, DeclarationTiming timing_)
    : ExecutiveColleague(ExecutiveComponent::Core), gate(std::move(gate_)), fixedVersionTable(FixedVersions()),
      data(data_), timing(timing_), processor(gate)
{
    UseLibraryLogger();
    {
        auto locked = data.Lock();
        // NextSequenceId increments before it returns, so the first id handed out is one above the
        // creation time.
        sequenceCounter = locked->creationTime;
    }
    zel::Logger::SetThreadName(processor.GetThreadId(), "Exec Core CP");
    // Comes last because the processor may run the job on its own thread at once, and by then the
    // members it uses must be set.
    Queue([this] { Activate(); });
}

Core::~Core()
{
    {
        // The flag changes under the mutex, so code that holds the mutex while it checks alive and
        // uses the core either finishes before this point or sees false.
        std::lock_guard<std::mutex> lock(liveness->mutex);
        liveness->alive = false;
    }
    StopRetransmissions();
    // The processor (last member) then runs what is queued and ends.
}

// Cancels each pending notification before clearing the table, because the entries hold the only
// ids used here to cancel them. The data lock is held across both steps.
void Core::StopRetransmissions()
{
    auto stop = [this] {
        auto locked = data.Lock();
        for (const auto &entry : retransmitTable)
            locked->CancelNotification(entry.second.notificationId);
        retransmitTable.clear();
    };
    detail::ReadOnProcessor(processor, *gate, stop);
}

void Core::Queue(std::function<void()> job)
{
    processor.Enqueue(std::move(job));
}

SequenceId_t Core::NextSequenceId()
{
    // The counter is advanced first and then cut to what SequenceId_t can hold.
    return static_cast<SequenceId_t>(++sequenceCounter);
}

// Success means that the package was queued, not that it was handled or forwarded. Even a null
// package is accepted here and dropped later in Process. The job keeps its own copy of the package
// handle.
Status Core::Accept(MessagePackage_t package)
{
    Queue([this, package] { Process(package); });
    return Status::Success;
}

// Queues the opening declarations: a firewall declares itself first and its DCP version second,
// any other node declares that it is discoverable. A node that is missing from the table counts as
// not being a firewall.
void Core::Activate()
{
    bool firewall;
    {
        auto locked = data.Lock();
        auto self = locked->Nodes().find(locked->selfUid);
        firewall = self != locked->Nodes().end() && self->second.isFirewall;
    }
    if (firewall) {
        Queue([this] { DeclareFirewall(); });
        Queue([this] { DeclareVersion(kDcpId); });
    } else {
        Queue([this] { DeclareDiscoverable(); });
    }
}

void Core::Attached()
{
    ZEL_LOG(LogLevel::DEBUG) << "Attaching...";
    {
        auto locked = data.Lock();
        // Renegotiation is queued and messaging enabled under one lock, so no other holder of the
        // lock sees one without the other. Activate follows only after both.
        locked->QueueRegisteredForRenegotiation();
        locked->messagingEnabled = true;
    }
    Queue([this] { Activate(); });
}

void Core::Released()
{
    ZEL_LOG(LogLevel::DEBUG) << "Releasing...";
    {
        auto locked = data.Lock();
        // Messaging is switched off before the notices are queued. The engines are told to go
        // offline first and then that peers are reset, in queue order.
        locked->messagingEnabled = false;
    }
    Queue([this] { TakeEnginesOffline(); });
    Queue([this] { NotifyPeerReset(); });
    auto locked = data.Lock();
    // Runs on the calling thread and does not wait for the two queued notices, which read only the
    // device's own type and uid from the shared data.
    locked->ResetProtocolInfo(locked->selfUid);
}

// ----------------------------------------------------------------- dispatch

void Core::Process(const MessagePackage_t &package)
{
    if (!package)
        return;
    // The header that is present decides the direction: an ECP header marks a message from an
    // engine, otherwise a DCP header marks one from the network. A package that carries both is
    // treated as an engine's.
    if (package->ecpHeader) {
        if (package->ecpHeader->messageType == kAdminType) {
            ZEL_LOG(LogLevel::TRACE) << "Processing ECP Admin message.";
            ProcessEcpAdminMessage(package);
        } else {
            EngineToNetwork(package);
        }
        return;
    }
    // The buffer is required as well as the header, because NetworkToEngine reads it without a
    // further check.
    if (!package->dcpHeader || !package->buffer)
        return;
    if (MessageClassOf(package->dcpHeader->mTypeMessageId) == kAdminType) {
        // The connection type alone selects the handler for admin messages: TCP goes to the Q&Z
        // one, everything else to the DCP one.
        if (package->connectionType == ConnectionType::TCP) {
            ZEL_LOG(LogLevel::TRACE) << "Processing Q&Z Admin message.";
            ProcessQZAdminMessage(package);
        } else {
            ZEL_LOG(LogLevel::TRACE) << "Processing DCP Admin message.";
            ProcessAdminMessage(package);
        }
        return;
    }
    NetworkToEngine(package);
}

// Rewrites the package in place: it gains a DCP header and its buffer is replaced by DCP header
// plus payload. Whoever shares the package sees the change.
void Core::EngineToNetwork(const MessagePackage_t &package)
{
    const EcpHeader &ecp = *package->ecpHeader;
    auto header = CreateDCPHeader(1, ecp.protocolId, ecp.protocolVersion);
    // The low 12 bits carry the message id and the top four the class, here 2: id 0x0005 becomes
    // 0x2005. The mask keeps higher id bits out of the class.
    header->mTypeMessageId = static_cast<MTypeMessageId_t>((ecp.messageId & 0x0FFF) | 0x2000);
    // Sets the top four bits and keeps the engine's flags below them: 0x0012 becomes 0xF012.
    // NetworkToEngine masks with 0x0FFF to get the flags back.
    header->ttlFlags = static_cast<u16>(ecp.txFlags | 0xF000);
    DeviceType own;
    {
        auto locked = data.Lock();
        own = locked->selfDeviceType;
    }
    header->srcDeviceType = static_cast<DeviceType_t>(own);
    header->dstDeviceType = 0;

    auto buffer = std::make_shared<ByteVector>();
    auto offsets = std::make_shared<DcpHeaderOffsets>();
    Serialize(*buffer, *header, *offsets);
    if (package->payloadOffset != 0 && package->buffer && package->payloadOffset < package->buffer->size()) {
        // The framer delivered exactly totalLength bytes; never read past them.
        const size_t available = package->buffer->size() - package->payloadOffset;
        // The comparison comes before the subtraction because these are unsigned: a totalLength
        // below the header size would otherwise wrap to a huge payload.
        const size_t announced = ecp.totalLength > kEcpHeaderSize ? ecp.totalLength - kEcpHeaderSize : 0;
        const size_t n = std::min(available, announced);
        auto from = package->buffer->begin() + package->payloadOffset;
        buffer->insert(buffer->end(), from, from + static_cast<std::ptrdiff_t>(n));
    }
    // Has to follow the payload, since the lengths depend on the finished buffer; the offsets
    // recorded by Serialize locate the fields to overwrite.
    PatchDcpLengths(*buffer, *header, *offsets);
    package->dcpHeader = header;
    package->dcpOffsets = offsets;
    package->buffer = buffer;
    // RKDep messages go out over TCP whatever connection type the package had before.
    if (ecp.protocolId == kRKDepId) {
        ZEL_LOG(LogLevel::DEBUG) << "RKDep protocol... setting ConnectionType::TCP.";
        package->connectionType = ConnectionType::TCP;
    }
    ToDcpHub(package, "Process");
}

// The reverse of EngineToNetwork: builds an ECP header from the DCP fields, puts the payload
// behind it and replaces the package's buffer before passing it to the ECP hub.
void Core::NetworkToEngine(const MessagePackage_t &package)
{
    const DcpHeader &dcp = *package->dcpHeader;
    auto header = std::make_shared<EcpHeader>();
    header->messageId = MessageIdOf(dcp.mTypeMessageId);
    header->messageType = MessageClassOf(dcp.mTypeMessageId);
    header->hLen = kEcpHeaderWords;
    header->protocolId = dcp.dProt;
    header->protocolVersion = dcp.dProtVer;
    header->txFlags = static_cast<u16>(dcp.ttlFlags & 0x0FFF);
    header->srcDeviceType = dcp.srcDeviceType;
    header->srcUID = dcp.srcUID;
    header->crc16 = dcp.packetCrc16;
    header->libAddr = 0;
    header->libPort = 0;
    // The DCP hub forwards only messages whose totalLength lies within what
    // arrived; the payload is what follows the header up to it.
    size_t n = 0;
    // Both comparisons guard the unsigned subtractions below. With payloadOffset 40, totalLength
    // 100 and 90 bytes in the buffer, n is the smaller of 60 and 50, so 50 bytes are copied.
    if (package->payloadOffset != 0 && dcp.totalLength > package->payloadOffset &&
        package->payloadOffset < package->buffer->size())
        n = std::min<size_t>(dcp.totalLength - package->payloadOffset,
                             package->buffer->size() - package->payloadOffset);
    // Computed from the bytes really copied, not from the announced length, so the engine's header
    // always agrees with its buffer.
    header->totalLength = static_cast<u32>(kEcpHeaderSize + n);
    auto buffer = std::make_shared<ByteVector>();
    auto offsets = std::make_shared<EcpHeaderOffsets>();
    Serialize(*buffer, *header, *offsets);
    auto from = package->buffer->begin() + package->payloadOffset;
    if (n > 0)
        buffer->insert(buffer->end(), from, from + static_cast<std::ptrdiff_t>(n));
    package->ecpHeader = header;
    package->ecpOffsets = offsets;
    package->buffer = buffer;
    ZEL_LOG(LogLevel::TRACE) << "Core (Process) forwarding to ECP Hub";
    Forward(ExecutiveComponent::EcpHub, package);
}

void Core::ProcessAdminMessage(const MessagePackage_t &package)
{
    ZEL_LOG(LogLevel::TRACE) << "Processing DCP Suite Administration message.";
    const DcpHeader &h = *package->dcpHeader;
    switch (MessageIdOf(h.mTypeMessageId)) {
    case static_cast<u16>(DcpMessageId::DeclaringVersion):
        PeerDeclaringVersion(h);
        break;
    case static_cast<u16>(DcpMessageId::AcceptingVersion):
        PeerAcceptingVersion(h);
        break;
    case static_cast<u16>(DcpMessageId::DeclaringFirewall):
        PeerDeclaringFirewall();
        break;
    case static_cast<u16>(DcpMessageId::DeclaringDiscoverable):
        PeerDeclaringDiscoverable(h);
        break;
    // An unknown id is logged and dropped, and the sender gets no answer from here.
    default:
        ZEL_LOG(LogLevel::WARNING) << "Ignoring unknown message Id.";
        break;
    }
}

// ----------------------------------------------------------------- builders

std::shared_ptr<DcpHeader> Core::CreateDCPHeader(ProtocolVersion_t dcpVer, ProtocolId_t dProt,
                                                 ProtocolVersion_t dProtVer)
{
    ZEL_LOG(LogLevel::DEBUG) << "Creating DCP Header : (" << static_cast<unsigned>(dcpVer) << ", "
                             << static_cast<unsigned>(dProt) << ", " << static_cast<unsigned>(dProtVer) << ")";
    auto header = std::make_shared<DcpHeader>();
    header->synchronization = kDcpSynchronization;
    header->dcpVer = dcpVer;
    header->dProt = dProt;
    header->dProtVer = dProtVer;
    // Each header built takes a new sequence id, even if its message is never sent.
    header->sequenceId = NextSequenceId();
    auto locked = data.Lock();
    header->srcDeviceType = static_cast<DeviceType_t>(locked->selfDeviceType);
    header->srcUID = locked->selfUid;
    return header;
}

MessagePackage_t Core::BuildDcpAdmin(ProtocolVersion_t dcpVer, ProtocolId_t dProt, ProtocolVersion_t dProtVer,
                                     MTypeMessageId_t mTypeMessageId, bool broadcast, ConnectionType type)
{
    auto header = CreateDCPHeader(dcpVer, dProt, dProtVer);
    header->ttlFlags = 0xF000;
    header->mTypeMessageId = mTypeMessageId;
    // Without broadcast the destination fields keep the defaults of DcpHeader.
    if (broadcast) {
        header->dstDeviceType = static_cast<DeviceType_t>(DeviceType::Any);
        header->dstUID = kAllDevicesUID;
    }
    auto package = MakeMessagePackage();
    package->buffer = std::make_shared<ByteVector>();
    package->dcpOffsets = std::make_shared<DcpHeaderOffsets>();
    // The bytes are a snapshot of the header, so the destination must be set before this; a later
    // change to the header alone would not reach the buffer.
    Serialize(*package->buffer, *header, *package->dcpOffsets);
    PatchDcpLengths(*package->buffer, *header, *package->dcpOffsets);
    package->dcpHeader = header;
    package->broadcast = broadcast;
    package->connectionType = type;
    return package;
}

void Core::ToDcpHub(const MessagePackage_t &package, const char *operation)
{
    ZEL_LOG(LogLevel::TRACE) << "Core (" << operation << ") forwarding to DCP Hub";
    Forward(ExecutiveComponent::DcpHub, package);
}

// Builds and forwards an ECP admin message that consists of a header without payload. The tag,
// title and notice go only into the log.
void Core::SendEcpAdmin(EcpMessageId id, ProtocolId_t protocol, ProtocolVersion_t version, DeviceType_t srcType,
                        DeviceUID_t srcUid, const char *tag, const char *title, const char *notice)
{
    auto header = std::make_shared<EcpHeader>();
    header->messageId = static_cast<u16>(id);
    header->hLen = kEcpHeaderWords;
    header->protocolId = protocol;
    header->protocolVersion = version;
    header->messageType = kAdminType;
    header->srcDeviceType = srcType;
    header->srcUID = srcUid;
    header->crc16 = kEcpCrc16;
    // Stands in until PatchEcpLength writes the length of the serialized message.
    header->totalLength = kEcpAdminLengthPlaceholder;
    auto package = MakeMessagePackage();
    package->buffer = std::make_shared<ByteVector>();
    package->ecpOffsets = std::make_shared<EcpHeaderOffsets>();
    Serialize(*package->buffer, *header, *package->ecpOffsets);
    PatchEcpLength(*package->buffer, *header, *package->ecpOffsets);
    package->ecpHeader = header;
    ZEL_LOG(LogLevel::DEBUG) << LogRawEcpHeader(*header, tag);
    ZEL_LOG(LogLevel::DEBUG) << LogEcpHeader(*header, title);
    ZEL_LOG(LogLevel::TRACE) << "Core (" << notice << ") forwarding to ECP Hub";
    Forward(ExecutiveComponent::EcpHub, package);
}

// ------------------------------------------------------------ engine notices

namespace {

struct Own {
    DeviceType_t type;
    DeviceUID_t uid;
};

// Reads type and uid under one lock so that they belong together, and returns copies so that the
// lock is released before anything is sent.
Own OwnIdentity(SharedExecutiveData &data)
{
    auto locked = data.Lock();
    return {static_cast<DeviceType_t>(locked->selfDeviceType), locked->selfUid};
}

void LogShortTopology(SharedExecutiveData &data)
{
    // Tested first so that neither the lock nor the building of the topology text is paid for when
    // INFO is off.
    if (!zel::Logger::LevelIsEnabled(LogLevel::INFO))
        return;
    auto locked = data.Lock();
    ZEL_LOG(LogLevel::INFO) << locked->GetShortFormTopologyInfo();
}

} // namespace

void Core::TakeEnginesOnline()
{
    Own own = OwnIdentity(data);
    SendEcpAdmin(EcpMessageId::TakeOnline, kAllId, 1, own.type, own.uid, "ECP[Online]", "TakeEnginesOnline...",
                 "TakeEnginesOnline");
}

void Core::TakeEnginesOffline()
{
    Own own = OwnIdentity(data);
    SendEcpAdmin(EcpMessageId::TakeOffline, kAllId, 1, own.type, own.uid, "ECP[Offline]", "TakeEnginesOffline...",
                 "TakeEnginesOffline");
}

// An unsupported protocol changes nothing. A supported one updates the peer's record, but engines
// are told only if it is not DCP itself and has a non-zero active version.
void Core::NotifyPeerDetected(DeviceUID_t uid, DeviceType_t type, ProtocolId_t p)
{
    ProtocolVersion_t active;
    {
        auto locked = data.Lock();
        if (!locked->ProtocolIsSupported(uid, p))
            return;
        locked->UpdatePeerInfo(uid, static_cast<DeviceType>(type), static_cast<ProtocolId>(p));
        if (p == kDcpId)
            return;
        active = locked->GetActiveVersion(p);
    }
    // Tested outside the block so that the data lock is free before the message is sent and
    // LogShortTopology takes it again.
    if (active == 0)
        return;
    SendEcpAdmin(EcpMessageId::PeerDetected, p, 1, type, uid, "ECP[PeerDetected]", "PeerDetected...",
                 "PeerDetected");
    LogShortTopology(data);
}

// Carries the uid and type of the purged peer, whereas NotifyPeerReset sends the device's own.
// Both address all protocols.
void Core::NotifyPeerPurged(DeviceUID_t uid, DeviceType_t type)
{
    SendEcpAdmin(EcpMessageId::PeerPurged, kAllId, 1, type, uid, "ECP[PeerPurged]", "PeerPurged...", "PeerPurged");
    LogShortTopology(data);
}

void Core::NotifyPeerReset()
{
    Own own = OwnIdentity(data);
    SendEcpAdmin(EcpMessageId::PeerReset, kAllId, 1, own.type, own.uid, "ECP[PeerReset]", "PeerReset...",
                 "PeerReset");
    LogShortTopology(data);
}

} // namespace dcp
