/*
 * The display set: one DVB subtitle PES (ETSI EN 300 743) cut into TS
 * packets (ISO/IEC 13818-1) on PID 0x0103, built once; geometry and glyph
 * tables of the two displays.
 *
 * Packet order: 0 the PES header, 1-2 the page composition and display
 * definition segments, then per region 1..43 a header packet (region
 * composition, CLUT definition and object data segment header in its last
 * 67 bytes) followed by its pixel-data packets, then regions 44 and 45 (the
 * identifier texts) whose last packet ends the display set. Packet i carries
 * continuity counter i mod 16 and the set has a multiple of 16 packets.
 */
#include <stdlib.h>
#include <string.h>

#include "cam_common.h"
#include "sub_internal.h"
#include "sub_log.h"

namespace mediasub {
namespace {

// Builds a complete subtitle display set in memory, so that later updates need only overwrite
// pixel data in packets whose place is fixed. Geometry and glyph tables are made once per display
// size and shared; subtitlesConfig picks a pair, counts the packets, frames them, writes the
// segments and draws the first contents. The identifier texts come before the page composition,
// which needs their positions. Building, freeing, counting and copying hold the lock in
// zelSubParams, and subtitlesCopyDisplaySet gives out a copy with its own time stamp.
const uint8_t kHdAdvance[95] = {
    15, 9, 18, 23, 24, 35, 28, 9, 14, 14, 18, 22, 9, 14, 9, 14, 23, 21, 23, 23, 23, 23, 23, 23,
    23, 23, 13, 13, 22, 22, 22, 23, 36, 29, 27, 28, 27, 26, 24, 29, 27, 9, 21, 29, 24, 31, 27, 31,
    26, 29, 28, 27, 25, 27, 28, 39, 30, 27, 25, 14, 14, 14, 24, 25, 13, 24, 24, 23, 24, 23, 16, 24,
    23, 9, 12, 23, 9, 33, 23, 25, 24, 24, 15, 23, 15, 23, 25, 33, 25, 24, 20, 17, 10, 17, 24};
const uint8_t kSdAdvance[95] = {
    11, 7, 12, 17, 15, 22, 19, 7, 11, 11, 13, 16, 7, 10, 7, 10, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 7, 7, 16, 16, 16, 17, 25, 19, 18, 19, 18, 17, 16, 21, 17, 7, 15, 19, 16, 21, 17, 20,
    17, 20, 19, 18, 17, 17, 20, 27, 20, 17, 16, 10, 10, 10, 16, 18, 10, 16, 16, 15, 16, 15, 12, 16,
    15, 7, 9, 15, 7, 21, 15, 17, 16, 16, 11, 15, 12, 15, 17, 23, 17, 17, 14, 13, 6, 13, 16};

/* Kind of each region 1..43 (index 0 unused). */
const RegionKind kRegionKind[SUB_FIXED_REGIONS + 1] = {
    kDigit,
    kDigit, kDigit, kSlash, kDigit, kDigit, kSlash, kDigit, kDigit,            /* 1-8 date */
    kDigit, kDigit, kColon, kDigit, kDigit, kColon, kDigit, kDigit,            /* 9-16 time */
    kNorthSouth, kDigit, kDigit, kDigit, kDigit, kPoint, kDigit, kDigit, kDigit, kDigit, /* 17-26 */
    kEastWest, kDigit, kDigit, kDigit, kDigit, kDigit, kPoint, kDigit, kDigit, kDigit, kDigit, /* 27-37 */
    kBrake, kMic, kLights, kSiren, kAux, kLowBatt};

// Pairs are indexed 0 for HD and 1 for SD, as in LabelPos. The number of glyphs of a kind is drawn
// plus one if a blank follows, so digits have eleven.
struct KindRow {
    uint16_t w[2], h[2];    /* HD, SD */
    uint8_t rows;           /* lettering rows: 9 when descenders */
    const char *glyphs[3];  /* texts of the glyphs before the blank one */
    uint8_t drawn;          /* glyphs drawn from texts */
    bool blank;             /* a blank glyph follows */
};

// Indexed by RegionKind, so the rows must stay in the order of that enumeration. The digit row
// names no texts because MakeGlyphs makes them from the glyph number.
const KindRow kKinds[kKindCount] = {
    {{23, 15}, {35, 22}, 7, {nullptr}, 10, true},       /* digits 0..9 then blank */
    {{14, 10}, {35, 22}, 7, {"/"}, 1, false},
    {{9, 7}, {35, 22}, 7, {":"}, 1, false},
    {{27, 18}, {35, 22}, 7, {"N", "S"}, 2, true},
    {{9, 7}, {35, 22}, 7, {"."}, 1, true},
    {{39, 27}, {35, 22}, 7, {"E", "W"}, 2, true},
    {{135, 90}, {35, 22}, 7, {"Brake"}, 1, true},
    {{63, 43}, {35, 22}, 7, {"Mic"}, 1, true},
    {{118, 81}, {38, 25}, 9, {"Lights"}, 1, true},
    {{97, 66}, {35, 22}, 7, {"Siren"}, 1, true},
    {{77, 51}, {35, 22}, 7, {"Aux"}, 1, true},
    {{178, 125}, {35, 22}, 7, {"LowBatt"}, 1, true},
};

struct LabelPos {
    int region;
    uint16_t x[2], y[2];
};
const LabelPos kLabels[] = {
    {38, {200, 100}, {673, 446}}, {39, {375, 210}, {673, 446}}, {40, {478, 273}, {673, 446}},
    {41, {636, 374}, {673, 446}}, {42, {773, 460}, {673, 446}}, {43, {1096, 591}, {10, 5}},
};

SubGeometry MakeGeometry(bool hd)
{
    const int d = hd ? 0 : 1;
    SubGeometry g{};
    g.hd = hd;
    g.width = hd ? 1280 : 720;
    g.height = hd ? 720 : 480;
    for (int r = 1; r <= SUB_FIXED_REGIONS; r++) {
        // Sizes are set for all fixed regions before any is placed, because each position in a row
        // is worked out from the width of its left neighbour.
        g.region[r].w = kKinds[kRegionKind[r]].w[d];
        g.region[r].h = kKinds[kRegionKind[r]].h[d];
    }
    const uint16_t digit = kKinds[kDigit].w[d];
    /* Date and time row: MM/DD/YY, a digit's width, HH:MM:SS. */
    g.region[1].x = hd ? 467 : 245;
    g.region[1].y = hd ? 10 : 5;
    for (int r = 2; r <= 16; r++) {
        // Each box starts where the previous one ends, with one digit's width between date and
        // time. In HD regions 1 to 8 are 166 wide together, so region 9 starts at 467 + 166 + 23 =
        // 656.
        g.region[r].x = static_cast<uint16_t>(g.region[r - 1].x + g.region[r - 1].w + (r - 1 == 8 ? digit : 0));
        g.region[r].y = g.region[1].y;
    }
    /* GPS row: hemisphere, DD MM.FFFF, hemisphere, DDD MM.FFFF. */
    g.region[17].x = hd ? 375 : 185;
    g.region[17].y = hd ? 62 : 38;
    for (int r = 18; r <= 37; r++) {
        int prev = r - 1;
        // Half a digit separates degrees from minutes, after regions 19 and 30, and a whole digit
        // separates the two coordinates, after region 26. The division rounds down: 11 in HD, 7 in
        // SD.
        int extra = (prev == 19 || prev == 30) ? digit / 2 : (prev == 26 ? digit : 0);
        g.region[r].x = static_cast<uint16_t>(g.region[prev].x + g.region[prev].w + extra);
        g.region[r].y = g.region[17].y;
    }
    for (const LabelPos &l : kLabels) {
        g.region[l.region].x = l.x[d];
        g.region[l.region].y = l.y[d];
    }
    // Only the rows of the two identifier texts are fixed here; their x positions depend on the
    // text and are kept in zelSubParams.
    g.idY[0] = hd ? 583 : 392;
    g.idY[1] = hd ? 628 : 419;
    g.idRight = hd ? 1274 : 716;
    g.fontRows = hd ? 38 : 25;
    g.fontCell = hd ? 39 : 27;
    // Equals 95 cells of fontCell, rounded up to a multiple of four: 95 * 39 = 3705 gives 3708,
    // and 95 * 27 = 2565 gives 2568.
    g.fontRowBytes = hd ? 3708 : 2568;
    g.advance = hd ? kHdAdvance : kSdAdvance;
    g.fontPath = hd ? "/usr/share/fonts/hdFont.bmp" : "/usr/share/fonts/sdFont.bmp";
    return g;
}

SubGlyphs MakeGlyphs(bool hd)
{
    const int d = hd ? 0 : 1;
    const unsigned outline = hd ? 2 : 1;
    SubGlyphs t{};
    for (int k = 0; k < kKindCount; k++) {
        const KindRow &row = kKinds[k];
        unsigned w = row.w[d], h = row.h[d];
        t.offset[k] = t.data.size();
        // Glyphs of one kind have equal size and lie one after another, so glyph i starts at
        // offset + i * blockSize. This needs EncodePixels to give exactly this many bytes.
        t.blockSize[k] = LineBytes(w) * h;
        t.count[k] = static_cast<uint8_t>(row.drawn + (row.blank ? 1 : 0));
        for (unsigned i = 0; i < t.count[k]; i++) {
            // Stays empty for the glyph after the drawn ones, which makes that one the blank.
            std::string text;
            if (i < row.drawn)
                text = k == kDigit ? std::string(1, static_cast<char>('0' + i)) : row.glyphs[i];
            std::vector<uint8_t> img = RenderArt(text, w, h, outline, row.rows);
            std::vector<uint8_t> px = EncodePixels(img.data(), w, h);
            t.data.insert(t.data.end(), px.begin(), px.end());
        }
    }
    return t;
}

void PutBe16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

/* PTS field of a PES header, '0010' prefix (PTS only). */
void PutPts(uint8_t *p, uint64_t v)
{
    // The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. A value of 90000
    // gives the bytes 21 00 05 BF 21 in hexadecimal.
    p[0] = static_cast<uint8_t>(0x21 | ((v >> 30) & 0x07) << 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>((v & 0x7F) << 1 | 1);
}

// The 14 bytes of PES header and the two bytes after it end exactly at the packet's end: 188 - 16
// = 172. The share of 16 given to FramePacket must agree with this.
const size_t kPesHeaderAt = 172;
// The page composition takes 6 + 2 bytes and 6 for each of 45 regions, 278 in all; the display
// definition takes 7 + 4. Another region changes the first number and the length bytes in
// PutPcsDds.
const size_t kPcsLength = 278, kDdsLength = 11;

void PutPesHeader(uint8_t *p)
{
    static const uint8_t kHead[9] = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x84, 0x80, 0x05};
    memcpy(p, kHead, sizeof kHead);
    // A placeholder: subtitlesCopyDisplaySet writes the real time stamp over these five bytes in
    // the caller's copy.
    PutPts(p + 9, 0);
    p[14] = 0x20; /* data_identifier */
    p[15] = 0x00; /* subtitle_stream_id */
}

size_t PutPcsDds(uint8_t *out, const zelSubParams *sp)
{
    const SubGeometry &g = *sp->geo;
    uint8_t *p = out;
    // The last two bytes are the segment length, which does not count these six: 0x0110 is 272, or
    // 278 - 6.
    static const uint8_t kHead[6] = {0x0F, 0x10, 0x00, 0x01, 0x01, 0x10};
    memcpy(p, kHead, 6);
    p += 6;
    *p++ = 30;   /* page_time_out */
    *p++ = 0x18; /* version 1, mode change */
    for (int r = 1; r <= SUB_REGIONS; r++) {
        uint16_t x, y;
        if (r <= SUB_FIXED_REGIONS) {
            x = g.region[r].x;
            y = g.region[r].y;
        } else {
            // These positions must be final when this runs, which is why subtitlesConfig generates
            // both texts first.
            x = r == SUB_OFFICER_REGION ? sp->officerX : sp->unitX;
            y = g.idY[r - SUB_OFFICER_REGION];
        }
        *p++ = static_cast<uint8_t>(r);
        *p++ = 0x00;
        PutBe16(p, x);
        PutBe16(p + 2, y);
        p += 4;
    }
    static const uint8_t kDds[7] = {0x0F, 0x14, 0x00, 0x01, 0x00, 0x05, 0x10};
    memcpy(p, kDds, 7);
    // The standard stores the last column and line, not the counts, so 1280 by 720 is written as
    // 1279 and 719.
    PutBe16(p + 7, g.width - 1u);
    PutBe16(p + 9, g.height - 1u);
    p += kDdsLength;
    return static_cast<size_t>(p - out);
}

} // namespace

const SubGeometry &Geometry(bool hd)
{
    // The first call builds both displays, whichever is asked for, and the language lets one
    // thread do so while others wait. The objects live until the program ends, so sp->geo may
    // point at them.
    static const SubGeometry kHd = MakeGeometry(true), kSd = MakeGeometry(false);
    return hd ? kHd : kSd;
}

const SubGlyphs &Glyphs(bool hd)
{
    // Built like the geometry, but the first call renders and encodes the glyphs of both displays,
    // so it takes longer than later ones.
    static const SubGlyphs kHd = MakeGlyphs(true), kSd = MakeGlyphs(false);
    return hd ? kHd : kSd;
}

RegionKind KindOf(int region)
{
    // kKindCount stands for no kind and is also the answer for the identifier regions 44 and 45,
    // which are not made from these glyph tables.
    return (region >= 1 && region <= SUB_FIXED_REGIONS) ? kRegionKind[region] : kKindCount;
}

// Writes all but the payload, which belongs in the last share bytes of the packet. The share must
// not exceed SUB_TS_PAYLOAD, or the unsigned subtraction below wraps round.
void FramePacket(uint8_t *p, bool unitStart, uint8_t cc, unsigned share)
{
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | (SUB_PID >> 8));
    p[2] = SUB_PID & 0xFF;
    p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F)); /* adaptation field and payload */
    unsigned afl = SUB_TS_PAYLOAD - share;
    // The length byte is always present, which leaves 183 bytes at most for payload. A share of 16
    // gives a field of 167 bytes, so payload starts at 5 + 167 = 172.
    p[4] = static_cast<uint8_t>(afl);
    if (afl > 0) {
        // The flags byte counts towards the field length, hence one less of filling. With length 0
        // there is no flags byte and payload starts at byte 5.
        p[5] = 0x00; /* no flags */
        memset(p + 6, 0xFF, afl - 1);
    }
}

