// Timers on the library thread, tick arithmetic and the SysTick file.
#include "camcore.h"

#include "zelsys/clock.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The callbacks run on the library's thread while the test reads, hence the atomics. self is a
// plain pointer, so it must be set before the timer starts. deleteResult begins at 1, so a 0 can
// come only from a successful deleteTimer.
struct Counter {
    std::atomic<int> calls{0};
    camTimer_t self = nullptr;
    std::atomic<int> deleteResult{1};
    std::atomic<bool> finished{false};
};

void count(void *arg)
{
    static_cast<Counter *>(arg)->calls++;
}

// calls goes up before the deletion, so a test that waits for calls still has to allow time before
// it reads deleteResult.
void countAndDelete(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    c->calls++;
    c->deleteResult = deleteTimer(c->self);
}

// calls goes up before the sleep, so a test can act while the callback is still running; finished
// shows that it reached its end.
void slow(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    c->calls++;
    std::this_thread::sleep_for(150ms);
    c->finished = true;
}

// Waits (real time) for what takes milliseconds: long enough for a loaded
// machine.
bool waitFor(const std::atomic<int> &v, int want, std::chrono::milliseconds limit = 30000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Tests for at least the wanted count, since a repeating timer may run past it between two
    // looks.
    while (v.load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    return v.load() >= want;
}

TEST(CamcoreTimers, OneShotFiresOnce)
{
    Counter c;
    camTimer_t t = createTimerWithParms(count, &c);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, startTimerMs(t, 20));
    ASSERT_TRUE(waitFor(c.calls, 1));
    // Five times the period, so a timer that repeated by mistake would have fired again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, c.calls.load()) << "one-shot";

    EXPECT_EQ(0, deleteTimer(t));
}

TEST(CamcoreTimers, RearmingRestartsAndStoppingCancels)
{
    zel::ManualClock clock;
    // Time now moves only through Advance, and the short real sleeps below just give the library's
    // thread a chance to fire wrongly.
    zel::SetClock(&clock);
    Counter c;
    camTimer_t t = createTimerWithParms(count, &c);
    // re-armed before it fires: it fires once, a full period after the re-arm
    ASSERT_EQ(0, startTimer(t, 10));
    clock.Advance(6s);
    // Re-arming at 6 s moves the deadline from 10 s to 16 s. Nothing may fire at 12 s, and the
    // advance of 4 s reaches 16 exactly.
    ASSERT_EQ(0, startTimer(t, 10));
    clock.Advance(6s); // 12 s after the first start
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(0, c.calls.load());
    clock.Advance(4s);
    ASSERT_TRUE(waitFor(c.calls, 1));
    clock.Advance(60s);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(1, c.calls.load()) << "one-shot";

    // stopped before it fires: never fires
    ASSERT_EQ(0, startTimer(t, 5));
    ASSERT_EQ(0, stopTimer(t));
    clock.Advance(60s);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(1, c.calls.load());
    EXPECT_EQ(0, deleteTimer(t));
    // The library must let go of the clock before this local object is destroyed.
    zel::SetClock(nullptr);
}

TEST(CamcoreTimers, PersistentTimerRepeatsUntilStopped)
{
    Counter c;
    camTimer_t t = createTimerWithParms(count, &c);
    ASSERT_EQ(0, startPersistentTimerMs(t, 15));
    ASSERT_TRUE(waitFor(c.calls, 5));
    ASSERT_EQ(0, stopTimer(t));
    std::this_thread::sleep_for(30ms); // a call already running may finish
    int after = c.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after, c.calls.load());
    EXPECT_EQ(0, deleteTimer(t));
}

