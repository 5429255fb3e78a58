// The two test message sets (Test 224, Test02 225) with small tables and
// elements of their own, for the engine tests and the engine benchmark.
//
//   Test v1:   Ping 8 bare; SendStatus 7 StatusElement; SendXml 9 TextElement;
//              FileContent 45 BlobElement; 10 RefusingElement
//   Test v2:   Ping 8 bare; SendStatus 7 StatusElement
//   Test02 v1: DeviceStatus 2 bare; SendStatus 1 StatusElement
#ifndef DCP_TESTS_TEST_SETS_H
#define DCP_TESTS_TEST_SETS_H

#include "dcp/DataElement.h"
#include "dcp/DataProtocol.h"
#include "dcp/MessageSetTypes.h"

#include <memory>
#include <string>

namespace dcp {

class Test : public DataProtocol {
public:
    static constexpr ProtocolId kProtocolId = ProtocolId::Test;
    using MsgId = TestMessageId;
    const MessageValidationVector_t &GetMessageValidationVector() const;
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
};

class Test02 : public DataProtocol {
public:
    static constexpr ProtocolId kProtocolId = ProtocolId::Test02;
    using MsgId = Test02MessageId;
    const MessageValidationVector_t &GetMessageValidationVector() const;
    const MessageDataValidationMap_t &GetMessageDataValidationMap() const;
};

} // namespace dcp

namespace dcptest {

using dcp::ByteVector;
using dcp::Status;
using dcp::u32;

// u32 code, then text.
class StatusElement : public dcp::DataElement {
public:
    StatusElement() = default;
    StatusElement(u32 code_, std::string text_) : code(code_), text(std::move(text_)) {}
    Status Encode(ByteVector &buffer) const override;
    Status Decode(const ByteVector &buffer, u32 offset) override;
    static std::unique_ptr<dcp::DataElement> Create() { return std::make_unique<StatusElement>(); }

    u32 code = 0;
    std::string text;
};

// One text.
class TextElement : public dcp::DataElement {
public:
    TextElement() = default;
    explicit TextElement(std::string text_) : text(std::move(text_)) {}
    Status Encode(ByteVector &buffer) const override;
    Status Decode(const ByteVector &buffer, u32 offset) override;
    static std::unique_ptr<dcp::DataElement> Create() { return std::make_unique<TextElement>(); }

    std::string text;
};

// One byte block.
class BlobElement : public dcp::DataElement {
public:
    BlobElement() = default;
    explicit BlobElement(ByteVector bytes_) : bytes(std::move(bytes_)) {}
    Status Encode(ByteVector &buffer) const override;
    Status Decode(const ByteVector &buffer, u32 offset) override;
    static std::unique_ptr<dcp::DataElement> Create() { return std::make_unique<BlobElement>(); }

    ByteVector bytes;
};

// An element that cannot be encoded (Encode answers E_Invalid_Value).
class RefusingElement : public dcp::DataElement {
public:
    Status Encode(ByteVector &) const override { return Status::E_Invalid_Value; }
    Status Decode(const ByteVector &, u32) override { return Status::E_Invalid_Data; }
    static std::unique_ptr<dcp::DataElement> Create() { return std::make_unique<RefusingElement>(); }
};

// Id of the Test message that carries a RefusingElement.
constexpr dcp::u16 kRefusedId = 10;

} // namespace dcptest

#endif
