// Decodes arbitrary bytes into an element; whatever decodes must encode and
// decode again to the very same element and bytes.
#ifndef DCP_FUZZ_ELEMENTFUZZING_H
#define DCP_FUZZ_ELEMENTFUZZING_H

#include "dcp/FieldElement.h"

#include <cstdlib>

namespace dcp {
namespace fuzzing {

template <typename E>
void DecodeInto(const ByteVector &buffer, u32 offset)
{
    E element;
    if (element.Decode(buffer, offset) != Status::Success)
        return;
    ByteVector once;
    element.Encode(once);
    if (once.size() > buffer.size() - offset)
        std::abort(); // claims more bytes than it was given
    E again;
    if (again.Decode(once, 0) != Status::Success || !(again == element))
        std::abort();
    ByteVector twice;
    again.Encode(twice);
    if (twice != once)
        std::abort();
}

// The first input byte picks the offset, the rest is the buffer.
template <typename... E>
void DecodeIntoEach(const u8 *data, std::size_t size)
{
    if (size == 0)
        return;
    const u32 offset = data[0] % 8;
    const ByteVector buffer(data + 1, data + size);
    (DecodeInto<E>(buffer, offset), ...);
}

} // namespace fuzzing
} // namespace dcp

#endif
