// The 40-byte header that starts every message between devices.
//
// Wire layout, big-endian, no padding:
//   0 synchronization (C0 DE C0 DE)   4 dcpVer    5 hLen    6 ttlFlags
//   8 dProt    9 dProtVer   10 mTypeMessageId (class in bits 15-12, id in
//   bits 11-0)   12 sequenceId   14 packetCrc16   16 srcDeviceType
//   18 dstDeviceType   20 srcUID   28 dstUID   36 totalLength
// Data messages carry their full length in totalLength (40 plus payload);
// the administrative messages between executives carry 10, the header length
// in words. A totalLength not larger than the header means "header only".
#ifndef DCP_DCPHEADER_H
#define DCP_DCPHEADER_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <string>

namespace dcp {

constexpr u32 kDcpSynchronization = 0xC0DEC0DEu;
constexpr u32 kDcpHeaderSize = 40;
constexpr u8 kDcpHeaderWords = kDcpHeaderSize / 4;
// totalLength of the administrative messages between executives.
constexpr u32 kDcpAdminTotalLength = kDcpHeaderWords;

struct DcpHeader {
    u32 synchronization = kDcpSynchronization;
    ProtocolVersion_t dcpVer = 0;
    u8 hLen = 0;
    u16 ttlFlags = 0;
    ProtocolId_t dProt = 0;
    ProtocolVersion_t dProtVer = 0;
    MTypeMessageId_t mTypeMessageId = 0;
    SequenceId_t sequenceId = 0;
    u16 packetCrc16 = 0;
    DeviceType_t srcDeviceType = 0;
    DeviceType_t dstDeviceType = 0;
    DeviceUID_t srcUID = 0;
    DeviceUID_t dstUID = 0;
    u32 totalLength = 0;
};

// Position of every field as Serialize wrote it, then the end of the header;
// builders patch hLen, totalLength and the destination through it.
struct DcpHeaderOffsets {
    u32 synchronization = 0;
    u32 dcpVer = 0;
    u32 hLen = 0;
    u32 ttlFlags = 0;
    u32 dProt = 0;
    u32 dProtVer = 0;
    u32 mTypeMessageId = 0;
    u32 sequenceId = 0;
    u32 packetCrc16 = 0;
    u32 srcDeviceType = 0;
    u32 dstDeviceType = 0;
    u32 srcUID = 0;
    u32 dstUID = 0;
    u32 totalLength = 0;
    u32 end = 0;
};

// Message class (bits 15-12) and identifier (bits 11-0) of mTypeMessageId.
constexpr u8 MessageClassOf(MTypeMessageId_t word)
{
    return static_cast<u8>(word >> 12);
}
constexpr u16 MessageIdOf(MTypeMessageId_t word)
{
    return static_cast<u16>(word & 0x0FFF);
}
constexpr MTypeMessageId_t MakeMTypeMessageId(MessageType type, u16 id)
{
    return static_cast<MTypeMessageId_t>((static_cast<u16>(type) << 12) | (id & 0x0FFF));
}

// Appends the header in wire order and fills offsets; returns the new size
// (40 for an empty buffer).
// Inline: on every message's path. Fixed offsets of the layout above.
inline u32 Serialize(ByteVector &buffer, const DcpHeader &h, DcpHeaderOffsets &o)
{
    using detail::PutBigEndian;
    const u32 at = static_cast<u32>(buffer.size());
    if (buffer.capacity() == 0)
        buffer = ByteVector(kDcpHeaderSize); // a fresh buffer: no growth step
    else
        buffer.resize(at + kDcpHeaderSize);
    u8 *p = buffer.data() + at;
    PutBigEndian(p + 0, h.synchronization);
    p[4] = h.dcpVer;
    p[5] = h.hLen;
    PutBigEndian(p + 6, h.ttlFlags);
    p[8] = h.dProt;
    p[9] = h.dProtVer;
    PutBigEndian(p + 10, h.mTypeMessageId);
    PutBigEndian(p + 12, h.sequenceId);
    PutBigEndian(p + 14, h.packetCrc16);
    PutBigEndian(p + 16, h.srcDeviceType);
    PutBigEndian(p + 18, h.dstDeviceType);
    PutBigEndian(p + 20, h.srcUID);
    PutBigEndian(p + 28, h.dstUID);
    PutBigEndian(p + 36, h.totalLength);
    o = DcpHeaderOffsets{at,      at + 4,  at + 5,  at + 6,  at + 8,  at + 9,  at + 10, at + 12,
                         at + 14, at + 16, at + 18, at + 20, at + 28, at + 36, at + kDcpHeaderSize};
    return o.end;
}

// Reads a header at offset; returns offset + 40, or kDeserializeError (and
// leaves header unchanged) when fewer than 40 bytes follow. Values are not
// checked.
inline u32 Deserialize(const ByteVector &buffer, DcpHeader &h, u32 offset)
{
    using detail::GetBigEndian;
    if (!detail::Fits(buffer, offset, kDcpHeaderSize))
        return kDeserializeError;
    const u8 *p = buffer.data() + offset;
    h.synchronization = GetBigEndian<u32>(p + 0);
    h.dcpVer = p[4];
    h.hLen = p[5];
    h.ttlFlags = GetBigEndian<u16>(p + 6);
    h.dProt = p[8];
    h.dProtVer = p[9];
    h.mTypeMessageId = GetBigEndian<u16>(p + 10);
    h.sequenceId = GetBigEndian<u16>(p + 12);
    h.packetCrc16 = GetBigEndian<u16>(p + 14);
    h.srcDeviceType = GetBigEndian<u16>(p + 16);
    h.dstDeviceType = GetBigEndian<u16>(p + 18);
    h.srcUID = GetBigEndian<u64>(p + 20);
    h.dstUID = GetBigEndian<u64>(p + 28);
    h.totalLength = GetBigEndian<u32>(p + 36);
    return offset + kDcpHeaderSize;
}

// Finishes a message built as header then payload: patches hLen with the
// header's length in words and totalLength with the buffer size, or with
// the header length in words for an Admin message (the executives'
// declarations carry 10), and sets both in header too. Returns totalLength.
u32 PatchDcpLengths(ByteVector &buffer, DcpHeader &header, const DcpHeaderOffsets &offsets);

// Multi-line dump for debug logs.
std::string LogDcpHeader(const DcpHeader &header, const std::string &title);

// One-line names and the raw bytes; peer is the address shown.
std::string LogRawDcpHeader(const DcpHeader &header, const std::string &title, const std::string &peer);

} // namespace dcp

#endif
