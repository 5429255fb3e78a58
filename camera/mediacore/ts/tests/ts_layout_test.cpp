// Fixed packets, field writers and the PES packetiser of audio and
// live-view video, byte for byte.
#include "ts_layout.h"

#include "zeltest/hex.h"
#include "zeltest/ts.h"

#include <gtest/gtest.h>

#include <string.h>

using zeltest::Bytes;
using zeltest::FromHex;
using zeltest::HexDiff;

namespace {

// Expected packet from its leading bytes, filled with 0xFF to the full 188.
Bytes Packet(const std::string &hexHead)
{
    Bytes p = FromHex(hexHead);
    p.resize(TS_PACKET_SIZE, 0xFF);
    return p;
}

struct FixedPacketCase {
    const char *name;
    void (*init)(uint8_t *);
    const char *head;       // bytes before the 0xFF fill
    size_t crcFrom, crcTo;  // section bytes the CRC covers (0, 0: none)
};

// Each section starts at byte 5, after the pointer field. The PAT's section length 0x0D counts the
// 13 bytes after it, so the section ends at byte 20 and its CRC fills 17 to 20; the PMT's 0x2B
// puts the CRC at 47 in the same way.
const FixedPacketCase kFixedPackets[] = {
    {"PAT", ts_init_pat, "47 40 00 10 00 00 B0 0D 00 DF C3 00 00 00 01 E1 00 15 E6 D2 D0", 5, 17},
    {"PMT", ts_init_pmt,
     "47 41 00 10 00 02 B0 2B 00 01 C9 00 00 E0 FF F0 00"
     " 1B E1 01 F0 00 0F E1 02 F0 00 06 E1 03 F0 0A 59 08 65 6E 67 14 00 01 00 01"
     " 06 E1 04 F0 00 17 15 02 39",
     5, 47},
    {"PCR", ts_init_pcr, "47 00 FF 20 B7 50 00 00 00 00 00 00", 0, 0},
};

TEST(TsFixedPackets, BytesAndCrcAsStored)
{
    for (const FixedPacketCase &c : kFixedPackets) {
        SCOPED_TRACE(c.name);
        uint8_t pkt[TS_PACKET_SIZE];
        // The template must write all 188 bytes itself; any byte it skips stays 0xAA and shows in
        // the diff.
        memset(pkt, 0xAA, sizeof pkt);
        c.init(pkt);
        Bytes want = Packet(c.head);
        EXPECT_EQ("", HexDiff(want, pkt, sizeof pkt));
        if (c.crcTo) {
            uint32_t stored = static_cast<uint32_t>(pkt[c.crcTo]) << 24 | pkt[c.crcTo + 1] << 16 |
                              pkt[c.crcTo + 2] << 8 | pkt[c.crcTo + 3];
            EXPECT_EQ(stored, ts_crc32(pkt + c.crcFrom, c.crcTo - c.crcFrom)) << "stored CRC_32 is the section's";
            // Running this CRC over a section together with its own CRC, high byte first, leaves
            // 0. Receivers check sections this way.
            EXPECT_EQ(0u, ts_crc32(pkt + c.crcFrom, c.crcTo - c.crcFrom + 4)) << "section with CRC checks to 0";
        }
    }
}

TEST(TsFixedPackets, CrcOfKnownVectors)
{
    // CRC-32/MPEG-2 check value over "123456789", and the empty input.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x0376E6E7u, ts_crc32(digits, sizeof digits));
    // No input leaves the starting value, all ones, as there is no final inversion.
    EXPECT_EQ(0xFFFFFFFFu, ts_crc32(digits, 0));
}

TEST(TsFixedPackets, CountersWrapInTheLowNibble)
{
    uint8_t pat[TS_PACKET_SIZE];
    ts_init_pat(pat);
    // 33 steps pass the wrap twice: 0x1F must go to 0x10 without a carry into the control bits
    // above.
    for (unsigned i = 1; i <= 33; ++i) {
        increment_cc(pat);
        ASSERT_EQ(0x10u | (i % 16), pat[3]) << "after " << i << " increments";
    }
    // Only the low four bits of the value are used: 0x2B gives 0x1B.
    static const struct {
        unsigned value;
        uint8_t byte3;
    } kInsert[] = {{0, 0x10}, {15, 0x1F}, {16, 0x10}, {0x2B, 0x1B}};
    for (const auto &c : kInsert) {
        insert_cc(pat, c.value);
        EXPECT_EQ(c.byte3, pat[3]) << "insert " << c.value;
    }
    uint8_t pcr[TS_PACKET_SIZE];
    ts_init_pcr(pcr);
    insert_cc(pcr, 7);
    EXPECT_EQ(0x27, pcr[3]) << "adaptation field control kept";
}

struct PcrCase {
    uint64_t ticks;
    const char *bytes6to11;
};

// The base is ticks / 300 in 33 bits and the extension ticks % 300 in 9. One second gives base
// 90000 = 0x15F90; its upper 32 bits are 00 00 AF C8 and its lowest bit is the top bit of the next
// byte. Extension 299 = 0x12B puts its bit 8 at the bottom of that same byte and 2B in the last.
const PcrCase kPcrCases[] = {
    {0, "00 00 00 00 00 00"},
    {27000000, "00 00 AF C8 00 00"},                             // 1 s: base 90000
    {299, "00 00 00 00 01 2B"},                                  // extension at its limit
    {300ull * ((1ull << 33) - 1) + 299, "FF FF FF FF 81 2B"},    // base and extension at their limits
    {300ull * (1ull << 33) + 5, "00 00 00 00 00 05"},            // the base wraps at 33 bits
    {300ull * 0x155555555ull + 256, "AA AA AA AA 81 00"},        // alternating bits, extension bit 8
};

TEST(TsFieldWriters, PcrBaseAndExtension)
{
    for (const PcrCase &c : kPcrCases) {
        SCOPED_TRACE(c.ticks);
        uint8_t pkt[TS_PACKET_SIZE];
        ts_init_pcr(pkt);
        // The whole-field writer must clear the six bits between base and extension too, or parts
        // of 0x5A would survive in byte 10.
        memset(pkt + 6, 0x5A, 6); // earlier PCR in the template
        ts_write_pcr(pkt, c.ticks);
        Bytes want = Packet(std::string("47 00 FF 20 B7 50 ") + c.bytes6to11);
        EXPECT_EQ("", HexDiff(want, pkt, sizeof pkt));
    }
}

TEST(TsFieldWriters, PcrWritersKeepNeighbouringBits)
{
    // Offsets count from the adaptation field's flags byte, packet byte 5. af[5] is shared by the
    // base's lowest bit and the extension's highest, so each writer has to leave the other's bit
    // alone.
    uint8_t af[8] = {0x50, 0, 0, 0, 0, 0x7E, 0, 0xEE};
    set_base_pcr_value(af, 1);
    EXPECT_EQ(0xFE, af[5]) << "base bit 0 into bit 7, low 7 bits kept";
    set_ext_pcr_value(af, 0x1FF);
    EXPECT_EQ(0xFF, af[5]);
    EXPECT_EQ(0xFF, af[6]);
    // Clearing matters as much as setting: a writer that only ORs bits in would keep bit 8 from
    // the previous value.
    set_ext_pcr_value(af, 0x0FF);
    EXPECT_EQ(0xFE, af[5]) << "extension bit 8 cleared, the rest kept";
    EXPECT_EQ(0x50, af[0]);
    EXPECT_EQ(0xEE, af[7]);
}

struct PtsCase {
    uint64_t value;
    const char *bytes;
};

// The 33 bits are split 3, 15 and 15, each group followed by a marker bit of 1, which is why zero
// encodes as 21 00 01 00 01. 0x7FFF fills the last group, and 0x8000 is the lowest bit of the
// middle one: 1 << 1 | 1 = 3.
const PtsCase kPtsCases[] = {
    {(1ull << 33) - 1, "2F FF FF FF FF"},
    {0, "21 00 01 00 01"},
    {1ull << 32, "29 00 01 00 01"},
    {1ull << 30, "23 00 01 00 01"},
    {0x7FFF, "21 00 01 FF FF"},
    {0x8000, "21 00 03 00 01"},
    {(1ull << 33) + 7, "21 00 01 00 0F"}, // bits above 32 dropped
};

TEST(TsFieldWriters, PtsEncodingsAndReadBack)
{
    for (const PtsCase &c : kPtsCases) {
        SCOPED_TRACE(c.value);
        uint8_t pkt[TS_PACKET_SIZE];
        memset(pkt, 0, sizeof pkt);
        // The field is packet bytes 13 to 17; bytes 12 and 18 must stay 0.
        set_pts_value(pkt, c.value);
        EXPECT_EQ("", HexDiff(FromHex(c.bytes), pkt + 13, 5));
        EXPECT_EQ(0, pkt[12]);
        EXPECT_EQ(0, pkt[18]);
        EXPECT_EQ(c.value & ((1ull << 33) - 1), ts_get_pts(pkt + 13));
    }
}

TEST(TsFieldWriters, PtsFromTicksLeadsThePcr)
{
    // The lead of 60000 units is two thirds of a second at 90 kHz. 299 ticks are less than one
    // unit and round down to nothing.
    EXPECT_EQ(60000u, ts_pts_from_ticks(0));
    EXPECT_EQ(60000u + 90000u, ts_pts_from_ticks(27000000));
    EXPECT_EQ(60000u, ts_pts_from_ticks(299));
    // Past 2^33 the 64-bit value keeps counting; the 33-bit field wraps.
    uint64_t pts = ts_pts_from_ticks(300ull * (1ull << 33));
    EXPECT_EQ((1ull << 33) + 60000u, pts);
    uint8_t b[5];
    ts_put_pts(b, pts);
    EXPECT_EQ(60000u, ts_get_pts(b));
}

TEST(TsFieldWriters, PesPtsReadOnlyWithPtsFlags)
{
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0xFF, sizeof pkt);
    pkt[0] = 0x47;
    // A packet as the video path builds it: the PES starts at byte 4, so its flags byte is packet
    // byte 11.
    memcpy(pkt + 4, ts_video_pes_template(), TS_PAYLOAD_SIZE);
    set_pts_value(pkt, 123456789);
    EXPECT_EQ(123456789u, ts_read_pes_pts(pkt));
    // Only the flag pair for a PTS alone is read. With a DTS as well, or with neither, the result
    // is 0, which therefore also means no PTS.
    pkt[11] = 0xC1; // PTS and DTS
    EXPECT_EQ(0u, ts_read_pes_pts(pkt));
    pkt[11] = 0x01; // neither
    EXPECT_EQ(0u, ts_read_pes_pts(pkt));
}

