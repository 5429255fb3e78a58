// Name texts of every DCP enumeration, for log lines and dumps only.
//
// Each enumeration has a constant table from value to "Enum::Value" text,
// complete before main and never changed afterwards: any thread may read it
// without a lock. A value without a row gives the empty text (and stream
// output writes nothing); a lookup never changes a table.
#ifndef DCP_NAMETABLES_H
#define DCP_NAMETABLES_H

#include "dcp/DataProtocol.h"
#include "dcp/DcpTypes.h"
#include "dcp/MessageSetTypes.h"

#include <map>
#include <type_traits>
#include <ostream>
#include <string>

namespace dcp {

// Every enumeration with a name table.
#define DCP_NAMED_ENUMS(X)                                                      \
    X(Status)                                                                   \
    X(ProtocolId)                                                               \
    X(ProtocolVersion)                                                          \
    X(MessageType)                                                              \
    X(DeviceType)                                                               \
    X(DcpMessageId)                                                             \
    X(EcpMessageId)                                                             \
    X(EngineEvent)                                                              \
    X(ConnectionType)                                                           \
    X(ConnectionEvent)                                                          \
    X(NegotiationState)                                                         \
    X(ExecutiveEvent)                                                           \
    X(DrpMessageId)                                                             \
    X(RecordingState)                                                           \
    X(IgnitionState)                                                            \
    X(DppIgnitionState)                                                         \
    X(DppUploadState)                                                           \
    X(DppShutDownState)                                                         \
    X(DppMessageId)                                                             \
    X(DmpMessageId)                                                             \
    X(RKDepReportStatus)                                                        \
    X(RKDepEventContentStatus)                                                  \
    X(ResultStatus)                                                             \
    X(RKDepMessageId)                                                           \
    X(RKBDepTransferStatus)                                                     \
    X(RKBDepTransferStatusDetail)                                               \
    X(RKBDepKavroBaseStatus)                                                    \
    X(RKBDepKavroStatus)                                                        \
    X(RKBDepMessageId)                                                          \
    X(TestMessageId)                                                            \
    X(Test02MessageId)

// GetCharString(value): the value's text as a NUL-terminated string that
// lives as long as the process, "" when the value has no row.
// operator<<: writes the same text.
#define DCP_DECLARE_NAMES(Enum)                                                 \
    const char *GetCharString(const Enum &value);                               \
    std::ostream &operator<<(std::ostream &os, Enum value);
DCP_NAMED_ENUMS(DCP_DECLARE_NAMES)
#undef DCP_DECLARE_NAMES

// Text of a message id of set P ("DcpMessageId::DeclaringDiscoverable"), or
// the empty text. Defined for Dcp, Ecp, Drp, Dpp, Dmp, RKDep, RKBDep, Test
// and Test02.
template <typename P>
const std::string &MsgIdMapper(u16 messageId);

template <> const std::string &MsgIdMapper<Dcp>(u16 messageId);
template <> const std::string &MsgIdMapper<Ecp>(u16 messageId);
template <> const std::string &MsgIdMapper<Drp>(u16 messageId);
template <> const std::string &MsgIdMapper<Dpp>(u16 messageId);
template <> const std::string &MsgIdMapper<Dmp>(u16 messageId);
template <> const std::string &MsgIdMapper<RKDep>(u16 messageId);
template <> const std::string &MsgIdMapper<RKBDep>(u16 messageId);
template <> const std::string &MsgIdMapper<Test>(u16 messageId);
template <> const std::string &MsgIdMapper<Test02>(u16 messageId);

using MsgIdMapperFn = const std::string &(*)(u16 messageId);

// The message-name registry: one mapper per protocol that has message names
// (nine entries; none for Mmp, Dap, RKBDbp or All).
const std::map<ProtocolId, MsgIdMapperFn> &MsgIdMapperRegistry();

// The registry's mapper for a protocol, or nullptr.
MsgIdMapperFn FindMsgIdMapper(ProtocolId_t protocol);

// Name of a message for dumps: the mapper's text for (protocol, id), or
// "Unknown" when the protocol has no mapper.
const std::string &MessageName(ProtocolId_t protocol, u16 messageId);

// Name of a raw value of enumeration E that may lie outside E's range (a
// 16-bit messageType read as MessageType): "" when it does not fit.
template <typename E>
const char *GetCharStringOfRaw(u64 raw)
{
    using U = std::underlying_type_t<E>;
    if (raw > static_cast<u64>(static_cast<std::make_unsigned_t<U>>(~std::make_unsigned_t<U>{0})))
        return "";
    return GetCharString(static_cast<E>(static_cast<U>(raw)));
}

// The part of a name text after "::" (the whole text when it has none).
const char *ShortName(const char *text);

} // namespace dcp

#endif
