// ECP header codec and dumps.
#include "dcp/EcpHeader.h"

#include "HeaderDump.h"
#include "dcp/NameTables.h"

namespace dcp {

// Call it after the payload has been appended, since the size of the buffer at that moment becomes
// the message length. Unlike PatchDcpLengths it counts bytes for Admin messages too and leaves
// hLen as the caller set it.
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
    // The message type has a 16-bit field of its own here, so it is compared whole and messageId
    // is looked up as it stands, with no splitting of a combined value as in the DCP header.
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

// The bytes come from serializing the struct again, not from a received or outgoing buffer. Called
// before PatchEcpLength, it shows the length the struct held at that time.
std::string LogRawEcpHeader(const EcpHeader &h, const std::string &title)
{
    using dump::Bracketed;
    ByteVector raw;
    // Only saves reallocation while Serialize appends; the vector is still empty after this.
    raw.reserve(kEcpHeaderSize);
    EcpHeaderOffsets offsets;
    Serialize(raw, h, offsets);
    return "\n" + title + Bracketed(EcpMessageName(h)) + Bracketed(GetCharStringOfRaw<ProtocolId>(h.protocolId)) +
           Bracketed(GetCharStringOfRaw<ProtocolVersion>(h.protocolVersion)) +
           Bracketed(GetCharStringOfRaw<MessageType>(h.messageType)) + "<0x" + dump::Hex(h.txFlags, 4) + ">" +
           Bracketed(GetCharStringOfRaw<DeviceType>(h.srcDeviceType)) + "\nEcpMsgHdr:" + dump::HexBytes(raw) + "\n";
}

} // namespace dcp
