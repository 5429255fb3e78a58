// The group-recording and vehicle-status message set (protocol id 16):
// 7 messages, all of version 1.
#ifndef DCP_DRP_H
#define DCP_DRP_H

#include "dcp/DataProtocol.h"
#include "dcp/DrpElements.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/MessageValidation.h"

namespace dcp {

class Drp : public DataProtocol {
public:
    using MsgId = DrpMessageId;
    static constexpr ProtocolId kProtocolId = ProtocolId::Drp;

    ProtocolId GetProtocolId() const { return kProtocolId; }

    // (version, id) of every message without an element, in id order. Built
    // on first call, never changed afterwards.
    const MessageValidationVector_t &GetMessageValidationVector() const;

    // (version, id) of every message with an element, to the element's type
    // and factory. Built on first call, never changed afterwards.
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
};

} // namespace dcp

#endif