TEST(TsFieldWriters, PesLengthAndPrivateBlock)
{
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0xEE, sizeof pkt);
    // Written high byte first into packet bytes 8 and 9, with the bytes on both sides kept.
    insert_pes_len(pkt, 0x1234);
    EXPECT_EQ("ee 12 34 ee", zeltest::ToHex(pkt + 7, 4));

    // The 16-byte block has a guard byte at each end. Its first two bytes are set here because the
    // writer leaves them as they are.
    uint8_t block[18];
    memset(block, 0xEE, sizeof block);
    block[1] = 0xA0;
    block[2] = 0xA1;
    // The third argument is stored first, then two zero bytes, then the second argument and last
    // the first, so callers must not pass them in stored order.
    set_epoch_time_private_data(block + 1, 0x11223344, 0x55667788, 0x99AABBCC);
    EXPECT_EQ("", HexDiff(FromHex("EE A0 A1 99 AA BB CC 00 00 55 66 77 88 11 22 33 44 EE"), block, sizeof block));
}

TEST(TsFieldWriters, VideoPesTemplate)
{
    Bytes want = FromHex("00 00 01 E0 00 00 84 81 16 21 00 01 00 01 00 A0 A1"
                         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The 0xFF after the 31 header bytes is what follows a frame shorter than 153 bytes in its
    // only packet.
    want.resize(TS_PAYLOAD_SIZE, 0xFF);
    EXPECT_EQ("", HexDiff(want, ts_video_pes_template(), TS_PAYLOAD_SIZE));
}

struct StuffingCase {
    unsigned payload;
    const char *head; // bytes 3.. of the packet
    size_t payloadAt;
};

// The payload ends at the packet's end, so it starts at 188 - payload. A spare of one byte is a
// length of 0 with no flags byte; with two, the length is 1 and the flags are 0; only from three
// on does 0xFF stuffing appear.
const StuffingCase kStuffing[] = {
    {183, "30 00", 5},
    {182, "30 01 00", 6},
    {181, "30 02 00 FF", 7},
    {1, "30 B6 00 FF FF", 187},
    {0, "30 B7 00 FF FF", 188},
};

TEST(TsFieldWriters, AdaptationFieldShortensThePayload)
{
    for (const StuffingCase &c : kStuffing) {
        SCOPED_TRACE(c.payload);
        uint8_t pkt[TS_PACKET_SIZE];
        memset(pkt, 0x11, sizeof pkt);
        // Written as payload only; ts_set_stuffing then has to turn the control bits from 0x10
        // into 0x30.
        ts_put_header(pkt, 0, TS_PID_AUDIO, 1, 0);
        uint8_t *payload = ts_set_stuffing(pkt, c.payload);
        EXPECT_EQ(c.payloadAt, static_cast<size_t>(payload - pkt));
        Bytes head = FromHex(c.head);
        EXPECT_EQ("", HexDiff(head, pkt + 3, head.size()));
        // Bytes 4 and 5 are the length and flags, so stuffing starts at 6. For a payload of 183
        // the loop does not run.
        for (uint8_t *q = pkt + 6; q < payload; ++q)
            ASSERT_EQ(0xFF, *q) << "stuffing at " << (q - pkt);
        for (uint8_t *q = payload; q < pkt + TS_PACKET_SIZE; ++q)
            ASSERT_EQ(0x11, *q) << "payload untouched at " << (q - pkt);
    }
}

struct PesCase {
    size_t n;
    unsigned packets;
    const char *first;   // first packet's bytes 0..
    int lastAfLength;    // -1: no adaptation field in the last packet
};

// The PES header is 14 bytes, so 170 data bytes fill the first packet. PES_packet_length is n + 8:
// 170 gives 0xB2. 65528 + 8 = 65536 no longer fits and is written as 0. With 355, one byte is left
// for a third packet, whose field is 182.
const PesCase kPesCases[] = {
    {1, 1, "47 41 02 35 A8 00", 168},
    {169, 1, "47 41 02 35 00 00 00 01 FA 00 B1 84 80 05", 0},
    {170, 1, "47 41 02 15 00 00 01 FA 00 B2 84 80 05", -1},
    {171, 2, "47 41 02 15 00 00 01 FA 00 B3 84 80 05", 182},
    {354, 2, "47 41 02 15 00 00 01 FA 01 6A 84 80 05", -1},
    {355, 3, "47 41 02 15 00 00 01 FA 01 6B 84 80 05", 182},
    {353, 2, "47 41 02 15 00 00 01 FA 01 69 84 80 05", 0},
    {65528, 357, "47 41 02 15 00 00 01 FA 00 00 84 80 05", 145}, // length past 16 bits: unbounded
};

TEST(TsPesPacketiser, AudioLayoutAndRoundTrip)
{
    for (const PesCase &c : kPesCases) {
        SCOPED_TRACE(c.n);
        Bytes data(c.n);
        for (size_t i = 0; i < c.n; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        // Exactly the expected size, so one packet too many would be refused.
        Bytes out(c.packets * TS_PACKET_SIZE);
        uint8_t cc = 5;
        // Needs all 33 bits, so a PTS cut to 32 bits would not read back.
        const uint64_t pts = 0x123456789ull;
        long written = ts_packetise_pes(out.data(), out.size(), TS_PID_AUDIO, TS_STREAM_ID_AUDIO, &cc, pts,
                                        data.data(), c.n);
        ASSERT_EQ(static_cast<long>(out.size()), written);
        EXPECT_EQ(c.packets, ts_pes_packet_count(c.n));
        EXPECT_EQ((5 + c.packets) % 16, cc);
        Bytes first = FromHex(c.first);
        EXPECT_EQ("", HexDiff(first, out.data(), first.size()));

        const uint8_t *last = out.data() + out.size() - TS_PACKET_SIZE;
        // A single-packet case has its adaptation field in the first packet, where the head bytes
        // already cover it.
        if (c.lastAfLength >= 0 && c.packets > 1) {
            EXPECT_EQ(0x30, last[3] & 0x30);
            EXPECT_EQ(c.lastAfLength, last[4]);
        } else if (c.packets > 1) {
            EXPECT_EQ(0x10, last[3] & 0x30);
        }

        std::string error;
        auto units = zeltest::ts::GatherPes(out.data(), out.size(), TS_PID_AUDIO, &error);
        EXPECT_EQ("", error);
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(5u, units[0].firstCc);
        const Bytes &pes = units[0].bytes;
        ASSERT_EQ(TS_SHORT_PES_HEADER_SIZE + c.n, pes.size());
        EXPECT_EQ(pts, ts_get_pts(pes.data() + 9));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), pes.begin() + TS_SHORT_PES_HEADER_SIZE));
    }
}

