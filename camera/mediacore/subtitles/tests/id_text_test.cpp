// Identifier regions: rendering from the font file, packet shares, cutting
// texts that do not fit, and the font files themselves.
#include <string.h>
#include <unistd.h>

#include "sub_fixture.h"
#include "sub_internal.h"

using subtest::ParsedSet;
using subtest::SubTest;

namespace {

// Adds packet-level checks to the fixture: how the pixel bytes are spread over packets can no
// longer be seen once a set has been parsed.
class IdTextTest : public SubTest {
protected:
    // Adaptation field lengths of packets [first, first + n).
    std::vector<int> Afl(int first, int n)
    {
        std::vector<int> v;
        // Byte 4 is adaptation_field_length. After the 4 header bytes and that length byte, a
        // packet of 188 has 183 - a bytes of payload, so 140 means 43. The set must be built
        // before this reads it.
        for (int i = first; i < first + n; i++)
            v.push_back(sp_.displaySetPackets[static_cast<size_t>(i) * SUB_TS_PACKET_SIZE + 4]);
        return v;
    }
};

TEST_F(IdTextTest, OfficerAbOnSd)
{
    Build(false, "AB", "1");
    // W = 19 + 18, o(37) = 12, S = 25 x 12 = 300: 3 packets at least, 8 to
    // reach 112; seven data packets of 43 and a last of 42.
    EXPECT_EQ(37, sp_.officerWidth);
    EXPECT_EQ(716 - 37, sp_.officerX);
    EXPECT_EQ(8, sp_.officerPackets);
    // 116 leaves 67 bytes of payload, 140 leaves 43 and 141 leaves 42; the last seven packets add
    // up to 6 x 43 + 42 = 300, the S above.
    EXPECT_EQ((std::vector<int>{116, 140, 140, 140, 140, 140, 140, 141}), Afl(104, 8));
    EXPECT_EQ(0, (104 + sp_.officerPackets) % 16);
    EXPECT_TRUE(log_->contains("remaining data in last pkt = 42"));
    EXPECT_TRUE(log_->contains("8 TS packets = 1 TS sections + 7 fixed payload of 43 + 1 TS with 42 payload"));
    EXPECT_TRUE(log_->contains("+ 1 TS with EODS"));
    ParsedSet s = Parse();
    ASSERT_EQ("", s.error);
    EXPECT_EQ(37, s.regions[44].w);
    EXPECT_EQ(25, s.regions[44].h);
    // 25 lines split into 13 even and 12 odd ones at 12 bytes a line: 13 x 12 = 156 and 12 x 12 =
    // 144.
    EXPECT_EQ(156, s.regions[44].top);
    EXPECT_EQ(144, s.regions[44].bottom);

    // The picture is the font's two cells, top row first.
    std::string font = subtest::ReadFile(root_.file("/usr/share/fonts/sdFont.bmp"));
    std::vector<uint8_t> img = subtest::DecodeObject(s.regions[44]);
    ASSERT_EQ(37u * 25u, img.size());
    for (int y = 0; y < 25; y++)
        for (int x = 0; x < 37; x++) {
            // Font cells are 27 wide and start at character 32, but the text advances by 19 for A
            // and 18 for B. Picture column 20 is thus column 1 of B's cell, font column 34 x 27 +
            // 1 = 919.
            int cell = x < 19 ? ('A' - 32) * 27 + x : ('B' - 32) * 27 + (x - 19);
            // BMP rows are stored bottom up, hence 24 - y. A row has 95 x 27 = 2565 pixels, padded
            // to 2568 bytes.
            int v = static_cast<uint8_t>(font[1078 + (24 - y) * 2568 + cell]) % 4;
            ASSERT_EQ(v ? v : 1, img[y * 37 + x]) << "x " << x << " y " << y;
        }
}

struct TextCase {
    const char *what;
    bool hd;
    std::string officer, unit;
    std::string sameAs;     // renders like this text ("" = no check)
    bool cut;
};

TEST_F(IdTextTest, TextsFromOutsideAlwaysMakeAWholeSet)
{
    // The literal is split after \xff because a hex escape would take the B that follows as one
    // more digit.
    const TextCase kTexts[] = {
        {"empty", false, "", "", " ", false},
        {"controls and high bytes skipped", true, "A\x01\xff" "B\n", "\t", "AB", false},
        {"one narrow character", false, "|", ".", "|", false},
        {"wider than the display", true, std::string(255, 'W'), std::string(255, 'M'), "", true},
        {"wider than SD", false, std::string(100, '@'), "x", "", true},
    };
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.what);
        // Clearing before the build keeps a "cut to" line of an earlier case from satisfying this
        // one.
        log_->clear();
        Build(c.hd, c.officer.c_str(), c.unit.c_str());
        ParsedSet s = Parse();
        ASSERT_EQ("", s.error);
        // Continuity counters have 4 bits and start at 0 here, so a count divisible by 16 lets a
        // set follow itself without a counter jump.
        EXPECT_EQ(0, sp_.numPackets % 16);
        EXPECT_LE(sp_.numPackets, sp_.allocatedPackets);
        const int right = c.hd ? 1274 : 716;
        for (int r : {44, 45}) {
            EXPECT_GT(s.regions[r].w, 0);
            EXPECT_GE(s.regions[r].x, 0);
            // Identifiers are right-aligned: a wider text moves x left while x + w stays put, and
            // cutting has to stop before x drops below 0.
            EXPECT_EQ(right, s.regions[r].x + s.regions[r].w);
            EXPECT_FALSE(subtest::DecodeObject(s.regions[r]).empty());
        }
        EXPECT_EQ(c.cut, log_->contains("identifier text cut to"));
        if (!c.sameAs.empty()) {
            std::vector<uint8_t> got = s.regions[44].pixels;
            // The unit text can be empty here because only region 44, the officer text, is
            // compared.
            Build(c.hd, c.sameAs.c_str(), "");
            EXPECT_EQ(Parse().regions[44].pixels, got);
        }
        freeSubtitlesMem(&sp_);
    }
}

