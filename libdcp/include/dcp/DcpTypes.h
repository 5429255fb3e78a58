// Enumerations, status codes and type aliases shared by every part of the DCP
// library and by every program that speaks DCP or ECP.
//
// Every enumeration is scoped with a fixed underlying type. The width at which
// a value travels is fixed by the header field or payload field carrying it,
// never by the enumeration. Name texts for logging live in NameTables.h.
#ifndef DCP_DCPTYPES_H
#define DCP_DCPTYPES_H

#include <cstdint>

namespace dcp {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;

// Result of every library operation. Success is 0, everything else a failure.
// Never on the wire.
enum class Status : s32 {
    Success = 0,
    Shutdown = 1,
    E_Queue_Empty = 2,
    E_Offline = 3,
    E_Illegal_Operation = 4,
    E_Invalid_MsgId = 5,
    E_Invalid_Data = 6,
    E_Invalid_Value = 7,
    E_Bad_Cast = 8,
    E_Timeout = 9,
    E_Conn_Recv = 10,
    E_Conn_Send = 11,
    E_Conn_Closed = 12,
    E_Sock_Open = 13,
    E_Sock_Bind = 14,
    E_Sock_Closed = 15,
    E_Sock_Send = 16,
    E_Sock_Recv = 17,
    E_Sock_Addr = 18,
    E_Sock_Listen = 19,
    E_Sock_Accept = 20,
    E_Sock_Connect = 21,
    E_Sock_Options = 22,
    E_Sock_Not_Open = 23,
    E_Send = 24,
    E_Recv = 25,
    E_Select = 26,
    E_Trigger_Set = 27,
    E_Trigger_Arm = 28,
    E_Trigger_Clr = 29,
    E_Forward = 30,
    E_Relay = 31,
    E_FSM_Error = 32,
    E_Unknown = -1,
};

// Protocol (message set) of a message: dProt of the DCP header, protocolId
// of the ECP header.
enum class ProtocolId : u8 {
    Dcp = 0,
    Ecp = 1,
    Mmp = 2,
    Drp = 16,
    Dap = 17,
    Dpp = 18,
    Dmp = 19,
    RKBDbp = 64,
    RKDep = 128,
    RKBDep = 129,
    Test = 224,
    Test02 = 225,
    All = 255,
};

enum class ProtocolVersion : u8 {
    Unsupported = 0,
    v1 = 1,
    v2 = 2,
    v3 = 3,
};

// Class of a message: bits 15-12 of the DCP mTypeMessageId, the whole ECP
// messageType field.
enum class MessageType : u8 {
    Command = 1,
    Report = 2,
    Request = 3,
    Response = 4,
    Subscribe = 5,
    Notify = 6,
    User = 10,
    Admin = 11,
    Ack = 12,
    Trying = 13,
    NAck = 14,
};

enum class DeviceType : u16 {
    OnePieceKAVROExtended = 0x0001,
    OnePieceKAVROStandard = 0x0002,
    TwoPieceKAVRO = 0x0003,
    OnePieceWKAVRO = 0x0004,
    Deprecated_1 = 0x0010,
    Deprecated_2 = 0x0011,
    TwoPieceWKAVRO = 0x0012,
    HX2 = 0x2000,
    ZR8Core = 0x2001,
    ZR8Plus = 0x2002,
    Tavrel = 0x4000,
    KAVROBase = 0x4001,
    PoeHubUnit = 0x4002,
    iPhone = 0x6001,
    iPad = 0x6002,
    iPod = 0x6003,
    AndroidPhone = 0x6101,
    AndroidTablet = 0x6102,
    Ubiquiti = 0x8001,
    Mikrotik = 0x8002,
    Unknown = 0xFFFE,
    Any = 0xFFFF,
};

// Carriers of the header fields.
using ProtocolId_t = u8;
using ProtocolVersion_t = u8;
using DeviceType_t = u16;
using DeviceUID_t = u64;
using MessageId_t = u16;
using MTypeMessageId_t = u16;
using SequenceId_t = u16;

// Transmission flags an application passes with every message it sends.
using Flags = u16;

// The identity that addresses every device.
constexpr DeviceUID_t kAllDevicesUID = ~DeviceUID_t{0};

// Administrative messages between executives (Admin class, dProt Dcp).
enum class DcpMessageId : u16 {
    DeclaringVersion = 1,
    AcceptingVersion = 2,
    DeclaringFirewall = 3,
    DeclaringDiscoverable = 4,
};

// Administrative messages between an executive and its engines.
enum class EcpMessageId : u16 {
    Subscribe = 1,
    SetVersion = 2,
    TakeOnline = 3,
    TakeOffline = 4,
    PeerDetected = 5,
    PeerDropped = 6,
    PeerPurged = 7,
    PeerReset = 8,
    // Engine to executive and back: the executive returns it to the engines
    // of its protocol once the messages the engine sent before it have gone
    // out to the network.
    Flush = 9,
};

// What an engine reports to its application. Memory only.
enum class EngineEvent : s32 {
    Online = 1,
    Offline = 2,
    SetVersion = 3,
    PeerDetected = 4,
    PeerDropped = 5,
    PeerPurged = 6,
    PeerReset = 7,
};

struct EngineEventInfo {
    EngineEvent event{};
    DeviceType_t srcDeviceType = 0;
    DeviceUID_t srcUID = 0;
};

// Kind of a connection. Memory only.
enum class ConnectionType : int {
    Invalid = 0,
    TCP = 1,
    UDP = 2,
    Unknown = -1,
};

// Events of the TCP connection state machine. Memory only.
enum class ConnectionEvent : int {
    Activate = 0,
    Initialize = 1,
    Open = 2,
    Connect = 3,
    Bind = 4,
    Listen = 5,
    Accept = 6,
    Operate = 7,
    Close = 8,
};

// Negotiation state of one protocol in the executive. Memory only.
enum class NegotiationState : s32 {
    Unnegotiated = 0,
    Declaring = 1,
    Accepting = 2,
    Negotiated = 3,
    Unknown = 4,
};

// Events the executive reports to its application. Memory only.
enum class ExecutiveEvent : s32 {
    DeviceAssociation = 1,
};

// Destination of discovery broadcasts.
constexpr const char kDcpBroadcastAddress[] = "255.255.255.255";

// Largest message (header included) any peer may send on a DCP or ECP
// stream, for every message set. A header announcing more is a receive error
// that ends the connection; nothing of that size is allocated.
constexpr u32 kMaxMessageLength = 64u * 1024u * 1024u;

} // namespace dcp

#endif
