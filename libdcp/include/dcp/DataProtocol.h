// Base of every message-set class, the tables a set gives its engines, and
// the tag classes that name the sets.
//
// A message-set class (RKDep, Drp, Dpp, ...) derives from DataProtocol and
// provides, for ProtocolEngine<P> and MessageEngine:
//   static constexpr ProtocolId kProtocolId;   the set's protocol
//   using MsgId = <the set's message-id enumeration>;
//   const MessageValidationVector_t &GetMessageValidationVector() const;
//       (version, id) of every message that travels without an element
//   const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
//       (version, id) -> (element type, factory) of every other message
// Both tables are built once (function-local constants) and shared by every
// engine of the set. Here the sets are only declared, so that templates
// keyed by set (MsgIdMapper) can be used without pulling the sets in. Dcp
// and Ecp name the two administrative sets.
#ifndef DCP_DATAPROTOCOL_H
#define DCP_DATAPROTOCOL_H

#include "dcp/DcpTypes.h"

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <typeindex>
#include <vector>

namespace dcp {

class DataElement;

// (ProtocolVersion, message id).
using MessageKey_t = std::tuple<u8, u16>;
using MessageValidationVector_t = std::vector<MessageKey_t>;
using DataElementFactory_t = std::function<std::unique_ptr<DataElement>()>;
using MessageDataValidationMap_t = std::map<MessageKey_t, std::tuple<std::type_index, DataElementFactory_t>>;

class DataProtocol {
public:
    virtual ~DataProtocol() = default;
};

class Dcp;
class Ecp;
class Drp;
class Dpp;
class Dmp;
class RKDep;
class RKBDep;
class Test;
class Test02;

} // namespace dcp

#endif
