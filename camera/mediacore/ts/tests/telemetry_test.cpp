// Telemetry packet: offsets, flags, items, date formats, cutting to fit and
// the continuity counter.
#include "telemetry.h"

#include "zeltest/hex.h"
#include "zeltest/ts.h"
#include "ts_layout.h"

#include "camcore.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>

using zeltest::Bytes;
using zeltest::FromHex;
using zeltest::HexDiff;

namespace {

const time_t kNow = 1700000000; // 2023-11-14 22:13:20 UTC

Bytes TextBytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Builds packets from fixed inputs. tpl_ lives across Build calls within a test, and so do the
// continuity counter and the bytes of older packets.
class Telemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The date text is local time, so the zone is pinned before any packet is built; tzset
        // makes the C library pick up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        // Value-initialised, so both identifiers start as empty strings.
        cfg_.reset(new configParams_t());
        cfg_->videoQuality = 4;
        cfg_->videoFrameRate = 1;
        telemetryTemplateInit(&tpl_);
        // Shows up any byte that a build leaves unwritten.
        memset(pkt_, 0xAA, sizeof pkt_);
    }

    // Time, SysTick (100) and PTS are fixed. The PTS is the largest 33-bit value, so all its bits
    // are set in the packet.
    void Build(int uk, int16_t mic, int16_t lowBat, const gpsLocationData_t *gps, uint32_t inputs)
    {
        telemetryBuild(&tpl_, pkt_, kNow, 100, uk, (1ull << 33) - 1, &counters_, mic, lowBat, gps, inputs,
                       cfg_.get());
    }

    // The flags are stored high byte first in bytes 52 to 55.
    uint32_t Flags() const
    {
        return static_cast<uint32_t>(pkt_[52]) << 24 | pkt_[53] << 16 | pkt_[54] << 8 | pkt_[55];
    }

    std::unique_ptr<configParams_t> cfg_;
    telemetryTemplate_t tpl_;
    // Three different values, which appear in this order as big-endian words from byte 28.
    tsMuxCounters_t counters_ = {1, 2, 3};
    uint8_t pkt_[TS_PACKET_SIZE];
};

// No fix, empty identifiers, battery fine, a 17-character date: byte 48 is
// 52 and the items fill bytes 70..99.
TEST_F(Telemetry, PacketAtItsOffsets)
{
    // The UK setting puts the day first, the other one the month; both texts have 17 characters.
    static const struct {
        int uk;
        const char *date;
    } kLocales[] = {{1, "14/11/23 22:13:20"}, {0, "11/14/23 22:13:20"}};
    for (const auto &c : kLocales) {
        SCOPED_TRACE(c.date);
        // A new template restarts the counter, so the second locale's packet also carries 1 in
        // byte 3.
        telemetryTemplateInit(&tpl_);
        Build(c.uk, 0, 0, nullptr, 0);
        // The PES length 0xB2 is 178: the 188-byte packet less 4 bytes of TS header and the 6
        // bytes up to and including the length field.
        Bytes want = FromHex("47 41 04 11 00 00 01 BD 00 B2 84 80 05 2F FF FF FF FF" // TS, PES, PTS
                             " F8 00 00 00 00 64 65 53 F1 00"                        // 18, 19, SysTick, time
                             " 00 00 00 01 00 00 00 02 00 00 00 03"                  // counters
                             " 00 00 00 04 00 00 00 01"                              // quality, rate codes
                             " 34 00 00 00 00 00 01 C1"                              // 48, flags
                             " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 11");       // 56..69, date length
        Bytes date = TextBytes(c.date);
        want.insert(want.end(), date.begin(), date.end());
        // Zero lengths for position, officer and device, then nine zero bytes where the
        // low-battery item would be. That item keeps its place when the battery is fine.
        Bytes tail = FromHex("00 00 00 00 00 00 00 00 00 00 00 00");
        want.insert(want.end(), tail.begin(), tail.end());
        ASSERT_EQ(100u, want.size());
        EXPECT_EQ("", HexDiff(want, pkt_, want.size()));
    }
}

