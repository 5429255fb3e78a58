// Region updates: only the regions whose content changed are written, the
// glyphs drawn are the right ones, values without a glyph draw blank, and
// copies taken while another thread updates never see half an update.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "cam_common.h"
#include "sub_fixture.h"
#include "sub_internal.h"
#include "zelsys/clock.h"

using subtest::SubTest;

namespace {

// Digit glyphs 0 to 9 are followed by an empty one, which stands for hidden digits and for values
// outside that range.
const unsigned kBlankDigit = 10;

// struct tm counts years from 1900 and months from 0, so June 2026 is stored as 126 and 5.
// Weekday, day of the year and the DST flag stay 0.
struct tm Tm(int year, int mon, int day, int h, int m, int s)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// The from time is drawn first as a baseline; written holds the regions that the step to the
// second time may touch.
struct TickCase {
    const char *what;
    struct tm from, to;
    std::set<int> written;
};

class RegionUpdatesTest : public SubTest {};

TEST_F(RegionUpdatesTest, TimeRedrawsOnlyChangedDigits)
{
    // Month is in regions 1 and 2, day in 4 and 5, year in 7 and 8, then hours, minutes and
    // seconds in 9/10, 12/13 and 15/16. From 12/31/25 to 01/01/26 the day's units digit stays 1
    // and the year's tens digit stays 2, so 5 and 7 are missing from that set.
    const TickCase kTicks[] = {
        {"a second", Tm(2026, 6, 15, 12, 0, 0), Tm(2026, 6, 15, 12, 0, 1), {16}},
        {"ten seconds", Tm(2026, 6, 15, 12, 0, 9), Tm(2026, 6, 15, 12, 0, 10), {15, 16}},
        {"a minute", Tm(2026, 6, 15, 12, 0, 59), Tm(2026, 6, 15, 12, 1, 0), {13, 15, 16}},
        {"midnight", Tm(2026, 6, 15, 23, 59, 59), Tm(2026, 6, 16, 0, 0, 0), {5, 9, 10, 12, 13, 15, 16}},
        {"new year", Tm(2025, 12, 31, 23, 59, 59), Tm(2026, 1, 1, 0, 0, 0), {1, 2, 4, 8, 9, 10, 12, 13, 15, 16}},
        {"same second", Tm(2026, 6, 15, 12, 0, 0), Tm(2026, 6, 15, 12, 0, 0), {}},
    };
    Build(true);
    for (const TickCase &c : kTicks) {
        SCOPED_TRACE(c.what);
        // No digit equals -1, so the next draw finds a difference everywhere, whatever the
        // previous case left on screen.
        for (int32_t &t : sp_.lastTime)
            t = -1; // as after a build
        subtitlesDrawTime(&sp_, c.from);
        // Written also resets its baseline, so this check must come before the second draw;
        // otherwise that draw's set would hold these regions too.
        EXPECT_EQ((std::set<int>{1, 2, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16}), Written()) << "first draw: all";
        subtitlesDrawTime(&sp_, c.to);
        EXPECT_EQ(c.written, Written());
    }
    // The new-year case leaves 01/01/26 00:00:00 on screen.
    const int kRegions[] = {1, 2, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16};
    const unsigned kDigits[] = {0, 1, 0, 1, 2, 6, 0, 0, 0, 0, 0, 0};
    subtitlesDrawTime(&sp_, Tm(2025, 12, 31, 23, 59, 59));
    subtitlesDrawTime(&sp_, Tm(2026, 1, 1, 0, 0, 0));
    for (int i = 0; i < 12; i++)
        EXPECT_TRUE(Shows(kRegions[i], kDigits[i])) << "region " << kRegions[i];
}

TEST_F(RegionUpdatesTest, TimeOfDayComesFromTheClock)
{
    const char *oldTz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. oldTz is still
    // tested for null later, to tell an unset variable from an empty one.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    zel::ManualClock clock;
    clock.SetWallTime(std::chrono::system_clock::from_time_t(1797477867)); // 2026-12-17 03:24:27
    zel::SetClock(&clock);
    Build(false);
    subtitlesSetTimeOfDay(&sp_);
    // The global clock points at a local object, so it is taken out again before that object goes
    // out of scope.
    zel::SetClock(nullptr);
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const int kRegions[] = {1, 2, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16};
    const unsigned kDigits[] = {1, 2, 1, 7, 2, 6, 0, 3, 2, 4, 2, 7};
    for (int i = 0; i < 12; i++)
        EXPECT_TRUE(Shows(kRegions[i], kDigits[i])) << "region " << kRegions[i];
    // A rebuild forgets what was drawn: the next tick draws all digits.
    Build(false);
    // This is the very second already drawn from the clock. Without the reset in the rebuild, no
    // region would be written.
    struct tm t = Tm(2026, 12, 17, 3, 24, 27);
    subtitlesDrawTime(&sp_, t);
    EXPECT_EQ((std::set<int>{1, 2, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16}), Written());
}

// Degrees and minutes are narrowed to 8 bits and fractions to 16, so 255 and 65535 are the largest
// values that arrive unchanged.
gpsLocationData_t Fix(char ns, int latDeg, int latMin, int latFrac, char ew, int lonDeg, int lonMin, int lonFrac)
{
    gpsLocationData_t g;
    memset(&g, 0, sizeof g);
    g.fix = 1;
    g.latHemisphere = ns;
    g.latDegrees = static_cast<uint8_t>(latDeg);
    g.latMinutes = static_cast<uint8_t>(latMin);
    g.latFraction = static_cast<uint16_t>(latFrac);
    g.lonHemisphere = ew;
    g.lonDegrees = static_cast<uint8_t>(lonDeg);
    g.lonMinutes = static_cast<uint8_t>(lonMin);
    g.lonFraction = static_cast<uint16_t>(lonFrac);
    return g;
}

// Both ends are included: Range(17, 37) gives the 21 position regions.
std::set<int> Range(int a, int b)
{
    std::set<int> s;
    for (int r = a; r <= b; r++)
        s.insert(r);
    return s;
}

TEST_F(RegionUpdatesTest, GpsRedrawsOnlyWhatChanged)
{
    const gpsLocationData_t a = Fix('N', 45, 30, 1234, 'W', 122, 40, 5678);
    gpsLocationData_t noFix = a;
    noFix.fix = 0;
    struct Step {
        const char *what;
        gpsLocationData_t rec;
        bool none;
        std::set<int> written;
    };
    // The steps run in order on one display set, so each expected set is relative to the step
    // before. After a lost fix or a missing record the same position is drawn in full again. The
    // equator step proves that the cleared state is not remembered as zeros, which would leave its
    // digits undrawn.
    const Step kSteps[] = {
        {"first fix", a, false, Range(17, 37)},
        {"same", a, false, {}},
        {"last latitude digit", Fix('N', 45, 30, 1235, 'W', 122, 40, 5678), false, {26}},
        {"longitude units", Fix('N', 45, 30, 1235, 'W', 123, 40, 5678), false, {30}},
        {"hemispheres", Fix('S', 45, 30, 1235, 'E', 123, 40, 5678), false, {17, 27}},
        {"minutes and fraction", Fix('S', 45, 31, 1235, 'E', 123, 40, 5679), false, {21, 37}},
        {"fix lost", noFix, false, Range(17, 37)},
        {"fix again", a, false, Range(17, 37)},
        {"no record", a, true, Range(17, 37)},
        {"equator after no record", Fix('N', 0, 0, 0, 'E', 0, 0, 0), false, Range(17, 37)},
    };
    Build(true);
    for (const Step &s : kSteps) {
        SCOPED_TRACE(s.what);
        // The "no record" step passes null, so the valid fix in its rec plays no part.
        subtitlesSetGps(&sp_, s.none ? nullptr : &s.rec);
        EXPECT_EQ(s.written, Written());
        if (s.none || !s.rec.fix) {
            for (int r = 17; r <= 37; r++)
                EXPECT_TRUE(Blank(r)) << "region " << r;
        }
    }
    // N 45 30.1234 W 122 40.5678 drawn glyph by glyph.
    subtitlesSetGps(&sp_, &a);
    // Latitude takes 17 (hemisphere), 18-19 degrees, 20-21 minutes, 22 dot and 23-26 fraction;
    // longitude follows from 27 in the same order with three digits for degrees. N and E are glyph
    // 0, S and W glyph 1, and a dot is glyph 0.
    const struct {
        int region;
        unsigned glyph;
    } kShown[] = {{17, 0}, {18, 4}, {19, 5}, {20, 3}, {21, 0}, {22, 0}, {23, 1}, {24, 2}, {25, 3}, {26, 4},
                  {27, 1}, {28, 1}, {29, 2}, {30, 2}, {31, 4}, {32, 0}, {33, 0}, {34, 5}, {35, 6}, {36, 7}, {37, 8}};
    for (const auto &s : kShown)
        EXPECT_TRUE(Shows(s.region, s.glyph)) << "region " << s.region;
}

TEST_F(RegionUpdatesTest, ValuesWithoutAGlyphDrawBlank)
{
    Build(false);
    // Bytes straight from a peer: out-of-range numbers, unknown hemispheres.
    gpsLocationData_t g = Fix('X', 255, 99, 65535, '?', 255, 200, 10000);
    subtitlesSetGps(&sp_, &g);
    // The leading digit takes the whole remaining quotient. Latitude 255 gives 25 and 5, so 18 is
    // blank and 19 shows 5; the fraction 65535 gives 65, 5, 3, 5. Longitude 255 has three digits
    // and fits. An unknown hemisphere is glyph 2, the blank one.
    const struct {
        int region;
        unsigned glyph;
    } kShown[] = {{17, 2}, {18, kBlankDigit}, {19, 5}, {20, 9}, {21, 9}, {23, kBlankDigit}, {24, 5}, {25, 3},
                  {26, 5}, {27, 2}, {28, 2}, {29, 5}, {30, 5}, {31, kBlankDigit}, {32, 0}, {34, kBlankDigit},
                  {35, 0}, {36, 0}, {37, 0}};
    for (const auto &s : kShown)
        EXPECT_TRUE(Shows(s.region, s.glyph)) << "region " << s.region;

    // Region 9 counts as written even when one blank follows another, so setRegionDigit does not
    // compare with what is on screen. Regions that hold no digit, or do not exist, are ignored.
    const struct {
        int region, digit;
        bool visible;
        std::set<int> written;
        unsigned glyph;
    } kDigits[] = {
        {9, 7, true, {9}, 7},  {9, 42, true, {9}, kBlankDigit}, {9, -1, true, {9}, kBlankDigit},
        {9, 3, false, {9}, kBlankDigit}, {3, 1, true, {}, 0},  {38, 1, true, {}, 0},
        {0, 1, true, {}, 0},   {99, 1, true, {}, 0},
    };
    // Drops the writes of the position update above, which would otherwise show up in the first
    // row's set.
    Written();
    for (const auto &d : kDigits) {
        setRegionDigit(&sp_, d.region, d.digit, d.visible);
        EXPECT_EQ(d.written, Written()) << d.region << " " << d.digit;
        // Rows that expect no write have an unused glyph value, and 99 is not a region that could
        // be looked up.
        if (!d.written.empty()) {
            EXPECT_TRUE(Shows(d.region, d.glyph));
        }
    }
    setLatDir(&sp_, 'S', true);
    EXPECT_TRUE(Shows(17, 1));
    setLatDir(&sp_, 'S', false);
    EXPECT_TRUE(Shows(17, 2));
    setLongDir(&sp_, 'E', true);
    EXPECT_TRUE(Shows(27, 0));
    setDot(&sp_, 33, true);
    EXPECT_TRUE(Shows(33, 0));
    setDot(&sp_, 34, true); // a digit region: left alone
    Written();
    setDot(&sp_, 34, false);
    EXPECT_EQ(std::set<int>{}, Written());
}

TEST_F(RegionUpdatesTest, LabelsFollowTheirFlags)
{
    struct LabelCase {
        const char *name;
        // A pointer to member lets one loop serve six flags. The setters take no value, so the
        // flag must be stored in the struct before the call.
        int16_t zelSubParams::*flag;
        void (*set)(zelSubParams *);
        int region;
    };
    const LabelCase kLabels[] = {
        {"brakes", &zelSubParams::brakes, subtitlesSetBrakes, 38},
        {"mic", &zelSubParams::mic, subtitlesSetMic, 39},
        {"lights", &zelSubParams::lights, subtitlesSetLights, 40},
        {"siren", &zelSubParams::siren, subtitlesSetSiren, 41},
        {"aux", &zelSubParams::aux, subtitlesSetAux, 42},
        {"low battery", &zelSubParams::lowBattery, subtitlesSetLowbat, 43},
    };
    for (bool hd : {true, false}) {
        Build(hd);
        for (const LabelCase &c : kLabels) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(Blank(c.region));
            sp_.*c.flag = 1;
            c.set(&sp_);
            EXPECT_EQ(std::set<int>{c.region}, Written());
            EXPECT_TRUE(Shows(c.region, 0));
            // Shows would also accept an empty glyph 0; this makes sure that the label can really
            // be seen.
            EXPECT_FALSE(Blank(c.region));
            sp_.*c.flag = 0;
            c.set(&sp_);
            EXPECT_EQ(std::set<int>{c.region}, Written());
            EXPECT_TRUE(Blank(c.region));
        }
        freeSubtitlesMem(&sp_);
    }
}

