// DCP hub: outbound routing and the protocol endpoint table.
#include "dcp/DcpHub.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <cstring>
#include <set>

namespace dcp {

using zel::LogLevel;
using Hub = ProtocolExecutive::DcpHub;

namespace {

// Writes the raw header at INFO and the decoded header at DEBUG for each message sent or dropped
// on the way out.
void LogDumps(const DcpHeader &header, const char *rawTitle, const std::string &peer, const char *title)
{
    ZEL_LOG(LogLevel::INFO) << LogRawDcpHeader(header, rawTitle, peer);
    ZEL_LOG(LogLevel::DEBUG) << LogDcpHeader(header, title);
}

// Dead, or a served stream whose receiver has seen its end and closed it
// (it is never made anew, and no send need fail on it first).
bool Ended(const Connection &connection)
{
    return connection.IsDead() || (connection.IsServedSocket() && !connection.IsUsable());
}

} // namespace

// Drops the table's reference to each ended connection and returns how many went. Endpoints hold
// their connections weakly, so an endpoint can turn stale as a result; WalkEndpoints removes it
// when it next comes by.
int Hub::ReapDeadConnections()
{
    int reaped = 0;
    for (auto it = activeConnections.begin(); it != activeConnections.end();) {
        if (Ended(*it->second)) {
            ZEL_LOG(LogLevel::TRACE) << "Reaping dead connection...";
            it = activeConnections.erase(it);
            ++reaped;
        } else {
            ++it;
        }
    }
    return reaped;
}

// Walks the endpoints of one protocol, or the whole table when protocol is null, and returns how
// many it removed. An entry whose connection is gone is removed without asking the visitor. An
// empty visitor keeps the live entries, so the walk then only purges expired ones.
int Hub::WalkEndpoints(const ProtocolId_t *protocol, const EndpointVisit_t &visit)
{
    auto range = protocol ? protocolEndpoints.equal_range(*protocol)
                          : std::make_pair(protocolEndpoints.begin(), protocolEndpoints.end());
    int removed = 0;
    for (auto it = range.first; it != range.second;) {
        // The shared pointer keeps the connection alive while the visitor works on it, even if
        // nothing else owns it any more.
        auto connection = it->second.lock();
        EndpointStep step = !connection ? EndpointStep::Remove : visit ? visit(connection) : EndpointStep::Next;
        // The current entry stays, and expired entries further on are left for a later walk.
        if (step == EndpointStep::Stop)
            break;
        if (step == EndpointStep::Next) {
            ++it;
            continue;
        }
        ZEL_LOG(LogLevel::INFO) << "Reaping stale endpoint...";
        // Erasing from a multimap invalidates only the erased iterator, so range.second remains a
        // valid end.
        it = protocolEndpoints.erase(it);
        ++removed;
    }
    return removed;
}

// Sends one datagram to the broadcast address, framed by the firewall callbacks when this node is
// a firewall. The endpoint table plays no part.
void Hub::ProcessBroadcast(const MessagePackage_t &package)
{
    VoidVoidFuncPtr_t pre;
    VoidVoidFuncPtr_t post;
    {
        // The callbacks are copied under the lock and called after its release, so they may use
        // the shared data themselves without a deadlock.
        auto locked = data.Lock();
        if (locked->selfIsFirewall) {
            pre = locked->preBroadcastCB;
            post = locked->postBroadcastCB;
        }
    }
    if (pre) {
        ZEL_LOG(LogLevel::DEBUG) << "Calling pre-broadcast callback function...";
        pre();
    }
    LogDumps(*package->dcpHeader, "DCP[Out:Bcast]", kDcpBroadcastAddress, "DCP Hub - Outgoing (Broadcast)");
    ZEL_LOG(LogLevel::TRACE) << "Processing Broadcast message.";
    static const ByteVector kEmpty;
    const ByteVector &bytes = package->buffer ? *package->buffer : kEmpty;
    // A failed send is only logged, so post still runs and whatever pre set up can be undone.
    if (broadcastSocket.Send(bytes, kDcpBroadcastAddress, kDcpUdpPort) < 0) {
        ZEL_LOG(LogLevel::ERROR) << "Broadcast: " << std::strerror(broadcastSocket.GetLastError());
    }
    if (post) {
        ZEL_LOG(LogLevel::DEBUG) << "Calling post-broadcast callback function...";
        post();
    }
}

// Sorts an outgoing package: an engine's flush goes back to the ECP hub, a broadcast goes out
// once, and anything else goes to the endpoints of its protocol, at most one successful send per
// address.
void Hub::Process(const MessagePackage_t &package)
{
    // A flush is known by its ECP header together with a missing DCP header, so it must be caught
    // before the check below, which would refuse it.
    if (package && !package->dcpHeader && package->ecpHeader &&
        package->ecpHeader->messageType == static_cast<u16>(MessageType::Admin) &&
        package->ecpHeader->messageId == static_cast<u16>(EcpMessageId::Flush)) {
        // An engine's flush: what came before it has gone out; back to the
        // engines.
        ZEL_LOG(LogLevel::TRACE) << "DCP Hub (Flush) forwarding to ECP Hub";
        Forward(ExecutiveComponent::EcpHub, package);
        return;
    }
    if (!package || !package->dcpHeader) {
        ZEL_LOG(LogLevel::CRITICAL) << "Processing aborted: no message to send.";
        return;
    }
    // A reference into the package: the walk below writes each destination into this header.
    DcpHeader &header = *package->dcpHeader;
    bool enabled;
    {
        auto locked = data.Lock();
        enabled = locked->messagingEnabled;
    }
    if (!enabled && package->connectionType != ConnectionType::TCP) {
        ZEL_LOG(LogLevel::DEBUG) << "Messaging disabled, outbound msg will be dropped.";
        LogDumps(header, "DCP[Out:Drop]", "", "DCP Hub - Outgoing (Dropped)");
        return;
    }
    // Handled ahead of the buffer and offset check, since a broadcast has no destination fields to
    // patch.
    if (package->broadcast) {
        ProcessBroadcast(package);
        return;
    }
    // The offsets say where in the serialized bytes the destination fields lie; without them the
    // buffer cannot be readdressed.
    if (!package->buffer || !package->dcpOffsets) {
        ZEL_LOG(LogLevel::CRITICAL) << "Processing aborted: no message to send.";
        return;
    }

    ZEL_LOG(LogLevel::TRACE) << "Connections... " << activeConnections.size();
    ZEL_LOG(LogLevel::TRACE) << "Endpoints... " << protocolEndpoints.size();
    // Connections go first: an endpoint can be told to be stale only once its connection has been
    // freed.
    int removed = ReapDeadConnections();
    removed += ReapStaleEndpoints();

    // Addresses that have had this message. Only a successful send adds one, so with two endpoints
    // at the same address the second is tried when the first fails and skipped when it succeeds.
    std::set<std::string> served;
    removed += WalkEndpoints(&header.dProt, [&](const SharedConnection_t &connection) {
        const ConnectionInfo info = connection->GetInfo();
        if (served.count(info.ipAddress))
            return EndpointStep::Next;
        DeviceType_t dstType = 0;
        DeviceUID_t dstUid = 0;
        bool known;
        bool supported = true;
        {
            auto locked = data.Lock();
            known = locked->GetDeviceInfo(info.ipAddress, dstType, dstUid);
            if (known)
                supported = locked->ProtocolIsSupported(dstUid, header.dProt);
        }
        // Without an active look-up entry there is no UID to address. The endpoint stays, as the
        // peer may be heard from again.
        if (!known) {
            ZEL_LOG(LogLevel::TRACE) << "Address : " << info.ipAddress << " is no longer an active endpoint."
                                     << ", ABORTING SEND";
            return EndpointStep::Next;
        }
        // Over TCP the version exchange is not required; other types need a declared or accepted
        // version, or for RKDep a fitting device type.
        if (package->connectionType == ConnectionType::TCP) {
            ZEL_LOG(LogLevel::DEBUG) << "Overriding validation check for TCP connection.";
        } else if (!supported) {
            ZEL_LOG(LogLevel::TRACE) << "Destination : " << FormatUid(dstUid) << ", a "
                                     << static_cast<DeviceType>(dstType) << " at " << info.ipAddress
                                     << " is not a valid destination for " << static_cast<ProtocolId>(header.dProt)
                                     << ", ABORTING SEND";
            return EndpointStep::Next;
        }

        // Header and bytes are changed together, so the dump shows what is sent. The same buffer
        // is used for each endpoint in turn, so the patch has to be done anew before every Send.
        header.dstUID = dstUid;
        header.dstDeviceType = dstType;
        ByteVector &buffer = *package->buffer;
        const DcpHeaderOffsets &offsets = *package->dcpOffsets;
        Reserialize(buffer, dstType, offsets.dstDeviceType);
        Reserialize(buffer, dstUid, offsets.dstUID);
        ZEL_LOG(LogLevel::TRACE) << "Sending to endpoint - " << info.ipAddress << ":" << info.ipPort;
        LogDumps(header, "DCP[Out]", info.ipAddress, "DCP Hub - Outgoing");
        Status status = connection->Send(buffer);
        ZEL_LOG(LogLevel::TRACE) << "Send status..." << status;
        if (status == Status::Success) {
            served.insert(info.ipAddress);
            return EndpointStep::Next;
        }
        // A failed send on a connection that is still alive costs it nothing: the endpoint stays
        // for the next message.
        if (!connection->IsDead())
            return EndpointStep::Next;
        // the endpoint goes; a client connection is made anew
        if (!connection->IsServedSocket())
            Enqueue([this, info] { CreateConnection(info); });
        return EndpointStep::Remove;
    });

    // Sends in the walk may have left dead connections in activeConnections; they are cleared now,
    // not at the next message.
    if (removed > 0)
        ReapDeadConnections();
}

// Ties a protocol to the connection that its messages to this peer should use. It picks a
// candidate from activeConnections, removes endpoints that the candidate replaces, and inserts it
// unless it is already there. Without a candidate the endpoint table stays as it was.
void Hub::MapProtocolToConnection(const std::shared_ptr<DcpHeader> &header, ConnectionInfo info, u16 fromPort)
{
    const ProtocolId_t p = header->dProt;
    {
        // The record is stored before the search, so it is kept even when no connection is found.
        auto locked = data.Lock();
        locked->UpdateEndpointInfo(p, info);
    }
    ZEL_LOG(LogLevel::TRACE) << "Checking for active outbound connection - "
                             << "type of " << info.type << ", destination : " << info.ipAddress << ":"
                             << info.ipPort;
    // The stream the message came on (a served connection carries the
    // peer's port), else the newest connection of the record's type to its
    // address.
    SharedConnection_t candidate;
    SharedConnection_t arrival;
    auto range = activeConnections.equal_range(info.ipAddress);
    for (auto it = range.first; it != range.second; ++it) {
        const ConnectionInfo c = it->second->GetInfo();
        if (c.type != info.type)
            continue;
        // Each match overwrites the one before, so the last in the range wins.
        candidate = it->second;
        // If the message came from port 50123, the connection with ipPort 50123 is chosen even
        // when a later one to that address exists.
        if (info.type == ConnectionType::TCP && fromPort != 0 && c.ipPort == fromPort)
            arrival = it->second;
    }
    if (arrival)
        candidate = arrival;
    if (!candidate) {
        ZEL_LOG(LogLevel::WARNING) << "No connection found for protocol : " << static_cast<ProtocolId>(p)
                                   << ", no mapping possible.";
        return;
    }

    // A UDP peer's record names the connection itself.
    if (info.type != ConnectionType::TCP) {
        bool found = false;
        WalkEndpoints(&p, [&](const SharedConnection_t &connection) {
            found = connection->GetInfo() == info;
            // The whole record has to match here, so one hit settles it and the walk can stop.
            return found ? EndpointStep::Stop : EndpointStep::Next;
        });
        if (found) {
            ZEL_LOG(LogLevel::TRACE) << "Found match... aborting insertion of end point.";
            return;
        }
    }
    // One endpoint per address and type: the candidate takes the place of
    // another connection's. Sends go to one connection per address, so an
    // endpoint left to an older stream would take every message while its
    // end is not seen yet (or never comes, from a peer gone without closing
    // it), and a peer that connected again would hear nothing.
    bool found = false;
    WalkEndpoints(&p, [&](const SharedConnection_t &connection) {
        // Compared by identity, not by record. The walk goes on after the hit, because another
        // connection's endpoint for the same address may still follow and has to go.
        if (connection == candidate) {
            found = true;
            return EndpointStep::Next;
        }
        const ConnectionInfo other = connection->GetInfo();
        // Endpoints of other peers, and those of another transport to this peer, are left alone.
        if (other.ipAddress != info.ipAddress || other.type != info.type)
            return EndpointStep::Next;
        ZEL_LOG(LogLevel::TRACE) << "Replacing the endpoint of another connection - " << other.ipAddress << ":"
                                 << other.ipPort;
        return EndpointStep::Remove;
    });
    if (found) {
        ZEL_LOG(LogLevel::TRACE) << "Found match... aborting insertion of end point.";
        return;
    }
    ZEL_LOG(LogLevel::TRACE) << "No match... inserting end point.";
    // A multimap inserts after the entries with an equal key.
    protocolEndpoints.emplace(p, candidate);
}

} // namespace dcp
