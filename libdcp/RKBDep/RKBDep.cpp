// Validation tables of the database and transfer-report message set.
#include "dcp/RKBDep.h"

namespace dcp {

namespace {

using Id = RKBDepMessageId;
// Lists which (version, id) keys belong to the set, in two tables: keys that travel alone, and
// keys that travel with an element of a given type. An id belongs in just one of them.
constexpr ProtocolVersion kV1 = ProtocolVersion::v1;

} // namespace

const MessageValidationVector_t &RKBDep::GetMessageValidationVector() const
{
    static const MessageValidationVector_t vector{
        MakeMessageKey(kV1, Id::Refresh),
    };
    return vector;
}

const MessageDataValidationMap_t &RKBDep::GetMessageDataValidationMap() const
{
    // Add, delete and update of a camera share one element type, so the id alone tells the
    // operations apart. The Ex ids need their own type because that element also carries the MAC.
    static const MessageDataValidationMap_t map{
        {MakeMessageKey(kV1, Id::TransferReport), ElementEntry<RKBDepTransferElement>()},
        {MakeMessageKey(kV1, Id::AddBase), ElementEntry<RKBDepKavroBaseElement>()},
        {MakeMessageKey(kV1, Id::DeleteBase), ElementEntry<StringElement>()},
        {MakeMessageKey(kV1, Id::UpdateBase), ElementEntry<RKBDepKavroBaseUpdateElement>()},
        {MakeMessageKey(kV1, Id::AddKavro), ElementEntry<RKBDepKavroElement>()},
        {MakeMessageKey(kV1, Id::DeleteKavro), ElementEntry<RKBDepKavroElement>()},
        {MakeMessageKey(kV1, Id::UpdateKavro), ElementEntry<RKBDepKavroElement>()},
        {MakeMessageKey(kV1, Id::AddKavroEx), ElementEntry<RKBDepKavroElementEx>()},
        {MakeMessageKey(kV1, Id::DeleteKavroEx), ElementEntry<RKBDepKavroElementEx>()},
        {MakeMessageKey(kV1, Id::UpdateKavroEx), ElementEntry<RKBDepKavroElementEx>()},
    };
    return map;
}

} // namespace dcp
