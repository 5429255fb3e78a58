/*
 * Reads finished subtitle packets back into regions and pixels, so that tests judge the bytes a
 * receiver would get. ParseSet joins the packet payloads into one PES packet and walks its
 * segments, and DecodeObject turns a region's two fields into one colour code per pixel. The
 * SubTest helpers run this on the current contents of sp_ at each call, so a picture check needs a
 * successful Build first. Written works differently: it compares write counters with those of its
 * previous call, so its result depends on when it was last called.
 */
#include "sub_fixture.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "sub_internal.h"
#include "zeltest/ts.h"

namespace subtest {

namespace {

unsigned Be16(const uint8_t *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// Reads bits from the highest of each byte down. Reading past the end returns 0 and sets a flag
// that stays set, so callers can check once after several reads.
class Bits {
public:
    Bits(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    unsigned Read(unsigned k)
    {
        unsigned v = 0;
        while (k--) {
            if (pos_ >= n_ * 8) {
                bad_ = true;
                return 0;
            }
            v = v << 1 | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            pos_++;
        }
        return v;
    }
    // Moves up to the next byte boundary and stays put when already on one: bit 9 becomes 16, bit
    // 8 stays 8.
    void Align() { pos_ = (pos_ + 7) / 8 * 8; }
    size_t Byte() const { return pos_ / 8; }
    bool bad() const { return bad_; }

private:
    const uint8_t *p_;
    size_t n_, pos_ = 0;
    bool bad_ = false;
};

// One field: lines y0, y0 + 2, ...
bool DecodeField(const uint8_t *p, size_t n, int w, int h, int y0, std::vector<uint8_t> &img)
{
    Bits b(p, n);
    int y = y0, x = 0;
    // Pixels outside the picture are not stored but still advance x, so a line that is too long
    // fails the width check at its end.
    auto put = [&](unsigned code, unsigned run) {
        for (unsigned i = 0; i < run; i++, x++)
            if (x < w && y < h)
                img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(code);
    };
    while (b.Byte() < n) {
        unsigned type = b.Read(8);
        // 0xF0 ends a line and 0x10 starts a string of 2-bit pixel codes. A line must be exactly w
        // pixels wide when it ends.
        if (type == 0xF0) {
            if (x != w)
                return false;
            y += 2;
            x = 0;
            continue;
        }
        if (type != 0x10)
            return false;
        for (;;) {
            // A nonzero code is one pixel; 00 opens a run or an escape. The bits 00 1 010 11 give
            // a run of 2 + 3 = 5 pixels of code 3. The longer forms cover 12 to 27 and 29 to 284
            // pixels.
            unsigned c = b.Read(2);
            if (c) {
                put(c, 1);
                continue;
            }
            if (b.Read(1)) {
                // The length comes before the colour in the stream. It is read in its own
                // statement because the evaluation order of function arguments is not fixed.
                unsigned run = b.Read(3) + 3;
                put(b.Read(2), run);
            } else if (b.Read(1)) {
                put(0, 1);
            } else {
                unsigned s3 = b.Read(2);
                // Data that ends too early reads as zeros and lands here as well; the bad flag
                // then fails the final check.
                if (s3 == 0)
                    break;
                if (s3 == 1) {
                    put(0, 2);
                } else if (s3 == 2) {
                    unsigned run = b.Read(4) + 12;
                    put(b.Read(2), run);
                } else {
                    unsigned run = b.Read(8) + 29;
                    put(b.Read(2), run);
                }
            }
            if (b.bad())
                return false;
        }
        b.Align();
    }
    // The last line must have been closed and the line count must fit: for 25 lines the even field
    // needs 13 and the odd field 12.
    return !b.bad() && x == 0 && (y - y0) / 2 == (h - y0 + 1) / 2;
}

} // namespace

std::vector<uint8_t> DecodeObject(const Region &r)
{
    // 0xEE is no 2-bit code, so a pixel that was left unset would stand out in a comparison.
    std::vector<uint8_t> img(static_cast<size_t>(r.w) * r.h, 0xEE);
    // The lengths are compared with the stored data first, because the field decoding relies on
    // them to stay inside the buffer.
    if (r.top + r.bottom != static_cast<int>(r.pixels.size()) ||
        !DecodeField(r.pixels.data(), r.top, r.w, r.h, 0, img) ||
        !DecodeField(r.pixels.data() + r.top, r.bottom, r.w, r.h, 1, img))
        return {};
    return img;
}

ParsedSet ParseSet(const uint8_t *pk, int count)
{
    ParsedSet s;
    std::vector<uint8_t> pes;
    for (int i = 0; i < count; i++) {
        zeltest::ts::Packet p;
        // Counters must run from 0 and just the first packet may start a unit, so a lost, repeated
        // or swapped packet is reported by its index.
        if (!zeltest::ts::ParsePacket(pk + static_cast<size_t>(i) * SUB_TS_PACKET_SIZE, 0, p) || p.pid != SUB_PID ||
            !p.hasAdaptation || !p.hasPayload || p.cc != static_cast<unsigned>(i % 16) || p.unitStart != (i == 0)) {
            s.error = "bad TS header in packet " + std::to_string(i);
            return s;
        }
        pes.insert(pes.end(), p.data + p.payloadStart, p.data + SUB_TS_PACKET_SIZE);
    }
    // A private stream 1 header with length 0 and 5 bytes of PTS. The PTS itself is not compared;
    // the data identifier 0x20 and stream id 0 follow at 14 and 15.
    static const uint8_t kHead[] = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x84, 0x80, 0x05};
    if (pes.size() < 16 || memcmp(pes.data(), kHead, sizeof kHead) != 0 || pes[14] != 0x20 || pes[15] != 0) {
        s.error = "bad PES header";
        return s;
    }
    size_t at = 16;
    while (at < pes.size() && pes[at] == 0x0F) {
        if (at + 6 > pes.size()) {
            s.error = "cut segment";
            return s;
        }
        Segment seg{pes[at + 1], static_cast<int>(Be16(&pes[at + 2])), {}};
        size_t len = Be16(&pes[at + 4]);
        // Checked before the copy, so a wrong length ends the parse with an error instead of
        // reading beyond the payload.
        if (at + 6 + len > pes.size()) {
            s.error = "segment past the end";
            return s;
        }
        seg.data.assign(pes.begin() + at + 6, pes.begin() + at + 6 + len);
        at += 6 + len;
        const std::vector<uint8_t> &d = seg.data;
        // 0x10 places regions on the page, 0x14 gives the display size minus one, 0x11 the region
        // size and 0x13 the pixels. Object ids are used as region numbers, so the two must match
        // in the set.
        if (seg.type == 0x10) {
            for (size_t k = 2; k + 6 <= d.size(); k += 6) {
                Region &r = s.regions[d[k]];
                r.x = Be16(&d[k + 2]);
                r.y = Be16(&d[k + 4]);
            }
        } else if (seg.type == 0x14 && d.size() >= 5) {
            s.displayW = Be16(&d[1]) + 1;
            s.displayH = Be16(&d[3]) + 1;
        } else if (seg.type == 0x11 && d.size() >= 6) {
            Region &r = s.regions[d[0]];
            r.w = Be16(&d[2]);
            r.h = Be16(&d[4]);
        } else if (seg.type == 0x13 && d.size() >= 7) {
            Region &r = s.regions[Be16(&d[0])];
            r.top = Be16(&d[3]);
            r.bottom = Be16(&d[5]);
            r.pixels.assign(d.begin() + 7, d.end());
        }
        s.segments.push_back(std::move(seg));
    }
    // The marker must be the very last byte, so stray bytes after the final segment are an error
    // too.
    if (at >= pes.size() || pes[at] != 0xFF || at + 1 != pes.size())
        s.error = "no end_of_PES_data_field_marker at the end";
    return s;
}

SubTest::SubTest() : log_(new zeltest::ZlogCapture(true))
{
    // The fonts must be in the test root before a build looks for them; tests may then replace or
    // remove these copies.
    for (const char *name : {"hdFont.bmp", "sdFont.bmp"})
        root_.write(std::string("/usr/share/fonts/") + name, ReadFile(std::string(MEDIASUB_FONT_DIR "/") + name));
}

SubTest::~SubTest()
{
    freeSubtitlesMem(&sp_);
}

void SubTest::Build(bool hd, const char *officer, const char *unit)
{
    ASSERT_EQ(0, subtitlesConfig(&sp_, hd ? 7 : 2, officer, unit));
    // Sets the baseline, so the writes of the build itself are not reported. A failed assertion
    // above leaves only Build, and the calling test goes on.
    Written();
}

ParsedSet SubTest::Parse()
{
    return ParseSet(sp_.displaySetPackets, sp_.numPackets);
}

std::set<int> SubTest::Written()
{
    std::set<int> out;
    // The upper bound is included because regions are numbered up to SUB_REGIONS; both arrays need
    // one entry more than that.
    for (int r = 0; r <= SUB_REGIONS; r++) {
        if (sp_.regionWrites[r] != seen_[r])
            out.insert(r);
        seen_[r] = sp_.regionWrites[r];
    }
    return out;
}

bool SubTest::Shows(int region, unsigned glyph)
{
    ParsedSet s = Parse();
    mediasub::RegionKind k = mediasub::KindOf(region);
    const SubGlyphs &t = mediasub::Glyphs(sp_.hd);
    // The kind is tested before it serves as an index. A region without glyphs or a glyph out of
    // range gives false.
    if (!s.error.empty() || k == mediasub::kKindCount || glyph >= t.count[k])
        return false;
    const uint8_t *g = t.glyph(k, glyph);
    return s.regions[region].pixels == std::vector<uint8_t>(g, g + t.blockSize[k]);
}

bool SubTest::Blank(int region)
{
    ParsedSet s = Parse();
    std::vector<uint8_t> img = DecodeObject(s.regions[region]);
    // An undecodable or absent region does not count as blank; otherwise broken output would pass
    // as cleared.
    if (img.empty())
        return false;
    for (uint8_t c : img)
        if (c != 2)
            return false;
    return true;
}

} // namespace subtest
