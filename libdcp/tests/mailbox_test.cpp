// Mailbox: order, timed waits, release and ownership of mail.
#include "dcp/Mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace dcp {
namespace {

using Clock = std::chrono::steady_clock;
using Mail = std::unique_ptr<int>;

// The cast drops the fraction, so 50.9 ms reads as 50 and a result of 50 means at least 50 full
// milliseconds have passed.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(MailboxTest, MailComesOutInOrderAndAtOnceWhenQueued)
{
    Mailbox<Mail> box;
    EXPECT_FALSE(box.HasMail());
    EXPECT_EQ(box.PutMail(std::make_unique<int>(1)), Status::Success);
    EXPECT_EQ(box.PutMail(std::make_unique<int>(2)), Status::Success);
    EXPECT_TRUE(box.HasMail());
    for (int expected : {1, 2}) {
        Mail out;
        auto start = Clock::now();
        EXPECT_EQ(box.GetMail(out, 0), Status::Success);
        // Reached only once GetMail has returned: a call that never came back would hang here
        // instead of failing the check.
        EXPECT_LT(ElapsedMs(start), 30000) << "0 waits without limit: queued mail ends it";
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(*out, expected);
    }
    EXPECT_FALSE(box.HasMail());
}

TEST(MailboxTest, TimedWaitExpiresOrReturnsMailPutMeanwhile)
{
    Mailbox<Mail> box;
    // 99 marks the old content, so a timed-out call that cleared or replaced out would be seen.
    Mail out = std::make_unique<int>(99);
    auto start = Clock::now();
    EXPECT_EQ(box.GetMail(out, 50), Status::E_Timeout);
    long waited = ElapsedMs(start);
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, 20000) << "late only by what a loaded machine adds, not by a unit (seconds)";
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, 99); // untouched

    // The 20 ms make it likely that GetMail is already waiting when the mail arrives. If it is
    // not, it finds the mail queued and the checks below still hold.
    std::thread putter([&box] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        box.PutMail(std::make_unique<int>(7));
    });
    start = Clock::now();
    EXPECT_EQ(box.GetMail(out, 120000), Status::Success);
    EXPECT_LT(ElapsedMs(start), 60000) << "the mail ends the wait, not its time";
    EXPECT_EQ(*out, 7);
    // The thread uses box by reference, so it has to end before box goes out of scope.
    putter.join();
}

TEST(MailboxTest, ReleaseWakesWaitersAndStillHandsOutQueuedMail)
{
    Mailbox<Mail> box;
    std::atomic<int> shutdowns{0};
    std::vector<std::thread> getters;
    // One getter waits without limit and one for up to 60 s, so Release has to end both kinds of
    // wait.
    for (u32 timeout : {0u, 60000u}) {
        getters.emplace_back([&box, &shutdowns, timeout] {
            Mail out;
            if (box.GetMail(out, timeout) == Status::Shutdown && out == nullptr)
                ++shutdowns;
        });
    }
    // Gives both getters time to block. One that comes later still gets Shutdown, because the
    // mailbox stays released and empty until both are joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    box.Release();
    for (auto &t : getters)
        t.join();
    EXPECT_EQ(shutdowns.load(), 2);

    // A released mailbox still takes mail and hands it out in order. Shutdown is the answer only
    // once the queue is empty, and out then keeps its last mail, 2.
    box.PutMail(std::make_unique<int>(1));
    box.PutMail(std::make_unique<int>(2));
    Mail out;
    EXPECT_EQ(box.GetMail(out, 0), Status::Success);
    EXPECT_EQ(*out, 1);
    EXPECT_EQ(box.GetMail(out, 10), Status::Success);
    EXPECT_EQ(*out, 2);
    auto start = Clock::now();
    EXPECT_EQ(box.GetMail(out, 0), Status::Shutdown);
    EXPECT_LT(ElapsedMs(start), 30000) << "0 waits without limit: the release ends it";
    EXPECT_EQ(*out, 2);
}

// Counts destructions so ownership hand-over is visible.
struct Tracked {
    explicit Tracked(std::atomic<int> &gone) : gone_(gone) {}
    ~Tracked() { ++gone_; }
    // A reference, so the counter must outlive each Tracked; the test declares gone outside the
    // block that holds the mailbox.
    std::atomic<int> &gone_;
};

TEST(MailboxTest, OwnershipOfMail)
{
    std::atomic<int> gone{0};
    {
        Mailbox<std::unique_ptr<Tracked>> box;
        box.PutMail(std::make_unique<Tracked>(gone));
        box.PutMail(std::make_unique<Tracked>(gone));
        box.PutMail(std::make_unique<Tracked>(gone));
        // The fourth object: GetMail destroys it when it replaces out's content (1), reset
        // destroys the mail received (2), and the end of the block takes the two still queued (4).
        std::unique_ptr<Tracked> out = std::make_unique<Tracked>(gone);
        EXPECT_EQ(box.GetMail(out, 0), Status::Success);
        EXPECT_EQ(gone.load(), 1); // what out held before
        out.reset();
        EXPECT_EQ(gone.load(), 2);
    }
    EXPECT_EQ(gone.load(), 4); // the two still queued went with the mailbox
}

TEST(MailboxTest, ManyPuttersAndGettersDeliverEveryMailOnce)
{
    Mailbox<Mail> box;
    constexpr int kPutters = 4, kEach = 500;
    std::vector<std::thread> threads;
    std::mutex seenLock;
    std::multiset<int> seen;
    for (int g = 0; g < 4; ++g) {
        threads.emplace_back([&] {
            Mail out;
            while (box.GetMail(out, 0) == Status::Success) {
                std::lock_guard<std::mutex> lock(seenLock);
                seen.insert(*out);
            }
        });
    }
    std::vector<std::thread> putters;
    for (int p = 0; p < kPutters; ++p)
        putters.emplace_back([&box, p] {
            // Putter p sends p * 500 to p * 500 + 499, for example 1000 to 1499 for p = 2, so the
            // 2000 values are distinct.
            for (int i = 0; i < kEach; ++i)
                box.PutMail(std::make_unique<int>(p * kEach + i));
        });
    for (auto &t : putters)
        t.join();
    // An empty queue only means that the mails were taken; the last may not be in seen yet.
    // Joining the getters after Release closes that gap.
    while (box.HasMail())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    box.Release();
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPutters * kEach));
    // The multiset is sorted and keeps duplicates, so walking it against 0, 1, 2 and so on finds a
    // lost or repeated value.
    int expected = 0;
    for (int v : seen)
        EXPECT_EQ(v, expected++);
}

} // namespace
} // namespace dcp
