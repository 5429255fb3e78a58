// Power-handshake elements: exact bytes, the way back, truncation, raw
// state values.
#include "ElementTesting.h"

#include "dcp/DppElements.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;
using testing::ExpectWireForm;

TEST(DppElementsTest, EncodeToTheirExactBytesAndDecodeBack)
{
    testing::RunWireCases({
        {"ignition on", [] { ExpectWireForm(DppIgnitionStateElement(DppIgnitionState::on), "02"); }},
        {"shut down now", [] { ExpectWireForm(DppShutDownStateElement(DppShutDownState::now), "03"); }},
        {"uploading to 10.0.0.25, 14 bytes",
         [] {
             // One state byte, a u32 count of 9 and the nine characters make 14 bytes.
             ExpectWireForm(DppUploadStateElement(DppUploadState::uploading, "10.0.0.25"),
                            "02 00 00 00 09 31 30 2e 30 2e 30 2e 32 35");
         }},
        {"idle without address", [] { ExpectWireForm(DppUploadStateElement(DppUploadState::idle, ""), "01 00 00 00 00"); }},
        {"a switch's upload state 4",
         [] { ExpectWireForm(DppUploadStateElement(DppUploadState::setupEncryptionPath2, "a"), "04 00 00 00 01 61"); }},
        {"acknowledgement for 1a2b3c, 21 bytes",
         [] {
             // The count 0x11 is 17, the length of the address text, and 4 + 17 gives the 21
             // bytes.
             ExpectWireForm(StringElement("00:00:00:1a:2b:3c"),
                            "00 00 00 11 30 30 3a 30 30 3a 30 30 3a 31 61 3a 32 62 3a 33 63");
         }},
    });
}

TEST(DppElementsTest, FreshElementsEncodeToTheirAllZeroLayout)
{
    // The sizes are the smallest each element can encode to: one byte for a lone state, 4 for an
    // empty text's count, and 5 for the upload state with both. A fresh upload state is 0, which
    // differs from idle, encoded as 1.
    testing::ExpectAllZeroLayouts({
        {"DppIgnitionStateElement", &DppIgnitionStateElement::Create, 1},
        {"DppShutDownStateElement", &DppShutDownStateElement::Create, 1},
        {"DppUploadStateElement", &DppUploadStateElement::Create, 5},
        {"StringElement", &StringElement::Create, 4},
    });
}

// States travel as their raw byte: a value outside the enumeration reaches
// the receiver unchanged.
TEST(DppElementsTest, StatesAreReadWithoutARangeCheck)
{
    DppShutDownStateElement shutDown;
    ASSERT_EQ(shutDown.Decode(Bytes("02"), 0), Status::Success);
    EXPECT_EQ(shutDown.shutDownState, DppShutDownState::cancelled);
    // The same element is decoded a second time, so the 7 has to replace the cancelled state left
    // by the first read.
    ASSERT_EQ(shutDown.Decode(Bytes("07"), 0), Status::Success);
    EXPECT_EQ(static_cast<int>(shutDown.shutDownState), 7);

    DppIgnitionStateElement ignition;
    ASSERT_EQ(ignition.Decode(Bytes("ff"), 0), Status::Success);
    EXPECT_EQ(static_cast<int>(ignition.ignitionState), 0xFF);

    DppUploadStateElement upload;
    // The state byte is followed by a zero count, the shortest complete upload payload; the state
    // alone would be refused.
    ASSERT_EQ(upload.Decode(Bytes("05 00 00 00 00"), 0), Status::Success);
    EXPECT_EQ(upload.uploadState, DppUploadState::defineZR8Gateway);
    EXPECT_EQ(upload.serverAddress, "");
}

TEST(DppElementsTest, SizesAndOffsetsChainFromWhereTheBufferStands)
{
    const DppUploadStateElement uploading(DppUploadState::uploading, "10.0.0.25");
    ByteVector buffer;
    // Serialize returns the buffer's size after appending, which equals the element's length only
    // because the buffer was empty.
    EXPECT_EQ(Serialize(buffer, uploading), 14u);
    DppUploadStateElement back;
    EXPECT_EQ(Deserialize(buffer, back, 0), 14u);
    EXPECT_TRUE(back == uploading);

    // Two elements back to back, read by chaining the offsets.
    EXPECT_EQ(Serialize(buffer, DppShutDownStateElement(DppShutDownState::pending)), 15u);
    // The buffer keeps the first 14 bytes, so the totals accumulate: one byte for the shutdown
    // state gives 15, and five for the idle upload give 20.
    EXPECT_EQ(Serialize(buffer, DppUploadStateElement(DppUploadState::idle, "")), 20u);
    DppUploadStateElement first;
    DppShutDownStateElement second;
    // The element starts with another state and a leftover address to show that decoding a text
    // replaces it, even with an empty one. This differs from maps, whose held entries stay.
    DppUploadStateElement third(DppUploadState::uploading, "stale");
    u32 at = Deserialize(buffer, first, 0);
    // Each call starts where the previous one stopped, at 0, 14 and 15. The elements carry no type
    // mark, so they must be read in the order they were written.
    at = Deserialize(buffer, second, at);
    at = Deserialize(buffer, third, at);
    EXPECT_EQ(at, 20u);
    EXPECT_TRUE(first == uploading);
    EXPECT_EQ(second.shutDownState, DppShutDownState::pending);
    EXPECT_TRUE(third == DppUploadStateElement(DppUploadState::idle, ""));
}

TEST(DppElementsTest, PayloadsShorterThanTheirFieldsAreRefused)
{
    // The cut address announces 9 bytes and has 3; the cut acknowledgement announces 17 and has 2.
    // The count 2^32-1 covers overflow: added to the offset 5 in 32 bits it would wrap to 4 and
    // seem to fit.
    testing::ExpectRefused({
        {"no ignition byte", &DppIgnitionStateElement::Create, ""},
        {"no shutdown byte", &DppShutDownStateElement::Create, ""},
        {"upload state alone", &DppUploadStateElement::Create, "02"},
        {"address longer than the rest", &DppUploadStateElement::Create, "02 00 00 00 09 31 30 2e"},
        {"address 2^32-1", &DppUploadStateElement::Create, "02 ff ff ff ff 31"},
        {"acknowledgement cut", &StringElement::Create, "00 00 00 11 30 30"},
    });
}

} // namespace
} // namespace dcp