TEST(TsPesPacketiser, RefusesWithoutRoomAndWritesNothing)
{
    // 355 bytes need three packets and the output holds two. The room is checked before anything
    // is written, so neither the output nor the counter changes.
    Bytes data(355, 0x42);
    Bytes out(2 * TS_PACKET_SIZE, 0xAA);
    uint8_t cc = 9;
    EXPECT_EQ(-1, ts_packetise_pes(out.data(), out.size(), TS_PID_AUDIO, TS_STREAM_ID_AUDIO, &cc, 0, data.data(),
                                   data.size()));
    EXPECT_EQ(9, cc);
    EXPECT_EQ(Bytes(2 * TS_PACKET_SIZE, 0xAA), out);
}

TEST(TsPesPacketiser, LiveViewVideoHeaders)
{
    // A live-view frame: PES_packet_length F + 8, PTS only; counters run on
    // through a wrap.
    Bytes frame(700, 0x33);
    Bytes out(4 * TS_PACKET_SIZE);
    uint8_t cc = 14;
    ASSERT_EQ(4 * TS_PACKET_SIZE, ts_packetise_pes(out.data(), out.size(), TS_PID_VIDEO, TS_STREAM_ID_VIDEO, &cc,
                                                   60000, frame.data(), frame.size()));
    // 700 + 8 = 708 is 0x02C4. PTS 60000 is 1 * 32768 + 27232, which makes the middle group 00 03
    // and the last one D4 C1.
    EXPECT_EQ("47 41 01 1e 00 00 01 e0 02 c4 84 80 05 21 00 03 d4 c1", zeltest::ToHex(out.data(), 18));
    EXPECT_EQ("47 01 01 1f", zeltest::ToHex(out.data() + 188, 4));
    EXPECT_EQ("47 01 01 10", zeltest::ToHex(out.data() + 2 * 188, 4));
    // 700 - 170 - 2 x 184 = 162 bytes: adaptation field of 21
    EXPECT_EQ("47 01 01 31 15 00 ff", zeltest::ToHex(out.data() + 3 * 188, 7));
    // Four packets carry 14, 15, 0 and 1, so the next frame begins with 2.
    EXPECT_EQ(2, cc);
}

