// Building a message set's validation tables (types in DataProtocol.h).
//
// A set names, for each protocol version it speaks, the messages that travel
// without an element (the validation vector) and, for those that carry one,
// the element's type and factory (the data validation map). Engines send and
// accept only what these tables name, keyed by (version, message id).
#ifndef DCP_MESSAGEVALIDATION_H
#define DCP_MESSAGEVALIDATION_H

#include "dcp/DataElement.h"
#include "dcp/DataProtocol.h"
#include "dcp/DcpTypes.h"

#include <tuple>
#include <typeindex>
#include <typeinfo>

namespace dcp {

template <typename MsgId>
MessageKey_t MakeMessageKey(ProtocolVersion version, MsgId id)
{
    return MessageKey_t{static_cast<u8>(version), static_cast<u16>(id)};
}

// The map's entry for messages carrying an element of type E.
template <typename E>
std::tuple<std::type_index, DataElementFactory_t> ElementEntry()
{
    return std::make_tuple(std::type_index(typeid(E)), DataElementFactory_t(&E::Create));
}

} // namespace dcp

#endif
