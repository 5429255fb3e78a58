// Field codec: the one way every DCP and ECP byte is written and read.
//
// Serialize appends a field big-endian at the end of a byte vector and
// returns the vector's new size (the position of the next field). Writers
// never fail. Deserialize reads a field at an offset and returns the offset
// after it; a field that does not lie wholly inside the buffer is not read:
// the value is left unchanged and kDeserializeError is returned, and every
// later Deserialize given that offset fails the same way, so a reader chain
// checks once at its end (DeserializeOk). Reserialize overwrites a field
// written earlier in place; a position outside the buffer changes nothing.
//
// Layouts: u8/u16/u32/u64 at their width, most significant byte first; bool
// one byte (1/0, any non-zero reads as true); text a u32 byte count and the
// bytes; an enumeration at its underlying width; a list (std::vector) a u32
// member count and the members, a byte block being a list of u8; a map of
// texts a u32 entry count and each key followed by its value, in key order.
#ifndef DCP_SERIALIZE_H
#define DCP_SERIALIZE_H

#include "dcp/DcpTypes.h"

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace dcp {

using ByteVector = std::vector<u8>;

// Returned by Deserialize for a field that runs past the end of the buffer.
constexpr u32 kDeserializeError = 0xFFFFFFFFu;

inline bool DeserializeOk(u32 offset)
{
    return offset != kDeserializeError;
}

namespace detail {

template <typename T>
using EnableIfWord = std::enable_if_t<std::is_integral<T>::value && std::is_unsigned<T>::value &&
                                          !std::is_same<T, bool>::value,
                                      int>;

template <typename E>
using EnableIfEnum = std::enable_if_t<std::is_enum<E>::value, int>;

template <typename B>
using EnableIfBool = std::enable_if_t<std::is_same<B, bool>::value, int>;

// True when n bytes from offset lie inside the buffer.
inline bool Fits(const ByteVector &buffer, u32 offset, u64 n)
{
    return offset <= buffer.size() && buffer.size() - offset >= n;
}

// Byte order swap of an unsigned word on a little-endian processor, nothing
// on a big-endian one.
template <typename T>
inline T ToBigEndian(T v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(static_cast<u16>(v)));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(static_cast<u32>(v)));
    else if constexpr (sizeof(T) == 8)
        return static_cast<T>(__builtin_bswap64(static_cast<u64>(v)));
#endif
    return v;
}

template <typename T>
inline void PutBigEndian(u8 *out, T value)
{
    T v = ToBigEndian(value);
    std::memcpy(out, &v, sizeof v);
}

template <typename T>
inline T GetBigEndian(const u8 *in)
{
    T v;
    std::memcpy(&v, in, sizeof v);
    return ToBigEndian(v);
}

} // namespace detail

// --- integers ---------------------------------------------------------------
template <typename T, detail::EnableIfWord<T> = 0>
inline u32 Serialize(ByteVector &buffer, T value)
{
    std::size_t at = buffer.size();
    buffer.resize(at + sizeof(T));
    detail::PutBigEndian(buffer.data() + at, value);
    return static_cast<u32>(buffer.size());
}

template <typename T, detail::EnableIfWord<T> = 0>
inline u32 Deserialize(const ByteVector &buffer, T &value, u32 offset)
{
    if (!detail::Fits(buffer, offset, sizeof(T)))
        return kDeserializeError;
    value = detail::GetBigEndian<T>(buffer.data() + offset);
    return offset + static_cast<u32>(sizeof(T));
}

template <typename T, detail::EnableIfWord<T> = 0>
inline void Reserialize(ByteVector &buffer, T value, u32 offset)
{
    if (detail::Fits(buffer, offset, sizeof(T)))
        detail::PutBigEndian(buffer.data() + offset, value);
}

// --- bool (exactly bool: an int or a pointer does not silently become one) --
template <typename B, detail::EnableIfBool<B> = 0>
inline u32 Serialize(ByteVector &buffer, B value)
{
    buffer.push_back(value ? 1 : 0);
    return static_cast<u32>(buffer.size());
}

inline u32 Deserialize(const ByteVector &buffer, bool &value, u32 offset)
{
    if (!detail::Fits(buffer, offset, 1))
        return kDeserializeError;
    value = buffer[offset] != 0;
    return offset + 1;
}

