// fixtrack in process: positions from libgps data, quality and score, the
// one-time clock set (on a manual clock, hwclock stubbed), the in-car text,
// the loopstats reader, the NTP configuration edits and the module version.
#include "fixtrack.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gps.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Exposes the record's memory as it is laid out, so the tests also pin field offsets and byte
// order, which the processes receiving the record depend on.
Bytes bytes(const gpsLocationData_t &r)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
}

// libgps marks which fields are valid through the set mask, so the position and mode flags must go
// with the values. The rest is zeroed, and callers change single fields from there.
gps_data_t fixData(double lat, double lon)
{
    gps_data_t d;
    memset(&d, 0, sizeof d);
    d.set = LATLON_SET | MODE_SET;
    d.fix.mode = MODE_3D;
    d.fix.latitude = lat;
    d.fix.longitude = lon;
    return d;
}

// A fix whose GPS time is `ahead` seconds past the clock's wall time.
gps_data_t timeData(zel::Clock &clock, long ahead)
{
    gps_data_t d = fixData(1, 1);
    d.set |= TIME_SET;
    // Seconds and nanoseconds are split from one reading: 1500000000 ns gives 1 s and 500000000
    // ns. Keeping the fraction makes the difference to the clock exactly `ahead`, which the
    // 14401.000000 in a later test relies on.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
    d.fix.time.tv_sec = static_cast<time_t>(ns / 1000000000) + ahead;
    d.fix.time.tv_nsec = ns % 1000000000;
    return d;
}

class Gps : public ::testing::Test {
protected:
    void SetUp() override { zel_start_logging("fixtrack"); }
    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
};

TEST_F(Gps, PositionBytes)
{
    // For 45.50001 the fraction times 60 is 30.0006 minutes: 30 whole and 6 ten-thousandths.
    // Fractions are cut, not rounded, so 33.8568 gives 51 minutes and 4079 (0x0FEF), not 4080.
    // Zero counts as S and W, and values beyond 90 or 180 degrees are held at the limit.
    static const struct {
        double lat, lon;
        Bytes want; // bytes 0-11
    } kCases[] = {
        {0, 0, {1, 1, 'S', 0, 0, 0, 0, 'W', 0, 0, 0, 0}},
        {45.5, -73.25, {1, 1, 'N', 45, 30, 0, 0, 'W', 73, 15, 0, 0}},
        {45.50001, 10.0, {1, 1, 'N', 45, 30, 6, 0, 'E', 10, 0, 0, 0}},
        {-33.8568, 151.2153, {1, 1, 'S', 33, 51, 0xEF, 0x0F, 'E', 151, 12, 0xDC, 0x23}},
        {95.0, -190.0, {1, 1, 'N', 90, 0, 0, 0, 'W', 180, 0, 0, 0}},
    };
    for (const auto &c : kCases) {
        gpsLocationData_t rec = {};
        gps_data_t d = fixData(c.lat, c.lon);
        EXPECT_EQ(1, extract_gps_location(&d, &rec));
        Bytes b = bytes(rec);
        EXPECT_EQ(c.want, Bytes(b.begin(), b.begin() + 12)) << c.lat << "," << c.lon;
        EXPECT_EQ(1u, rec.timeFix);
    }
    // non-numeric coordinates keep the position; no fix clears it
    gpsLocationData_t rec = {};
    gps_data_t d = fixData(10, 10);
    extract_gps_location(&d, &rec);
    // The mode still claims a 3D fix, so only the check for a numeric value can reject this.
    d.fix.latitude = NAN;
    EXPECT_EQ(0, extract_gps_location(&d, &rec));
    EXPECT_EQ(10, rec.latDegrees);
    EXPECT_TRUE(log.contains("invalid gps coordinates"));
    d.fix.mode = MODE_NO_FIX;
    EXPECT_EQ(0, extract_gps_location(&d, &rec));
    EXPECT_EQ(0, rec.fix);
    EXPECT_EQ(0u, rec.timeFix);
}

