// Test helpers for mediasub: a device root holding the fonts, a reader of
// the display set's segments (ETSI EN 300 743) and a decoder of 2-bit pixel
// code strings written from the standard, independent of the library.
#ifndef MEDIASUB_TESTS_SUB_FIXTURE_H
#define MEDIASUB_TESTS_SUB_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mediasub/subtitles.h"
#include "zeltest/capture.h"
#include "zeltest/hex.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

namespace subtest {

struct Segment {
    int type;
    int page;
    std::vector<uint8_t> data;
};

struct Region {
    int w = 0, h = 0;
    int x = -1, y = -1;             // from the page composition
    std::vector<uint8_t> pixels;    // object data after the 7-byte head
    int top = 0, bottom = 0;        // field block lengths
};

// The display set read back: PES header checks, segments in order, and
// the regions they define. error is empty when everything parsed.
struct ParsedSet {
    std::string error;
    std::vector<Segment> segments;
    std::map<int, Region> regions;
    int displayW = 0, displayH = 0;
};
ParsedSet ParseSet(const uint8_t *packets, int count);

// Decodes one field-interleaved object of w x h; returns codes row-major,
// or an empty vector when the data is not a valid object.
std::vector<uint8_t> DecodeObject(const Region &r);

using zeltest::HexDiff;
using zeltest::ReadFile;

class SubTest : public ::testing::Test {
protected:
    SubTest();
    ~SubTest() override;
    // Builds with quality 7 (HD) or 2 (SD).
    void Build(bool hd, const char *officer = "Officer 4711", const char *unit = "CAR-23");
    ParsedSet Parse();
    // Regions whose write counters moved since the last call.
    std::set<int> Written();
    // Whether a region's pixel data equals glyph g of its table.
    bool Shows(int region, unsigned glyph);
    bool Blank(int region);

    zeltest::TempRoot root_;
    std::unique_ptr<zeltest::ZlogCapture> log_;
    zelSubParams sp_;
    uint32_t seen_[SUB_REGIONS + 1] = {};
};

} // namespace subtest

#endif
