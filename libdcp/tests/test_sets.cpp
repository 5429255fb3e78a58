/*
 * Supplies the lookup tables of two small message sets and the byte form of the elements they
 * carry. Messages without data are listed in the validation vectors; those with data are in the
 * maps, which lead from protocol version and message id to an element's type and factory. An
 * element made by such a factory is filled by Decode, which must read the fields in the order
 * Encode wrote them.
 */
#include "test_sets.h"

#include <typeindex>

namespace dcp {
namespace {

constexpr u8 v1 = static_cast<u8>(ProtocolVersion::v1);
constexpr u8 v2 = static_cast<u8>(ProtocolVersion::v2);

// Takes type and factory from the same E, so the two halves of a map entry cannot disagree.
template <typename E>
std::tuple<std::type_index, DataElementFactory_t> Entry()
{
    return std::make_tuple(std::type_index(typeid(E)), DataElementFactory_t(&E::Create));
}

} // namespace

const MessageValidationVector_t &Test::GetMessageValidationVector() const
{
    // Built on the first call and shared by all instances, so the returned reference does not
    // depend on this object's lifetime.
    static const MessageValidationVector_t table{
        {v1, static_cast<u16>(TestMessageId::Ping)},
        {v2, static_cast<u16>(TestMessageId::Ping)},
    };
    return table;
}

const MessageDataValidationMap_t &Test::GetMessageDataValidationMap() const
{
    // The version is part of the key: SendStatus needs an entry for v1 and another for v2.
    static const MessageDataValidationMap_t table{
        {{v1, static_cast<u16>(TestMessageId::SendStatus)}, Entry<dcptest::StatusElement>()},
        {{v1, static_cast<u16>(TestMessageId::SendXml)}, Entry<dcptest::TextElement>()},
        {{v1, static_cast<u16>(TestMessageId::FileContent)}, Entry<dcptest::BlobElement>()},
        {{v1, dcptest::kRefusedId}, Entry<dcptest::RefusingElement>()},
        {{v2, static_cast<u16>(TestMessageId::SendStatus)}, Entry<dcptest::StatusElement>()},
    };
    return table;
}

const MessageValidationVector_t &Test02::GetMessageValidationVector() const
{
    static const MessageValidationVector_t table{
        {v1, static_cast<u16>(Test02MessageId::DeviceStatus)},
    };
    return table;
}

const MessageDataValidationMap_t &Test02::GetMessageDataValidationMap() const
{
    static const MessageDataValidationMap_t table{
        {{v1, static_cast<u16>(Test02MessageId::SendStatus)}, Entry<dcptest::StatusElement>()},
    };
    return table;
}

} // namespace dcp

namespace dcptest {

Status StatusElement::Encode(ByteVector &buffer) const
{
    dcp::Serialize(buffer, code);
    dcp::Serialize(buffer, text);
    return Status::Success;
}

Status StatusElement::Decode(const ByteVector &buffer, u32 offset)
{
    // The result is the offset where text begins. Only the last offset is tested, so a failed read
    // of code has to carry through the second call.
    u32 at = dcp::Deserialize(buffer, code, offset);
    at = dcp::Deserialize(buffer, text, at);
    return dcp::DeserializeOk(at) ? Status::Success : Status::E_Invalid_Data;
}

Status TextElement::Encode(ByteVector &buffer) const
{
    dcp::Serialize(buffer, text);
    return Status::Success;
}

Status TextElement::Decode(const ByteVector &buffer, u32 offset)
{
    return dcp::DeserializeOk(dcp::Deserialize(buffer, text, offset)) ? Status::Success : Status::E_Invalid_Data;
}

Status BlobElement::Encode(ByteVector &buffer) const
{
    dcp::Serialize(buffer, bytes);
    return Status::Success;
}

Status BlobElement::Decode(const ByteVector &buffer, u32 offset)
{
    // Clearing first keeps bytes of an earlier decode out of the new result.
    bytes.clear();
    return dcp::DeserializeOk(dcp::Deserialize(buffer, bytes, offset)) ? Status::Success : Status::E_Invalid_Data;
}

} // namespace dcptest
