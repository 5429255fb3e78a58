// The display set's bytes: packet framing, segments, region geometry and
// packet counts of the two displays.
#include <string.h>

#include "sub_fixture.h"
#include "cam_common.h"
#include "sub_internal.h"

using subtest::ParsedSet;
using subtest::SubTest;

namespace {

// Returns a copy of packet i, which must lie inside the built set; the index is not checked.
std::vector<uint8_t> PacketBytes(const zelSubParams &sp, int i)
{
    const uint8_t *p = sp.displaySetPackets + static_cast<size_t>(i) * SUB_TS_PACKET_SIZE;
    return std::vector<uint8_t>(p, p + SUB_TS_PACKET_SIZE);
}

struct DisplayCase {
    bool hd;
    int fixedPackets;          // packets 0 .. end of region 43
    int displayW, displayH;
    // The last four bytes hold width - 1 and height - 1: 04 FF 02 CF is 1279 and 719, 02 CF 01 DF
    // is 719 and 479.
    uint8_t dds[11];
    int firstData[3];          // regionFirstDataPacket of regions 1..3
    int digitPackets;
    int digitAfl[3];           // adaptation lengths of a digit region's packets
    int colonPackets;
};

// An HD digit has 35 lines of 9 bytes, 315 in all, so it takes one header packet and two data
// packets. An SD digit has 22 lines of 7 bytes, 154 in all, which fit one data packet with an
// adaptation length of 183 - 154 = 29.
const DisplayCase kDisplays[] = {
    {true, 157, 1280, 720, {0x0F, 0x14, 0x00, 0x01, 0x00, 0x05, 0x10, 0x04, 0xFF, 0x02, 0xCF},
     {4, 7, 10}, 3, {116, 0, 51}, 2},
    {false, 104, 720, 480, {0x0F, 0x14, 0x00, 0x01, 0x00, 0x05, 0x10, 0x02, 0xCF, 0x01, 0xDF},
     {4, 6, 8}, 2, {116, 183 - 22 * 7}, 2},
};

class DisplaySetTest : public SubTest {};

TEST_F(DisplaySetTest, PacketsOfBothDisplays)
{
    for (const DisplayCase &c : kDisplays) {
        SCOPED_TRACE(c.hd ? "HD" : "SD");
        Build(c.hd);
        EXPECT_EQ(c.fixedPackets + sp_.officerPackets + sp_.unitPackets, sp_.numPackets);
        // The continuity counter has 4 bits and starts at 0 in packet 0, so a multiple of 16 lets
        // a repeated copy of the set continue the count without a jump.
        EXPECT_EQ(0, sp_.numPackets % 16);
        EXPECT_EQ(c.fixedPackets + SUB_SPARE_PACKETS, sp_.allocatedPackets);

        // Packet 0: payload_unit_start, adaptation field 167, the PES header.
        std::vector<uint8_t> want(SUB_TS_PACKET_SIZE, 0xFF);
        // With length 167 the payload starts at byte 5 + 167 = 172, leaving exactly the 16 PES
        // bytes below. Bytes the test does not set stay 0xFF as stuffing.
        const uint8_t head[] = {0x47, 0x41, 0x03, 0x30, 167, 0x00};
        // The five PTS bytes follow nine header bytes, so they sit at 172 + 9 = 181 in the packet,
        // where the copy test looks for them.
        const uint8_t pes[] = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x84, 0x80, 0x05,
                               0x21, 0x00, 0x01, 0x00, 0x01, 0x20, 0x00};
        memcpy(want.data(), head, sizeof head);
        memcpy(want.data() + 172, pes, sizeof pes);
        std::vector<uint8_t> got = PacketBytes(sp_, 0);
        EXPECT_EQ(want, got) << subtest::HexDiff(want, got);

        // Packets 1 and 2: the PCS (183 + 95 bytes) and then the DDS.
        got = PacketBytes(sp_, 1);
        // The segment length 0x0110 is 272: 2 bytes of page data and 6 for each of 45 regions.
        // With its 6 header bytes the segment has 278, which is 183 + 95.
        const uint8_t pcs[] = {0x47, 0x01, 0x03, 0x31, 0x00, 0x0F, 0x10, 0x00, 0x01, 0x01, 0x10, 30, 0x18, 0x01, 0x00};
        EXPECT_EQ(0, memcmp(pcs, got.data(), sizeof pcs)) << subtest::HexDiff({pcs, pcs + sizeof pcs}, got);
        got = PacketBytes(sp_, 2);
        EXPECT_EQ(0x32, got[3]);
        // This packet carries the remaining 95 bytes and the 11 of the DDS, so 183 - 106 = 77 is
        // left for the adaptation field.
        EXPECT_EQ(77, got[4]);
        EXPECT_EQ(0, memcmp(c.dds, got.data() + SUB_TS_PACKET_SIZE - 11, 11));

        for (int r = 1; r <= 3; r++)
            EXPECT_EQ(c.firstData[r - 1], sp_.regionFirstDataPacket[r - 1]) << "region " << r;
        // Regions follow each other exactly as counted.
        for (int r = 1; r < SUB_FIXED_REGIONS; r++)
            EXPECT_EQ(sp_.regionFirstDataPacket[r - 1] + getRegionNumTS(r, &sp_), sp_.regionFirstDataPacket[r]);
        // One less than the first data packet is the region's header packet, so adding the packet
        // count gives the end of the fixed part.
        EXPECT_EQ(c.fixedPackets,
                  sp_.regionFirstDataPacket[SUB_FIXED_REGIONS - 1] - 1 + getRegionNumTS(SUB_FIXED_REGIONS, &sp_));
        EXPECT_EQ(c.digitPackets, getRegionNumTS(9, &sp_));
        EXPECT_EQ(c.colonPackets, getRegionNumTS(11, &sp_));
        EXPECT_EQ(0, getRegionNumTS(44, &sp_));
        // Index 8 is region 9; starting one packet earlier includes its header packet.
        for (int k = 0; k < c.digitPackets; k++)
            EXPECT_EQ(c.digitAfl[k], PacketBytes(sp_, sp_.regionFirstDataPacket[8] - 1 + k)[4]) << k;

        // End of display set in the last packet.
        got = PacketBytes(sp_, sp_.numPackets - 1);
        const uint8_t eods[] = {0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
        // The payload starts at 5 + 176 = 181 and holds the 6-byte end segment and the closing
        // 0xFF of the PES data.
        EXPECT_EQ(176, got[4]);
        EXPECT_EQ(0, memcmp(eods, got.data() + 181, sizeof eods));

        ParsedSet s = Parse();
        ASSERT_EQ("", s.error);
        EXPECT_EQ(c.displayW, s.displayW);
        EXPECT_EQ(c.displayH, s.displayH);
        freeSubtitlesMem(&sp_);
    }
}

TEST_F(DisplaySetTest, RegionSegmentsOfADigit)
{
    Build(true);
    // The segments take 22 + 32 + 13 = 67 bytes and fill the end of the header packet. Pixel bytes
    // begin in the next packet, so overwriting pixels in place leaves these headers alone.
    const uint8_t want[67] = {
        // region composition: region 9, 23 x 35, 2-bit, CLUT 9, background 3, object 9
        0x0F, 0x11, 0x00, 0x01, 0x00, 0x10, 0x09, 0x18, 0x00, 0x17, 0x00, 0x23, 0x24, 0x09, 0x03, 0x3C,
        0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
        // CLUT 9: black, black, clear, white
        0x0F, 0x12, 0x00, 0x01, 0x00, 0x1A, 0x09, 0x00, 0x00, 0x81, 0x10, 0x80, 0x80, 0x00, 0x01, 0x81,
        0x10, 0x80, 0x80, 0x00, 0x02, 0x81, 0x00, 0x3A, 0x49, 0x00, 0x03, 0x81, 0xEA, 0x80, 0x80, 0x00,
        // object 9: 7 + 315 bytes, top 18 x 9, bottom 17 x 9
        0x0F, 0x13, 0x00, 0x01, 0x01, 0x42, 0x00, 0x09, 0x10, 0x00, 0xA2, 0x00, 0x99};
    std::vector<uint8_t> got = PacketBytes(sp_, sp_.regionFirstDataPacket[8] - 1);
    EXPECT_EQ(116, got[4]);
    // Payload is aligned to the packet's end: 5 + 116 = 121, and 121 + 67 = 188.
    std::vector<uint8_t> tail(got.end() - 67, got.end());
    EXPECT_EQ(std::vector<uint8_t>(want, want + 67), tail) << subtest::HexDiff({want, want + 67}, tail);
}

struct PosCase {
    int region;
    int hdX, hdY, sdX, sdY, hdW, sdW;
};
// Neighbouring boxes touch: region 1 starts at 467 and two digits of 23 pixels lead to region 3 at
// 513. Between the date and the time one digit width stays free: region 8 ends at 633, region 9
// starts at 656.
const PosCase kPositions[] = {
    {1, 467, 10, 245, 5, 23, 15},    {3, 513, 10, 275, 5, 14, 10},    {8, 610, 10, 340, 5, 23, 15},
    {9, 656, 10, 370, 5, 23, 15},    {11, 702, 10, 400, 5, 9, 7},     {16, 789, 10, 459, 5, 23, 15},
    {17, 375, 62, 185, 38, 27, 18},  {20, 459, 62, 240, 38, 23, 15}, {22, 505, 62, 270, 38, 9, 7},
    {27, 629, 62, 352, 38, 39, 27},  {31, 748, 62, 431, 38, 23, 15}, {37, 872, 62, 513, 38, 23, 15},
    {38, 200, 673, 100, 446, 135, 90}, {39, 375, 673, 210, 446, 63, 43}, {40, 478, 673, 273, 446, 118, 81},
    {41, 636, 673, 374, 446, 97, 66}, {42, 773, 673, 460, 446, 77, 51}, {43, 1096, 10, 591, 5, 178, 125},
};

TEST_F(DisplaySetTest, RegionsSitWhereThePageSays)
{
    for (bool hd : {true, false}) {
        SCOPED_TRACE(hd ? "HD" : "SD");
        Build(hd, "AB", "XYZ");
        ParsedSet s = Parse();
        ASSERT_EQ("", s.error);
        ASSERT_EQ(45u, s.regions.size());
        for (const PosCase &c : kPositions) {
            const subtest::Region &r = s.regions[c.region];
            EXPECT_EQ(hd ? c.hdX : c.sdX, r.x) << "region " << c.region;
            EXPECT_EQ(hd ? c.hdY : c.sdY, r.y) << "region " << c.region;
            EXPECT_EQ(hd ? c.hdW : c.sdW, r.w) << "region " << c.region;
        }
        // Identifiers end at the right edge, one below the other.
        const int right = hd ? 1274 : 716;
        // The left edge moves with the text's width, so the test checks x + w instead of x.
        EXPECT_EQ(right, s.regions[44].x + s.regions[44].w);
        EXPECT_EQ(right, s.regions[45].x + s.regions[45].w);
        EXPECT_EQ(hd ? 583 : 392, s.regions[44].y);
        EXPECT_EQ(hd ? 628 : 419, s.regions[45].y);
        EXPECT_EQ(hd ? 38 : 25, s.regions[45].h);
        // Every object decodes to its region's size with codes 1..3 only.
        for (auto &kv : s.regions) {
            std::vector<uint8_t> img = subtest::DecodeObject(kv.second);
            ASSERT_FALSE(img.empty()) << "region " << kv.first;
            // Code 0 has no meaning in this set: outline is 1, clear is 2 and ink is 3.
            for (uint8_t code : img)
                ASSERT_TRUE(code >= 1 && code <= 3) << "region " << kv.first;
        }
        freeSubtitlesMem(&sp_);
    }
}

TEST_F(DisplaySetTest, FreshSetShowsOnlyTheIdentifiersAndSeparators)
{
    Build(false);
    for (int r = 1; r <= SUB_FIXED_REGIONS; r++) {
        // Slashes and colons must already be drawn by the build, because the time update writes
        // digit regions alone. The decimal points 22 and 33 count as blank here; they appear with
        // the first position.
        bool separator = r == 3 || r == 6 || r == 11 || r == 14;
        EXPECT_EQ(!separator, Blank(r)) << "region " << r;
    }
    EXPECT_FALSE(Blank(44));
    EXPECT_FALSE(Blank(45));
}

struct PtsCase {
    uint64_t pts;
    uint8_t bytes[5];
};
// The value is taken modulo 2^33, so 2^33 + 5 is written as 5, whose last byte is 5 * 2 + 1 =
// 0x0B. For 0x123456789 the top three bits are 4, giving 0x21 + 4 * 2 = 0x29.
const PtsCase kPts[] = {
    {0, {0x21, 0x00, 0x01, 0x00, 0x01}},
    {(1ULL << 33) - 1, {0x2F, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ULL << 33) + 5, {0x21, 0x00, 0x01, 0x00, 0x0B}},
    {0x123456789ULL, {0x29, 0x8D, 0x15, 0xCF, 0x13}},
};

TEST_F(DisplaySetTest, CopyCarriesThePtsAndLeavesTheSetAlone)
{
    Build(true);
    const int n = sp_.numPackets;
    EXPECT_EQ(n, subtitlesPacketCount(&sp_));
    std::vector<uint8_t> before(sp_.displaySetPackets, sp_.displaySetPackets + n * SUB_TS_PACKET_SIZE);
    std::vector<uint8_t> out((n + 1) * SUB_TS_PACKET_SIZE, 0);
    for (const PtsCase &c : kPts) {
        ASSERT_EQ(n, subtitlesCopyDisplaySet(&sp_, out.data(), n + 1, c.pts));
        EXPECT_EQ(0, memcmp(c.bytes, &out[181], 5)) << std::hex << c.pts;
        // Everything after the five PTS bytes must equal the built set.
        EXPECT_EQ(0, memcmp(before.data() + 186, &out[186], before.size() - 186));
    }
    // The PTS goes into the copy, so the stored set keeps its zero PTS.
    EXPECT_EQ(before, std::vector<uint8_t>(sp_.displaySetPackets, sp_.displaySetPackets + before.size()));
    // One packet too few refuses the whole copy; a partial set is not delivered.
    EXPECT_EQ(0, subtitlesCopyDisplaySet(&sp_, out.data(), n - 1, 0)) << "no room";
    freeSubtitlesMem(&sp_);
    EXPECT_EQ(nullptr, sp_.displaySetPackets);
    EXPECT_EQ(nullptr, sp_.regionFirstDataPacket);
    EXPECT_EQ(0, subtitlesCopyDisplaySet(&sp_, out.data(), n + 1, 0));
    EXPECT_EQ(0, subtitlesPacketCount(&sp_));
}

TEST_F(DisplaySetTest, BuildsFromTheConfigurationRecord)
{
    std::unique_ptr<configParams_t> cfg(new configParams_t());
    // 5 is the lowest quality that selects HD, and 4 below is the highest that still selects SD.
    cfg->videoQuality = 5;
    snprintf(cfg->officerId, sizeof cfg->officerId, "%s", "J. Smith");
    memset(cfg->deviceId, 'U', sizeof cfg->deviceId); // not terminated
    ASSERT_EQ(0, subtitlesConfig(&sp_, cfg.get()));
    EXPECT_EQ(1, sp_.hd);
    ParsedSet s = Parse();
    ASSERT_EQ("", s.error);
    EXPECT_EQ(1280, s.displayW);
    cfg->videoQuality = 4;
    // Called without freeing first, so this also covers the replacement of an HD set by an SD one.
    ASSERT_EQ(0, subtitlesConfig(&sp_, cfg.get()));
    EXPECT_EQ(0, sp_.hd);
    EXPECT_EQ(720, Parse().displayW);
    EXPECT_TRUE(log_->contains("Initializing global params...(HD = 0)"));
    // The expected numbers belong together: 104 fixed packets plus 160 spare make 264, and 278
    // bytes of PCS plus 11 of DDS make 289.
    EXPECT_TRUE(log_->contains("Num TS needed: 104 "));
    EXPECT_TRUE(log_->contains("Allocating 264 num of TS packets"));
    EXPECT_TRUE(log_->contains("PCS DDS length: 289"));
}

} // namespace