TEST_F(Gps, QualityAndScore)
{
    // Each limit belongs to the worse level: 32999 us is still level 5, 33000 us is level 4. The
    // pairs sit on both sides of each limit.
    static const struct {
        uint32_t offset;
        uint8_t level;
    } kCases[] = {
        {0, 5}, {32999, 5}, {33000, 4}, {65999, 4}, {66000, 3}, {119999, 3},
        {120000, 2}, {239999, 2}, {240000, 1}, {kOffsetNone, 1},
    };
    for (const auto &c : kCases) {
        gpsLocationData_t rec = {};
        rec.ntpOffset = c.offset;
        // A leftover value, to show that the call clears this byte.
        rec.reserved25[1] = 9;
        determineGpsTimeQoS(&rec);
        EXPECT_EQ(c.level, rec.timeQuality) << c.offset;
        EXPECT_EQ(0, rec.reserved25[1]);
    }
    gpsLocationData_t rec = {};
    rec.ntpOffset = kOffsetNone;
    rec.timeSourceState = 2;
    determineGpsTimeQoS(&rec);
    // The score holds the level in the low three bits, the time state from bit 3 and the offset
    // from bit 5. Here that makes 0xFFFFFFF1.
    EXPECT_EQ(0xFFFFFFE0u | 1u | (2u << 3), gpsScore(rec)) << "offset bits all ones";
    rec.ntpOffset = 1000;
    rec.timeSourceState = 1;
    determineGpsTimeQoS(&rec);
    // 5 + 8 + 32000 = 32013.
    EXPECT_EQ(5u | (1u << 3) | (1000u << 5), gpsScore(rec));
}

TEST_F(Gps, ClockSetOnceWithinFourHours)
{
    zeltest::StubDir stubs;
    stubs.Add("hwclock");
    // Time stands still on this clock unless it is set, so the differences are exact and the limit
    // can be tested to the second.
    zel::ManualClock clock;
    zel::SetClock(&clock);
    auto gpsAt = [&](long ahead) { return timeData(clock, ahead); };
    // The set-once state lives as long as the process and would carry over from another test in
    // the same run.
    resetGpsClockState();
    gps_data_t d = gpsAt(14401);
    extract_gps_time(&d);
    EXPECT_FALSE(gpsClockWasSet());
    EXPECT_EQ(0, clock.SetCount());
    EXPECT_TRUE(log.contains("Rejecting GPS Time Change delta 14401.000000/14400 s"));
    // the refusal is logged once per 300 s
    log.clear();
    extract_gps_time(&d);
    EXPECT_FALSE(log.contains("Rejecting"));

    // Exactly 14400 s is accepted; the limit itself is still allowed.
    d = gpsAt(14400);
    long want = d.fix.time.tv_sec;
    extract_gps_time(&d);
    EXPECT_TRUE(gpsClockWasSet());
    EXPECT_EQ(1, clock.SetCount());
    EXPECT_EQ(want, std::chrono::system_clock::to_time_t(clock.WallNow()));
    EXPECT_TRUE(log.contains("Setting local time from GPS: date \""));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
    // at most once per process
    d = gpsAt(100);
    extract_gps_time(&d);
    EXPECT_EQ(1, clock.SetCount());
    // without a position fix the time is not taken
    resetGpsClockState();
    // The state was reset and 10 s is within the limit, which leaves the missing fix as the only
    // reason to refuse.
    d = gpsAt(10);
    d.fix.mode = MODE_NO_FIX;
    extract_gps_time(&d);
    EXPECT_EQ(1, clock.SetCount());
    // The clock is a local object, so the global pointer must let go of it before the test
    // returns.
    zel::SetClock(nullptr);
}

// A clock that refuses to be set (as without the privilege) the first
// `refusals` times.
class RefusingClock : public zel::ManualClock {
public:
    // Fails with a negative errno value, from which the "Operation not permitted" text in the log
    // is made. A refused call never reaches ManualClock, so it does not raise SetCount().
    int SetWallTime(Wall::time_point t) override
    {
        if (refusals > 0) {
            --refusals;
            return -EPERM;
        }
        return ManualClock::SetWallTime(t);
    }
    int refusals = 0;
};

// A refused set leaves the RTC alone and the clock unset, logged once; a
// later fix sets it.
TEST_F(Gps, RefusedClockSetIsTriedAgain)
{
    zeltest::StubDir stubs;
    stubs.Add("hwclock");
    RefusingClock clock;
    // Matches the two rounds of the loop below; the third attempt succeeds.
    clock.refusals = 2;
    zel::SetClock(&clock);
    resetGpsClockState();
    for (int i = 0; i < 2; ++i) {
        gps_data_t d = timeData(clock, 60);
        extract_gps_time(&d);
        EXPECT_FALSE(gpsClockWasSet()) << i;
    }
    EXPECT_EQ(0, clock.SetCount());
    EXPECT_TRUE(stubs.Calls("hwclock").empty()) << "the RTC keeps its time";
    // Both refusals fall at the same moment of the manual clock, so the second is inside the 300 s
    // and stays silent.
    EXPECT_EQ(1u, log.count("Failed to set local time from GPS: date \"")) << "logged once per 300 s";
    EXPECT_TRUE(log.contains("Operation not permitted"));
    EXPECT_FALSE(log.contains("Setting local time from GPS"));

    gps_data_t d = timeData(clock, 60);
    // Taken before the call, because timeData builds on the clock that the call then moves.
    const long want = d.fix.time.tv_sec;
    extract_gps_time(&d);
    EXPECT_TRUE(gpsClockWasSet());
    EXPECT_EQ(1, clock.SetCount());
    EXPECT_EQ(want, std::chrono::system_clock::to_time_t(clock.WallNow()));
    EXPECT_TRUE(log.contains("Setting local time from GPS: date \""));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
    zel::SetClock(nullptr);
}