// Writes 22 + 32 + 13 = 67 bytes whatever the region's size. The callers rely on that number to
// place the block at the end of the header packet.
size_t PutRegionSegments(uint8_t *out, int region, unsigned w, unsigned h)
{
    uint8_t *p = out;
    /* Region composition. */
    static const uint8_t kRcs[6] = {0x0F, 0x11, 0x00, 0x01, 0x00, 0x10};
    memcpy(p, kRcs, 6);
    p[6] = static_cast<uint8_t>(region);
    p[7] = 0x18; /* version 1, fill */
    PutBe16(p + 8, w);
    PutBe16(p + 10, h);
    p[12] = 0x24; /* 2-bit compatibility and depth */
    p[13] = static_cast<uint8_t>(region); /* CLUT_id */
    p[14] = 0x03;
    p[15] = 0x3C; /* background code 3 */
    // Region, CLUT and object share one number, so a region refers to its own colours and its own
    // pixels.
    PutBe16(p + 16, static_cast<unsigned>(region));
    memset(p + 18, 0, 4);
    p += 22;
    /* CLUT definition: entries 0, 1 black, 2 clear, 3 white. */
    static const uint8_t kCds[6] = {0x0F, 0x12, 0x00, 0x01, 0x00, 0x1A};
    static const uint8_t kEntries[4][4] = {{16, 128, 128, 0}, {16, 128, 128, 0}, {0, 58, 73, 0}, {234, 128, 128, 0}};
    memcpy(p, kCds, 6);
    p[6] = static_cast<uint8_t>(region);
    p[7] = 0x00;
    p += 8;
    for (int e = 0; e < 4; e++) {
        p[0] = static_cast<uint8_t>(e);
        p[1] = 0x81;
        memcpy(p + 2, kEntries[e], 4);
        p += 6;
    }
    /* Object data segment header; the pixel data follows. */
    size_t o = LineBytes(w);
    static const uint8_t kOds[4] = {0x0F, 0x13, 0x00, 0x01};
    memcpy(p, kOds, 4);
    // The segment length covers the seven header bytes after it and the pixel data, which lies in
    // the following packets; both fields together must therefore fill exactly h lines.
    PutBe16(p + 4, static_cast<unsigned>(7 + h * o));
    PutBe16(p + 6, static_cast<unsigned>(region));
    p[8] = 0x10; /* version 1, pixels */
    // Even and odd lines are counted separately, and the first field gets the extra line of an odd
    // height: 35 lines give 18 and 17.
    PutBe16(p + 9, static_cast<unsigned>((h + 1) / 2 * o));
    PutBe16(p + 11, static_cast<unsigned>(h / 2 * o));
    p += 13;
    return static_cast<size_t>(p - out);
}

} // namespace mediasub

