/*
 * Region updates: the pixel data of one region is overwritten in place,
 * and only regions whose content changed are written (a passing second
 * rewrites its digit regions, a new position only the digits that differ).
 */
#include <string.h>
#include <sys/time.h>

#include <chrono>

#include "cam_common.h"
#include "sub_internal.h"
#include "sub_log.h"
#include "zelsys/clock.h"

namespace mediasub {

// The category is looked up once, on the first call, and that result is kept for the life of the
// process, so zlog has to be initialised before the first SubLog.
zlog_category_t *SubCategory()
{
    static zlog_category_t *cat = zlog_get_category("mediacore");
    return cat;
}

// Overwrites one region's pixels with a glyph from the current display's tables. The caller holds
// sp->lock. Without a built set, or for a region without a kind, it returns before the region
// number is used as an index.
void DrawRegionGlyph(zelSubParams *sp, int region, unsigned glyph)
{
    RegionKind k = KindOf(region);
    if (k == kKindCount || !sp->displaySetPackets || !sp->glyphs)
        return;
    const SubGlyphs &t = *sp->glyphs;
    // kBlank (255) becomes the table's last index here, so callers need no table sizes. The count
    // must be at least 1, since 0 - 1u would wrap to a huge index.
    if (glyph >= t.count[k])
        glyph = t.count[k] - 1u;
    // The table counts packets from the start of the set and skips the region's segment header
    // packet. Region 2 of the HD display has 7 there, which is byte 7 * 188 = 1316.
    uint8_t *first = sp->displaySetPackets + static_cast<size_t>(sp->regionFirstDataPacket[region - 1]) * SUB_TS_PACKET_SIZE;
    writeRegionPixels(first, t.glyph(k, glyph), t.blockSize[k]);
    sp->regionWrites[region]++;
}

namespace {

const unsigned kBlank = 0xFF; /* past every table: the blank glyph */

unsigned DigitGlyph(int digit, bool visible)
{
    return (visible && digit >= 0 && digit <= 9) ? static_cast<unsigned>(digit) : kBlank;
}

// Index 0 stands for the first letter and 1 for the second, so 'S' with the pair N/S gives 1.
unsigned LetterGlyph(char c, char first, char second, bool visible)
{
    if (!visible)
        return kBlank;
    return c == first ? 0 : (c == second ? 1 : kBlank);
}

/* Digit i (0 = most significant) of v written with n digits; the leading
 * digit keeps what does not fit (drawn blank when above 9). */
int DigitOf(unsigned v, unsigned n, unsigned i)
{
    unsigned div = 1;
    // For v = 1234, n = 4 and i = 1 the divisor becomes 100, and 12 % 10 gives 2. For v = 123 with
    // n = 2 the leading digit is 12.
    for (unsigned k = i + 1; k < n; k++)
        div *= 10;
    return static_cast<int>(i == 0 ? v / div : (v / div) % 10);
}

// Compares digit by digit, so going from 1234 to 1235 writes the last region alone. The regions
// are listed most significant first and must number at least n.
void DrawNumber(zelSubParams *sp, const int *regions, unsigned n, unsigned v, unsigned old, bool all)
{
    for (unsigned i = 0; i < n; i++) {
        int d = DigitOf(v, n, i);
        if (all || d != DigitOf(old, n, i))
            DrawRegionGlyph(sp, regions[i], DigitGlyph(d, true));
    }
}

unsigned Le16(const uint8_t *p)
{
    // Low byte first: D2 04 gives 0x04D2 = 1234. Reading bytes also avoids an unaligned access at
    // the odd offset 5.
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

struct LabelRow {
    int region;
    int16_t zelSubParams::*flag;
};
const LabelRow kLabelRows[] = {
    {38, &zelSubParams::brakes}, {39, &zelSubParams::mic}, {40, &zelSubParams::lights},
    {41, &zelSubParams::siren},  {42, &zelSubParams::aux}, {43, &zelSubParams::lowBattery},
};

// Takes no lock, so it can serve both SetLabel and DrawLabelsLocked; std::mutex must not be locked
// twice by one thread.
void DrawLabel(zelSubParams *sp, int region)
{
    for (const LabelRow &l : kLabelRows)
        if (l.region == region)
            DrawRegionGlyph(sp, region, sp->*l.flag ? 0 : kBlank);
}

void SetLabel(zelSubParams *sp, int region)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    DrawLabel(sp, region);
}

} // namespace

void DrawLabelsLocked(zelSubParams *sp)
{
    for (const LabelRow &l : kLabelRows)
        DrawLabel(sp, l.region);
}

void DrawGpsLocked(zelSubParams *sp, const uint8_t *rec)
{
    if (!rec || rec[0] == 0) {
        for (int r = 17; r <= 37; r++)
            DrawRegionGlyph(sp, r, kBlank);
        // A zero first byte makes the next record with a fix count as a full redraw, which the
        // blanked regions need.
        memset(sp->lastGps, 0, sizeof sp->lastGps);
        return;
    }
    const uint8_t *old = sp->lastGps;
    /* Nothing shown: every region is blank, draw them all. */
    const bool all = old[0] == 0;
    if (all) {
        // The two decimal points do not depend on the position, so they are drawn just when the
        // display comes back from blank.
        DrawRegionGlyph(sp, 22, 0);
        DrawRegionGlyph(sp, 33, 0);
    }
    if (all || rec[2] != old[2])
        DrawRegionGlyph(sp, 17, LetterGlyph(static_cast<char>(rec[2]), 'N', 'S', true));
    static const int kLatDeg[] = {18, 19}, kLatMin[] = {20, 21}, kLatFrac[] = {23, 24, 25, 26};
    static const int kLonDeg[] = {28, 29, 30}, kLonMin[] = {31, 32}, kLonFrac[] = {34, 35, 36, 37};
    DrawNumber(sp, kLatDeg, 2, rec[3], old[3], all);
    DrawNumber(sp, kLatMin, 2, rec[4], old[4], all);
    DrawNumber(sp, kLatFrac, 4, Le16(rec + 5), Le16(old + 5), all);
    if (all || rec[7] != old[7])
        DrawRegionGlyph(sp, 27, LetterGlyph(static_cast<char>(rec[7]), 'E', 'W', true));
    DrawNumber(sp, kLonDeg, 3, rec[8], old[8], all);
    DrawNumber(sp, kLonMin, 2, rec[9], old[9], all);
    DrawNumber(sp, kLonFrac, 4, Le16(rec + 10), Le16(old + 10), all);
    // This copy has to come last: old points into lastGps, and an earlier copy would make the
    // comparisons above find no change.
    memcpy(sp->lastGps, rec, SUB_GPS_RECORD_SIZE);
}

} // namespace mediasub