TEST_F(IdTextTest, ShortTextOverManyPaddingPacketsKeepsEveryShare)
{
    Build(false);
    // "." on SD: S = 25 x 5 = 125 over 15 data packets (112 + 16 = 128):
    // shares of ceil(125 / 15) = 9 would leave the last packet nothing.
    ASSERT_EQ(16, generateSubFromString(&sp_, ".", 112, SUB_OFFICER_REGION));
    // Packet 112 holds the sections, so the pixel bytes are in 113 to 127. 125 = 15 x 8 + 5, so
    // shares of 8 and 9 can fill every packet.
    std::vector<int> afl = Afl(113, 15);
    int total = 0;
    for (int a : afl) {
        EXPECT_GE(183 - a, 1);
        EXPECT_LE(183 - a, 9);
        total += 183 - a;
    }
    EXPECT_EQ(125, total);
}

TEST_F(IdTextTest, MissingOrShortFontStillEndsTheSet)
{
    // Without a font file the identifiers are clear but the set is whole.
    root_.write("/usr/share/fonts/hdFont.bmp", "");
    ::unlink(root_.file("/usr/share/fonts/hdFont.bmp").c_str());
    // Build asserts that the configuration returns 0, so a missing font must not be reported as a
    // failure.
    Build(true, "AB", "CD");
    EXPECT_TRUE(log_->contains("error, could not open font file"));
    ParsedSet s = Parse();
    ASSERT_EQ("", s.error);
    EXPECT_TRUE(Blank(44));
    EXPECT_TRUE(Blank(45));
    EXPECT_EQ(0, sp_.numPackets % 16);

    // A font cut short: the pixels it lacks are clear, nothing read past it.
    std::string font = subtest::ReadFile(MEDIASUB_FONT_DIR "/sdFont.bmp");
    // The lengths end before the header, inside it, and 500 bytes into the eleventh stored row. In
    // that row '!' (columns 27 to 53) is still there, while '~' (from 94 x 27 = 2538) is missing.
    for (size_t len : {size_t{0}, size_t{100}, size_t{1078 + 2568 * 10 + 500}}) {
        root_.write("/usr/share/fonts/sdFont.bmp", font.substr(0, len));
        Build(false, "~~~", "!");
        ParsedSet cut = Parse();
        ASSERT_EQ("", cut.error) << len;
        EXPECT_FALSE(subtest::DecodeObject(cut.regions[44]).empty());
    }
}

TEST_F(IdTextTest, FontFilesAreTheGeneratorsOutput)
{
    struct FontCase {
        bool hd;
        const char *name;
        uint32_t width, rows, rowBytes;
    };
    const FontCase kFonts[] = {{true, "hdFont.bmp", 95 * 39, 38, 3708}, {false, "sdFont.bmp", 95 * 27, 25, 2568}};
    for (const FontCase &c : kFonts) {
        SCOPED_TRACE(c.name);
        std::string file = subtest::ReadFile(std::string(MEDIASUB_FONT_DIR "/") + c.name);
        std::vector<uint8_t> want = mediasub::BuildFontFile(c.hd);
        ASSERT_EQ(std::string(want.begin(), want.end()), file) << "regenerate with mediasub_mkfont";
        auto le32 = [&](size_t at) {
            return static_cast<uint32_t>(want[at] | want[at + 1] << 8 | want[at + 2] << 16 | want[at + 3] << 24);
        };
        // The offsets are BMP header fields: 10 is the start of the pixels, 18 the width, 22 the
        // height, 28 the bits per pixel. 1078 is 14 + 40 header bytes plus a palette of 256 x 4.
        EXPECT_EQ(1078u + c.rows * c.rowBytes, want.size());
        EXPECT_EQ(1078u, le32(10));
        EXPECT_EQ(c.width, le32(18));
        EXPECT_EQ(c.rows, le32(22));
        EXPECT_EQ(8, want[28]);
        // Every character has ink inside its advance width and none past it.
        const SubGeometry &g = mediasub::Geometry(c.hd);
        // Starts at 33 because a space has no ink and would fail the inside check.
        for (unsigned ch = 33; ch <= 126; ch++) {
            unsigned adv = g.advance[ch - 32], inside = 0, outside = 0;
            for (unsigned y = 0; y < c.rows; y++)
                for (unsigned x = 0; x < g.fontCell; x++) {
                    uint8_t v = want[1078 + y * c.rowBytes + (ch - 32) * g.fontCell + x];
                    (x < adv ? inside : outside) += v == 3;
                }
            EXPECT_GT(inside, 0u) << "char " << ch;
            EXPECT_EQ(0u, outside) << "char " << ch;
        }
    }
}

} // namespace
