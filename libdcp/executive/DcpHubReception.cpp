// DCP hub: reception, its filters and the framing callback.
#include "dcp/DcpHub.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <algorithm>

namespace dcp {

using zel::LogLevel;
using Hub = ProtocolExecutive::DcpHub;

namespace {

// The raw header goes out at INFO and the decoded one at DEBUG, so a log kept at INFO still has
// one line for each filter verdict in ReceiveDcp that calls this.
void LogDumps(const DcpHeader &header, const char *rawTitle, const std::string &peer, const char *title)
{
    ZEL_LOG(LogLevel::INFO) << LogRawDcpHeader(header, rawTitle, peer);
    ZEL_LOG(LogLevel::DEBUG) << LogDcpHeader(header, title);
}

// The record a reply to the sender goes out on: the DCP port of the
// transport the message came on, never the sender's own port.
ConnectionInfo ReplyRecord(const ReceiveData &rd)
{
    ConnectionInfo info;
    info.type = rd.type;
    info.ipAddress = rd.srcIpAddr;
    // Every type other than UDP gets the TCP port here.
    info.ipPort = rd.type == ConnectionType::UDP ? kDcpUdpPort : kDcpTcpPort;
    return info;
}

// Narrowed to u8 to be compared with the result of MessageClassOf in ReceiveDcp.
constexpr u8 kAdminClass = static_cast<u8>(MessageType::Admin);

} // namespace

// Judges one received message before any of its fields is acted on. The tests run from the outside
// in: enough bytes for a header, a header that decodes, then an announced length that the received
// bytes cover. The header is filled as soon as it decodes, so the caller can log totalLength on
// TooLong.
Hub::Received Hub::CheckReceived(const ByteVector *buffer, int count, DcpHeader &header, u32 &payloadOffset)
{
    // Cleared first, so each failing result leaves an offset of 0.
    payloadOffset = 0;
    if (!buffer)
        return Received::ShortHeader;
    // A negative count is taken as 0, and the smaller of buffer size and count wins. With a buffer
    // of 1500 bytes and a count of 60, received is 60, and what lies behind those bytes in the
    // buffer is not counted.
    const u32 received = static_cast<u32>(std::min<size_t>(buffer->size(), static_cast<size_t>(std::max(count, 0))));
    // The size test comes first, so Deserialize runs only on a buffer that holds a whole header.
    if (received < kDcpHeaderSize || !DeserializeOk(Deserialize(*buffer, header, 0)))
        return Received::ShortHeader;
#ifdef DCP_CAMERA_BUILD
    // Compiled in only with DCP_CAMERA_BUILD; other builds accept any synchronization value and do
    // not return BadSync.
    if (header.synchronization != kDcpSynchronization)
        return Received::BadSync;
#endif
    // Only too few bytes are refused: 100 announced with 60 received is TooLong, while 60
    // announced with 100 received passes.
    if (header.totalLength > received)
        return Received::TooLong;
    // 40 or less: the header is the whole message.
    payloadOffset = header.totalLength <= kDcpHeaderSize ? 0 : kDcpHeaderSize;
    return Received::Ok;
}

// Gives the total length that the header announces, or -1 when there is no buffer or the header
// does not decode.
int Hub::Decode(const std::shared_ptr<ByteVector> &buffer)
{
    ZEL_LOG(LogLevel::DEBUG) << "rxBuffer.size() = " << (buffer ? buffer->size() : 0);
    DcpHeader header;
    if (!buffer || !DeserializeOk(Deserialize(*buffer, header, 0)))
        return -1;
    // The cap keeps a large u32 such as 0xFFFFFFFF from turning negative in the cast to int, where
    // it could pass for the -1 above. One more than kMaxMessageLength still shows as over the
    // limit.
    return static_cast<int>(std::min<u32>(header.totalLength, static_cast<u32>(kMaxMessageLength) + 1));
}

// Takes a message through the filters in a fixed order: receive status, framing, loopback,
// messaging disabled, retransmission, and then the admin handler's verdict. A message that passes
// them goes to the Core with its header and buffer. The connection tables are not touched here;
// work on them is queued through Enqueue.
void Hub::ReceiveDcp(const ReceiveData &rd)
{
    const size_t bufferSize = rd.rxBuffer ? rd.rxBuffer->size() : 0;
    ZEL_LOG(LogLevel::DEBUG) << "DcpHub::ReceiveDcp: "
                             << "\n"
                             << rd.dstIpAddr << ":" << rd.dstPort << " received " << rd.rxBytes << " of "
                             << bufferSize << " bytes from " << rd.srcIpAddr << ":" << rd.srcPort << "\n"
                             << "rxStatus = " << rd.rxStatus;
    if (rd.rxStatus != Status::Success) {
        ZEL_LOG(LogLevel::ERROR) << "Error: rx status : " << rd.rxStatus << ". Aborting.";
        return;
    }

    // A datagram has no framing: what the header announces must be there.
    auto header = std::make_shared<DcpHeader>();
    u32 payloadOffset = 0;
    switch (CheckReceived(rd.rxBuffer.get(), rd.rxBytes, *header, payloadOffset)) {
    case Received::Ok:
        break;
    case Received::ShortHeader:
        ZEL_LOG(LogLevel::ERROR) << "Error: decode : DCP header. Aborting.";
        return;
    case Received::BadSync:
        ZEL_LOG(LogLevel::ERROR) << "Error: decode : DCP header sync. Aborting.";
        return;
    case Received::TooLong:
        ZEL_LOG(LogLevel::ERROR) << "Error: decode : DCP totalLength " << header->totalLength << " exceeds the "
                                 << std::min<size_t>(bufferSize, static_cast<size_t>(std::max(rd.rxBytes, 0)))
                                 << " bytes received. Aborting.";
        return;
    }

    DeviceUID_t selfUid;
    DeviceType selfType;
    bool enabled;
    bool repeated;
    {
        // The own identity and the messaging flag are copied out under the lock, so the checks and
        // dumps below run without holding it.
        auto locked = data.Lock();
        selfUid = locked->selfUid;
        selfType = locked->selfDeviceType;
        enabled = locked->messagingEnabled;
        if (header->srcUID == selfUid) {
            ZEL_LOG(LogLevel::TRACE) << "Filtered out looped message.";
            // The message itself is dropped below, but it shows which address this node is seen
            // under; that replaces the "Unknown" set by CreateSelfNodeInfo.
            locked->UpdateTopologyInfo(selfUid, selfType, rd.type, rd.srcIpAddr, header->dProt);
        }
    }
    if (header->srcUID == selfUid) {
        ZEL_LOG(LogLevel::DEBUG) << "Dropping message (loopback).";
        LogDumps(*header, "DCP[In:DropLooped]", rd.srcIpAddr, "DCP Hub - Incoming (Loopback)");
        return;
    }
    // TCP messages pass even while messaging is disabled.
    if (!enabled && rd.type != ConnectionType::TCP) {
        ZEL_LOG(LogLevel::DEBUG) << "Dropping message (messaging disabled).";
        LogDumps(*header, "DCP[In:DropDisabled]", rd.srcIpAddr, "DCP Hub - Incoming (Messaging Disabled)");
        return;
    }
    {
        // The test and the update share one lock, so two copies of a message cannot both be taken
        // for new. The test must come first: once UpdateMessageInfo has stored the sequence id,
        // the message would match itself.
        auto locked = data.Lock();
        repeated = locked->IsRetransmission(header->srcUID, header->mTypeMessageId, header->sequenceId);
        if (!repeated) {
            locked->UpdateDeviceLookupInfo(header->srcUID, header->srcDeviceType, rd.srcIpAddr);
            locked->UpdateMessageInfo(header->srcUID, static_cast<DeviceType>(header->srcDeviceType),
                                    header->mTypeMessageId, header->sequenceId);
        }
    }
    if (repeated) {
        ZEL_LOG(LogLevel::DEBUG) << "Dropping retransmitted message (already handled).";
        LogDumps(*header, "DCP[In:DropReTx]", rd.srcIpAddr, "DCP Hub - Incoming (Dropping Retransmission)");
        return;
    }

    const ConnectionInfo reply = ReplyRecord(rd);
    // Queued ahead of the mapping work below, which gives up when activeConnections holds no match
    // for the peer's address.
    Enqueue([this, reply] { CreateConnection(reply); });

    bool drop = false;
    if (MessageClassOf(header->mTypeMessageId) == kAdminClass)
        drop = DcpAdminHandler(header, rd);
    // Overrides the admin handler: over TCP even an admin message it did not handle goes on to the
    // Core.
    if (rd.type == ConnectionType::TCP) {
        ZEL_LOG(LogLevel::DEBUG) << "DCP Admin or Data message for RKDEP - do not drop.";
        drop = false;
    }
    ZEL_LOG(LogLevel::DEBUG) << "droppingMessage = " << (drop ? "TRUE" : "FALSE");
    if (drop) {
        LogDumps(*header, "DCP[In:Drop]", rd.srcIpAddr, "DCP Hub - Incoming (Dropped)");
        return;
    }
    if (rd.type == ConnectionType::TCP) {
        ZEL_LOG(LogLevel::DEBUG) << "Intercepting RKDep message for connection info.";
        {
            auto locked = data.Lock();
            locked->UpdateTopologyInfo(header->srcUID, static_cast<DeviceType>(header->srcDeviceType),
                                     ConnectionType::TCP, rd.srcIpAddr, header->dProt);
        }
        const u16 from = rd.srcPort;
        // Copies are captured, since rd is only a reference to the caller's data. An admin
        // declaration may have queued the same mapping already; the second run then finds its
        // endpoint in place and inserts nothing.
        Enqueue([this, header, reply, from] { MapProtocolToConnection(header, reply, from); });
    }

    auto package = MakeMessagePackage();
    package->protocolId = header->dProt;
    package->dcpHeader = header;
    package->buffer = rd.rxBuffer;
    package->connectionType = rd.type;
    package->payloadOffset = payloadOffset;
    ZEL_LOG(LogLevel::DEBUG) << "DCP Header payloadOffset = " << package->payloadOffset;
    LogDumps(*header, "DCP[In:Fwd]", rd.srcIpAddr, "DCP Hub - Incoming (Forward)");
    ZEL_LOG(LogLevel::TRACE) << "DCP Hub (ReceiveDcp) forwarding to Core";
    Forward(ExecutiveComponent::Core, package);
}

// Records what an admin message tells about its sender and returns true when the message should be
// dropped. ReceiveDcp ignores that answer for TCP.
bool Hub::DcpAdminHandler(const std::shared_ptr<DcpHeader> &header, const ReceiveData &rd)
{
    ZEL_LOG(LogLevel::DEBUG) << "Peer... " << rd.srcIpAddr << ":" << rd.srcPort;
    const ConnectionInfo reply = ReplyRecord(rd);
    const DcpHeader &h = *header;
    const auto srcType = static_cast<DeviceType>(h.srcDeviceType);
    const std::string peer = rd.srcIpAddr + ":" + std::to_string(rd.srcPort);

    switch (static_cast<DcpMessageId>(MessageIdOf(h.mTypeMessageId))) {
    case DcpMessageId::DeclaringVersion:
    case DcpMessageId::AcceptingVersion: {
        const bool declaring = MessageIdOf(h.mTypeMessageId) == static_cast<u16>(DcpMessageId::DeclaringVersion);
        const char *name = declaring ? "DeclaringVersion" : "AcceptingVersion";
        ZEL_LOG(LogLevel::DEBUG) << "Received  : " << name << " from ... " << peer << " for protocol "
                                 << static_cast<unsigned>(h.dProt);
        {
            auto locked = data.Lock();
            // Noted for the sender even if the message is dropped just below. It cannot switch on
            // this node's own flag, because ReceiveDcp has already dropped messages that carry the
            // own UID.
            locked->UpdateDiscoveryInfo(h.srcUID, true);
            if (!locked->discoveryEnabled) {
                ZEL_LOG(LogLevel::DEBUG) << "Discovery not enabled, dropping message.";
                return true;
            }
            locked->UpdateTopologyInfo(h.srcUID, srcType, rd.type, rd.srcIpAddr, h.dProt);
            // The two versions are kept apart; ProtocolIsSupported is content with either one
            // being non-zero.
            if (declaring)
                locked->UpdateDeclaringInfo(h.srcUID, h.dProt, h.dProtVer);
            else
                locked->UpdateAcceptingInfo(h.srcUID, h.dProt, h.dProtVer);
        }
        // Port 0 tells MapProtocolToConnection that there is no particular stream to prefer.
        const u16 from = rd.type == ConnectionType::TCP ? rd.srcPort : 0;
        // A declaration is mapped whatever its version, but an AcceptingVersion with version 0
        // gets no endpoint.
        if (declaring || h.dProtVer != 0)
            Enqueue([this, header, reply, from] { MapProtocolToConnection(header, reply, from); });
        ZEL_LOG(LogLevel::DEBUG) << "Processed : " << name << " from ... " << peer << " for protocol "
                                 << static_cast<unsigned>(h.dProt);
        return false;
    }
    case DcpMessageId::DeclaringFirewall: {
        ZEL_LOG(LogLevel::DEBUG) << "Received  : DeclaringFirewall from ... " << peer;
        auto locked = data.Lock();
        locked->UpdateTopologyInfo(h.srcUID, srcType, rd.type, rd.srcIpAddr, h.dProt);
        // The callbacks are empty because the firewall is another node: only its entry changes,
        // and the own broadcast callbacks stay as they are.
        locked->UpdateFirewallInfo(h.srcUID, true, VoidVoidFuncPtr_t(), VoidVoidFuncPtr_t());
        ZEL_LOG(LogLevel::DEBUG) << "Enabling Discovery protocol.";
        // Word of a firewall switches on this node's own discovery, so later version messages get
        // past the discoveryEnabled check above.
        locked->UpdateDiscoveryInfo(locked->selfUid, true);
        return false;
    }
    case DcpMessageId::DeclaringDiscoverable: {
        ZEL_LOG(LogLevel::DEBUG) << "Received  : DeclaringDiscoverable from ... " << peer;
        auto locked = data.Lock();
        locked->UpdateTopologyInfo(h.srcUID, srcType, rd.type, rd.srcIpAddr, h.dProt);
        locked->UpdateFirewallInfo(h.srcUID, false, VoidVoidFuncPtr_t(), VoidVoidFuncPtr_t());
        return false;
    }
    }
    ZEL_LOG(LogLevel::WARNING) << "Unhandled DCP message...";
    return true;
}

} // namespace dcp