TEST_F(Gps, InCarText)
{
    gpsLocationData_t rec = {};
    ASSERT_TRUE(parseInCarText("N,4530.1234,W,07315.5678", &rec));
    Bytes b = bytes(rec);
    // The fractions are cut after floating-point arithmetic: .1234 comes out as 1234 (0x04D2), but
    // .5678 as 5677 (0x162D).
    EXPECT_EQ((Bytes{1, 0, 'N', 45, 30, 0xD2, 0x04, 'W', 73, 15, 0x2D, 0x16}), Bytes(b.begin(), b.begin() + 12));
    gpsLocationData_t before = rec;
    // A missing field, an extra one, a letter in a number, empty fields, a negative number and an
    // exponent. Each must leave the record as it was, not half filled.
    for (const char *bad : {"N,4530.1234,W", "N,4530.1234,W,07315.5678,1", "N,45x0,W,07315.5678", "N,,W,07315.5678",
                            ",4530.1,W,07315.5", "N,-4530,W,07315.5678", "N,4530.1,W,1e9"}) {
        EXPECT_FALSE(parseInCarText(bad, &rec)) << bad;
        EXPECT_EQ(bytes(before), bytes(rec)) << bad;
    }
    // the record kept by the daemon does not change on a bad text
    handleInCarText("N,4530.1234,W,07315.5678");
    gpsLocationData_t kept;
    {
        // The block releases the lock before handleInCarText runs again.
        std::lock_guard<std::mutex> g(g_inCarLock);
        kept = g_inCar;
    }
    EXPECT_EQ(2u, kept.timeSourceState);
    handleInCarText("garbage");
    EXPECT_TRUE(log.contains("bad in-car position text"));
    std::lock_guard<std::mutex> g(g_inCarLock);
    EXPECT_EQ(bytes(kept), bytes(g_inCar));
    // own receiver without a fix: the in-car record is the one published
}

// The source byte tells the two records apart: 0 for the in-car text, 1 for the camera's own
// receiver. An own fix wins; without one the in-car record is used until it expires.
TEST_F(Gps, InCarRecordStandsInWithoutOwnFix)
{
    handleInCarText("S,3351.4100,E,15112.9180");
    gpsLocationData_t own = {};
    own.source = 1;
    EXPECT_EQ(0, determine_next_gps_info(own).source);
    own.fix = 1;
    EXPECT_EQ(1, determine_next_gps_info(own).source);
    // Expiry drops the in-car record's time values but keeps its position, and the own record is
    // then chosen even without a fix.
    reset_zr8_info(nullptr);
    own.fix = 0;
    EXPECT_EQ(1, determine_next_gps_info(own).source) << "expired";
    std::lock_guard<std::mutex> g(g_inCarLock);
    EXPECT_EQ(kOffsetNone, g_inCar.ntpOffset);
    EXPECT_EQ(kScoreNone, g_inCar.timeAccuracyScore);
    EXPECT_EQ('S', g_inCar.latHemisphere) << "position kept";
}

