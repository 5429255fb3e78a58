/*
 * Checks the manual, system and virtual clocks by sleeping, waiting and setting the time through
 * them. A test either calls a clock object directly or installs it with SetClock and reaches it
 * through GetClock; a local clock installed this way is uninstalled before it goes out of scope.
 * The tests that block threads on a virtual clock share one order: start the threads, wait in
 * WaitForSleepers until they are blocked, then move time or signal them and look at what woke. The
 * time scale tests compare the clock's own time with steady_clock.
 */
#include "zelsys/clock.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // The installed pointer refers to a local, so it is taken out while manual still exists.
    zel::SetClock(nullptr);
}

TEST(Clock, SystemClockUnderRootRecordsInsteadOfSettingTheHostClock)
{
    zeltest::TempRoot root;
    zel::SystemClock clock;
    auto before = system_clock::now();
    ASSERT_EQ(clock.SetWallTime(system_clock::time_point(seconds(86400))), 0);
    ASSERT_EQ(clock.SetWallTime(system_clock::time_point(seconds(1408060800))), 0);
    // Both calls add a line of epoch seconds in call order; the second does not replace the first.
    EXPECT_EQ(root.read("/run/zel-clock-set"), "86400\n1408060800\n");
    EXPECT_GE(system_clock::now(), before); // the host clock did not move back
}

TEST(Clock, TimeScaleShortensLongWaits)
{
    setenv("ZEL_TIME_SCALE", "1000", 1);
    zel::SystemClock clock;
    // Unset before the sleep, so the scale has to be kept by the clock object from its
    // construction. At 1000, the 300 s below take about 0.3 s of real time.
    unsetenv("ZEL_TIME_SCALE");
    auto realStart = steady_clock::now();
    auto start = clock.Now();
    clock.SleepFor(seconds(300));
    auto realElapsed = steady_clock::now() - realStart;
    EXPECT_LT(realElapsed, seconds(60)) << "not the five minutes, whatever the load";
    // One second of slack in clock time, which is one millisecond of real time at this scale.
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
        // This is the check a wrongly accepted scale would fail: "10x" read as 10 would cut the 20
        // ms to 2 ms of real time, while the clock's own time above would still look right.
        EXPECT_GE(steady_clock::now() - realStart, milliseconds(20)) << bad;
    }
    unsetenv("ZEL_TIME_SCALE");
}

} // namespace

namespace {

using Wall = zel::Clock::Wall;

// Appends "<name>@<clock seconds>" to a shared journal.
class Journal {
public:
    void Note(const std::string &name, zel::Clock &clock)
    {
        // The time is read before the lock is taken, so waiting for another writer does not change
        // it; the cast drops fractions of a second.
        auto s = duration_cast<seconds>(clock.Now() - start_).count();
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(name + "@" + std::to_string(s));
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // Takes no lock, and Note reads start_ without one, so this has to be called before the
    // threads that write to the journal start.
    void SetStart(zel::Clock::Steady::time_point t) { start_ = t; }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    zel::Clock::Steady::time_point start_;
};

TEST(VirtualClock, SleepersOnSeveralThreadsWakeInDeadlineOrderWithoutRealWaiting)
{
    zel::VirtualClock clock;
    zel::SetClock(&clock);
    Journal journal;
    journal.SetStart(clock.Now());
    auto realStart = steady_clock::now();
    // A wall deadline between the 30 s and 61 s steady ones, so one Advance has to order both
    // kinds together.
    auto wallAt = clock.WallNow() + seconds(45);
    std::vector<std::thread> threads;
    // started in an order unlike their deadlines
    threads.emplace_back([&] { zel::GetClock().SleepFor(seconds(300)); journal.Note("300s", clock); });
    threads.emplace_back([&] { zel::GetClock().SleepFor(seconds(30)); journal.Note("30s", clock); });
    threads.emplace_back([&] { zel::GetClock().SleepUntilWall(wallAt); journal.Note("wall45s", clock); });
    threads.emplace_back([&] { zel::GetClock().SleepFor(seconds(61)); journal.Note("61s", clock); });
    // Time must not move before all four are asleep: a thread that came late would count its delay
    // from the moved clock and note a later second.
    ASSERT_TRUE(clock.WaitForSleepers(4));

    // Reaches the deadlines at 30 and 45 but not 61. The journal is read with no join in between,
    // so Advance may return only after the woken threads have written. The noted seconds also show
    // that the clock stood at each deadline when its sleeper ran, instead of jumping straight to
    // 60.
    clock.Advance(seconds(60));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"30s@30", "wall45s@45"}));
    clock.Advance(seconds(300));
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"30s@30", "wall45s@45", "61s@61", "300s@300"}));
    // The clock's steady time starts one hour after its epoch; the two advances add 60 and 300
    // seconds.
    EXPECT_EQ(clock.Now() - zel::Clock::Steady::time_point{}, hours(1) + seconds(360));
    EXPECT_LT(steady_clock::now() - realStart, seconds(60)) << "not the six minutes, whatever the load";
    zel::SetClock(nullptr);
}