using namespace mediasub;

int getRegionNumTS(int region, const zelSubParams *sp)
{
    if (!sp->geo || region < 1 || region > SUB_FIXED_REGIONS)
        return 0;
    const RegionBox &b = sp->geo->region[region];
    size_t bytes = LineBytes(b.w) * b.h;
    // One header packet plus the pixel data rounded up to whole packets. With 183 bytes in each,
    // 400 bytes need three, so the region takes four.
    return static_cast<int>(1 + (bytes + SUB_TS_PAYLOAD - 1) / SUB_TS_PAYLOAD);
}

// Moves the cursor and counter on by as many packets as getRegionNumTS returns. The two must
// agree, or the stored packet numbers point at the wrong place.
void setRegionTsBuffer(int region, const zelSubParams *sp, uint8_t **cursor, uint8_t *cc)
{
    if (!sp->geo || region < 1 || region > SUB_FIXED_REGIONS)
        return;
    const RegionBox &b = sp->geo->region[region];
    size_t bytes = LineBytes(b.w) * b.h;
    FramePacket(*cursor, false, *cc, 67);
    *cursor += SUB_TS_PACKET_SIZE;
    *cc = (*cc + 1) & 0x0F;
    while (bytes > 0) {
        // Full packets come first and the last takes the rest: 400 bytes are split into 183, 183
        // and 34.
        unsigned share = static_cast<unsigned>(bytes < size_t{SUB_TS_PAYLOAD} ? bytes : size_t{SUB_TS_PAYLOAD});
        FramePacket(*cursor, false, *cc, share);
        bytes -= share;
        *cursor += SUB_TS_PACKET_SIZE;
        *cc = (*cc + 1) & 0x0F;
    }
}

