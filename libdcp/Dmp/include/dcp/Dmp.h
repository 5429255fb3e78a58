// The device-management message set between a base and the vehicle switch
// (protocol id 19): 2 messages, both of version 1 and both with an element.
#ifndef DCP_DMP_H
#define DCP_DMP_H

#include "dcp/DataProtocol.h"
#include "dcp/DmpElements.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/MessageValidation.h"

namespace dcp {

class Dmp : public DataProtocol {
public:
    using MsgId = DmpMessageId;
    static constexpr ProtocolId kProtocolId = ProtocolId::Dmp;

    ProtocolId GetProtocolId() const { return kProtocolId; }

    // (version, id) of every message without an element: none. Built on
    // first call, never changed afterwards.
    const MessageValidationVector_t &GetMessageValidationVector() const;

    // (version, id) of every message with an element, to the element's type
    // and factory. Built on first call, never changed afterwards.
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
};

} // namespace dcp

#endif
