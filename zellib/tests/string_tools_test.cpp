// Timestamps, MAC texts and splitting.
#include "zellib/StringTools.h"

#include "zelsys/clock.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets TZ for the scope.
class ScopedTz {
public:
    // Copies the old value before calling setenv, because the pointer from getenv may refer to
    // storage that setenv changes. Scopes can nest, as each puts back what it found.
    explicit ScopedTz(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            saved_ = old;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ by itself, so the C library is told of the change;
        // otherwise the zone of an earlier scope could stay in effect.
        tzset();
    }
    ~ScopedTz()
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Separates a TZ that was unset from one set to an empty text; the destructor restores the two
    // differently.
    bool had_;
    std::string saved_;
};

// Zones without daylight saving and with it, east and west of UTC.
const char *const kZones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"};

TEST(StringTools, UtcTextToEpochIgnoresTheLocalZone)
{
    struct Row {
        const char *utc;
        time_t epoch;
    };
    // Each text is read as UTC, so its epoch is the same number in all four zones. The last row is
    // one second past 2147483647, the largest signed 32-bit value.
    static const Row kRows[] = {
        {"1970-01-01 00:00:00", 0},
        {"2019-03-04 13:05:00", 1551704700}, // winter in the northern zones
        {"2019-07-04 13:05:00", 1562245500}, // summer
        {"2038-01-19 03:14:08", 2147483648LL},
    };
    // "now" falls in summer and in winter: the result must not depend on it
    const time_t nows[] = {1562245500, 1551704700};
    zel::ManualClock clock;
    // The clock is a local object handed over by address, so SetClock(nullptr) has to take it out
    // again before the test returns. The checks in between are EXPECTs, which do not leave the
    // test early.
    zel::SetClock(&clock);
    for (const char *zone : kZones) {
        ScopedTz tz(zone);
        for (time_t now : nows) {
            clock.SetWallTime(std::chrono::system_clock::from_time_t(now));
            for (const auto &row : kRows) {
                SCOPED_TRACE(std::string(zone) + " " + row.utc + " now " + std::to_string(now));
                EXPECT_EQ(StringTools::utcToEpoc(row.utc), row.epoch);
                // The expected text is built from the known epoch in the same zone, which saves a
                // column of local times per zone.
                EXPECT_EQ(StringTools::BuildTimestampFromUTC(row.utc), StringTools::BuildTimestamp(row.epoch));
            }
        }
    }
    zel::SetClock(nullptr);
    EXPECT_EQ(StringTools::utcToEpoc("yesterday"), static_cast<time_t>(-1));
    EXPECT_EQ(StringTools::BuildTimestampFromUTC("yesterday"), "Unknown");
}

TEST(StringTools, TimestampsAreLocalTimeOrNowBeforeTheClockIsSet)
{
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(StringTools::BuildTimestamp(1551704700), "2019-03-04 14:05:00");
    EXPECT_EQ(StringTools::BuildTimestamp(1562245500), "2019-07-04 15:05:00");

    // The utc column holds local time too: 1562245500 is 13:05 UTC, yet 15:05 is expected. What
    // differs is the year looked at: 1451602800 is still 2015-12-31 23:00:00 in UTC and so gives
    // "now".
    struct Row {
        time_t now;
        std::string local;
        std::string utc;
        int offset;
    };
    static const Row kRows[] = {
        {0, "now", "now", 3600},                                          // 1 January 1970
        {1451602799, "now", "now", 3600},                                 // 2015-12-31 23:59:59 local
        {1451602800, "2016-01-01 00:00:00", "now", 3600},                 // local year 2016, UTC 2015
        {1562245500, "2019-07-04 15:05:00", "2019-07-04 15:05:00", 7200}, // summer time
    };
    zel::ManualClock clock;
    zel::SetClock(&clock);
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.now);
        clock.SetWallTime(std::chrono::system_clock::from_time_t(row.now));
        EXPECT_EQ(StringTools::BuildTimestamp(), row.local);
        EXPECT_EQ(StringTools::BuildUTCTimestamp(), row.utc);
        EXPECT_EQ(StringTools::BuildTimestampFromUTC("now"), row.utc);
        EXPECT_EQ(StringTools::utcOffsetSeconds(), row.offset);
    }
    zel::SetClock(nullptr);
}

TEST(StringTools, MacTextsAndNumbers)
{
    struct Row {
        const char *text;
        uint64_t number;
    };
    // Colons do not count, wherever they stand, and five or seven pairs give 0. With six pairs the
    // digits before the first foreign character are the result: 0011zz334455 gives 0x0011, which
    // is 17.
    static const Row kRows[] = {
        {"aa:bb:cc:dd:ee:ff", 0xaabbccddeeffULL},
        {"aabbccddeeff", 0xaabbccddeeffULL},
        {"AA:BB:CC:DD:EE:FF", 0xaabbccddeeffULL},
        {"aa-bb-cc-dd-ee-ff", 0},
        {"aa:bb:cc:dd:ee", 0},
        {"aa:bb:cc:dd:ee:ff:00", 0},
        {"", 0},
        {"00:11:zz:33:44:55", 0x0011},     // reading stops at the first non-digit
        {"-a:bb:cc:dd:ee:ff", 0},          // no sign is read
        {"0x:bb:cc:dd:ee:ff", 0},          // nor a prefix
        {"::aabbccddeeff::", 0xaabbccddeeffULL},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(StringTools::mac2uint64(row.text), row.number) << row.text;

    struct StrRow {
        uint64_t number;
        const char *text;
    };
    // The number 0x12aabbccddeeff is 56 bits long; its top byte 0x12 is dropped and the lower six
    // bytes are printed.
    static const StrRow kStr[] = {
        {0x1a2b3c, "00:00:00:1a:2b:3c"},
        {0, "00:00:00:00:00:00"},
        {0xaabbccddeeffULL, "aa:bb:cc:dd:ee:ff"},
        {0x12aabbccddeeffULL, "aa:bb:cc:dd:ee:ff"}, // only 48 bits are an address
    };
    for (const auto &row : kStr)
        EXPECT_EQ(StringTools::mac2str(row.number), row.text);
}

TEST(StringTools, TokenizerKeepsInnerEmptyFields)
{
    struct Row {
        const char *text;
        char sep;
        std::vector<std::string> fields;
    };
    // A separator closes a field, and text after the last one makes one more. So "a,b," gives two
    // fields, "," one empty field and an empty text none.
    static const Row kRows[] = {
        {"a,,b", ',', {"a", "", "b"}},
        {"a,b,", ',', {"a", "b"}},
        {"", ',', {}},
        {"abc", ',', {"abc"}},
        {",", ',', {""}},
        {",a", ',', {"", "a"}},
        {"eth0\t00000000\t0101A8C0\t0003", '\t', {"eth0", "00000000", "0101A8C0", "0003"}},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(StringTools::tokenizer(row.text, row.sep), row.fields) << row.text;
}

} // namespace
