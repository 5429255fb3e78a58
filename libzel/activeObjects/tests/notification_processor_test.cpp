// Notification processor and select trigger: ids, one-shot and repeating
// runs, cancel, due order (equal due times included) and prompt destruction.
#include "zelNotificationProcessor.h"
#include "zelLogger.h"

#include <gtest/gtest.h>

#include "trace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zel::NotificationProcessor;
using zel::NotificationQueue;
using zel::SelectTrigger;

// Waits (real time) for what takes milliseconds: long enough for a loaded
// machine.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = 30s)
{
    // The deadline is looked at only after a failed check, so a condition that already holds
    // returns true even with a zero limit. The predicate runs on the calling thread, about once a
    // millisecond.
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The process clock is a virtual one while this lives: time stands still
// until the test advances it (declare it before the processor, which must
// end first).
struct VirtualTime {
    VirtualTime() { zel::SetClock(&clock); }
    // SetClock was given the address of the member, so the clock is withdrawn here, in the
    // destructor body, which runs before the member itself is destroyed.
    ~VirtualTime() { zel::SetClock(nullptr); }
    // Moves time on once the dispatcher waits on the clock.
    void Advance(std::chrono::milliseconds d)
    {
        // A fatal assertion only returns from Advance, not from the test that called it. After
        // such a failure the clock has not moved and the test goes on to its own checks.
        ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
        clock.Advance(d);
    }
    zel::VirtualClock clock;
};

// Takes one trigger through unset, set twice, emptied by a plain read, polled from another thread,
// and destroyed. The descriptor number is kept outside the inner scope so that its closing can be
// checked afterwards.
TEST(SelectTrigger, SetClearAndClose)
{
    int fd;
    {
        SelectTrigger t;
        fd = t.GetFd();
        ASSERT_NE(fd, -1);
        EXPECT_FALSE(t.IsSet());
        EXPECT_FALSE(t.Clear()) << "clearing an unset trigger must not block or succeed";
        uint64_t none = 0;
        errno = 0;
        // EAGAIN shows that the descriptor is non-blocking. With a blocking one this read would
        // hang the test, as nothing has been set yet.
        EXPECT_EQ(read(fd, &none, sizeof none), -1) << "a holder reading an unset trigger";
        EXPECT_EQ(errno, EAGAIN);

        EXPECT_TRUE(t.Set());
        EXPECT_TRUE(t.Set());
        uint64_t count = 0;
        // One read returns both settings together, 42 + 42 = 84, so a second setting before the
        // first is consumed adds to the count and does not replace it.
        ASSERT_EQ(read(fd, &count, sizeof count), ssize_t(sizeof count));
        EXPECT_EQ(count, 84u) << "each setting adds 42";

        // A thread polling the descriptor wakes when another sets it.
        std::thread waiter([fd] {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 5000), 1);
        });
        // Gives the waiter time to be inside poll before the trigger is set. The result does not
        // depend on it: a late poll finds the trigger still set and returns 1 as well.
        std::this_thread::sleep_for(5ms);
        t.Set();
        waiter.join();
        EXPECT_TRUE(t.IsSet());
        EXPECT_TRUE(t.Clear());
        EXPECT_FALSE(t.IsSet());
    }
    errno = 0;
    // fcntl reports EBADF when the number names no open descriptor. The check needs nothing to
    // open a descriptor between the trigger's end and this line, since the number could be given
    // out again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(NotificationQueue, EqualDueTimesAreAllKeptAndOrderedById)
{
    // One start time shared by all entries makes the due time depend on the interval alone, so
    // equal intervals give exactly equal due times.
    const auto t0 = Clock::now();
    static const struct {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> entries; // (id, interval), same start
        uint32_t cancel;                                     // 0: none
        std::vector<uint32_t> takeOrder;
    } cases[] = {
        {"same due, ids inserted out of order", {{3, 10}, {1, 10}, {2, 10}}, 0, {1, 2, 3}},
        {"same due, one cancelled", {{1, 10}, {2, 10}, {3, 10}}, 2, {1, 3}},
        {"earlier due wins over lower id", {{1, 20}, {2, 10}, {3, 10}}, 0, {2, 3, 1}},
        {"zero intervals", {{5, 0}, {4, 0}}, 0, {4, 5}},
    };
    for (const auto &c : cases) {
        NotificationQueue q;
        for (const auto &e : c.entries)
            q.Emplace(e.first, e.second, [] {}, false, 0, t0);
        EXPECT_EQ(q.Size(), c.entries.size()) << c.what;
        if (c.cancel) {
            EXPECT_TRUE(q.Cancel(c.cancel)) << c.what;
            EXPECT_FALSE(q.Cancel(c.cancel)) << c.what;
        }
        std::vector<uint32_t> got;
        // Take removes the entry it returns, which is what ends this loop. In the third case ids 2
        // and 3 are due at t0 + 10 and id 1 at t0 + 20, so the order is 2, 3, 1: due time first,
        // id only among equals.
        while (!q.Empty())
            got.push_back(q.Take().id);
        EXPECT_EQ(got, c.takeOrder) << c.what;
        q.Pop(); // on an empty queue: nothing
    }
}