TEST(CamcoreTimers, CallbackDeletesItsOwnTimer)
{
    Counter c;
    // The handle is stored before the timer starts, because the first call reads it to delete the
    // timer.
    c.self = createTimerWithParms(countAndDelete, &c);
    ASSERT_EQ(0, startPersistentTimerMs(c.self, 10));
    ASSERT_TRUE(waitFor(c.calls, 1));
    // Eight periods of the repeating timer, enough to show that a deletion from inside the
    // callback stops further calls.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(1, c.calls.load()) << "deleted in its first call";
    EXPECT_EQ(0, c.deleteResult.load());
    // A deleted handle is recognised and answered with -1 by start, stop and delete alike.
    EXPECT_EQ(-1, startTimerMs(c.self, 10)) << "handle is gone";
    EXPECT_EQ(-1, stopTimer(c.self));
    EXPECT_EQ(-1, deleteTimer(c.self));
}

TEST(CamcoreTimers, DeleteFromAnotherThreadWaitsForARunningCallback)
{
    Counter c;
    camTimer_t t = createTimerWithParms(slow, &c);
    ASSERT_EQ(0, startTimerMs(t, 0));
    // After this the callback is in its 150 ms sleep, so the deletion meets it half way.
    ASSERT_TRUE(waitFor(c.calls, 1));
    // deleteTimer has to wait here, or slow would write to c after the test had returned. A
    // callback that deletes its own timer must not wait like this, as it would wait for itself.
    EXPECT_EQ(0, deleteTimer(t));
    EXPECT_TRUE(c.finished.load()) << "delete returned while the callback ran";
}

TEST(CamcoreTimers, LongTimersFollowTheInjectedClock)
{
    zel::ManualClock clock;
    zel::SetClock(&clock);
    Counter c;
    camTimer_t t = createTimerWithParms(count, &c);
    ASSERT_EQ(0, startTimer(t, 10800)); // three hours
    // One second short of the deadline nothing may fire; the next second reaches it.
    clock.Advance(std::chrono::seconds(10799));
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(0, c.calls.load());
    clock.Advance(1s);
    EXPECT_TRUE(waitFor(c.calls, 1));
    // The handle can be started again after its one-shot has fired, this time as a repeating
    // timer. That call left the count at 1, so the loop expects 2, 3 and 4, waiting for each
    // before moving the clock on.
    ASSERT_EQ(0, startPersistentTimer(t, 30));
    for (int i = 2; i <= 4; ++i) {
        clock.Advance(30s);
        EXPECT_TRUE(waitFor(c.calls, i)) << i;
    }
    EXPECT_EQ(0, deleteTimer(t));
    zel::SetClock(nullptr);
    EXPECT_EQ(nullptr, createTimer(nullptr));
}

