// Executive core: discoverable and firewall declarations, their resends on
// the executive's timer service, and the reactions to peers' declarations.
#include "dcp/ExecutiveCore.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include "CoreIds.h"

namespace dcp {

using zel::LogLevel;
using Core = ProtocolExecutive::Core;

namespace {

using detail::kDcpId;
constexpr MTypeMessageId_t kDeclaringFirewall = 0xB003;
constexpr MTypeMessageId_t kDeclaringDiscoverable = 0xB004;

} // namespace

// Unlike DeclareFirewall, this does not look for an entry already filed for the message type: a
// call builds its own package and files it under that package's sequence id. The count of 9 covers
// resends alone. The first copy is forwarded here, then each Retransmit forwards one and takes one
// off, so up to ten copies go to the hub before the entry is deleted.
void Core::DeclareDiscoverable()
{
    auto package = BuildDcpAdmin(1, kDcpId, 1, kDeclaringDiscoverable, true, ConnectionType::Unknown);
    ZEL_LOG(LogLevel::TRACE) << "Core (DeclaringDiscoverable) forwarding to DCP Hub";
    {
        auto locked = data.Lock();
        ++locked->txDeclaringDiscoverable;
    }
    ScheduleRetransmitEntry(package->dcpHeader->sequenceId, package, kDeclaringDiscoverable, 9,
                            timing.discoverableMs);
    Forward(ExecutiveComponent::DcpHub, package);
}

// Keeps one resend series going: a repeated call restarts the series already filed. Both paths end
// in the same state. A new series forwards one copy and files 4 resends; a restarted one is set to
// 5, and the immediate Retransmit forwards one copy and leaves 4.
void Core::DeclareFirewall()
{
    RetransmitMatch_t match = FindRetransmitEntry(kDeclaringFirewall);
    if (match.second) {
        // Must come before Retransmit. With a count of 1 left, Retransmit would delete the entry,
        // and there would be nothing to reschedule.
        RescheduleTransmitEntry(match.first, 5, timing.firewallMs);
        Retransmit(match.first);
        return;
    }
    auto package = BuildDcpAdmin(1, kDcpId, 1, kDeclaringFirewall, true, ConnectionType::Unknown);
    ZEL_LOG(LogLevel::TRACE) << "Core (DeclaringFirewall) forwarding to DCP Hub";
    {
        auto locked = data.Lock();
        ++locked->txDeclaringFirewall;
    }
    ScheduleRetransmitEntry(package->dcpHeader->sequenceId, package, kDeclaringFirewall, 4, timing.firewallMs);
    Forward(ExecutiveComponent::DcpHub, package);
}

// The retransmit table is read and changed without the data lock, so the timer callback stays away
// from it and passes the id on as a queued job.
void Core::NotifyRetransmit(SequenceId_t id)
{
    Queue([this, id] { Retransmit(id); });
}

std::function<void()> Core::RetransmitCommand(SequenceId_t id)
{
    // Runs on the timer thread: it only queues, and only while the core lives.
    std::shared_ptr<Liveness> guard = liveness;
    // The lambda carries the id and not a reference to the entry, which may be deleted before the
    // timer fires; Retransmit then logs a warning and returns. Its share of the guard keeps the
    // mutex valid even after the core is destroyed.
    return [this, guard, id] {
        // Held across the call, so code that changes alive under this mutex cannot do so between
        // the test and the use of this.
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->alive)
            NotifyRetransmit(id);
    };
}

void Core::ScheduleRetransmitEntry(SequenceId_t id, const MessagePackage_t &package, MTypeMessageId_t m,
                                   RetransmitCount_t count, RetransmitInterval_t interval)
{
    // Spares the name lookups when DEBUG is off. A protocol without a mapper is logged as Unknown.
    if (zel::Logger::LevelIsEnabled(LogLevel::DEBUG)) {
        MsgIdMapperFn mapper = FindMsgIdMapper(kDcpId);
        ZEL_LOG(LogLevel::DEBUG) << "Creating retransmission entry for : "
                                 << " sequenceId #" << id << ", <type><id> : <"
                                 << GetCharStringOfRaw<MessageType>(MessageClassOf(m)) << "><"
                                 << (mapper ? mapper(MessageIdOf(m)) : std::string("Unknown")) << ">"
                                 << ", rtx count = " << count << ", rtx interval = " << interval;
    }
    RetransmissionInfo info;
    info.package = package;
    info.messageTypeId = m;
    info.count = count;
    info.interval = interval;
    {
        // The timer could fire before the entry is stored below. That is why the callback does no
        // more than queue: it never looks into the table itself.
        auto locked = data.Lock();
        info.notificationId = locked->ScheduleNotification(interval, RetransmitCommand(id), true, count);
    }
    retransmitTable[id] = info;
}

