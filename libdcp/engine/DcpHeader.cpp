// DCP header codec and dumps.
#include "dcp/DcpHeader.h"

#include "HeaderDump.h"
#include "dcp/NameTables.h"

namespace dcp {

// Runs once the header, and any payload, is in buffer, because the total is taken from the
// buffer's size. Both the struct and the bytes already written are updated, so a dump made from
// header afterwards agrees with what is sent. The offsets must be those that Serialize recorded
// for this same buffer.
u32 PatchDcpLengths(ByteVector &buffer, DcpHeader &header, const DcpHeaderOffsets &offsets)
{
    // The header length counts 32-bit words, not bytes: a header spanning 48 bytes from
    // synchronization to end gives 12.
    header.hLen = static_cast<u8>((offsets.end - offsets.synchronization) / 4);
    bool admin = MessageClassOf(header.mTypeMessageId) == static_cast<u8>(MessageType::Admin);
    // An Admin message repeats the header's word count as its total, while any other message
    // states the byte size of the whole buffer. With hLen 12, an Admin message gets 12 and a
    // message with 20 payload bytes after a 48-byte header gets 68. The buffer must therefore hold
    // this one message and nothing else.
    header.totalLength = admin ? header.hLen : static_cast<u32>(buffer.size());
    Reserialize(buffer, header.hLen, offsets.hLen);
    Reserialize(buffer, header.totalLength, offsets.totalLength);
    return header.totalLength;
}

namespace {

// Name of the message the header carries: Admin messages are named by the
// Dcp set, the rest by the set of dProt ("Unknown" without a mapper).
const std::string &DcpMessageName(const DcpHeader &h)
{
    u8 type = MessageClassOf(h.mTypeMessageId);
    ProtocolId_t set = type == static_cast<u8>(MessageType::Admin) ? static_cast<ProtocolId_t>(ProtocolId::Dcp) : h.dProt;
    return MessageName(set, MessageIdOf(h.mTypeMessageId));
}

} // namespace

std::string LogDcpHeader(const DcpHeader &h, const std::string &title)
{
    using dump::Hex;
    const char *typeName = GetCharStringOfRaw<MessageType>(MessageClassOf(h.mTypeMessageId));
    return dump::FieldDump(title)
        .Line("synchronization", "0x" + Hex(h.synchronization, 8))
        .Line("dcpVer", std::to_string(h.dcpVer), dump::Angled(GetCharStringOfRaw<ProtocolVersion>(h.dcpVer)))
        .Line("hLen", std::to_string(h.hLen))
        .Line("ttlFlags", "0x" + Hex(h.ttlFlags, 4))
        .Line("dProt", "0x" + Hex(h.dProt, 2), dump::Angled(GetCharStringOfRaw<ProtocolId>(h.dProt)))
        .Line("dProtVer", std::to_string(h.dProtVer), dump::Angled(GetCharStringOfRaw<ProtocolVersion>(h.dProtVer)))
        .Line("mTypeMessageId", "0x" + Hex(h.mTypeMessageId, 4),
              dump::Angled(typeName) + dump::Angled(DcpMessageName(h)))
        .Line("sequenceId", std::to_string(h.sequenceId))
        .Line("packetCrc16", "0x" + Hex(h.packetCrc16, 4))
        .Line("srcDeviceType", "0x" + Hex(h.srcDeviceType, 4), dump::Angled(GetCharStringOfRaw<DeviceType>(h.srcDeviceType)))
        .Line("dstDeviceType", "0x" + Hex(h.dstDeviceType, 4), dump::Angled(GetCharStringOfRaw<DeviceType>(h.dstDeviceType)))
        .Line("srcUID", "0x" + Hex(h.srcUID, 16))
        .Line("dstUID", "0x" + Hex(h.dstUID, 16))
        .Line("totalLength", std::to_string(h.totalLength))
        .Finish();
}

// Encodes the struct afresh instead of taking bytes from a buffer, so the hex shows what the
// present field values serialize to, including lengths that have not been patched yet.
std::string LogRawDcpHeader(const DcpHeader &h, const std::string &title, const std::string &peer)
{
    using dump::Bracketed;
    ByteVector raw;
    raw.reserve(kDcpHeaderSize);
    // Serialize needs somewhere to record field positions; nothing is patched here, so they are
    // dropped.
    DcpHeaderOffsets offsets;
    Serialize(raw, h, offsets);
    return "\n" + title + Bracketed(GetCharStringOfRaw<ProtocolVersion>(h.dcpVer)) + "<0x" +
           dump::Hex(h.ttlFlags, 4) + ">" + Bracketed(GetCharStringOfRaw<ProtocolId>(h.dProt)) +
           Bracketed(GetCharStringOfRaw<ProtocolVersion>(h.dProtVer)) +
           Bracketed(GetCharStringOfRaw<MessageType>(MessageClassOf(h.mTypeMessageId))) +
           Bracketed(DcpMessageName(h)) + "<" + std::to_string(h.sequenceId) + ">" +
           Bracketed(GetCharStringOfRaw<DeviceType>(h.srcDeviceType)) +
           Bracketed(GetCharStringOfRaw<DeviceType>(h.dstDeviceType)) + "\nDcpMsgHdr[" + peer +
           "]:" + dump::HexBytes(raw) + "\n";
}

} // namespace dcp