TEST(CamcoreTimers, VirtualTimeFiresLongTimersInDeadlineOrder)
{
    zel::VirtualClock clock;
    zel::SetClock(&clock);
    // Static, so that the lambda below needs no capture and can be passed as a plain function
    // pointer.
    static std::mutex lock;
    static std::vector<int> order;
    struct Tagged {
        int tag;
    } a{300}, b{30}, c{61};
    auto note = [](void *arg) {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(static_cast<Tagged *>(arg)->tag);
    };
    camTimer_t ta = createTimerWithParms(note, &a);
    camTimer_t tb = createTimerWithParms(note, &b);
    camTimer_t tc = createTimerWithParms(note, &c);
    // Started in the order 300, 30, 61, so the expected 30, 61, 300 can come only from sorting by
    // deadline.
    ASSERT_EQ(0, startTimer(ta, 300));
    ASSERT_EQ(0, startTimer(tb, 30));
    ASSERT_EQ(0, startTimer(tc, 61));
    // The library's thread has to be waiting on the clock before time moves.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto realStart = std::chrono::steady_clock::now();
    clock.Advance(60s);
    {
        std::lock_guard<std::mutex> g(lock);
        // Checked straight after Advance with no waiting, so the callbacks that are due must have
        // run by the time it returns. At 60 s only the first is due; 240 s more reaches 300
        // exactly and fires the other two.
        EXPECT_EQ(order, std::vector<int>{30});
    }
    clock.Advance(240s);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(order, (std::vector<int>{30, 61, 300}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 60s) << "not the five minutes, whatever the load";
    for (camTimer_t t : {ta, tb, tc})
        EXPECT_EQ(0, deleteTimer(t));
    zel::SetClock(nullptr);
}

TEST(CamcoreTimers, DetachedThreadRuns)
{
    // Static for two reasons: the lambda has no capture, and a detached thread could outlast the
    // locals of this test.
    static std::atomic<int> ran{0};
    static int value = 42;
    ASSERT_EQ(0, startDetachedThread([](void *arg) -> void * {
        ran = *static_cast<int *>(arg);
        return nullptr;
    }, &value));
    EXPECT_TRUE(waitFor(ran, 42));
    EXPECT_NE(0, startDetachedThread(nullptr, nullptr));
}

TEST(CamcoreTicks, ArithmeticAndTheSysfsValue)
{
    // Two ticks make a second and fractions are dropped, so 1 tick is 0 s. The subtraction is
    // modulo 2^32: from 0xfffffffb to 5 is 10 ticks, or 5 s.
    static const struct {
        uint32_t later, earlier, diff, seconds;
    } cases[] = {
        {1000, 400, 600, 300},
        {401, 400, 1, 0},
        {5, 0xfffffffb, 10, 5}, // across the wrap
        {0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.diff, diffSysTick(c.later, c.earlier));
        EXPECT_EQ(c.seconds, diffSysTickInSec(c.later, c.earlier));
    }
    EXPECT_EQ(240u, toSysTicks(120));
    EXPECT_EQ(60u, toSeconds(121));

    // Settings up to 3600 are used as they are; anything larger gives 0, not the maximum.
    static const struct {
        uint32_t setting, seconds;
    } preevt[] = {{0, 0}, {1, 1}, {30, 30}, {3600, 3600}, {3601, 0}, {0xffffffff, 0}};
    for (const auto &p : preevt)
        EXPECT_EQ(p.seconds, getPreEvtDuration(p.setting)) << p.setting;
}

// The tick runs at two a second on the clock seam from the last value
// written to the sysfs file.
TEST(CamcoreTicks, SysTickRunsTwiceASecondFromTheWrittenValue)
{
    zel::ManualClock clock;
    zel::SetClock(&clock);
    {
        zeltest::TempRoot root;
        EXPECT_EQ(0u, getSysTick()) << "no file: from 0";
        clock.Advance(5s);
        EXPECT_EQ(10u, getSysTick());

        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "123456\n");
        EXPECT_EQ(123456u, getSysTick());
        // Only whole half seconds count, so 499 ms adds nothing and the next millisecond completes
        // a tick.
        clock.Advance(499ms);
        EXPECT_EQ(123456u, getSysTick());
        clock.Advance(1ms);
        EXPECT_EQ(123457u, getSysTick());
        clock.Advance(20s);
        // 20 s add 40 ticks to 123457.
        EXPECT_EQ(123497u, getSysTick()) << "two a second";

        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "7");
        EXPECT_EQ(7u, getSysTick()) << "a new write restarts the count";
        clock.Advance(3s);
        EXPECT_EQ(13u, getSysTick());
        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "7\n");
        // The count had reached 13, so a new write must be noticed even though its number is the
        // same as last time; comparing numbers alone would miss it.
        EXPECT_EQ(7u, getSysTick()) << "the same value written again";

        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "4294967295");
        EXPECT_EQ(4294967295u, getSysTick());
        clock.Advance(1s);
        // Two ticks after 4294967295 pass through 0 and give 1.
        EXPECT_EQ(1u, getSysTick()) << "across the wrap";
    }
    // Done after the inner block, so the temporary root is gone first and the clock is released
    // before it is destroyed.
    zel::SetClock(nullptr);
}

} // namespace
