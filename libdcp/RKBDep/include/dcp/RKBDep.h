// The database and transfer-report message set between a base and the
// in-car recorder (protocol id 129): 11 messages (ids 1 to 9, 0x10, 0x11),
// all of version 1; Refresh alone travels without an element.
#ifndef DCP_RKBDEP_H
#define DCP_RKBDEP_H

#include "dcp/DataProtocol.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/MessageValidation.h"
#include "dcp/RKBDepElements.h"

namespace dcp {

class RKBDep : public DataProtocol {
public:
    using MsgId = RKBDepMessageId;
    static constexpr ProtocolId kProtocolId = ProtocolId::RKBDep;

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