TEST(VirtualClock, ALoopSleepingOneSecondRunsOncePerSecondOfAdvance)
{
    zel::VirtualClock clock;
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            clock.SleepFor(seconds(1));
            ++ticks;
        }
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The loop sets its next deadline only after waking, so the exact count needs Advance to stop
    // at each second and let the thread go back to sleep before moving on.
    clock.Advance(seconds(300));
    EXPECT_EQ(ticks.load(), 300);
    stop = true;
    // The loop is inside its 301st sleep when stop is set; without this last second it would not
    // return to test the flag, and join would hang.
    clock.Advance(seconds(1));
    loop.join();
}

TEST(VirtualClock, ConditionWaitsEndOnNotifyOrWhenTimeIsAdvancedPastThem)
{
    zel::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    // -1 means still waiting, 0 timed out, 1 ended with the predicate true.
    std::atomic<int> result{-1};
    auto waiter = [&](seconds d) {
        // d is captured by value because the thread goes on after this call has returned and its
        // parameter is gone.
        return std::thread([&, d] {
            std::unique_lock<std::mutex> lk(m);
            result = clock.WaitFor(cv, lk, d, [&] { return flag; }) ? 1 : 0;
        });
    };

    // time-out: only once the clock passed the deadline
    std::thread t = waiter(seconds(600));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(599));
    EXPECT_EQ(result.load(), -1);
    clock.Advance(seconds(1));
    t.join();
    EXPECT_EQ(result.load(), 0);

    // notified: ends without time moving
    result = -1;
    t = waiter(seconds(600));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    {
        // flag changes under the mutex the waiter checks it with, so the change cannot fall
        // between its check and its wait.
        std::lock_guard<std::mutex> g(m);
        flag = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(result.load(), 1);
    // A wait ended by notify must also leave the count, or a later WaitForSleepers would be
    // satisfied by a thread that is gone.
    EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(VirtualClock, PollDeadlinesFollowTheClockAndReadyDescriptorsEndThem)
{
    zel::VirtualClock clock;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // -2 marks a poll that has not returned; it differs from the 0 of a time-out and the 1 of a
    // ready descriptor checked below.
    std::atomic<int> rc{-2};
    auto poller = [&] {
        return std::thread([&] {
            pollfd fd{p[0], POLLIN, 0};
            rc = clock.Poll(&fd, 1, 30000);
        });
    };
    std::thread t = poller();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // 29 of the 30 seconds: the poll must still be blocked. The next second reaches the deadline
    // exactly.
    clock.Advance(seconds(29));
    EXPECT_EQ(rc.load(), -2);
    clock.Advance(seconds(1));
    t.join();
    EXPECT_EQ(rc.load(), 0);

    t = poller();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Time stands still here, so the byte in the pipe is what ends the poll.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    t.join();
    EXPECT_EQ(rc.load(), 1);
    close(p[0]);
    close(p[1]);
}

TEST(VirtualClock, SettingTheWallClockMovesOnlyWallTimeAndWakesWallSleepersDue)
{
    zel::VirtualClock clock;
    auto steady0 = clock.Now();
    auto target = clock.WallNow() + hours(24 * 365); // set forward a year
    std::atomic<bool> woke{false};
    std::thread t([&] {
        // Due at target + 2 h. Setting the wall to target leaves 2 h to go, the 1 h advance leaves
        // 1 h, and setting it to target + 3 h passes the deadline without steady time moving.
        clock.SleepUntilWall(target + hours(2));
        woke = true;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    ASSERT_EQ(clock.SetWallTime(target), 0);
    EXPECT_EQ(clock.WallNow(), target);
    EXPECT_EQ(clock.Now(), steady0);
    EXPECT_FALSE(woke.load());
    clock.Advance(hours(1)); // wall is now target + 1 h
    EXPECT_FALSE(woke.load());
    ASSERT_EQ(clock.SetWallTime(target + hours(3)), 0);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clock.SetCount(), 2);
    EXPECT_EQ(clock.WallTimesSet(), (std::vector<Wall::time_point>{target, target + hours(3)}));
}

TEST(VirtualClock, DestroyingTheClockReleasesItsSleepersAndUninstallsIt)
{
    auto clock = std::make_unique<zel::VirtualClock>();
    zel::SetClock(clock.get());
    std::thread t([&c = *clock] { c.SleepFor(hours(24)); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // The thread is still inside SleepFor on this object, so the destructor has to wake it and let
    // it leave before the memory goes.
    clock.reset();
    t.join();
    EXPECT_EQ(dynamic_cast<zel::VirtualClock *>(&zel::GetClock()), nullptr);
}

TEST(Clock, TimeScaleShortensWallClockWaitsAndCondWaits)
{
    setenv("ZEL_TIME_SCALE", "1000", 1);
    zel::SystemClock clock;
    unsetenv("ZEL_TIME_SCALE");
    auto realStart = steady_clock::now();
    auto wall0 = clock.WallNow();
    clock.SleepUntilWall(wall0 + seconds(300));
    EXPECT_GE(clock.WallNow() - wall0, seconds(300));
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    // The predicate stays false, so a false result means the scaled time-out ended the wait. With
    // the 300 s above, 900 s of clock time take about 0.9 s.
    EXPECT_FALSE(clock.WaitFor(cv, lk, seconds(600), [] { return false; }));
    EXPECT_LT(steady_clock::now() - realStart, seconds(60)) << "not the fifteen minutes, whatever the load";
}

} // namespace