TEST_F(Telemetry, ItemsWithPositionIdentifiersAndLowBattery)
{
    // Small numbers show the padding: longitude 0 degrees, 7 minutes, fraction 50 must read "W000
    // 07.0050", with four digits in the fraction.
    gpsLocationData_t gps = {};
    gps.fix = 1;
    gps.latHemisphere = 'N';
    gps.latDegrees = 51;
    gps.latMinutes = 30;
    gps.latFraction = 1234;
    gps.lonHemisphere = 'W';
    gps.lonDegrees = 0;
    gps.lonMinutes = 7;
    gps.lonFraction = 50;
    strcpy(cfg_->officerId, "OFC-17");
    strcpy(cfg_->deviceId, "ZX1234");
    Build(1, 1, 1, &gps, 0);

    Bytes want;
    // Each item is a length byte followed by its text, without a terminator.
    auto item = [&want](const std::string &text) {
        want.push_back(static_cast<uint8_t>(text.size()));
        want.insert(want.end(), text.begin(), text.end());
    };
    item("14/11/23 22:13:20");
    item("N51 30.1234 W000 07.0050");
    item("OFC-17");
    item("ZX1234");
    item("Low Batt");
    EXPECT_EQ("", HexDiff(want, pkt_ + TELEMETRY_ITEMS_OFFSET, want.size()));
    // Byte 48 is 35 plus the lengths of the first four texts, here 88. The eight characters of
    // "Low Batt" are not counted.
    EXPECT_EQ(35 + 17 + 24 + 6 + 6, pkt_[48]);
    // 0x01C1 is set in any case; the live microphone adds 0x1000 and the position fix 0x0002. Low
    // battery changes no flag.
    EXPECT_EQ(0x11C3u, Flags());
}

TEST_F(Telemetry, FlagsWord)
{
    gpsLocationData_t fix = {};
    fix.fix = 1;
    // Has a hemisphere but no fix, so the flag must follow the fix field and not the presence of
    // position data.
    gpsLocationData_t noFix = {};
    noFix.latHemisphere = 'N';
    // Input bits 0 to 3 map to 0x0200, 0x0800, 0x0400 and 0x4000, not in rising order; higher
    // input bits are ignored. All four with microphone and fix give 0x01C1 + 0x4E00 + 0x1000 +
    // 0x0002 = 0x5FC3.
    static const struct {
        int16_t mic;
        uint32_t inputs;
        bool fix;
        uint32_t flags;
    } kCases[] = {
        {0, 0x0, false, 0x01C1}, {1, 0x0, false, 0x11C1}, {2, 0x0, false, 0x01C1}, // only 1 is live
        {0, 0x1, false, 0x03C1}, {0, 0x2, false, 0x09C1}, {0, 0x4, false, 0x05C1},
        {0, 0x8, false, 0x41C1}, {0, 0xF0, false, 0x01C1}, {0, 0x0, true, 0x01C3},
        {1, 0xF, true, 0x5FC3},
    };
    for (const auto &c : kCases) {
        Build(0, c.mic, 0, c.fix ? &fix : &noFix, c.inputs);
        EXPECT_EQ(c.flags, Flags()) << "mic " << c.mic << " inputs " << c.inputs << " fix " << c.fix;
    }
}

// Identifiers longer than the packet has room for are cut; the lengths stay
// consistent and the low-battery item ends the packet.
TEST_F(Telemetry, LongIdentifiersAreCutToFit)
{
    // Room for both texts is 88 characters: 188 less 70 before the items, 18 for the date, 1 for
    // the empty position, 2 length bytes and 9 for low battery. Two long texts get 44 each; a
    // 10-character device leaves 78 for the officer.
    static const struct {
        size_t officer, device;
        size_t officerOut, deviceOut;
    } kCases[] = {
        {261, 256, 44, 44}, // both unterminated, full width: the room is shared
        {200, 10, 78, 10},  // the short one stays whole
        {5, 150, 5, 83},
        {40, 48, 40, 48},   // 88 fits exactly
    };
    zeltest::ZlogCapture logs(true);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.officer);
        // Clearing first terminates the shorter texts. In the first case the fill covers the whole
        // field, so a plain strlen would read past it.
        memset(cfg_->officerId, 0, sizeof cfg_->officerId);
        memset(cfg_->deviceId, 0, sizeof cfg_->deviceId);
        memset(cfg_->officerId, 'O', c.officer);
        memset(cfg_->deviceId, 'D', c.device);
        std::unique_ptr<uint8_t[]> dst(new uint8_t[TS_PACKET_SIZE]); // exact size: an overrun is caught
        telemetryBuild(&tpl_, dst.get(), kNow, 0, 1, 0, &counters_, 0, 1, nullptr, 0, cfg_.get());
        const uint8_t *p = dst.get();
        size_t at = TELEMETRY_ITEMS_OFFSET;
        size_t lengths = 0;
        // Walks date, position, officer and device by their length bytes; a wrong length would put
        // the walk off the low-battery item.
        for (int i = 0; i < 4; ++i) {
            lengths += p[at];
            at += 1 + p[at];
        }
        // 18 is the date item with its length byte, and 1 the length byte of the empty position.
        EXPECT_EQ(c.officerOut, p[TELEMETRY_ITEMS_OFFSET + 18 + 1]);
        EXPECT_EQ(c.deviceOut, p[TELEMETRY_ITEMS_OFFSET + 18 + 1 + 1 + c.officerOut]);
        EXPECT_EQ(35 + lengths, p[48]);
        // The texts fill the packet in every case, so the walk must stop at 188 - 9 = 179.
        ASSERT_EQ(TS_PACKET_SIZE - TELEMETRY_LOWBAT_ITEM_SIZE, at);
        EXPECT_EQ("08 4c 6f 77 20 42 61 74 74", zeltest::ToHex(p + at, 9));
    }
    // Three of the four cases cut something, yet a single warning is expected for all of them.
    EXPECT_EQ(1u, logs.count("telemetry texts cut to fit")) << "warned once, not per packet";
}