// The main thread moves the position between two records whose every
// digit differs while the multiplexer copies: each copy must show one
// record whole.
TEST_F(RegionUpdatesTest, CopiesNeverSeeHalfAnUpdate)
{
    Build(true);
    const gpsLocationData_t p = Fix('N', 12, 34, 5678, 'E', 123, 45, 6789);
    const gpsLocationData_t q = Fix('S', 87, 65, 4321, 'W', 98, 76, 5432);
    const int n = sp_.numPackets;
    // Draws one record and copies the whole set with no other thread running. Both reference
    // pictures must be taken before mover starts.
    auto snapshot = [&](const gpsLocationData_t &g) {
        subtitlesSetGps(&sp_, &g);
        std::vector<uint8_t> out(static_cast<size_t>(n) * SUB_TS_PACKET_SIZE);
        EXPECT_EQ(n, subtitlesCopyDisplaySet(&sp_, out.data(), n, 0));
        return out;
    };
    const std::vector<uint8_t> showP = snapshot(p), showQ = snapshot(q);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        for (int i = 0; !stop; i++)
            subtitlesSetGps(&sp_, i % 2 ? &p : &q);
    });
    std::vector<uint8_t> out(showP.size());
    // Only the main thread touches this counter, so it needs no atomic.
    int torn = 0;
    const int copies = 300;
    for (int i = 0; i < copies; i++) {
        ASSERT_EQ(n, subtitlesCopyDisplaySet(&sp_, out.data(), n, 0));
        // p and q share no digit at the same position (12 against 87, 123 against 098), so a mixed
        // copy differs from both references and is counted.
        if (memcmp(out.data() + 186, showP.data() + 186, out.size() - 186) != 0 &&
            memcmp(out.data() + 186, showQ.data() + 186, out.size() - 186) != 0)
            torn++;
    }
    // The thread has to be joined before the test ends, because it uses sp_, which the fixture's
    // destructor frees.
    stop = true;
    mover.join();
    EXPECT_EQ(0, torn) << "of " << copies << " copies";
}

} // namespace
