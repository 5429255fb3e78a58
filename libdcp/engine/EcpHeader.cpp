// ECP header codec and dumps.
#include "dcp/EcpHeader.h"

#include "HeaderDump.h"
#include "dcp/NameTables.h"

namespace dcp {

u32 Serialize(ByteVector &buffer, const EcpHeader &h, EcpHeaderOffsets &o)
{
    buffer.reserve(buffer.size() + kEcpHeaderSize);
    o.messageId = static_cast<u32>(buffer.size());
    o.hLen = Serialize(buffer, h.messageId);
    o.protocolId = Serialize(buffer, h.hLen);
    o.protocolVersion = Serialize(buffer, h.protocolId);
    o.reserved = Serialize(buffer, h.protocolVersion);
    o.messageType = Serialize(buffer, u8{0});
    o.txFlags = Serialize(buffer, h.messageType);
    o.srcDeviceType = Serialize(buffer, h.txFlags);
    o.srcUID = Serialize(buffer, h.srcDeviceType);
    o.libAddr = Serialize(buffer, h.srcUID);
    o.libPort = Serialize(buffer, h.libAddr);
    o.crc16 = Serialize(buffer, h.libPort);
    o.totalLength = Serialize(buffer, h.crc16);
    o.end = Serialize(buffer, h.totalLength);
    return o.end;
}

u32 Deserialize(const ByteVector &buffer, EcpHeader &header, u32 offset)
{
    if (!detail::Fits(buffer, offset, kEcpHeaderSize))
        return kDeserializeError;
    EcpHeader h;
    u8 reserved = 0;
    u32 at = Deserialize(buffer, h.messageId, offset);
    at = Deserialize(buffer, h.hLen, at);
    at = Deserialize(buffer, h.protocolId, at);
    at = Deserialize(buffer, h.protocolVersion, at);
    at = Deserialize(buffer, reserved, at);
    at = Deserialize(buffer, h.messageType, at);
    at = Deserialize(buffer, h.txFlags, at);
    at = Deserialize(buffer, h.srcDeviceType, at);
    at = Deserialize(buffer, h.srcUID, at);
    at = Deserialize(buffer, h.libAddr, at);
    at = Deserialize(buffer, h.libPort, at);
    at = Deserialize(buffer, h.crc16, at);
    at = Deserialize(buffer, h.totalLength, at);
    header = h;
    return at;
}

u32 PatchEcpLength(ByteVector &buffer, EcpHeader &header, const EcpHeaderOffsets &offsets)
{
    header.totalLength = static_cast<u32>(buffer.size());
    Reserialize(buffer, header.totalLength, offsets.totalLength);
    return header.totalLength;
}

namespace {

// Admin messages are named by the Ecp set, the rest by their protocol's set.
const std::string &EcpMessageName(const EcpHeader &h)
{
    ProtocolId_t set = h.messageType == static_cast<u16>(MessageType::Admin) ? static_cast<ProtocolId_t>(ProtocolId::Ecp)
                                                                              : h.protocolId;
    return MessageName(set, h.messageId);
}

} // namespace

std::string LogEcpHeader(const EcpHeader &h, const std::string &title)
{
    using dump::Hex;
    return dump::FieldDump(title)
        .Line("messageId", "0x" + Hex(h.messageId, 4), dump::Angled(EcpMessageName(h)))
        .Line("hLen", std::to_string(h.hLen))
        .Line("protocolId", "0x" + Hex(h.protocolId, 2), dump::Angled(GetCharStringOfRaw<ProtocolId>(h.protocolId)))
        .Line("protocolVersion", std::to_string(h.protocolVersion),
              dump::Angled(GetCharStringOfRaw<ProtocolVersion>(h.protocolVersion)))
        .Line("messageType", "0x" + Hex(h.messageType, 4), dump::Angled(GetCharStringOfRaw<MessageType>(h.messageType)))
        .Line("txFlags", "0x" + Hex(h.txFlags, 4))
        .Line("srcDeviceType", "0x" + Hex(h.srcDeviceType, 4),
              dump::Angled(GetCharStringOfRaw<DeviceType>(h.srcDeviceType)))
        .Line("srcUID", "0x" + Hex(h.srcUID, 16))
        .Line("libAddr", dump::DottedIPv4(h.libAddr))
        .Line("libPort", std::to_string(h.libPort))
        .Line("crc16", "0x" + Hex(h.crc16, 4))
        .Line("totalLength", std::to_string(h.totalLength))
        .Finish();
}

std::string LogRawEcpHeader(const EcpHeader &h, const std::string &title)
{
    using dump::Bracketed;
    ByteVector raw;
    raw.reserve(kEcpHeaderSize);
    EcpHeaderOffsets offsets;
    Serialize(raw, h, offsets);
    return "\n" + title + Bracketed(EcpMessageName(h)) + Bracketed(GetCharStringOfRaw<ProtocolId>(h.protocolId)) +
           Bracketed(GetCharStringOfRaw<ProtocolVersion>(h.protocolVersion)) +
           Bracketed(GetCharStringOfRaw<MessageType>(h.messageType)) + "<0x" + dump::Hex(h.txFlags, 4) + ">" +
           Bracketed(GetCharStringOfRaw<DeviceType>(h.srcDeviceType)) + "\nEcpMsgHdr:" + dump::HexBytes(raw) + "\n";
}

} // namespace dcp
