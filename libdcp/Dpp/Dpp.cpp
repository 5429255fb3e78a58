// Validation tables of the power-handshake message set.
#include "dcp/Dpp.h"

namespace dcp {

namespace {

using Id = DppMessageId;
constexpr ProtocolVersion kV1 = ProtocolVersion::v1;

} // namespace

const MessageValidationVector_t &Dpp::GetMessageValidationVector() const
{
    // The key pairs version with id, so Heartbeat under another version matches nothing. A
    // function-local static keeps the returned reference valid after the call.
    static const MessageValidationVector_t vector{
        MakeMessageKey(kV1, Id::Heartbeat),
    };
    return vector;
}

const MessageDataValidationMap_t &Dpp::GetMessageDataValidationMap() const
{
    // An id belongs either here or in the vector above, never both: ShutDownAck is listed here
    // because its text travels as a StringElement.
    static const MessageDataValidationMap_t map{
        {MakeMessageKey(kV1, Id::IgnitionStatus), ElementEntry<DppIgnitionStateElement>()},
        {MakeMessageKey(kV1, Id::UploadStatus), ElementEntry<DppUploadStateElement>()},
        {MakeMessageKey(kV1, Id::ShutDown), ElementEntry<DppShutDownStateElement>()},
        {MakeMessageKey(kV1, Id::ShutDownAck), ElementEntry<StringElement>()},
    };
    return map;
}

} // namespace dcp
