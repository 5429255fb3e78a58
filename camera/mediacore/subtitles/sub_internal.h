/*
 * Private parts of mediasub: display geometry, glyph tables and the 2-bit
 * pixel code strings (ETSI EN 300 743, 7.2.5.1).
 */
#ifndef MEDIASUB_SUB_INTERNAL_H
#define MEDIASUB_SUB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "mediasub/subtitles.h"

namespace mediasub {

/* Pixel codes of the 4-entry CLUT. */
enum : uint8_t { kCodeOutline = 1, kCodeClear = 2, kCodeInk = 3 };

/* What a region 1..43 shows; each kind has one glyph table. */
enum RegionKind : uint8_t {
    kDigit, kSlash, kColon, kNorthSouth, kPoint, kEastWest,
    kBrake, kMic, kLights, kSiren, kAux, kLowBatt, kKindCount
};

struct RegionBox {
    uint16_t x, y, w, h;
};
} // namespace mediasub


struct SubGeometry {
    bool hd;
    uint16_t width, height;             /* display */
    mediasub::RegionBox region[SUB_FIXED_REGIONS + 1]; /* index = region id, 0 unused */
    uint16_t idY[2];                    /* officer, unit */
    uint16_t idRight;                   /* right edge of both identifiers */
    uint16_t fontRows, fontCell, fontRowBytes;
    const uint8_t *advance;             /* widths of characters 32..126 */
    const char *fontPath;
};

/* The glyph tables of one display: per kind, count blocks of h x o(w)
 * bytes of pixel data, stored one after the other. */
struct SubGlyphs {
    std::vector<uint8_t> data;
    size_t offset[mediasub::kKindCount];
    size_t blockSize[mediasub::kKindCount];
    uint8_t count[mediasub::kKindCount];
    /* Pixel data of glyph g of kind k (g < count[k]). */
    const uint8_t *glyph(mediasub::RegionKind k, unsigned g) const { return data.data() + offset[k] + g * blockSize[k]; }
};

namespace mediasub {

const SubGeometry &Geometry(bool hd);
const SubGlyphs &Glyphs(bool hd);
RegionKind KindOf(int region);

/* Bytes of one encoded line of w pixels. */
inline size_t LineBytes(unsigned w) { return (w + 3) / 4 + 2 + (w % 4 != 1 ? 1 : 0); }

/* Encodes an image of w x h codes (row-major, top line first) as 2-bit
 * pixel code strings: top field lines, then bottom field lines. */
std::vector<uint8_t> EncodePixels(const uint8_t *codes, unsigned w, unsigned h);

/* Draws text from the built-in glyph art into a w x h image of codes:
 * white ink, a black outline of `outline` pixels, the rest clear. rows is
 * 7 (capitals and digits) or 9 (room for descenders). */
std::vector<uint8_t> RenderArt(const std::string &text, unsigned w, unsigned h,
                               unsigned outline, unsigned rows);

/* The bytes of a font file as the device has it (8 bits per pixel,
 * characters 32..126 side by side). */
std::vector<uint8_t> BuildFontFile(bool hd);

/* Fixed BMP layout of the font files. */
enum { kFontPixelOffset = 1078, kFontFirstChar = 32, kFontLastChar = 126 };

/* Segments of the set. */
size_t PutRegionSegments(uint8_t *out, int region, unsigned w, unsigned h);
void FramePacket(uint8_t *p, bool unitStart, uint8_t cc, unsigned share);

/* Region drawing with sp->lock held. A glyph index past the region's table
 * draws its last glyph (the blank one where the table has it). */
void DrawRegionGlyph(zelSubParams *sp, int region, unsigned glyph);
void DrawGpsLocked(zelSubParams *sp, const uint8_t *record);
void DrawLabelsLocked(zelSubParams *sp);

} // namespace mediasub

#endif