// Linear search by message type, as the table is keyed by sequence id. The 0 returned on a miss is
// a filler, so test second before using first.
RetransmitMatch_t Core::FindRetransmitEntry(MTypeMessageId_t m) const
{
    for (const auto &entry : retransmitTable)
        if (entry.second.messageTypeId == m)
            return {entry.first, true};
    return {0, false};
}

// Changes the count and interval of a filed entry and keeps its package and sequence id. An
// unknown id is logged and nothing is scheduled.
void Core::RescheduleTransmitEntry(SequenceId_t id, RetransmitCount_t count, RetransmitInterval_t interval)
{
    ZEL_LOG(LogLevel::DEBUG) << "Reschedule requested for sequence id : " << id;
    auto it = retransmitTable.find(id);
    if (it == retransmitTable.end()) {
        ZEL_LOG(LogLevel::WARNING) << "Unable to locate sequence Id #" << id << " for rescheduling.";
        return;
    }
    RetransmissionInfo &info = it->second;
    ZEL_LOG(LogLevel::DEBUG) << "Current count = " << info.count << ", interval = " << info.interval
                             << ", notification id = " << info.notificationId;
    {
        auto locked = data.Lock();
        // The old notification has to go first, since its id is overwritten a few lines down. A
        // failed cancel is logged and the new one is scheduled all the same.
        if (!locked->CancelNotification(info.notificationId)) {
            ZEL_LOG(LogLevel::WARNING) << "Unable to cancel notification id = " << info.notificationId;
        }
        info.count = count;
        info.interval = interval;
        info.notificationId = locked->ScheduleNotification(interval, RetransmitCommand(id), true, count);
    }
    ZEL_LOG(LogLevel::DEBUG) << "New count = " << info.count << ", interval = " << info.interval
                             << ", notification id = " << info.notificationId;
}

// Reached from the timer by way of the queue, and directly from DeclareFirewall. The stored
// package is forwarded again as it is, so the copies share one sequence id.
void Core::Retransmit(SequenceId_t id)
{
    ZEL_LOG(LogLevel::DEBUG) << "Retransmission requested for sequence id : " << id;
    auto it = retransmitTable.find(id);
    if (it == retransmitTable.end()) {
        ZEL_LOG(LogLevel::WARNING) << "Unable to locate sequence Id #" << id << " for retransmission.";
        return;
    }
    RetransmissionInfo &info = it->second;
    Forward(ExecutiveComponent::DcpHub, info.package);
    // A count of 4 goes 3, 2, 1, 0, and the fourth call cancels the timer and deletes the entry.
    // An entry filed with 0 skips this block and so is not ended by its count.
    if (info.count > 0) {
        --info.count;
        if (info.count == 0) {
            ZEL_LOG(LogLevel::DEBUG) << "Canceling retransmission of sequence id #" << id
                                     << ", notification id = " << info.notificationId << ", count = " << info.count
                                     << ", interval = " << info.interval;
            {
                auto locked = data.Lock();
                locked->CancelNotification(info.notificationId);
            }
            // Erasing the entry leaves info dangling, so this has to stay the last step that
            // depends on it.
            DeleteRetransmitEntry(id);
        }
    }
}

void Core::DeleteRetransmitEntry(SequenceId_t id)
{
    retransmitTable.erase(id);
}

void Core::PeerDeclaringFirewall()
{
    ZEL_LOG(LogLevel::DEBUG) << "Processing 'DeclaringFirewall.";
    {
        auto locked = data.Lock();
        ++locked->rxDeclaringFirewall;
    }
    Queue([this] { DeclareVersion(kDcpId); });
}

void Core::PeerDeclaringDiscoverable(const DcpHeader &h)
{
    ZEL_LOG(LogLevel::DEBUG) << "Processing 'DeclaringDiscoverable.";
    // Copied out of the header because the queued job runs later, when h may no longer exist.
    const DeviceUID_t uid = h.srcUID;
    const DeviceType_t type = h.srcDeviceType;
    bool firewall;
    {
        auto locked = data.Lock();
        ++locked->rxDeclaringDiscoverable;
        locked->RemovePeerInfo(uid, static_cast<DeviceType>(type));
        // If our own node is not listed, we count as no firewall and the peer gets no firewall or
        // version declaration from here.
        auto self = locked->Nodes().find(locked->selfUid);
        firewall = self != locked->Nodes().end() && self->second.isFirewall;
    }
    Queue([this, uid, type] { NotifyPeerPurged(uid, type); });
    if (firewall) {
        Queue([this] { DeclareFirewall(); });
        Queue([this] { DeclareVersion(kDcpId); });
    }
}

} // namespace dcp
