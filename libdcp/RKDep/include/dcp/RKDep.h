// The message set between the camera and its companion application
// (protocol id 128): 45 messages, all of version 1.
#ifndef DCP_RKDEP_H
#define DCP_RKDEP_H

#include "dcp/DataProtocol.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/MessageValidation.h"
#include "dcp/RKDepElements.h"

namespace dcp {

class RKDep : public DataProtocol {
public:
    using MsgId = RKDepMessageId;
    static constexpr ProtocolId kProtocolId = ProtocolId::RKDep;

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