TEST_F(Gps, LoopstatsOffset)
{
    // The third field of the last line is taken, in seconds, and becomes microseconds without a
    // sign. Zero, text and a missing field count as no offset. So does 200 s: 200000000 us is more
    // than the 0x07ffffff (134217727) that stands for none.
    static const struct {
        const char *text;
        uint32_t offset;
    } kCases[] = {
        {"60000 100.0 0.065999 1.2 0.0 0.1 10\n", 65999},
        {"60000 100.0 -0.066000 1.2 0.0 0.1 10\n", 66000},
        {"60000 1.0 0.5 1\n60000 2.0 0.000001 1\n", 1},
        {"60000 2.0 0.0 1\n", kOffsetNone},
        {"60000 2.0 abc 1\n", kOffsetNone},
        {"60000 2.0\n", kOffsetNone},
        {"", kOffsetNone},
        {"60000 2.0 200.0 1\n", kOffsetNone},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(c.offset, ntpOffsetFromText(c.text)) << c.text;
    EXPECT_TRUE(log.contains("ntp offset not a number: abc"));
    EXPECT_EQ(kOffsetNone, getNtpOffset()) << "no file";
    // 0.0123 s is 12300 us.
    root.write(kLoopStats, "1 2 0.0123 4\n");
    EXPECT_EQ(12300u, getNtpOffset());
}

TEST_F(Gps, NtpConfiguration)
{
    const std::string base = "driftfile /var/zel/ntp.drift\n"
                             "# zr8 server\n"
                             "server 127.127.28.0 minpoll 4 prefer\n"
                             "fudge 127.127.28.0 refid GPS\n"
                             "server 127.127.22.0 minpoll 4\n"
                             "fudge 127.127.22.0 refid PPS\n";
    std::string t = base;
    // In mode 1 the server is put in front of the marker, which stays on as a trailing comment, so
    // the line can still be recognised. The local references lose "prefer" and gain "noselect":
    // they are still polled but never chosen. The double space is where "prefer" stood.
    ASSERT_TRUE(editNtpConfig(t, false, 1, "10.0.0.5"));
    EXPECT_EQ("driftfile /var/zel/ntp.drift\n"
              "server 10.0.0.5 iburst burst minpoll 3 maxpoll 3 prefer # zr8 server\n"
              "server 127.127.28.0 minpoll 4  noselect\n"
              "fudge 127.127.28.0 refid GPS\n"
              "server 127.127.22.0 minpoll 4 noselect\n"
              "fudge 127.127.22.0 refid PPS\n",
              t);
    t = base;
    // With the second argument true, the four lines of the local references are commented out and
    // the rest is left alone.
    ASSERT_TRUE(editNtpConfig(t, true, 0, nullptr));
    EXPECT_EQ("driftfile /var/zel/ntp.drift\n"
              "# zr8 server\n"
              "#server 127.127.28.0 minpoll 4 prefer\n"
              "#fudge 127.127.28.0 refid GPS\n"
              "#server 127.127.22.0 minpoll 4\n"
              "#fudge 127.127.22.0 refid PPS\n",
              t);
    // Blanks, tabs and line breaks would let an address add options or whole lines to the file.
    // The text must come back unchanged, not partly edited.
    for (const char *bad : {"10.0.0.5 iburst", "10.0.0.5\nserver evil", "", "a\tb"}) {
        t = base;
        EXPECT_FALSE(editNtpConfig(t, false, 1, bad)) << bad;
        EXPECT_EQ(base, t);
    }
    EXPECT_FALSE(editNtpConfig(t, false, 7, nullptr));
    EXPECT_TRUE(log.contains("Invalid NTP mode: 7"));

    // through the files: a refused address leaves the fresh copy
    root.write(kNtpDefault, base);
    root.file(kNtpConf);
    // The default is copied over the configuration before the address is checked, so a refusal
    // leaves a plain default without a paired server.
    EXPECT_EQ(-1, reconfigure_ntp(1, "1.2.3.4 x"));
    EXPECT_TRUE(log.contains("Invalid NTP server address"));
    EXPECT_EQ(base, root.read(kNtpConf));
    EXPECT_EQ(0, reconfigure_ntp(1, "1.2.3.4"));
    EXPECT_NE(std::string::npos, root.read(kNtpConf).find("server 1.2.3.4 iburst"));
    // an unreadable default is logged, the configuration stays
    unlink(root.file(kNtpDefault).c_str());
    log.clear();
    reconfigure_ntp(0, nullptr);
    EXPECT_TRUE(log.contains("ntp configuration file does not exist!"));
    EXPECT_NE(std::string::npos, root.read(kNtpConf).find("server 1.2.3.4 iburst"));
}

TEST_F(Gps, ModuleVersion)
{
    std::string v;
    EXPECT_FALSE(extractModuleVersion("$GPGGA,1,2*33", v));
    EXPECT_TRUE(extractModuleVersion("$PSRF195,GSD4e_4.1.2-P1,A*1E", v));
    // Everything between the first comma and the star is kept, later commas included.
    EXPECT_EQ("GSD4e_4.1.2-P1,A", v);
    EXPECT_TRUE(extractModuleVersion("$PTWSVER,SL869 v3.1.5.3*5B", v));
    EXPECT_EQ("GSD4e_4.1.2-P1,A,SL869 v3.1.5.3", v);
    // A receiver may answer more than once; the repeat is recognised and still reported as a
    // version sentence.
    EXPECT_TRUE(extractModuleVersion("$PTWSVER,SL869 v3.1.5.3*5B", v));
    EXPECT_EQ("GSD4e_4.1.2-P1,A,SL869 v3.1.5.3", v) << "not added twice";
    // The sentence name matches, but without a comma and a star there is no text to take.
    EXPECT_FALSE(extractModuleVersion("$PTWSVER no fields", v));
}

} // namespace
