// Payload of one DCP message: the abstract data element.
//
// A concrete element holds its fields as plain members, has a static
// Create() returning a default element, and free Serialize/Deserialize
// overloads (Serialize.h conventions) that fix its byte layout. Its Encode
// appends that layout and returns Success; its Decode reads it from an offset
// and returns Success, or E_Invalid_Data when a field runs past the end of
// the buffer (the receiver then drops the message). EncodeElement and
// DecodeElement below are the usual bodies of the two.
#ifndef DCP_DATAELEMENT_H
#define DCP_DATAELEMENT_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <memory>

namespace dcp {

class DataElement {
public:
    virtual ~DataElement() = default;

    // Appends the element's encoding at the end of buffer.
    virtual Status Encode(ByteVector &buffer) const = 0;

    // Reads the element's fields from buffer starting at offset.
    virtual Status Decode(const ByteVector &buffer, u32 offset) = 0;
};

using UniqueDataElement_t = std::unique_ptr<DataElement>;

// Encode body of an element with a free Serialize overload.
template <typename E>
Status EncodeElement(ByteVector &buffer, const E &element)
{
    Serialize(buffer, element);
    return Status::Success;
}

// Decode body of an element with a free Deserialize overload.
template <typename E>
Status DecodeElement(const ByteVector &buffer, E &element, u32 offset)
{
    return DeserializeOk(Deserialize(buffer, element, offset)) ? Status::Success : Status::E_Invalid_Data;
}

} // namespace dcp

#endif
