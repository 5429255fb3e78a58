// The hex and transport-stream readers tests share.
#include "zeltest/hex.h"
#include "zeltest/stubs.h"
#include "zeltest/ts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using zeltest::Bytes;

// Pins the exact results of the shared test readers on small inputs worked out by hand. Hex text
// is converted both ways and compared, a stub's call log is read at three stages of being written,
// and a four-packet transport stream is taken apart. The stream comes from packet(), whose header
// layout fixes the offsets, sizes and counter values expected afterwards.
TEST(Hex, TextsAndDiffs)
{
    EXPECT_EQ((Bytes{0x47, 0x40, 0x00, 0x1c}), zeltest::FromHex("47 40 00 1C"));
    EXPECT_EQ("47 40 00 1c", zeltest::ToHex(zeltest::FromHex("4740001c")));
    EXPECT_EQ("", zeltest::HexDiff(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    // The expected bytes are the first argument and the actual ones the second; positions count
    // from 0.
    EXPECT_EQ("byte 1: 09, expected 02\n", zeltest::HexDiff(Bytes{1, 2, 3}, Bytes{1, 9, 3}));
    EXPECT_EQ("length 2, expected 3\n", zeltest::HexDiff(Bytes{1, 2, 3}, Bytes{1, 2}));
}

// A stub's log read while a call is still writing its line: only finished
// lines are calls.
TEST(StubDir, ACallStillWritingItsLineIsNotRead)
{
    using Calls = std::vector<std::vector<std::string>>;
    zeltest::StubDir stubs;
    stubs.Add("tool");
    const std::string log = stubs.dir() + "/tool.calls";
    // The leading newline is a finished line without arguments, hence the empty first call. \x1f
    // separates arguments, and -K has no newline yet.
    std::ofstream(log, std::ios::app) << "\n-S\x1f-q\n-K";
    EXPECT_EQ((Calls{{}, {"-S", "-q"}}), stubs.Calls("tool"));
    std::ofstream(log, std::ios::app) << "\x1fntpd";
    EXPECT_EQ((Calls{{}, {"-S", "-q"}}), stubs.Calls("tool"));
    std::ofstream(log, std::ios::app) << "\n";
    EXPECT_EQ((Calls{{}, {"-S", "-q"}, {"-K", "ntpd"}}), stubs.Calls("tool"));
}

// Builds one 188-byte packet, with fill as payload after the header and any adaptation field. For
// pid 0x101, start set, cc 3 and a 7-byte field, bytes 1 to 4 are 41 01 33 07 and the payload
// starts at 5 + 7 = 12. A pid above 0x1FFF would spill into the flag bits, and an adaptation over
// 183 bytes would be copied past the end.
Bytes packet(uint16_t pid, bool start, unsigned cc, const Bytes &adaptation, uint8_t fill)
{
    Bytes p(188, fill);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((adaptation.empty() ? 0x10 : 0x30) | (cc & 15));
    if (!adaptation.empty()) {
        p[4] = static_cast<uint8_t>(adaptation.size());
        std::copy(adaptation.begin(), adaptation.end(), p.begin() + 5);
    }
    return p;
}

TEST(TsReader, HeadersPcrAndPesUnits)
{
    // a PCR of base 0x1FFFFFFFF and extension 299
    Bytes pcrField = {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B};
    Bytes stream;
    for (const Bytes &p : {packet(0x101, true, 3, pcrField, 0xA1), packet(0x100, false, 0, {}, 0xEE),
                           packet(0x101, false, 4, {}, 0xA2), packet(0x101, true, 6, {}, 0xB1)})
        stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(0x47); // a short tail is ignored

    auto packets = zeltest::ts::Packets(stream.data(), stream.size());
    ASSERT_EQ(4u, packets.size());
    EXPECT_TRUE(packets[0].hasPcr);
    EXPECT_EQ(0x1FFFFFFFFull, packets[0].pcrBase);
    // The extension is 9 bits: the lowest bit of the last 0xFF, worth 256, plus 0x2B, which is 43.
    EXPECT_EQ(299u, packets[0].pcrExtension);
    EXPECT_EQ(12u, packets[0].payloadStart);
    EXPECT_EQ(3u, zeltest::ts::PacketsOf(stream.data(), stream.size(), 0x101).size());
    EXPECT_EQ(1, zeltest::ts::ContinuityErrors(stream.data(), stream.size(), 0x101)) << "4 then 6";

    std::string error;
    auto units = zeltest::ts::GatherPes(stream.data(), stream.size(), 0x101, &error);
    // Offset 564 is 3 * 188, the fourth packet. The packet of pid 0x100 counts towards the offset
    // but not towards the counter sequence.
    EXPECT_EQ("counter 6 after 4 at 564\n", error);
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(3u, units[0].firstCc);
    // The first packet carries 188 - 12 = 176 payload bytes, its continuation 188 - 4 = 184.
    EXPECT_EQ(176u + 184u, units[0].bytes.size());
    EXPECT_EQ(0xA2, units[0].bytes.back());
    EXPECT_EQ(Bytes(184, 0xB1), units[1].bytes);

    // Byte 188 is the sync byte of the second packet.
    stream[188] = 0x00;
    error.clear();
    zeltest::ts::Packets(stream.data(), stream.size(), &error);
    EXPECT_EQ("no sync byte at 188\n", error);
}

} // namespace