namespace {

void BlankDateTime(zelSubParams *sp)
{
    // Leaves out regions 3, 6, 11 and 14, the separators, which have no blank glyph. Glyph 10 is
    // the blank after the ten digits.
    static const int kDigits[] = {1, 2, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16};
    for (int r : kDigits)
        DrawRegionGlyph(sp, r, 10);
}

} // namespace

namespace {

// The caller must hold sp->lock. Clearing pointers and counts together makes a second call
// harmless and lets readers see that there is no set.
void FreeLocked(zelSubParams *sp)
{
    free(sp->displaySetPackets);
    free(sp->regionFirstDataPacket);
    sp->displaySetPackets = nullptr;
    sp->regionFirstDataPacket = nullptr;
    sp->numPackets = sp->allocatedPackets = 0;
    sp->officerPackets = sp->unitPackets = 0;
}

} // namespace

void freeSubtitlesMem(zelSubParams *sp)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    FreeLocked(sp);
}

int subtitlesConfig(zelSubParams *sp, const configParams_t *cfg)
{
    // One byte longer than the configuration's fields, so a text that fills its field still gets a
    // terminator.
    char officer[sizeof cfg->officerId + 1], unit[sizeof cfg->deviceId + 1];
    /* The configuration's texts need not be terminated. */
    memcpy(officer, cfg->officerId, sizeof cfg->officerId);
    officer[sizeof cfg->officerId] = '\0';
    memcpy(unit, cfg->deviceId, sizeof cfg->deviceId);
    unit[sizeof cfg->deviceId] = '\0';
    return subtitlesConfig(sp, cfg->videoQuality, officer, unit);
}

