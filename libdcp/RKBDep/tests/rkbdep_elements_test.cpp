// Database and transfer-report elements: exact bytes, the way back,
// truncation, raw status values.
#include "ElementTesting.h"

#include "dcp/RKBDepElements.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;
using testing::ExpectWireForm;

// Pins the wire layout of the database and transfer-report elements against hex text. Builders
// fill one element each, and the tests encode them to exact bytes, decode from a shifted offset,
// pass status bytes beyond the named values and cut payloads short. The report built here has
// realistic numbers, and its bytes are reused: the status test overwrites its first two, and the
// truncation test drops its last.
RKBDepTransferElement Report()
{
    RKBDepTransferElement e;
    e.transferStatus = RKBDepTransferStatus::connectedToServer;
    e.transferStatusDetail = RKBDepTransferStatusDetail::eventHTTPTransfer;
    e.eventCount = 5;
    e.eventNumber = 2;
    e.eventFileCount = 10;
    e.eventFileNumber = 3;
    e.totalFileCount = 40;
    e.totalFileNumber = 13;
    e.filePercent = 50;
    e.rateKBps = 100;
    e.rateKbps = 800;
    e.tenthValue = 0;
    e.totalKB = 1024;
    e.eventsRemaining = 4;
    return e;
}

// Two status bytes and twelve big-endian u32 make 2 + 12 * 4 = 50. For example, 800 is 0x320 and
// appears as 00 00 03 20.
const char kReportBytes[] = "03 02 00 00 00 05 00 00 00 02 00 00 00 0a 00 00 00 03 00 00 00 28 00 00 00 0d"
                            " 00 00 00 32 00 00 00 64 00 00 03 20 00 00 00 00 00 00 04 00 00 00 00 04";

// Every number its own value, so that a swapped or skipped field shows.
RKBDepTransferElement Distinct()
{
    RKBDepTransferElement e;
    e.transferStatus = RKBDepTransferStatus::maxTransferStatus;
    e.transferStatusDetail = RKBDepTransferStatusDetail::maxTransferStatusDetail;
    // Runs from 01010101 to 0c0c0c0c over the twelve fields. The four bytes of each number are
    // equal, so this shows field order but not byte order; Report covers the latter.
    u32 n = 0x01010101;
    // The pointers must stand in wire order, because the expected bytes count upwards.
    for (u32 *field : {&e.eventCount, &e.eventNumber, &e.eventFileCount, &e.eventFileNumber, &e.totalFileCount,
                       &e.totalFileNumber, &e.filePercent, &e.rateKBps, &e.rateKbps, &e.tenthValue, &e.totalKB,
                       &e.eventsRemaining}) {
        *field = n;
        n += 0x01010101;
    }
    return e;
}

// MAC, status time and reserved stay empty but still take four length bytes each: 6 + 4 + 6 + 4 +
// 1 + 4 = 25.
RKBDepKavroElementEx DeleteC1()
{
    RKBDepKavroElementEx e;
    e.kavroId = "C1";
    e.baseId = "B1";
    return e;
}

RKBDepKavroBaseUpdateElement UpdateBase()
{
    RKBDepKavroBaseUpdateElement e;
    e.baseId = "00:00:00:1a:2b:3c";
    e.baseStatus = RKBDepKavroBaseStatus::Uploading;
    return e;
}

// One different letter per text, so two swapped texts show although their lengths are equal.
RKBDepKavroBaseElement Base()
{
    RKBDepKavroBaseElement e;
    e.baseId = "M";
    e.ipAddress = "I";
    e.thirdText = "T";
    e.macAddress = "A";
    e.gateway = "G";
    e.baseStatus = RKBDepKavroBaseStatus::UploadFailed;
    return e;
}

RKBDepKavroElement Camera(RKBDepKavroStatus status)
{
    RKBDepKavroElement e;
    e.kavroId = "K";
    e.baseId = "B";
    e.statusTime = "now";
    e.kavroStatus = status;
    return e;
}

RKBDepKavroElementEx CameraEx()
{
    RKBDepKavroElementEx e;
    e.kavroId = "K";
    e.macAddress = "M";
    e.baseId = "B";
    e.statusTime = "S";
    e.kavroStatus = RKBDepKavroStatus::Docked;
    return e;
}

TEST(RKBDepElementsTest, EncodeToTheirExactBytesAndDecodeBack)
{
    testing::RunWireCases({
        {"transfer report, 50 bytes", [] { ExpectWireForm(Report(), kReportBytes); }},
        {"transfer report, every field apart",
         [] {
             ExpectWireForm(Distinct(), "06 07 01 01 01 01 02 02 02 02 03 03 03 03 04 04 04 04 05 05 05 05"
                                        " 06 06 06 06 07 07 07 07 08 08 08 08 09 09 09 09 0a 0a 0a 0a"
                                        " 0b 0b 0b 0b 0c 0c 0c 0c");
         }},
        {"delete camera C1 of B1, 25 bytes",
         [] {
             // The single zero byte after the empty status time is the camera status, left at its
             // default; the last four are the length of reserved.
             ExpectWireForm(DeleteC1(), "00 00 00 02 43 31 00 00 00 00 00 00 00 02 42 31 00 00 00 00 00 00 00 00 00");
         }},
        {"update base, 22 bytes",
         [] {
             // The id has 17 characters, hence the length 0x11, and 4 + 17 + 1 = 22.
             ExpectWireForm(UpdateBase(), "00 00 00 11 30 30 3a 30 30 3a 30 30 3a 31 61 3a 32 62 3a 33 63 01");
         }},
        {"base record",
         [] {
             ExpectWireForm(Base(), "00 00 00 01 4d 00 00 00 01 49 00 00 00 01 54 00 00 00 01 41 00 00 00 01 47 03");
         }},
        {"camera with status time now",
         [] { ExpectWireForm(Camera(RKBDepKavroStatus::Recording), "00 00 00 01 4b 00 00 00 01 42 00 00 00 03 6e 6f 77 07"); }},
        {"camera with MAC",
         [] {
             ExpectWireForm(CameraEx(), "00 00 00 01 4b 00 00 00 01 4d 00 00 00 01 42 00 00 00 01 53 03 00 00 00 00");
         }},
        {"delete base", [] { ExpectWireForm(StringElement("B1"), "00 00 00 02 42 31"); }},
    });
}

