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
u32 Serialize(ByteVector &buffer, const EcpHeader &header, EcpHeaderOffsets &offsets);

// Reads a header at offset; returns offset + 32, or kDeserializeError (and
// leaves header unchanged) when fewer than 32 bytes follow.
u32 Deserialize(const ByteVector &buffer, EcpHeader &header, u32 offset);

// Patches totalLength with the buffer size (header plus payload) in buffer
// and header. Returns it.
u32 PatchEcpLength(ByteVector &buffer, EcpHeader &header, const EcpHeaderOffsets &offsets);

// Multi-line dump and one-line names with raw bytes, for debug logs.
std::string LogEcpHeader(const EcpHeader &header, const std::string &title);
std::string LogRawEcpHeader(const EcpHeader &header, const std::string &title);

} // namespace dcp

#endif