int subtitlesConfig(zelSubParams *sp, uint32_t videoQuality, const char *officerId, const char *unitId)
{
    // Held until the end, so nobody can copy a half-built set. The mutex is not recursive, so
    // functions called from here must not take it again.
    std::lock_guard<std::mutex> hold(sp->lock);
    FreeLocked(sp);

    /* 1. Display, flags, geometry and glyph tables. */
    sp->hd = videoQuality > 4;
    SubLog(ZLOG_LEVEL_NOTICE, "Initializing global params...(HD = %u)", sp->hd);
    sp->mic = sp->lights = sp->siren = sp->aux = sp->lowBattery = 0;
    sp->geo = &Geometry(sp->hd);
    sp->glyphs = &Glyphs(sp->hd);
    SubLog(ZLOG_LEVEL_INFO, "Preparing TS buffer...");

    /* 2. Packet plan and buffers. */
    sp->regionFirstDataPacket = static_cast<uint8_t *>(calloc(SUB_FIXED_REGIONS, 1));
    // Counts the PES header packet and the two packets of page composition and display definition,
    // so region 1 has its header in packet 3.
    unsigned n = 3;
    for (int r = 1; r <= SUB_FIXED_REGIONS && sp->regionFirstDataPacket; r++) {
        // Stores the number of the first pixel packet, one after the region's header packet: 4 for
        // region 1.
        sp->regionFirstDataPacket[r - 1] = static_cast<uint8_t>(n + 1); /* n stays below 256 */
        n += static_cast<unsigned>(getRegionNumTS(r, sp));
    }
    SubLog(ZLOG_LEVEL_INFO, "Num TS needed: %u ", n);
    SubLog(ZLOG_LEVEL_INFO, "Allocating %u num of TS packets", n + SUB_SPARE_PACKETS);
    // Zeroed memory, with spare room at the end for the identifier texts, whose packets are added
    // after the fixed regions.
    if (sp->regionFirstDataPacket)
        sp->displaySetPackets = static_cast<uint8_t *>(calloc(n + SUB_SPARE_PACKETS, SUB_TS_PACKET_SIZE));
    // Catches the failure of either allocation, since without the first table this pointer is
    // still null. The old set is already gone, so a failed call leaves none.
    if (!sp->displaySetPackets) {
        SubLog(ZLOG_LEVEL_ERROR, "cannot allocate %u subtitle packets", n + SUB_SPARE_PACKETS);
        FreeLocked(sp);
        return -1;
    }
    sp->numPackets = static_cast<uint16_t>(n);
    sp->allocatedPackets = static_cast<uint16_t>(n + SUB_SPARE_PACKETS);

    /* 3. Framing: PES header, PCS and DDS, regions 1..43. */
    uint8_t *set = sp->displaySetPackets;
    FramePacket(set, true, 0, 16);
    PutPesHeader(set + kPesHeaderAt);
    FramePacket(set + SUB_TS_PACKET_SIZE, false, 1, SUB_TS_PAYLOAD);
    // The two segments have 289 bytes and packet 1 takes 183, so 106 remain and start at byte 82
    // of this packet.
    FramePacket(set + 2 * SUB_TS_PACKET_SIZE, false, 2, kPcsLength + kDdsLength - SUB_TS_PAYLOAD);
    SubLog(ZLOG_LEVEL_INFO, "PCS DDS length: %u", static_cast<unsigned>(kPcsLength + kDdsLength));
    uint8_t *cursor = set + 3 * SUB_TS_PACKET_SIZE;
    uint8_t cc = 3;
    for (int r = 1; r <= SUB_FIXED_REGIONS; r++)
        setRegionTsBuffer(r, sp, &cursor, &cc);

    /* 4. Region segments and the fixed separators. */
    SubLog(ZLOG_LEVEL_INFO, "Preparing Dynamic region subtitles...");
    for (int r = 1; r <= SUB_FIXED_REGIONS; r++) {
        // Steps back from the first pixel packet to the header packet before it; the 67 segment
        // bytes then fill bytes 121 to 187.
        uint8_t *head = set + (sp->regionFirstDataPacket[r - 1] - 1u) * SUB_TS_PACKET_SIZE;
        PutRegionSegments(head + SUB_TS_PACKET_SIZE - 67, r, sp->geo->region[r].w, sp->geo->region[r].h);
    }
    // Slashes and colons are drawn once and stay. The decimal points of the position are not among
    // them, because their kind has a blank glyph and can be hidden.
    static const int kSeparators[] = {3, 6, 11, 14};
    for (int r : kSeparators)
        DrawRegionGlyph(sp, r, 0);
    BlankDateTime(sp);

    /* 5. The identifier texts at the end of the set. */
    SubLog(ZLOG_LEVEL_INFO, "Initializing officer ID region...");
    sp->officerPackets = static_cast<uint8_t>(generateSubFromString(sp, officerId, sp->numPackets, SUB_OFFICER_REGION));
    // Must be raised before the next call, which takes it as the place where the unit's packets
    // begin.
    sp->numPackets = static_cast<uint16_t>(sp->numPackets + sp->officerPackets);
    SubLog(ZLOG_LEVEL_INFO, "Initializing Unit ID region...");
    sp->unitPackets = static_cast<uint8_t>(generateSubFromString(sp, unitId, sp->numPackets, SUB_UNIT_REGION));
    sp->numPackets = static_cast<uint16_t>(sp->numPackets + sp->unitPackets);

    /* 6. Page composition and display definition. */
    uint8_t seg[kPcsLength + kDdsLength];
    size_t len = PutPcsDds(seg, sp);
    memcpy(set + SUB_TS_PACKET_SIZE + 5, seg, SUB_TS_PAYLOAD);
    // The rest is set against the end of packet 2, matching the share it was framed with; a
    // different length here would leave a gap or overwrite the filling.
    memcpy(set + 3 * SUB_TS_PACKET_SIZE - (len - SUB_TS_PAYLOAD), seg + SUB_TS_PAYLOAD, len - SUB_TS_PAYLOAD);
    SubLog(ZLOG_LEVEL_INFO, "PCS DDS length: %u", static_cast<unsigned>(len));

    /* 7. No position yet; labels from the flags; date and time come with
     * the first time-of-day update. */
    memset(sp->lastGps, 0, sizeof sp->lastGps);
    for (int32_t &t : sp->lastTime)
        t = -1;
    // The lock is already held, so the variants that expect this are called.
    DrawGpsLocked(sp, nullptr);
    DrawLabelsLocked(sp);
    return 0;
}


int subtitlesPacketCount(zelSubParams *sp)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    // The number can change with the next configuration, so subtitlesCopyDisplaySet compares the
    // caller's space again under its own lock.
    return sp->displaySetPackets ? sp->numPackets : 0;
}

int subtitlesCopyDisplaySet(zelSubParams *sp, uint8_t *out, size_t outPackets, uint64_t pts)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    // A buffer that is too small gets nothing, not a part of the set, and the caller sees 0
    // packets.
    if (!sp->displaySetPackets || !out || outPackets < sp->numPackets)
        return 0;
    memcpy(out, sp->displaySetPackets, static_cast<size_t>(sp->numPackets) * SUB_TS_PACKET_SIZE);
    // Stamps the copy and leaves the stored set as it was, so one set can be sent again with a new
    // time. The value wraps at 33 bits: 2^33 becomes 0.
    PutPts(out + kPesHeaderAt + 9, pts & ((1ULL << 33) - 1));
    return sp->numPackets;
}