using namespace mediasub;

void writeRegionPixels(uint8_t *p, const uint8_t *data, size_t len)
{
    while (len > 0) {
        // Payload starts after the 4 header bytes, the length byte and the adaptation field. An HD
        // digit of 315 bytes fills 183 bytes at length 0, then 132 at length 51 (from byte 56).
        size_t at = 5u + p[4];
        if (at >= SUB_TS_PACKET_SIZE)
            return; /* not a data packet */
        size_t share = SUB_TS_PACKET_SIZE - at;
        if (share > len)
            share = len;
        memcpy(p + at, data, share);
        data += share;
        len -= share;
        p += SUB_TS_PACKET_SIZE;
    }
}

// Ignores regions that are not digits. lastTime and lastGps are left as they were, so a later time
// or position update with an unchanged digit does not redraw this region.
void setRegionDigit(zelSubParams *sp, int region, int digit, bool visible)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    if (KindOf(region) == kDigit)
        DrawRegionGlyph(sp, region, DigitGlyph(digit, visible));
}

void setLatDir(zelSubParams *sp, char c, bool visible)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    DrawRegionGlyph(sp, 17, LetterGlyph(c, 'N', 'S', visible));
}

void setLongDir(zelSubParams *sp, char c, bool visible)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    DrawRegionGlyph(sp, 27, LetterGlyph(c, 'E', 'W', visible));
}

void setDot(zelSubParams *sp, int region, bool visible)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    if (KindOf(region) == kPoint)
        DrawRegionGlyph(sp, region, visible ? 0 : kBlank);
}

void subtitlesSetBrakes(zelSubParams *sp) { SetLabel(sp, 38); }
void subtitlesSetMic(zelSubParams *sp) { SetLabel(sp, 39); }
void subtitlesSetLights(zelSubParams *sp) { SetLabel(sp, 40); }
void subtitlesSetSiren(zelSubParams *sp) { SetLabel(sp, 41); }
void subtitlesSetAux(zelSubParams *sp) { SetLabel(sp, 42); }
void subtitlesSetLowbat(zelSubParams *sp) { SetLabel(sp, 43); }

void subtitlesSetGps(zelSubParams *sp, const gpsLocationData_t *gps)
{
    // DrawGpsLocked reads the record by fixed byte offsets, so a change of its size must stop the
    // build.
    static_assert(sizeof(gpsLocationData_t) == SUB_GPS_RECORD_SIZE, "position record size");
    uint8_t rec[SUB_GPS_RECORD_SIZE];
    if (gps)
        memcpy(rec, gps, sizeof rec);
    std::lock_guard<std::mutex> hold(sp->lock);
    DrawGpsLocked(sp, gps ? rec : nullptr);
}

void subtitlesDrawTime(zelSubParams *sp, const struct tm &now)
{
    // Rows follow the order of v below: month, day, year, hour, minute, second. The numbers left
    // out (3, 6, 11, 14) are the separators.
    static const int kRegions[6][2] = {{1, 2}, {4, 5}, {7, 8}, {9, 10}, {12, 13}, {15, 16}};
    const int year = now.tm_year % 100;
    const int month = now.tm_mon >= 0 && now.tm_mon < 99 ? now.tm_mon + 1 : -1; // no overflow on a bad record
    const int32_t v[6] = {month, now.tm_mday, year < 0 ? year + 100 : year,
                          now.tm_hour, now.tm_min, now.tm_sec};
    std::lock_guard<std::mutex> hold(sp->lock);
    // Read before the loop, because the first pass overwrites lastTime[0]. A month stored as -1
    // makes the next call draw all twelve digits again.
    const bool all = sp->lastTime[0] < 0;
    for (int i = 0; i < 6; i++) {
        const int32_t old = sp->lastTime[i];
        if (!all && v[i] == old)
            continue;
        // Tens and units are compared separately: 27 to 28 writes one region, 09 to 10 writes
        // both.
        if (all || v[i] / 10 != old / 10)
            DrawRegionGlyph(sp, kRegions[i][0], DigitGlyph(v[i] / 10, true));
        if (all || v[i] % 10 != old % 10)
            DrawRegionGlyph(sp, kRegions[i][1], DigitGlyph(v[i] % 10, true));
        sp->lastTime[i] = v[i];
    }
}

void subtitlesSetTimeOfDay(zelSubParams *sp)
{
    time_t t = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm now;
    // If the conversion fails, the time already shown stays.
    if (!localtime_r(&t, &now))
        return;
    subtitlesDrawTime(sp, now);
}