TEST(NotificationProcessor, IdsStartAtOneAndDestructionDropsQueuedPromptly)
{
    // Declared outside the inner scope because the queued commands refer to it and must be gone
    // before it is.
    std::atomic<int> ran{0};
    auto start = Clock::now();
    {
        NotificationProcessor np;
        EXPECT_EQ(np.Schedule(600000, [&] { ++ran; }, false, 0), 1u);
        EXPECT_EQ(np.Schedule(600000, [&] { ++ran; }, true, 0), 2u);
        EXPECT_TRUE(np.Cancel(2));
        EXPECT_EQ(np.Schedule(600000, [&] { ++ran; }, false, 0), 3u) << "ids are never reused";
        // Ids 1 and 3 are left: cancelling 2 took it out of the count at once, without waiting for
        // its due time.
        EXPECT_EQ(np.Pending(), 2u);
    }
    // far from the ten minutes the runs were due in, whatever the load
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_EQ(ran.load(), 0);
}

TEST(NotificationProcessor, FirstRunComesAfterItsInterval)
{
    static const uint32_t intervals[] = {0, 15, 40};
    NotificationProcessor np;
    for (uint32_t ms : intervals) {
        std::atomic<bool> ran{false};
        Clock::time_point runAt;
        // Taken before Schedule is called, so the measured time includes the call itself and a
        // slow call cannot make the run look early.
        auto scheduled = Clock::now();
        np.Schedule(ms, [&] {
            // The time is written before the flag. Once the test has seen the atomic flag set, it
            // may read the plain runAt without a race.
            runAt = Clock::now();
            ran = true;
        }, false, 0);
        ASSERT_TRUE(WaitUntil([&] { return ran.load(); })) << ms;
        auto elapsed = runAt - scheduled;
        EXPECT_GE(elapsed, std::chrono::milliseconds(ms)) << ms;
        // late only by what a loaded machine adds, not by a unit (seconds)
        EXPECT_LT(elapsed, std::chrono::milliseconds(ms) + 10s) << ms;
        // The processor is shared by all intervals, so each round waits until nothing is pending
        // before the next one schedules.
        EXPECT_TRUE(WaitUntil([&] { return np.Pending() == 0; }));
    }
}

