/*
 * Our own lettering: a dot pattern for each character 32..126, scaled into
 * a box with a black outline. The glyph tables of the fixed regions and the
 * two font files are both drawn from it; the pixel code strings follow
 * ETSI EN 300 743, 7.2.5.1 (2-bit/pixel code string, end-of-string code
 * '00 0 0 00', stuffing to the byte, end of object line 0xF0).
 */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "sub_internal.h"

namespace mediasub {
namespace {

/* Rows separated by '|', '#' ink. Rows 0..6 hold capitals and digits, rows
 * 7 and 8 the descenders. */
const char *const kArt[kFontLastChar - kFontFirstChar + 1] = {
    "...",                                              /* space */
    "#|#|#|#|#|.|#",                                    /* ! */
    "#.#|#.#",                                          /* " */
    ".#.#.|.#.#.|#####|.#.#.|#####|.#.#.|.#.#.",        /* # */
    "..#..|.####|#.#..|.###.|..#.#|####.|..#..",        /* $ */
    "##...|##..#|...#.|..#..|.#...|#..##|...##",        /* % */
    ".##..|#..#.|#.#..|.#...|#.#.#|#..#.|.##.#",        /* & */
    "#|#",                                              /* ' */
    ".#|#.|#.|#.|#.|#.|.#",                             /* ( */
    "#.|.#|.#|.#|.#|.#|#.",                             /* ) */
    ".....|#.#.#|.###.|#####|.###.|#.#.#",              /* * */
    ".....|..#..|..#..|#####|..#..|..#..",              /* + */
    "..|..|..|..|..|.#|.#|#.",                          /* , */
    "....|....|....|####",                              /* - */
    ".|.|.|.|.|.|#",                                    /* . */
    "....#|...#.|...#.|..#..|.#...|.#...|#....",        /* / */
    ".###.|#...#|#..##|#.#.#|##..#|#...#|.###.",        /* 0 */
    "..#..|.##..|..#..|..#..|..#..|..#..|.###.",        /* 1 */
    ".###.|#...#|....#|...#.|..#..|.#...|#####",        /* 2 */
    ".###.|#...#|....#|..##.|....#|#...#|.###.",        /* 3 */
    "...#.|..##.|.#.#.|#..#.|#####|...#.|...#.",        /* 4 */
    "#####|#....|####.|....#|....#|#...#|.###.",        /* 5 */
    "..##.|.#...|#....|####.|#...#|#...#|.###.",        /* 6 */
    "#####|....#|...#.|..#..|.#...|.#...|.#...",        /* 7 */
    ".###.|#...#|#...#|.###.|#...#|#...#|.###.",        /* 8 */
    ".###.|#...#|#...#|.####|....#|...#.|.##..",        /* 9 */
    ".|#|.|.|.|#",                                      /* : */
    ".|#|.|.|.|#|#|#",                                  /* ; */
    "...#|..#.|.#..|#...|.#..|..#.|...#",               /* < */
    "....|....|####|....|####",                         /* = */
    "#...|.#..|..#.|...#|..#.|.#..|#...",               /* > */
    ".###.|#...#|....#|...#.|..#..|.....|..#..",        /* ? */
    ".###.|#...#|#.###|#.#.#|#.###|#....|.####",        /* @ */
    ".###.|#...#|#...#|#####|#...#|#...#|#...#",        /* A */
    "####.|#...#|#...#|####.|#...#|#...#|####.",        /* B */
    ".###.|#...#|#....|#....|#....|#...#|.###.",        /* C */
    "####.|#...#|#...#|#...#|#...#|#...#|####.",        /* D */
    "#####|#....|#....|####.|#....|#....|#####",        /* E */
    "#####|#....|#....|####.|#....|#....|#....",        /* F */
    ".###.|#...#|#....|#.###|#...#|#...#|.####",        /* G */
    "#...#|#...#|#...#|#####|#...#|#...#|#...#",        /* H */
    "###|.#.|.#.|.#.|.#.|.#.|###",                      /* I */
    "..###|...#.|...#.|...#.|...#.|#..#.|.##..",        /* J */
    "#...#|#..#.|#.#..|##...|#.#..|#..#.|#...#",        /* K */
    "#....|#....|#....|#....|#....|#....|#####",        /* L */
    "#...#|##.##|#.#.#|#.#.#|#...#|#...#|#...#",        /* M */
    "#...#|##..#|##..#|#.#.#|#..##|#..##|#...#",        /* N */
    ".###.|#...#|#...#|#...#|#...#|#...#|.###.",        /* O */
    "####.|#...#|#...#|####.|#....|#....|#....",        /* P */
    ".###.|#...#|#...#|#...#|#.#.#|#..#.|.##.#",        /* Q */
    "####.|#...#|#...#|####.|#.#..|#..#.|#...#",        /* R */
    ".####|#....|#....|.###.|....#|....#|####.",        /* S */
    "#####|..#..|..#..|..#..|..#..|..#..|..#..",        /* T */
    "#...#|#...#|#...#|#...#|#...#|#...#|.###.",        /* U */
    "#...#|#...#|#...#|#...#|#...#|.#.#.|..#..",        /* V */
    "#...#|#...#|#...#|#.#.#|#.#.#|#.#.#|.#.#.",        /* W */
    "#...#|#...#|.#.#.|..#..|.#.#.|#...#|#...#",        /* X */
    "#...#|#...#|.#.#.|..#..|..#..|..#..|..#..",        /* Y */
    "#####|....#|...#.|..#..|.#...|#....|#####",        /* Z */
    "##|#.|#.|#.|#.|#.|##",                             /* [ */
    "#....|.#...|.#...|..#..|...#.|...#.|....#",        /* backslash */
    "##|.#|.#|.#|.#|.#|##",                             /* ] */
    "..#..|.#.#.|#...#",                                /* ^ */
    ".....|.....|.....|.....|.....|.....|.....|#####",  /* _ */
    "#.|.#",                                            /* ` */
    ".....|.....|.###.|....#|.####|#...#|.####",        /* a */
    "#....|#....|####.|#...#|#...#|#...#|####.",        /* b */
    ".....|.....|.###.|#....|#....|#....|.###.",        /* c */
    "....#|....#|.####|#...#|#...#|#...#|.####",        /* d */
    ".....|.....|.###.|#...#|#####|#....|.###.",        /* e */
    "..##|.#..|####|.#..|.#..|.#..|.#..",               /* f */
    ".....|.....|.####|#...#|#...#|#...#|.####|....#|.###.", /* g */
    "#....|#....|####.|#...#|#...#|#...#|#...#",        /* h */
    "#|.|#|#|#|#|#",                                    /* i */
    "..#|...|..#|..#|..#|..#|..#|#.#|.#.",              /* j */
    "#...|#...|#..#|#.#.|##..|#.#.|#..#",               /* k */
    "#|#|#|#|#|#|#",                                    /* l */
    ".....|.....|##.#.|#.#.#|#.#.#|#.#.#|#.#.#",        /* m */
    ".....|.....|####.|#...#|#...#|#...#|#...#",        /* n */
    ".....|.....|.###.|#...#|#...#|#...#|.###.",        /* o */
    ".....|.....|####.|#...#|#...#|#...#|####.|#....|#....", /* p */
    ".....|.....|.####|#...#|#...#|#...#|.####|....#|....#", /* q */
    "....|....|#.##|##..|#...|#...|#...",               /* r */
    ".....|.....|.####|#....|.###.|....#|####.",        /* s */
    ".#..|.#..|####|.#..|.#..|.#..|..##",               /* t */
    ".....|.....|#...#|#...#|#...#|#...#|.####",        /* u */
    ".....|.....|#...#|#...#|#...#|.#.#.|..#..",        /* v */
    ".....|.....|#...#|#...#|#.#.#|#.#.#|.#.#.",        /* w */
    ".....|.....|#...#|.#.#.|..#..|.#.#.|#...#",        /* x */
    ".....|.....|#...#|#...#|#...#|#...#|.####|....#|.###.", /* y */
    ".....|.....|#####|...#.|..#..|.#...|#####",        /* z */
    "..#|.#.|.#.|#..|.#.|.#.|..#",                      /* { */
    "#|#|#|#|#|#|#|#|#",                                /* | */
    "#..|.#.|.#.|..#|.#.|.#.|#..",                      /* } */
    ".....|.....|.#...|#.#.#|...#.",                    /* ~ */
};

// Looks up the dot pattern of one character. A character outside kFontFirstChar..kFontLastChar
// gets the blank pattern of the space, so callers can pass text unfiltered and need not test for
// null.
const char *ArtOf(char c)
{
    // The cast comes first because char may be signed: byte 0xE9 would otherwise be negative,
    // while here it becomes 233, fails the upper bound and is drawn blank.
    unsigned u = static_cast<unsigned char>(c);
    if (u < kFontFirstChar || u > kFontLastChar)
        return kArt[0];
    return kArt[u - kFontFirstChar];
}

// Takes the length of the first row as the width of the whole pattern, so the rows of a pattern
// must be equally long. "#.#|#.#" gives 3; a pattern with no bar, such as the space, is one row
// and gives its full length.
unsigned ArtWidth(const char *art)
{
    const char *bar = strchr(art, '|');
    return bar ? static_cast<unsigned>(bar - art) : static_cast<unsigned>(strlen(art));
}

// Tells whether a dot is ink. Patterns may stop early: a row past the last one lands beyond the
// string and counts as blank, which is why capitals need no empty descender rows.
bool ArtInk(const char *art, unsigned col, unsigned row)
{
    unsigned w = ArtWidth(art);
    // Each row takes w characters plus its bar. In a pattern 5 wide, column 1 of row 2 is at 2 * 6
    // + 1 = 13. Without the col < w test below, a larger column would read from the following row.
    size_t at = static_cast<size_t>(row) * (w + 1) + col;
    return col < w && at < strlen(art) && art[at] == '#';
}

} // namespace

// Draws text centred in a w by h box and returns one code per pixel, top row first. The first pass
// samples the patterns into an ink mask, the second turns the mask into ink and outline codes.
// `rows` is the number of pattern rows that the inner height stands for: 9 leaves room for
// descenders, and pattern rows at or beyond it are not drawn.
std::vector<uint8_t> RenderArt(const std::string &text, unsigned w, unsigned h,
                               unsigned outline, unsigned rows)
{
    std::vector<uint8_t> img(static_cast<size_t>(w) * h, kCodeClear);
    // With no text there are no columns to divide by, and a box no larger than its two margins has
    // no inner area. Both cases return the box entirely clear.
    if (text.empty() || w <= 2 * outline || h <= 2 * outline)
        return img;
    std::vector<const char *> arts;
    unsigned cols = 0;
    for (char c : text) {
        arts.push_back(ArtOf(c));
        // One blank column separates neighbouring characters, so "AB" counts 5 + 1 + 5 = 11
        // columns. The size is tested after the push, so the first character adds no gap.
        cols += ArtWidth(arts.back()) + (arts.size() > 1 ? 1 : 0);
    }
    double innerW = w - 2.0 * outline, innerH = h - 2.0 * outline;
    double sy = innerH / rows;
    // A dot is at most 1.4 times as wide as it is high, which keeps a short text from being
    // stretched across a wide box. For "I" (3 columns) in a 40 by 22 box with outline 2 and 9
    // rows, sy is 18 / 9 = 2, sx is min(36 / 3, 2.8) = 2.8, and x0 is 2 + (36 - 8.4) / 2 = 15.8.
    double sx = std::min(innerW / cols, sy * 1.4);
    double x0 = outline + (innerW - sx * cols) / 2;
    std::vector<uint8_t> ink(img.size(), 0);
    for (unsigned y = 0; y < h; y++) {
        // Sampling is at the pixel centre. With outline 2 and sy 2, y = 2 gives 0.25, so row 0,
        // and y = 19 gives 8.75, so row 8. The range test has to precede the cast to unsigned,
        // since y = 1 gives -0.25, which would truncate to row 0 and draw into the margin.
        double fy = (y + 0.5 - outline) / sy;
        if (fy < 0 || fy >= rows)
            continue;
        for (unsigned x = 0; x < w; x++) {
            double fx = (x + 0.5 - x0) / sx;
            if (fx < 0 || fx >= cols)
                continue;
            unsigned col = static_cast<unsigned>(fx);
            // Walks the characters, reducing col to a column within the one it falls in. For "AB",
            // column 7 passes A (5 wide) and its gap and becomes column 1 of B; column 5 is the
            // gap and stays without ink. The subtraction cannot wrap, because col is greater than
            // aw by then.
            for (const char *art : arts) {
                unsigned aw = ArtWidth(art);
                if (col < aw) {
                    ink[y * w + x] = ArtInk(art, col, static_cast<unsigned>(fy));
                    break;
                }
                if (col == aw)
                    break; /* the gap column */
                col -= aw + 1;
            }
        }
    }
    // Signed, because the offsets run from -t to t and the neighbour coordinates can go below zero
    // at the box edge.
    int t = static_cast<int>(outline);
    for (int y = 0; y < static_cast<int>(h); y++) {
        for (int x = 0; x < static_cast<int>(w); x++) {
            if (ink[y * w + x]) {
                img[y * w + x] = kCodeInk;
                continue;
            }
            // A pixel without ink becomes outline if ink lies within t pixels of it in both
            // directions, diagonals included. The search reads the ink mask and not img, otherwise
            // outline pixels set earlier would spread the outline further. The inner break ends
            // one row of neighbours; the test on img then ends the outer loop.
            for (int dy = -t; dy <= t && img[y * w + x] == kCodeClear; dy++)
                for (int dx = -t; dx <= t; dx++) {
                    int yy = y + dy, xx = x + dx;
                    if (yy >= 0 && xx >= 0 && yy < static_cast<int>(h) && xx < static_cast<int>(w) &&
                        ink[yy * w + xx]) {
                        img[y * w + x] = kCodeOutline;
                        break;
                    }
                }
        }
    }
    return img;
}

// Packs w by h codes into pixel code strings, one per line. Codes should be 1 to 3: two zero bits
// do not stand for a pixel in this coding but open an escape sequence.
std::vector<uint8_t> EncodePixels(const uint8_t *codes, unsigned w, unsigned h)
{
    // generateSubFromString divides the result into packets by LineBytes(w) times the rows, so the
    // bytes written per line below must stay equal to LineBytes(w).
    size_t o = LineBytes(w);
    std::vector<uint8_t> out;
    out.reserve(o * h);
    // Lines go out by field, the even ones first and then the odd ones: for h = 5 the order is 0,
    // 2, 4, 1, 3.
    for (unsigned field = 0; field < 2; field++) {
        for (unsigned y = field; y < h; y += 2) {
            out.push_back(0x10); /* 2-bit/pixel code string */
            uint8_t acc = 0;
            unsigned n = 0;
            for (unsigned x = 0; x < w; x++) {
                // The leftmost pixel takes the top two bits, so codes 1, 2, 3, 1 give 0x6D.
                acc = static_cast<uint8_t>(acc | (codes[y * w + x] & 3) << (6 - 2 * n));
                if (++n == 4) {
                    out.push_back(acc);
                    acc = 0;
                    n = 0;
                }
            }
            // A partly filled byte keeps zeros in its low bits, and these already serve as the
            // start of the end-of-string code.
            if (n)
                out.push_back(acc);
            // That code is six zero bits. With w % 4 == 1 the last byte holds one pixel and
            // exactly six zeros, so it is complete; with remainder 2 or 3 too few bits are left,
            // and with 0 there are none, so another zero byte follows. A width of 5 thus takes 4
            // bytes per line and a width of 6 takes 5.
            if (w % 4 != 1)
                out.push_back(0x00); /* rest of the end-of-string code */
            out.push_back(0xF0);     /* end of object line */
        }
    }
    return out;
}

// Builds an 8-bit BMP in memory whose pixel values are the subtitle codes themselves, laid out as
// generateSubFromString reads them: fixed cells side by side, bottom row first. The geometry must
// agree with itself: fontRowBytes has to hold all cells, and an advance has to be at least 1 and
// fit its cell.
std::vector<uint8_t> BuildFontFile(bool hd)
{
    const SubGeometry &g = Geometry(hd);
    const unsigned rows = g.fontRows, cell = g.fontCell, rowBytes = g.fontRowBytes;
    const unsigned width = cell * (kFontLastChar - kFontFirstChar + 1);
    const unsigned outline = hd ? 2 : 1;
    // Starting from clear means that the rest of each cell beyond its glyph, and the padding at
    // the end of a row, need no writing.
    std::vector<uint8_t> pic(static_cast<size_t>(rowBytes) * rows, kCodeClear);
    for (unsigned c = kFontFirstChar; c <= kFontLastChar; c++) {
        unsigned adv = g.advance[c - kFontFirstChar];
        // The glyph is drawn one column narrower than its advance. The column left over stays
        // clear and keeps neighbouring characters apart when the text is assembled by advance.
        std::vector<uint8_t> img = RenderArt(std::string(1, static_cast<char>(c)), adv - 1, rows, outline, 9);
        // The picture is turned upside down here: y counts from the top in img, but row 0 of pic
        // is the bottom one.
        for (unsigned y = 0; y < rows; y++)
            for (unsigned x = 0; x + 1 < adv; x++)
                pic[static_cast<size_t>(rows - 1 - y) * rowBytes + (c - kFontFirstChar) * cell + x] =
                    img[y * (adv - 1) + x];
    }
    std::vector<uint8_t> f(kFontPixelOffset, 0);
    // BMP header fields are little-endian whatever the host: le32(10, 1078) stores 36 04 00 00 in
    // hex. Bytes not set below stay zero from the initial fill.
    auto le16 = [&f](size_t at, uint32_t v) { f[at] = v & 0xFF; f[at + 1] = (v >> 8) & 0xFF; };
    auto le32 = [&le16](size_t at, uint32_t v) { le16(at, v & 0xFFFF); le16(at + 2, v >> 16); };
    f[0] = 'B';
    f[1] = 'M';
    le32(2, static_cast<uint32_t>(kFontPixelOffset + pic.size()));
    le32(10, kFontPixelOffset);
    le32(14, 40);
    le32(18, width);
    le32(22, rows); /* positive: bottom row first */
    le16(26, 1);
    le16(28, 8);
    le32(34, static_cast<uint32_t>(pic.size()));
    le32(38, 2835);
    le32(42, 2835);
    // 256 palette entries of 4 bytes, starting at byte 54, end at 54 + 1024 = 1078, where the
    // pixels begin.
    le32(46, 256);
    /* Palette (B, G, R, 0): 1 black, 2 grey (clear in the subtitles), 3 white. */
    static const uint8_t kGrey[4] = {0, 0, 128, 255};
    // Only the first four entries are filled, as the pixels hold codes below 4. Equal blue, green
    // and red give a grey level; the fourth byte of an entry stays 0.
    for (unsigned i = 0; i < 4; i++)
        for (unsigned k = 0; k < 3; k++)
            f[54 + 4 * i + k] = kGrey[i];
    // f is exactly kFontPixelOffset bytes long at this point, so appending puts the pixels at the
    // offset the header announces.
    f.insert(f.end(), pic.begin(), pic.end());
    return f;
}

} // namespace mediasub