TEST(TsSubtitleFraming, FirstAndDataPackets)
{
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0x11, sizeof pkt);
    ts_init_subtitle_pes_packet(pkt, 0, 0);
    // The first packet carries only the 16-byte PES head, placed at its end: a field of 0xA7 = 167
    // puts it at 5 + 167 = 172. The PES length is still 0 at this point.
    Bytes want = FromHex("47 41 03 30 A7 00");
    want.resize(TS_SUBTITLE_PES_OFFSET, 0xFF);
    Bytes pes = FromHex("00 00 01 BD 00 00 84 80 05 21 00 01 00 01 20 00");
    want.insert(want.end(), pes.begin(), pes.end());
    EXPECT_EQ("", HexDiff(want, pkt, sizeof pkt));

    static const struct {
        unsigned cc, share;
        const char *head;
        size_t at;
    } kData[] = {{1, 183, "47 01 03 31 00", 5}, {2, 100, "47 01 03 32 53 00 ff", 88}, {17, 1, "47 01 03 31 b6 00", 187}};
    for (const auto &c : kData) {
        memset(pkt, 0x11, sizeof pkt);
        uint8_t *share = ts_init_subtitle_data_packet(pkt, c.cc, c.share);
        Bytes head = FromHex(c.head);
        EXPECT_EQ("", HexDiff(head, pkt, head.size())) << "share " << c.share;
        EXPECT_EQ(c.at, static_cast<size_t>(share - pkt));
    }
}

} // namespace
