// Companion-application elements: exact bytes, the way back, truncation.
#include "ElementTesting.h"

#include "dcp/RKDepElements.h"
#include "zel/UniquePtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>


namespace dcp {
namespace {

using testing::Bytes;
using testing::ExpectWireForm;

// Pins the wire format of the companion-application elements in both directions. Small builders
// fill elements that have no constructor for their fields, and the wire cases compare them with
// hand-written hex, decode them back and cut them short at each length. Further tests cover
// default elements, fields read from known bytes, counts larger than the buffer, and casts between
// element pointers. Expected bytes are written out instead of computed, so a change in field order
// or width fails here.
u32 Address(const char *dotted)
{
    return inet_addr(dotted); // network byte order in memory
}

IpAddrPortElement Target()
{
    return IpAddrPortElement(Address("10.0.0.2"), 8554);
}

RKDepGetEventContentElement GetContent()
{
    RKDepGetEventContentElement e;
    e.reid = "AB";
    // 258 is 0x0102, so the last two of the eight offset bytes differ and a swapped byte order
    // shows.
    e.offset = 258;
    e.target = Target();
    return e;
}

RKDepEventTagReportElement TagReport(bool critical, std::vector<EventTagAnswerElement> answers)
{
    RKDepEventTagReportElement e;
    e.critical = critical;
    e.reid = "R";
    e.answers = std::move(answers);
    return e;
}

FileContentElement File(std::string name, ByteVector content)
{
    FileContentElement e;
    e.fileName = std::move(name);
    e.content = std::move(content);
    return e;
}

RKDepEventContentElement Content(std::string reid, RKDepEventContentStatus status)
{
    RKDepEventContentElement e;
    e.reid = std::move(reid);
    e.status = status;
    return e;
}

TEST(RKDepElementsTest, EncodeToTheirExactBytesAndDecodeBack)
{
    // The string with a NUL is built with an explicit length of 3, since construction from a bare
    // literal would stop at the NUL and leave only "a".
    testing::RunWireCases({
        {"report status", [] { ExpectWireForm(RKDepReportStatusElement(RKDepReportStatus::UserInitiated), "01"); }},
        {"report status other", [] { ExpectWireForm(RKDepReportStatusElement(RKDepReportStatus::OtherInititated), "04"); }},
        {"result status", [] { ExpectWireForm(ResultStatusElement(ResultStatus::Failure), "02"); }},
        {"xml", [] { ExpectWireForm(XmlElement("<a/>"), "00 00 00 04 3c 61 2f 3e"); }},
        {"string with a NUL", [] { ExpectWireForm(StringElement(std::string("a\0b", 3)), "00 00 00 03 61 00 62"); }},
        {"address 10.0.0.2:8554", [] { ExpectWireForm(Target(), "02 00 00 0a 21 6a"); }},
        {"address 192.168.1.20:80", [] { ExpectWireForm(IpAddrPortElement(Address("192.168.1.20"), 80), "14 01 a8 c0 00 50"); }},
        {"event content paused", [] { ExpectWireForm(Content("E1", RKDepEventContentStatus::Paused), "00 00 00 02 45 31 03"); }},
        {"get event content",
         [] {
             // One line per field: the counted text "AB", the 64-bit offset 258, then the nested
             // address and port with no count or marker before them.
             ExpectWireForm(GetContent(), "00 00 00 02 41 42"
                                          " 00 00 00 00 00 00 01 02"
                                          " 02 00 00 0a 21 6a");
         }},
        {"get event content, large offset",
         [] {
             RKDepGetEventContentElement e;
             // Eight different bytes show the position of each one. The empty reid gives the four
             // zeros in front, the untouched target the six zeros behind.
             e.offset = 0x0102030405060708ull;
             ExpectWireForm(e, "00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 00 00");
         }},
        {"tag report without answers", [] { ExpectWireForm(TagReport(true, {}), "01 00 00 00 01 52 00 00 00 00"); }},
        {"tag report with two answers",
         [] {
             // After the flag and "R" comes the answer count 2. The empty tag of the second pair
             // still takes its four count bytes, followed directly by the count and byte of "n".
             ExpectWireForm(TagReport(false, {{"T", "yes"}, {"", "n"}}),
                            "00 00 00 00 01 52 00 00 00 02"
                            " 00 00 00 01 54 00 00 00 03 79 65 73"
                            " 00 00 00 00 00 00 00 01 6e");
         }},
        {"file, empty name, three bytes", [] { ExpectWireForm(File("", {0xFF, 0x00, 0x7F}), "00 00 00 00 00 00 00 03 ff 00 7f"); }},
        {"file with a name", [] { ExpectWireForm(File("t.jpg", {}), "00 00 00 05 74 2e 6a 70 67 00 00 00 00"); }},
    });
}

TEST(RKDepElementsTest, FreshElementsEncodeToTheirAllZeroLayout)
{
    // The sizes add up from the fields: a tag report is 1 flag byte, a 4-byte text count and a
    // 4-byte answer count, so 9; a content request is 4 + 8 + 6, so 18.
    testing::ExpectAllZeroLayouts({
        {"XmlElement", &XmlElement::Create, 4},
        {"StringElement", &StringElement::Create, 4},
        {"ResultStatusElement", &ResultStatusElement::Create, 1},
        {"RKDepReportStatusElement", &RKDepReportStatusElement::Create, 1},
        {"RKDepEventContentElement", &RKDepEventContentElement::Create, 5},
        {"IpAddrPortElement", &IpAddrPortElement::Create, 6},
        {"FileContentElement", &FileContentElement::Create, 8},
        {"EventTagAnswerElement", &EventTagAnswerElement::Create, 8},
        {"RKDepEventTagReportElement", &RKDepEventTagReportElement::Create, 9},
        {"RKDepGetEventContentElement", &RKDepGetEventContentElement::Create, 18},
    });
}

TEST(RKDepElementsTest, DecodedFieldsFromKnownBytes)
{
    IpAddrPortElement target;
    ASSERT_EQ(target.Decode(Bytes("02 00 00 0a 21 6a"), 0), Status::Success);
    in_addr a{};
    // The decoded number goes into s_addr without htonl, because it already has the socket
    // interface's layout.
    a.s_addr = target.address;
    EXPECT_STREQ(inet_ntoa(a), "10.0.0.2");
    EXPECT_EQ(target.port, 8554);

    // Two answers in wire order; any non-zero byte is a true flag.
    RKDepEventTagReportElement report;
    ASSERT_EQ(report.Decode(Bytes("ff 00 00 00 00 00 00 00 02"
                                  " 00 00 00 01 61 00 00 00 01 62"
                                  " 00 00 00 01 63 00 00 00 01 64"),
                            0),
              Status::Success);
    EXPECT_TRUE(report.critical);
    // Has to stop the test on a wrong size, as the lines below index both answers.
    ASSERT_EQ(report.answers.size(), 2u);
    EXPECT_EQ(report.answers[0].tag, "a");
    EXPECT_EQ(report.answers[0].answer, "b");
    EXPECT_EQ(report.answers[1].tag, "c");
    EXPECT_EQ(report.answers[1].answer, "d");
}

// Counts that promise more than the buffer holds are refused before
// anything is allocated or read.
TEST(RKDepElementsTest, CountsLargerThanTheBytesLeftAreRefused)
{
    // In the first row the count says 5 and 4 bytes follow. In the row with one answer there, the
    // eight zeros after the count form one empty pair, leaving nothing for the second.
    testing::ExpectRefused({
        {"xml text", &XmlElement::Create, "00 00 00 05 3c 61 2f 3e"},
        {"xml text 2^32-1", &XmlElement::Create, "ff ff ff ff 3c"},
        {"answers 2^32-1", &RKDepEventTagReportElement::Create, "01 00 00 00 00 ff ff ff ff 00 00"},
        {"answers 2 with one there", &RKDepEventTagReportElement::Create, "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00"},
        {"file bytes", &FileContentElement::Create, "00 00 00 00 7f ff ff ff 01 02"},
        {"content reid", &RKDepGetEventContentElement::Create, "00 01 00 00 41 42"},
        {"empty buffer", &ResultStatusElement::Create, ""},
    });
    // An offset past the end.
    EXPECT_EQ(ResultStatusElement().Decode(Bytes("01"), 2), Status::E_Invalid_Data);
}

TEST(RKDepElementsTest, ManagersBuildAndCastElements)
{
    UniqueDataElement_t element = zel::make_unique<XmlElement>("<state/>");
    // The wrong type is tried first: a failed cast must leave the element with its owner despite
    // the std::move, which the next check and the second cast rely on.
    EXPECT_EQ(zel::dynamic_unique_pointer_cast<StringElement>(std::move(element)), nullptr);
    ASSERT_NE(element, nullptr);
    std::unique_ptr<XmlElement> xml = zel::dynamic_unique_pointer_cast<XmlElement>(std::move(element));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->text, "<state/>");
}

} // namespace
} // namespace dcp
