// Data elements described by their field list.
//
// A concrete element derives from FieldElement<itself> and names its fields
// once, in wire order:
//
//     class XmlElement : public FieldElement<XmlElement> {
//     public:
//         std::string text;
//         template <typename Self> static auto Fields(Self &e) { return std::tie(e.text); }
//     };
//
// From that list come its Create, Encode and Decode, the free Serialize and
// Deserialize of the element (Serialize.h conventions, so elements nest and
// form lists), and == between two elements of the same type. Each field is
// written and read by its own Serialize/Deserialize: a nested element inline,
// a std::vector as a u32 count and the members, a std::array as exactly its
// N members with no count.
#ifndef DCP_FIELDELEMENT_H
#define DCP_FIELDELEMENT_H

#include "dcp/DataElement.h"
#include "dcp/Serialize.h"

#include <array>
#include <memory>
#include <tuple>
#include <type_traits>

namespace dcp {

template <typename Derived>
class FieldElement;

namespace detail {

template <typename E>
using EnableIfFieldElement = std::enable_if_t<std::is_base_of<FieldElement<E>, E>::value, int>;

} // namespace detail

// --- fixed-size runs: the members only, no count ------------------------------
template <typename T, std::size_t N>
inline u32 Serialize(ByteVector &buffer, const std::array<T, N> &run)
{
    u32 size = static_cast<u32>(buffer.size());
    for (const T &member : run)
        size = Serialize(buffer, member);
    return size;
}

template <typename T, std::size_t N>
inline u32 Deserialize(const ByteVector &buffer, std::array<T, N> &run, u32 offset)
{
    for (T &member : run)
        offset = Deserialize(buffer, member, offset);
    return offset;
}

// --- an element's fields, in the order of its Fields list ----------------------
template <typename E, detail::EnableIfFieldElement<E> = 0>
u32 Serialize(ByteVector &buffer, const E &element)
{
    u32 size = static_cast<u32>(buffer.size());
    std::apply([&](const auto &...field) { ((size = Serialize(buffer, field)), ...); }, E::Fields(element));
    return size;
}

// Stops at the first field that does not lie inside the buffer: the fields
// after it keep their values and kDeserializeError is returned.
template <typename E, detail::EnableIfFieldElement<E> = 0>
u32 Deserialize(const ByteVector &buffer, E &element, u32 offset)
{
    std::apply([&](auto &...field) { ((offset = DeserializeOk(offset) ? Deserialize(buffer, field, offset) : offset), ...); },
               E::Fields(element));
    return offset;
}

template <typename E, detail::EnableIfFieldElement<E> = 0>
bool operator==(const E &a, const E &b)
{
    return E::Fields(a) == E::Fields(b);
}

template <typename E, detail::EnableIfFieldElement<E> = 0>
bool operator!=(const E &a, const E &b)
{
    return !(a == b);
}

template <typename Derived>
class FieldElement : public DataElement {
public:
    // A new element in its default state: numbers 0, bools false, texts and
    // lists empty, nested elements default.
    static UniqueDataElement_t Create() { return std::make_unique<Derived>(); }

    Status Encode(ByteVector &buffer) const override
    {
        return EncodeElement(buffer, static_cast<const Derived &>(*this));
    }

    // E_Invalid_Data when a field runs past the end of the buffer.
    Status Decode(const ByteVector &buffer, u32 offset) override
    {
        return DecodeElement(buffer, static_cast<Derived &>(*this), offset);
    }
};

} // namespace dcp

#endif