// --- text -------------------------------------------------------------------
inline u32 Serialize(ByteVector &buffer, const std::string &text)
{
    Serialize(buffer, static_cast<u32>(text.size()));
    buffer.insert(buffer.end(), text.begin(), text.end());
    return static_cast<u32>(buffer.size());
}

inline u32 Serialize(ByteVector &buffer, const char *text)
{
    return Serialize(buffer, std::string(text));
}

inline u32 Deserialize(const ByteVector &buffer, std::string &text, u32 offset)
{
    u32 count = 0;
    u32 at = Deserialize(buffer, count, offset);
    if (!DeserializeOk(at) || !detail::Fits(buffer, at, count))
        return kDeserializeError;
    text.assign(reinterpret_cast<const char *>(buffer.data()) + at, count);
    return at + count;
}

// --- enumerations, at their underlying width --------------------------------
template <typename E, detail::EnableIfEnum<E> = 0>
inline u32 Serialize(ByteVector &buffer, E value)
{
    using U = std::make_unsigned_t<std::underlying_type_t<E>>;
    return Serialize(buffer, static_cast<U>(value));
}

template <typename E, detail::EnableIfEnum<E> = 0>
inline u32 Deserialize(const ByteVector &buffer, E &value, u32 offset)
{
    using U = std::make_unsigned_t<std::underlying_type_t<E>>;
    U raw = 0;
    u32 next = Deserialize(buffer, raw, offset);
    if (DeserializeOk(next))
        value = static_cast<E>(raw);
    return next;
}

// --- lists and byte blocks: u32 count, then the members ---------------------
template <typename T, typename A>
inline u32 Serialize(ByteVector &buffer, const std::vector<T, A> &list)
{
    u32 size = Serialize(buffer, static_cast<u32>(list.size()));
    if constexpr (std::is_same<T, u8>::value) {
        buffer.insert(buffer.end(), list.begin(), list.end());
        size = static_cast<u32>(buffer.size());
    } else {
        for (const T &member : list)
            size = Serialize(buffer, member);
    }
    return size;
}

// Members are appended to what the list holds. Every member takes at least
// one byte, so a count larger than the bytes left is refused before
// anything is allocated.
template <typename T, typename A>
inline u32 Deserialize(const ByteVector &buffer, std::vector<T, A> &list, u32 offset)
{
    u32 count = 0;
    u32 at = Deserialize(buffer, count, offset);
    if (!DeserializeOk(at) || !detail::Fits(buffer, at, count))
        return kDeserializeError;
    if constexpr (std::is_same<T, u8>::value) {
        list.insert(list.end(), buffer.begin() + at, buffer.begin() + at + count);
        return at + count;
    } else {
        for (u32 i = 0; i < count && DeserializeOk(at); ++i) {
            list.emplace_back();
            at = Deserialize(buffer, list.back(), at);
        }
        return at;
    }
}

// --- maps of texts: u32 count, then key and value of each entry -------------
template <typename C, typename A>
inline u32 Serialize(ByteVector &buffer, const std::map<std::string, std::string, C, A> &map)
{
    u32 size = Serialize(buffer, static_cast<u32>(map.size()));
    for (const auto &entry : map) {
        Serialize(buffer, entry.first);
        size = Serialize(buffer, entry.second);
    }
    return size;
}

// Entries are merged into what the map holds: a key the map lacks is
// inserted, a key it has gets the read value (a key given twice keeps the
// later one), keys the bytes do not name stay. Every entry takes at least
// 8 bytes (two lengths), so a count larger than the bytes left can hold is
// refused before anything is inserted. An entry that runs past the end
// stops the read there and is not merged; the entries before it are.
template <typename C, typename A>
inline u32 Deserialize(const ByteVector &buffer, std::map<std::string, std::string, C, A> &map, u32 offset)
{
    constexpr u64 kMinEntry = 2 * sizeof(u32);
    u32 count = 0;
    u32 at = Deserialize(buffer, count, offset);
    if (!DeserializeOk(at) || !detail::Fits(buffer, at, kMinEntry * count))
        return kDeserializeError;
    for (u32 i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        at = Deserialize(buffer, key, at);
        at = Deserialize(buffer, value, at);
        if (!DeserializeOk(at))
            break;
        map.insert_or_assign(std::move(key), std::move(value));
    }
    return at;
}

} // namespace dcp

#endif
