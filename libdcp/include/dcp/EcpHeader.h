// The 32-byte header that starts every message between an engine and its
// executive.
//
// Wire layout, big-endian, no padding:
//   0 messageId   2 hLen   3 protocolId   4 protocolVersion   5 reserved (0)
//   6 messageType   8 txFlags   10 srcDeviceType   12 srcUID   20 libAddr
//   24 libPort   26 crc16   28 totalLength (32 plus the payload)
#ifndef DCP_ECPHEADER_H
#define DCP_ECPHEADER_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <string>

namespace dcp {

constexpr u32 kEcpHeaderSize = 32;
constexpr u8 kEcpHeaderWords = kEcpHeaderSize / 4;
constexpr u16 kEcpCrc16 = 0xFFFF;
// Placeholders written before totalLength is patched.
constexpr u32 kEcpAdminLengthPlaceholder = 0xA5A5A5A5u;

struct EcpHeader {
    u16 messageId = 0;
    u8 hLen = 0;
    ProtocolId_t protocolId = 0;
    ProtocolVersion_t protocolVersion = 0;
    u16 messageType = 0;
    u16 txFlags = 0;
    DeviceType_t srcDeviceType = 0;
    DeviceUID_t srcUID = 0;
    u32 libAddr = 0;
    u16 libPort = 0;
    u16 crc16 = 0;
    u32 totalLength = 0;
};

struct EcpHeaderOffsets {
    u32 messageId = 0;
    u32 hLen = 0;
    u32 protocolId = 0;
    u32 protocolVersion = 0;
    u32 reserved = 0;
    u32 messageType = 0;
    u32 txFlags = 0;
    u32 srcDeviceType = 0;
    u32 srcUID = 0;
    u32 libAddr = 0;
    u32 libPort = 0;
    u32 crc16 = 0;
    u32 totalLength = 0;
    u32 end = 0;
};

// Appends the header (reserved byte 0) and fills offsets; returns the new
// size (32 for an empty buffer).
// Inline: on every message's path. Fixed offsets of the layout above.
inline u32 Serialize(ByteVector &buffer, const EcpHeader &h, EcpHeaderOffsets &o)
{
    using detail::PutBigEndian;
    const u32 at = static_cast<u32>(buffer.size());
    if (buffer.capacity() == 0)
        buffer = ByteVector(kEcpHeaderSize); // a fresh buffer: no growth step
    else
        buffer.resize(at + kEcpHeaderSize);
    u8 *p = buffer.data() + at;
    PutBigEndian(p + 0, h.messageId);
    p[2] = h.hLen;
    p[3] = h.protocolId;
    p[4] = h.protocolVersion;
    p[5] = 0;
    PutBigEndian(p + 6, h.messageType);
    PutBigEndian(p + 8, h.txFlags);
    PutBigEndian(p + 10, h.srcDeviceType);
    PutBigEndian(p + 12, h.srcUID);
    PutBigEndian(p + 20, h.libAddr);
    PutBigEndian(p + 24, h.libPort);
    PutBigEndian(p + 26, h.crc16);
    PutBigEndian(p + 28, h.totalLength);
    o = EcpHeaderOffsets{at,      at + 2,  at + 3,  at + 4,  at + 5,  at + 6,  at + 8,
                         at + 10, at + 12, at + 20, at + 24, at + 26, at + 28, at + kEcpHeaderSize};
    return o.end;
}

// Reads a header at offset; returns offset + 32, or kDeserializeError (and
// leaves header unchanged) when fewer than 32 bytes follow.
// The reserved byte is not checked.
inline u32 Deserialize(const ByteVector &buffer, EcpHeader &h, u32 offset)
{
    using detail::GetBigEndian;
    if (!detail::Fits(buffer, offset, kEcpHeaderSize))
        return kDeserializeError;
    const u8 *p = buffer.data() + offset;
    h.messageId = GetBigEndian<u16>(p + 0);
    h.hLen = p[2];
    h.protocolId = p[3];
    h.protocolVersion = p[4];
    h.messageType = GetBigEndian<u16>(p + 6);
    h.txFlags = GetBigEndian<u16>(p + 8);
    h.srcDeviceType = GetBigEndian<u16>(p + 10);
    h.srcUID = GetBigEndian<u64>(p + 12);
    h.libAddr = GetBigEndian<u32>(p + 20);
    h.libPort = GetBigEndian<u16>(p + 24);
    h.crc16 = GetBigEndian<u16>(p + 26);
    h.totalLength = GetBigEndian<u32>(p + 28);
    return offset + kEcpHeaderSize;
}

// Patches totalLength with the buffer size (header plus payload) in buffer
// and header. Returns it.
u32 PatchEcpLength(ByteVector &buffer, EcpHeader &header, const EcpHeaderOffsets &offsets);

// Multi-line dump and one-line names with raw bytes, for debug logs.
std::string LogEcpHeader(const EcpHeader &header, const std::string &title);
std::string LogRawEcpHeader(const EcpHeader &header, const std::string &title);

} // namespace dcp

#endif
