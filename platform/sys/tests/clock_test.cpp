#include "zelsys/clock.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono;

TEST(Clock, ManualClockMovesOnlyWhenTold)
{
    zel::ManualClock manual;
    zel::SetClock(&manual);
    auto t0 = zel::GetClock().Now();
    auto w0 = zel::GetClock().WallNow();
    zel::GetClock().SleepFor(hours(3)); // returns at once
    EXPECT_EQ(zel::GetClock().Now() - t0, hours(3));
    EXPECT_EQ(zel::GetClock().WallNow() - w0, hours(3));
    manual.Advance(milliseconds(250));
    EXPECT_EQ(zel::GetClock().Now() - t0, hours(3) + milliseconds(250));

    auto target = system_clock::time_point(seconds(1700000000));
    EXPECT_EQ(zel::GetClock().SetWallTime(target), 0);
    EXPECT_EQ(zel::GetClock().WallNow(), target);
    EXPECT_EQ(manual.SetCount(), 1);
    zel::SetClock(nullptr);
}

TEST(Clock, SystemClockUnderRootRecordsInsteadOfSettingTheHostClock)
{
    zeltest::TempRoot root;
    zel::SystemClock clock;
    auto before = system_clock::now();
    ASSERT_EQ(clock.SetWallTime(system_clock::time_point(seconds(86400))), 0);
    ASSERT_EQ(clock.SetWallTime(system_clock::time_point(seconds(1408060800))), 0);
    EXPECT_EQ(root.read("/run/zel-clock-set"), "86400\n1408060800\n");
    EXPECT_GE(system_clock::now(), before); // the host clock did not move back
}

TEST(Clock, TimeScaleShortensLongWaits)
{
    setenv("ZEL_TIME_SCALE", "1000", 1);
    zel::SystemClock clock;
    unsetenv("ZEL_TIME_SCALE");
    auto realStart = steady_clock::now();
    auto start = clock.Now();
    clock.SleepFor(seconds(300));
    auto realElapsed = steady_clock::now() - realStart;
    EXPECT_LT(realElapsed, seconds(5));
    EXPECT_GE(clock.Now() - start, seconds(299));
}

TEST(Clock, BadTimeScaleIsIgnored)
{
    for (const char *bad : {"0", "-5", "abc", "10x", ""}) {
        setenv("ZEL_TIME_SCALE", bad, 1);
        zel::SystemClock clock;
        auto realStart = steady_clock::now();
        auto start = clock.Now();
        clock.SleepFor(milliseconds(20));
        EXPECT_GE(clock.Now() - start, milliseconds(20)) << bad;
        EXPECT_GE(steady_clock::now() - realStart, milliseconds(20)) << bad;
    }
    unsetenv("ZEL_TIME_SCALE");
}

} // namespace
