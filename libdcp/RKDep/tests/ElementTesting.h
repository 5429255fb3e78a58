// Checks shared by the message-set tests: exact bytes of an element, its
// way back, refusal of every truncation, and a set's validation tables.
#ifndef DCP_TESTS_ELEMENTTESTING_H
#define DCP_TESTS_ELEMENTTESTING_H

#include "dcp/FieldElement.h"
#include "dcp/MessageValidation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <typeindex>
#include <vector>

namespace dcp {
namespace testing {

inline std::string Hex(const ByteVector &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u8 b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// "01 0a ff" (spaces optional) to bytes.
inline ByteVector Bytes(const std::string &hex)
{
    ByteVector out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes put in front of an element so that its offset is not 0.
static const ByteVector kPrefix{0xE1, 0xE2, 0xE3};

// The element encodes to exactly `hex`, decodes from those bytes (behind a
// prefix) back to itself, and every shorter buffer decodes to E_Invalid_Data.
template <typename E>
void ExpectWireForm(const E &element, const std::string &hex)
{
    ByteVector alone;
    EXPECT_EQ(element.Encode(alone), Status::Success);
    EXPECT_EQ(Hex(alone), Hex(Bytes(hex)));

    ByteVector buffer = kPrefix;
    element.Encode(buffer);
    UniqueDataElement_t back = E::Create();
    const u32 offset = static_cast<u32>(kPrefix.size());
    ASSERT_EQ(back->Decode(buffer, offset), Status::Success);
    const E *typed = dynamic_cast<const E *>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(*typed == element) << "decoded element differs";

    for (std::size_t cut = offset; cut < buffer.size(); ++cut) {
        ByteVector shorter(buffer.begin(), buffer.begin() + static_cast<long>(cut));
        EXPECT_EQ(E::Create()->Decode(shorter, offset), Status::E_Invalid_Data) << "cut to " << cut << " bytes";
    }
}

// A named check of one element's wire form (ExpectWireForm).
struct WireCase {
    const char *what;
    std::function<void()> check;
};

inline void RunWireCases(const std::vector<WireCase> &cases)
{
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// A factory and the size of the all-zero layout its fresh element encodes to.
struct FreshCase {
    const char *what;
    DataElementFactory_t create;
    std::size_t size;
};

inline void ExpectAllZeroLayouts(const std::vector<FreshCase> &cases)
{
    for (const FreshCase &c : cases) {
        ByteVector buffer;
        EXPECT_EQ(c.create()->Encode(buffer), Status::Success) << c.what;
        EXPECT_EQ(Hex(buffer), Hex(ByteVector(c.size, 0))) << c.what;
    }
}

// Bytes the factory's element must refuse to decode from offset 0.
struct RefusedCase {
    const char *what;
    DataElementFactory_t create;
    std::string bytes;
};

inline void ExpectRefused(const std::vector<RefusedCase> &cases)
{
    for (const RefusedCase &c : cases)
        EXPECT_EQ(c.create()->Decode(Bytes(c.bytes), 0), Status::E_Invalid_Data) << c.what;
}

// One message id of a set and the element type it carries (null: none).
struct SetRow {
    u16 id;
    const std::type_info *element;
};

// Each row's id is named exactly once, at v1 only: in the vector when it
// carries no element, else in the map with its type and a factory making
// that type. The vector lists its ids in the rows' order, and nothing else
// is in either table.
template <typename P>
void ExpectSetTables(const std::vector<SetRow> &rows)
{
    const P set;
    const MessageValidationVector_t &vector = set.GetMessageValidationVector();
    const MessageDataValidationMap_t &map = set.GetMessageDataValidationMap();

    MessageValidationVector_t expectedVector;
    std::size_t withElement = 0;
    for (const SetRow &row : rows) {
        SCOPED_TRACE("id " + std::to_string(row.id));
        const MessageKey_t v1{1, row.id};
        if (row.element == nullptr) {
            expectedVector.push_back(v1);
            EXPECT_EQ(map.count(v1), 0u);
            continue;
        }
        ++withElement;
        auto found = map.find(v1);
        ASSERT_NE(found, map.end());
        EXPECT_EQ(std::get<0>(found->second), std::type_index(*row.element));
        UniqueDataElement_t made = std::get<1>(found->second)();
        ASSERT_NE(made, nullptr);
        const DataElement &madeRef = *made;
        EXPECT_EQ(std::type_index(typeid(madeRef)), std::type_index(*row.element));
        for (u8 version : {0, 2, 3})
            EXPECT_EQ(map.count(MessageKey_t{version, row.id}), 0u) << "version " << int(version);
    }
    EXPECT_EQ(vector, expectedVector);
    EXPECT_EQ(map.size(), withElement);
    // The same tables on every call and from every set object.
    EXPECT_EQ(&P().GetMessageValidationVector(), &vector);
    EXPECT_EQ(&P().GetMessageDataValidationMap(), &map);
}

} // namespace testing
} // namespace dcp

#endif
