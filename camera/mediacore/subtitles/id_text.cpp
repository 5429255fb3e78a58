/*
 * The identifier regions (44 officer, 45 unit): a text rendered from the
 * display's bitmap font (8 bits per pixel, characters 32..126 side by side
 * in fixed cells, bottom row first, pixels from byte 1078; a pixel's value
 * modulo 4 is its code, 0 taken as 1) and written as the last regions of
 * the set, padded with packets so that the set ends on a multiple of 16.
 *
 * The texts are outside input: characters outside 32..126 are skipped, a
 * text is cut to the display width and to its share of the spare packets,
 * and font pixels the file does not hold are drawn clear.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sub_internal.h"
#include "sub_log.h"
#include "zelsys/root.h"

namespace mediasub {
namespace {

std::vector<uint8_t> ReadFont(const char *path, bool *ok)
{
    std::vector<uint8_t> data;
    FILE *f = fopen(zel::RootPath(path).c_str(), "rb");
    *ok = f != nullptr;
    if (!f)
        return data;
    uint8_t buf[8192];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(f);
    return data;
}

unsigned TextWidth(const SubGeometry &g, const std::string &text)
{
    unsigned w = 0;
    for (char c : text)
        w += g.advance[static_cast<unsigned char>(c) - kFontFirstChar];
    return w;
}

size_t PixelBytes(const SubGeometry &g, unsigned w)
{
    return LineBytes(w) * g.fontRows;
}

/* Packets of the region: header, data, the end packet of region 45, then
 * padding until the set's count is a multiple of 16. */
unsigned RegionPackets(size_t bytes, unsigned setCount, bool unit)
{
    unsigned b = 1 + static_cast<unsigned>((bytes + SUB_TS_PAYLOAD - 1) / SUB_TS_PAYLOAD) + (unit ? 1 : 0);
    while ((setCount + b) % 16 != 0)
        b++;
    return b;
}

} // namespace
} // namespace mediasub

using namespace mediasub;