TEST(RKBDepElementsTest, FreshElementsEncodeToTheirAllZeroLayout)
{
    // Four bytes for each empty text plus one for the status: five texts give 21, three give 13.
    // Both the base record and the camera with MAC come to 21, though their status bytes stand in
    // different places.
    testing::ExpectAllZeroLayouts({
        {"RKBDepKavroBaseElement", &RKBDepKavroBaseElement::Create, 21},
        {"RKBDepKavroBaseUpdateElement", &RKBDepKavroBaseUpdateElement::Create, 5},
        {"RKBDepKavroElement", &RKBDepKavroElement::Create, 13},
        {"RKBDepKavroElementEx", &RKBDepKavroElementEx::Create, 21},
        {"RKBDepTransferElement", &RKBDepTransferElement::Create, RKBDepTransferElement::kWireSize},
        {"StringElement", &StringElement::Create, 4},
    });
}

TEST(RKBDepElementsTest, ATransferReportIsFiftyBytesFromAnyOffset)
{
    // Seven bytes already in the buffer put the report at an offset that is not a multiple of
    // four. Both calls return the position after the element, 7 + 50 = 57, which is where a
    // following element would start.
    ByteVector buffer{9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(Serialize(buffer, Report()), 7u + RKBDepTransferElement::kWireSize);
    RKBDepTransferElement back;
    EXPECT_EQ(Deserialize(buffer, back, 7), 7u + RKBDepTransferElement::kWireSize);
    EXPECT_TRUE(back == Report());
    EXPECT_EQ(back.rateKbps, 800u);
    EXPECT_EQ(back.totalKB, 1024u);
}

// Statuses travel as their raw byte; a filled reserved text is read and
// passed over.
TEST(RKBDepElementsTest, StatusesAreReadWithoutARangeCheck)
{
    RKBDepKavroElementEx camera;
    // The status 07 is followed by a reserved text of two characters, 7a 7a. It has to be read for
    // the element to end at the right place.
    ASSERT_EQ(camera.Decode(Bytes("00 00 00 01 4b 00 00 00 00 00 00 00 01 42 00 00 00 00 07 00 00 00 02 7a 7a"), 0),
              Status::Success);
    EXPECT_EQ(camera.kavroStatus, RKBDepKavroStatus::Recording);
    EXPECT_EQ(camera.kavroId, "K");
    EXPECT_EQ(camera.baseId, "B");
    EXPECT_EQ(camera.reserved, "zz");

    RKBDepKavroElement old;
    // Three empty texts take 12 bytes, so 2a is the status.
    ASSERT_EQ(old.Decode(Bytes("00 00 00 00 00 00 00 00 00 00 00 00 2a"), 0), Status::Success);
    EXPECT_EQ(static_cast<int>(old.kavroStatus), 0x2A);

    RKBDepTransferElement report;
    ByteVector bytes = Bytes(kReportBytes);
    // Both values lie above the highest named ones, 6 and 7 in the bytes of Distinct.
    bytes[0] = 0x09;
    bytes[1] = 0xFE;
    ASSERT_EQ(report.Decode(bytes, 0), Status::Success);
    EXPECT_EQ(static_cast<int>(report.transferStatus), 9);
    EXPECT_EQ(static_cast<int>(report.transferStatusDetail), 0xFE);

    RKBDepKavroBaseUpdateElement base;
    ASSERT_EQ(base.Decode(Bytes("00 00 00 00 04"), 0), Status::Success);
    EXPECT_EQ(static_cast<int>(base.baseStatus), 4);
}

TEST(RKBDepElementsTest, PayloadsShorterThanTheirFieldsAreRefused)
{
    // Each byte is two digits and a space, so the literal has 149 characters and sizeof adds the
    // terminating zero. Taking 4 off 150 removes that zero and the final " 04", leaving 146
    // characters, or 49 bytes.
    const std::string fortyNine(kReportBytes, sizeof kReportBytes - 4);
    // Several cases end exactly between two fields: the base update after its text, the camera
    // before the length of reserved, and the base record after five empty texts, with only the
    // status missing. A length of 2^32-1 added to offset 4 in 32 bits would wrap round to 3, so
    // that case also guards the bounds check.
    testing::ExpectRefused({
        {"transfer report of 49 bytes", &RKBDepTransferElement::Create, fortyNine},
        {"base id past the end", &RKBDepKavroBaseUpdateElement::Create, "00 00 00 11 30 30 01"},
        {"base update without status", &RKBDepKavroBaseUpdateElement::Create, "00 00 00 01 42"},
        {"camera without reserved", &RKBDepKavroElementEx::Create, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03"},
        {"camera text 2^32-1", &RKBDepKavroElement::Create, "ff ff ff ff 00 00 00 00"},
        {"base record cut", &RKBDepKavroBaseElement::Create, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    });
}

} // namespace
} // namespace dcp