// The count is the total number of runs, not of extra ones, and it matters only when repeat is
// set: the one-shot case passes 5 and still expects a single run. Zero and negative counts both
// mean no limit.
TEST(NotificationProcessor, RepeatCounts)
{
    static const struct {
        const char *what;
        bool repeat;
        int32_t count;
        int runs; // -1: until cancelled
    } cases[] = {
        {"one-shot", false, 5, 1},
        {"repeat 5", true, 5, 5},
        {"repeat 1", true, 1, 1},
        {"repeat 0 runs until cancelled", true, 0, -1},
        {"repeat -1 runs until cancelled", true, -1, -1},
    };
    NotificationProcessor np;
    for (const auto &c : cases) {
        std::atomic<int> runs{0};
        auto id = np.Schedule(2, [&] { ++runs; }, c.repeat, c.count);
        if (c.runs > 0) {
            ASSERT_TRUE(WaitUntil([&] { return runs.load() >= c.runs; })) << c.what;
            ASSERT_TRUE(WaitUntil([&] { return np.Pending() == 0; })) << c.what;
            // Twenty milliseconds is ten times the 2 ms interval, so a run beyond the count would
            // have time to show up.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(runs.load(), c.runs) << c.what;
            EXPECT_FALSE(np.Cancel(id)) << c.what << ": already done";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 8; })) << c.what;
            // Cancel fails while the command runs; it is queued again after.
            ASSERT_TRUE(WaitUntil([&] { return np.Cancel(id); })) << c.what;
            // Read only after Cancel has succeeded, which it does not do while the command runs,
            // so no increment can still be on its way.
            int frozen = runs.load();
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(runs.load(), frozen) << c.what;
            EXPECT_EQ(np.Pending(), 0u) << c.what;
        }
    }
}

// Ids follow the Schedule order, so the expected ids come from sorting by interval. For {40, 10,
// 30, 0, 20} the interval 0 is id 4, 10 is id 2, 20 is id 5, 30 is id 3 and 40 is id 1, giving 4,
// 2, 5, 3, 1.
TEST(NotificationProcessor, RunsInDueOrder)
{
    static const struct {
        const char *what;
        std::vector<uint32_t> intervals; // in Schedule order
        std::vector<uint32_t> runOrder;  // ids
    } cases[] = {
        {"later scheduled, earlier due", {100, 50}, {2, 1}},
        {"five mixed", {40, 10, 30, 0, 20}, {4, 2, 5, 3, 1}},
        {"equal intervals keep schedule order", {15, 15, 15}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        // time stands still while they are scheduled: a test thread held
        // back between two Schedule calls would change their due times
        VirtualTime time;
        NotificationProcessor np;
        Trace<uint32_t> order;
        uint32_t expectId = 0;
        for (uint32_t ms : c.intervals) {
            // Ids are 1, 2, 3...: a command may run before Schedule returns.
            ++expectId;
            EXPECT_EQ(np.Schedule(ms, [&order, expectId] { order.Add(expectId); }, false, 0),
                      expectId);
        }
        // The longest interval in the table is 100 ms, so a single step of 200 ms makes every
        // command due.
        time.Advance(200ms);
        ASSERT_TRUE(WaitUntil([&] { return order.Get().size() == c.runOrder.size(); })) << c.what;
        EXPECT_EQ(order.Get(), c.runOrder) << c.what;
    }
}

TEST(NotificationProcessor, VirtualTimeRunsLongIntervalsInOrderAtOnce)
{
    zel::VirtualClock clock;
    zel::SetClock(&clock);
    std::mutex m;
    std::vector<int> runs;
    {
        NotificationProcessor np;
        // The tag is captured by value because it is a parameter that ends when note returns. The
        // mutex and the vector are locals of the test and outlive the processor, so references to
        // them will do.
        auto note = [&](int tag) {
            return [&, tag] {
                std::lock_guard<std::mutex> g(m);
                runs.push_back(tag);
            };
        };
        np.Schedule(300000, note(300), false, 0);
        np.Schedule(30000, note(30), true, 3); // at 30, 60 and 90 s
        np.Schedule(61000, note(61), false, 0);
        ASSERT_TRUE(clock.WaitForSleepers(1));
        auto realStart = Clock::now();
        clock.Advance(300s);
        EXPECT_LT(Clock::now() - realStart, 60s) << "not the five minutes, whatever the load";
        std::lock_guard<std::mutex> g(m);
        // The result is compared right after Advance, with no polling, so the test also requires
        // Advance to return only once everything due has run. The repeating command gives 30, 60
        // and 90 s, the 61 s one falls between its second and third run, and the 300 s one comes
        // last.
        EXPECT_EQ(runs, (std::vector<int>{30, 30, 61, 30, 300}));
    }
    zel::SetClock(nullptr);
}

TEST(NotificationProcessor, CancelBeforeDuePreventsRun)
{
    VirtualTime time; // nothing is due before the cancel, however slow the test
    NotificationProcessor np;
    std::atomic<int> ran{0};
    // The two commands add different amounts so that the sum tells which ran: 1 is the kept one
    // alone, 101 would be both.
    auto cancelled = np.Schedule(30, [&] { ran += 100; }, false, 0);
    auto kept = np.Schedule(10, [&] { ran += 1; }, false, 0);
    EXPECT_TRUE(np.Cancel(cancelled));
    EXPECT_FALSE(np.Cancel(cancelled));
    EXPECT_FALSE(np.Cancel(999)) << "unknown id";
    time.Advance(10ms);
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
    // The clock now stands at 10 + 40 = 50 ms, beyond the 30 ms at which the cancelled command
    // would have been due.
    time.Advance(40ms); // past the cancelled one's due time
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(np.Cancel(kept)) << "already run";
}

TEST(NotificationProcessor, CommandMayScheduleAndCancel)
{
    VirtualTime time; // the victim is not due before the command that cancels it
    NotificationProcessor np;
    std::atomic<int> chained{0}, victim{0};
    auto victimId = np.Schedule(60, [&] { ++victim; }, false, 0);
    // An interval of 0 is due without any advance of the clock. Both calls inside come from a
    // running command, so the processor must be able to take them while it is executing one.
    np.Schedule(0, [&] {
        np.Cancel(victimId);
        np.Schedule(0, [&] { ++chained; }, false, 0);
    }, false, 0);
    // The chained command is scheduled after the Cancel call, so once it has run the victim has
    // been dealt with and time may move on.
    ASSERT_TRUE(WaitUntil([&] { return chained.load() == 1; }));
    time.Advance(80ms); // past the victim's due time
    EXPECT_EQ(victim.load(), 0);
    EXPECT_EQ(np.Pending(), 0u);
}

} // namespace