TEST_F(Telemetry, ContinuityCounterRunsAndTailPersists)
{
    // 19 characters, so the items reach byte 119 and leave text behind for the shorter packet to
    // uncover.
    strcpy(cfg_->officerId, "A-LONGER-OFFICER-ID");
    for (unsigned i = 1; i <= 17; ++i) {
        Build(1, 0, 0, nullptr, 0);
        // The first packet carries 1, the sixteenth 0 and the seventeenth 1 again, with the upper
        // half of byte 3 unchanged.
        ASSERT_EQ(i % 16, ts_get_cc(pkt_)) << "packet " << i;
        EXPECT_EQ(0x10, pkt_[3] & 0xF0);
    }
    // A shorter identifier: the bytes after the items keep the older packet's.
    Bytes before(pkt_ + 100, pkt_ + TS_PACKET_SIZE);
    strcpy(cfg_->officerId, "B");
    Build(1, 0, 0, nullptr, 0);
    // The new items end at byte 101, so bytes 101 to 108 still hold "FICER-ID" from the longer
    // identifier.
    size_t end = TELEMETRY_ITEMS_OFFSET + 18 + 1 + 2 + 1 + 9; // date, gps, "B", device, low battery
    // before starts at packet byte 100, hence the offset of end - 100.
    EXPECT_EQ("", HexDiff(Bytes(before.begin() + (end - 100), before.end()), pkt_ + end, TS_PACKET_SIZE - end));
}

// The process's own template, SysTick from the power controller's file and
// the wall clock; the first packet after start carries counter 1.
TEST_F(Telemetry, ProcessPacketFromTheDevice)
{
    // In this style the child starts the test program anew instead of going on from a fork, so the
    // process-wide template has not been used when it builds its packet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zeltest::TempRoot root;
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "123456\n");
    // The exit status carries the result: the packet's counter if every field matched, 100 if one
    // did not, so status 1 proves both. The clock is read before and after the build because the
    // packet's own second can fall on either side of a tick.
    EXPECT_EXIT(
        {
            uint8_t pkt[TS_PACKET_SIZE];
            time_t before = time(nullptr);
            localeIsUK(1);
            buildSysTickTsPkt(pkt, 90000, &counters_, 0, 0, nullptr, 0, cfg_.get());
            time_t after = time(nullptr);
            uint32_t tick = static_cast<uint32_t>(pkt[20]) << 24 | pkt[21] << 16 | pkt[22] << 8 | pkt[23];
            uint32_t secs = static_cast<uint32_t>(pkt[24]) << 24 | pkt[25] << 16 | pkt[26] << 8 | pkt[27];
            char date[80];
            struct tm tm;
            time_t t = secs;
            localtime_r(&t, &tm);
            size_t n = strftime(date, sizeof date, "%d/%m/%y %X", &tm);
            bool ok = tick == 123456 && secs >= before && secs <= after && pkt[70] == n &&
                      memcmp(pkt + 71, date, n) == 0 && ts_get_pts(pkt + 13) == 90000;
            // the child runs the whole test again, root included: it goes
            // before the exit, which skips the destructors
            zeltest::RemoveTree(root.path());
            exit(ok ? static_cast<int>(ts_get_cc(pkt)) : 100);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