int generateSubFromString(zelSubParams *sp, const char *text, uint16_t firstPacket, int regionId)
{
    if (!sp->geo || !sp->displaySetPackets || (regionId != SUB_OFFICER_REGION && regionId != SUB_UNIT_REGION))
        return 0;
    const SubGeometry &g = *sp->geo;
    const bool unit = regionId == SUB_UNIT_REGION;

    std::string shown;
    for (const char *c = text ? text : ""; *c; c++)
        if (static_cast<unsigned char>(*c) >= kFontFirstChar && static_cast<unsigned char>(*c) <= kFontLastChar)
            shown += *c;
    if (shown.empty())
        shown = " ";

    bool fontOk = false;
    std::vector<uint8_t> font = ReadFont(g.fontPath, &fontOk);
    if (!fontOk)
        SubLog(ZLOG_LEVEL_NOTICE, "error, could not open font file");

    /* Room: the officer text takes at most half of the spare packets, the
     * unit text what is left. */
    unsigned room = sp->allocatedPackets > firstPacket ? sp->allocatedPackets - firstPacket : 0u;
    if (!unit)
        room /= 2;
    const size_t full = shown.size();
    while (shown.size() > 1 && (TextWidth(g, shown) > g.idRight ||
                                RegionPackets(PixelBytes(g, TextWidth(g, shown)), firstPacket, unit) > room))
        shown.pop_back();
    if (shown.size() < full)
        SubLog(ZLOG_LEVEL_WARN, "identifier text cut to %zu of %zu characters", shown.size(), full);

    const unsigned w = TextWidth(g, shown), rows = g.fontRows;
    const size_t bytes = PixelBytes(g, w);
    const unsigned packets = RegionPackets(bytes, firstPacket, unit);
    if (packets > room) {
        SubLog(ZLOG_LEVEL_ERROR, "region %d needs %u packets, %u left", regionId, packets, room);
        return 0;
    }

    /* Picture rows top to bottom: font rows rows-1 down to 0. */
    std::vector<uint8_t> img(static_cast<size_t>(w) * rows, kCodeClear);
    if (fontOk) {
        for (unsigned y = 0; y < rows; y++) {
            size_t rowAt = kFontPixelOffset + static_cast<size_t>(rows - 1 - y) * g.fontRowBytes;
            unsigned x = 0;
            for (char c : shown) {
                unsigned idx = static_cast<unsigned char>(c) - kFontFirstChar;
                size_t cell = rowAt + static_cast<size_t>(idx) * g.fontCell;
                for (unsigned i = 0; i < g.advance[idx]; i++, x++) {
                    if (cell + i >= font.size())
                        continue; /* not in the file: clear */
                    uint8_t code = font[cell + i] % 4;
                    img[static_cast<size_t>(y) * w + x] = code ? code : uint8_t{kCodeOutline};
                }
            }
        }
    }
    std::vector<uint8_t> px = EncodePixels(img.data(), w, rows);

    /* Even shares over the data packets. */
    const unsigned d = packets - (unit ? 2 : 1);
    const size_t c = (bytes + d - 1) / d;
    const bool uneven = bytes % d != 0;
    size_t last = bytes - c * (d - 1);
    std::vector<size_t> shares(d, c);
    if (c * (d - 1) >= bytes) {
        /* Many padding packets: spread one byte more over the first ones. */
        for (unsigned i = 0; i < d; i++)
            shares[i] = bytes / d + (i < bytes % d ? 1 : 0);
        last = shares[d - 1];
    } else {
        shares[d - 1] = last;
    }
    SubLog(ZLOG_LEVEL_NOTICE, "remaining data in last pkt = %d", uneven ? static_cast<int>(last) : 0);
    SubLog(ZLOG_LEVEL_NOTICE, "data will be divided into :");
    if (unit)
        SubLog(ZLOG_LEVEL_NOTICE,
               "%d TS packets = 1 TS sections + %d fixed payload of %d + %d TS with %d payload + 1 TS with EODS",
               static_cast<int>(packets), static_cast<int>(d), static_cast<int>(c), uneven ? 1 : 0,
               uneven ? static_cast<int>(last) : 0);
    else
        SubLog(ZLOG_LEVEL_NOTICE, "%d TS packets = 1 TS sections + %d fixed payload of %d + %d TS with %d payload",
               static_cast<int>(packets), static_cast<int>(d), static_cast<int>(c), uneven ? 1 : 0,
               uneven ? static_cast<int>(last) : 0);

    uint8_t *p = sp->displaySetPackets + static_cast<size_t>(firstPacket) * SUB_TS_PACKET_SIZE;
    unsigned cc = firstPacket;
    FramePacket(p, false, static_cast<uint8_t>(cc++), 67);
    PutRegionSegments(p + SUB_TS_PACKET_SIZE - 67, regionId, w, rows);
    p += SUB_TS_PACKET_SIZE;
    const uint8_t *src = px.data();
    for (size_t share : shares) {
        FramePacket(p, false, static_cast<uint8_t>(cc++), static_cast<unsigned>(share));
        memcpy(p + SUB_TS_PACKET_SIZE - share, src, share);
        src += share;
        p += SUB_TS_PACKET_SIZE;
    }
    if (unit) {
        SubLog(ZLOG_LEVEL_INFO, "Setting EODSS....");
        static const uint8_t kEnd[7] = {0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
        FramePacket(p, false, static_cast<uint8_t>(cc++), sizeof kEnd);
        memcpy(p + SUB_TS_PACKET_SIZE - sizeof kEnd, kEnd, sizeof kEnd);
    }

    const uint16_t x = static_cast<uint16_t>(g.idRight - w);
    if (unit) {
        sp->unitX = x;
        sp->unitWidth = static_cast<uint16_t>(w);
    } else {
        sp->officerX = x;
        sp->officerWidth = static_cast<uint16_t>(w);
    }
    sp->regionWrites[regionId]++;
    return static_cast<int>(packets);
}