namespace {

// The sink is a plain function without captures, so what it keeps has to live at namespace scope.
// The mutex is needed because the logger's worker thread writes and the test thread reads.
std::mutex logMutex;
std::vector<std::string> logLines;

void KeepLine(std::unique_ptr<zel::LogData> d)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.push_back(d->message);
}

bool Logged(const std::string &line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
}

TEST(NotificationProcessor, LogsSchedulesAndCancelsAtDebug)
{
    // The default mask 0x27 does not contain the DEBUG bit 0x40, so without this call the expected
    // lines would not be logged.
    zel::Logger::SetLogLevel(zel::LogLevel::DEBUG);
    {
        // Declared before the processor and so destroyed after it. Its destructor joins the
        // worker, which first hands over everything queued, so all lines are in logLines once this
        // scope ends.
        zel::Logger service(&KeepLine);
        NotificationProcessor np;
        std::atomic<int> ran{0};
        auto id = np.Schedule(5, [&] { ++ran; }, true, 2);
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2 && np.Pending() == 0; }));
        // The id has finished its two runs, so this call is made for its failure message. The
        // cancel of the second id below gives the success message.
        np.Cancel(id);
        auto other = np.Schedule(10000, [] {}, false, 0);
        np.Cancel(other);
    }
    zel::Logger::ClrLogLevel(zel::LogLevel::DEBUG);
    static const char *const expected[] = {
        "Scheduled nId '1' with 5ms delay, repeat = T, repeatCount = 2",
        "Rescheduling nId : 1 for 5ms from now",
        "Failed to cancel nId = 1",
        "Scheduled nId '2' with 10000ms delay, repeat = F, repeatCount = 0",
        "Canceled nId = 2",
    };
    for (const char *line : expected)
        EXPECT_TRUE(Logged(line)) << line;
}

} // namespace
