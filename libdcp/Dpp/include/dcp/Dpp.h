// The power-handshake message set between a base and the vehicle switch
// (protocol id 18): 5 messages, all of version 1; Heartbeat alone travels
// without an element.
#ifndef DCP_DPP_H
#define DCP_DPP_H

#include "dcp/DataProtocol.h"
#include "dcp/DppElements.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/MessageValidation.h"

namespace dcp {

class Dpp : public DataProtocol {
public:
    using MsgId = DppMessageId;
    static constexpr ProtocolId kProtocolId = ProtocolId::Dpp;

    ProtocolId GetProtocolId() const { return kProtocolId; }

    // (version, id) of every message without an element. Built on first
    // call, never changed afterwards.
    const MessageValidationVector_t &GetMessageValidationVector() const;

    // (version, id) of every message with an element, to the element's type
    // and factory. Built on first call, never changed afterwards.
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
};

} // namespace dcp

#endif
