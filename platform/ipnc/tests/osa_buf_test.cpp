// Buffer queues, contiguous memory and profiles.
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include "zeltest/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace {

// Checks queues, memory blocks and profile records through their public calls. The queue tests
// share a fixture whose four buffers start on the empty list; an id then travels getEmpty,
// putFull, getFull, putEmpty and is back where it began. The other tests build their own records.
// Refusals are compared with OSA_OK and not with a particular error code, except where a deleted
// queue has to give OSA_FAIL.
class BufTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_BufCreate prm{};
        prm.numBuf = 4;
        for (int i = 0; i < 4; i++) {
            prm.bufVirtAddr[i] = mem[i];
            // Invented addresses, 0x1000 apart: id 0 gets 0x1000 and id 3 gets 0x4000, so a test
            // can work the address out from the id.
            prm.bufPhysAddr[i] = 0x1000u * (i + 1);
        }
        ASSERT_EQ(OSA_bufCreate(&q, &prm), OSA_OK);
    }
    void TearDown() override
    {
        // Skips the delete when the test has already deleted the queue, since a second delete is
        // refused.
        if (q.impl) {
            EXPECT_EQ(OSA_bufDelete(&q), OSA_OK);
        }
    }
    char mem[4][16];
    OSA_BufQueue q;
};

TEST_F(BufTest, BuffersMoveFirstInFirstOutWithTheirAddresses)
{
    int id;
    std::vector<int> taken;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
        taken.push_back(id);
        OSA_BufInfo *info = OSA_bufGetBufInfo(&q, id);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->virtAddr, mem[id]);
        EXPECT_EQ(info->physAddr, 0x1000u * (id + 1));
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NE(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
    // The put order differs from the id order, so a queue that handed out the lowest id or the
    // latest put would fail.
    for (int put : {2, 0, 3, 1})
        ASSERT_EQ(OSA_bufPutFull(&q, put), OSA_OK);
    for (int want : {2, 0, 3, 1}) {
        ASSERT_EQ(OSA_bufGetFull(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
        EXPECT_EQ(id, want);
        ASSERT_EQ(OSA_bufPutEmpty(&q, id), OSA_OK);
    }
    // The buffers came back as 2, 0, 3, 1, so the empty list now starts with 2 and not with 0.
    ASSERT_EQ(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
    EXPECT_EQ(id, 2);
}

TEST_F(BufTest, PutsOfBuffersNotHeldAndBadIdsAreRefused)
{
    int id;
    ASSERT_EQ(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
    ASSERT_EQ(OSA_bufPutFull(&q, id), OSA_OK);
    static const struct {
        const char *what;
        int id;
        bool full;
    } kCases[] = {{"full buffer put again", 0, true}, {"full buffer put empty", 0, false},
                  {"empty buffer put full", 1, true}, {"negative id", -1, false},
                  {"id past count", 4, true},          {"id past maximum", OSA_BUF_NUM_MAX, false}};
    // The cases share one queue and assume that buffer 0 stays full and buffer 1 stays empty, so
    // an added case must not move a buffer.
    for (const auto &c : kCases)
        EXPECT_NE(c.full ? OSA_bufPutFull(&q, c.id) : OSA_bufPutEmpty(&q, c.id), OSA_OK) << c.what;
    EXPECT_EQ(OSA_bufGetBufInfo(&q, 4), nullptr);
    EXPECT_EQ(OSA_bufGetBufInfo(&q, -1), nullptr);
}

TEST_F(BufTest, TimedGetsWaitTheirTimeAndGetsOnADeletedQueueFail)
{
    int id;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(OSA_bufGetFull(&q, &id, 60), OSA_OK);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    // late only by what a loaded machine adds, not by a unit (seconds)
    EXPECT_LT(waited, std::chrono::seconds(20));

    // 1 marks a get that has not returned yet; the test reads it while the thread waits.
    std::atomic<int> rc{1};
    EXPECT_EQ(ipnc_buf_waiters(&q), 0);
    std::thread waiter([&] { rc = OSA_bufGetFull(&q, &id, OSA_TIMEOUT_FOREVER); });
    // the delete comes while the get waits
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return ipnc_buf_waiters(&q) == 1; }));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(OSA_bufDelete(&q), OSA_OK);
    waiter.join();
    EXPECT_EQ(rc.load(), OSA_FAIL);
    // -1 tells a deleted queue from a live one without waiters, which gives 0.
    EXPECT_EQ(ipnc_buf_waiters(&q), -1);
    EXPECT_NE(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_NONE), OSA_OK);
    EXPECT_NE(OSA_bufPutEmpty(&q, 0), OSA_OK);
}

TEST_F(BufTest, ProducerAndConsumerPassEveryBufferOnce)
{
    // Far more frames than buffers, so ids have to be reused: frame 5 lands in buffer 1, its
    // second use.
    const int kFrames = 2000;
    std::thread consumer([&] {
        int id;
        for (int i = 0; i < kFrames; i++) {
            ASSERT_EQ(OSA_bufGetFull(&q, &id, OSA_TIMEOUT_FOREVER), OSA_OK);
            auto *p = static_cast<int *>(OSA_bufGetBufInfo(&q, id)->virtAddr);
            // The int is plain memory; passing the id through the queue is what orders the
            // producer's write before this read.
            ASSERT_EQ(*p, i);
            ASSERT_EQ(OSA_bufPutEmpty(&q, id), OSA_OK);
        }
    });
    int id;
    for (int i = 0; i < kFrames; i++) {
        ASSERT_EQ(OSA_bufGetEmpty(&q, &id, OSA_TIMEOUT_FOREVER), OSA_OK);
        *static_cast<int *>(OSA_bufGetBufInfo(&q, id)->virtAddr) = i;
        ASSERT_EQ(OSA_bufPutFull(&q, id), OSA_OK);
    }
    consumer.join();
}

TEST(BufCreate, BadRecordsAreRefused)
{
    static char mem[2][8];
    static const struct {
        const char *what;
        int numBuf;
        bool nullAddr;
    } kCases[] = {{"no buffers", 0, false}, {"too many", OSA_BUF_NUM_MAX + 1, false}, {"null address", 2, true}};
    for (const auto &c : kCases) {
        OSA_BufCreate prm{};
        prm.numBuf = c.numBuf;
        // Fills the slots up to the maximum, so that in the two count cases a null address cannot
        // be the reason for the refusal.
        for (int i = 0; i < OSA_BUF_NUM_MAX; i++)
            prm.bufVirtAddr[i] = mem[i % 2];
        if (c.nullAddr)
            prm.bufVirtAddr[1] = nullptr;
        OSA_BufQueue q;
        EXPECT_NE(OSA_bufCreate(&q, &prm), OSA_OK) << c.what;
        EXPECT_EQ(q.impl, nullptr);
    }
    OSA_BufCreate prm{};
    prm.numBuf = 1;
    prm.bufVirtAddr[0] = mem[0];
    OSA_BufQueue q;
    ASSERT_EQ(OSA_bufCreate(&q, &prm), OSA_OK);
    // The refusal must leave the first queue intact, because the delete after it still has to
    // succeed.
    EXPECT_NE(OSA_bufCreate(&q, &prm), OSA_OK) << "created twice";
    EXPECT_EQ(OSA_bufDelete(&q), OSA_OK);
    EXPECT_NE(OSA_bufDelete(&q), OSA_OK);
}

TEST(Cmem, BlocksAreAlignedWithDistinctPhysicalAddresses)
{
    static const struct {
        uint32_t size, alignment;
    } kCases[] = {{1, 32}, {2048, 32}, {100000, 64}, {4096, 4096}, {7, 1}};
    int before = ipnc_cmem_blocks();
    std::vector<void *> blocks;
    std::set<uintptr_t> phys;
    for (const auto &c : kCases) {
        void *p = OSA_cmemAlloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
        uintptr_t pa = OSA_cmemGetPhysAddr(p);
        EXPECT_NE(pa, 0u);
        // insert gives false for an address already in the set. The blocks stay allocated until
        // the end, so this compares live blocks with one another.
        EXPECT_TRUE(phys.insert(pa).second);
        // any byte inside maps to the block's address plus its offset
        EXPECT_EQ(OSA_cmemGetPhysAddr(static_cast<char *>(p) + c.size - 1), pa + c.size - 1);
        blocks.push_back(p);
    }
    // One block for each row of the table; the 5 changes with it.
    EXPECT_EQ(ipnc_cmem_blocks(), before + 5);
    void *cached = OSA_cmemAllocCached(2048, 32);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(OSA_cmemFree(cached), OSA_OK);

    int onStack = 0;
    EXPECT_EQ(OSA_cmemGetPhysAddr(&onStack), 0u);
    EXPECT_NE(OSA_cmemFree(&onStack), OSA_OK);
    // Only a block's start address frees it, although the physical lookup above accepts addresses
    // inside.
    EXPECT_NE(OSA_cmemFree(static_cast<char *>(blocks[1]) + 1), OSA_OK) << "inside a block";
    EXPECT_EQ(OSA_cmemAlloc(0, 32), nullptr);
    EXPECT_EQ(OSA_cmemAlloc(16, 24), nullptr) << "alignment not a power of two";
    for (void *p : blocks)
        EXPECT_EQ(OSA_cmemFree(p), OSA_OK);
    EXPECT_NE(OSA_cmemFree(blocks[0]), OSA_OK) << "freed twice";
    EXPECT_EQ(ipnc_cmem_blocks(), before);
}

TEST(Profile, KeepsTheLongestIntervalInItsSecondWord)
{
    OSA_PrfHndl prf;
    ASSERT_EQ(OSA_prfReset(&prf), OSA_OK);
    // each interval as the test saw it from outside: a loaded machine makes
    // the sleeps longer, the bounds follow
    long longest = 0, shortest = 1L << 30;
    // The longest interval is in the middle, so a record that kept the first or the last one (5 or
    // 10) would fail.
    for (int ms : {5, 40, 10}) {
        const auto t0 = std::chrono::steady_clock::now();
        OSA_prfBegin(&prf);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        OSA_prfEnd(&prf, 1);
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        longest = std::max(longest, took);
        shortest = std::min(shortest, took);
    }
    // Reads the record as 32-bit words, which pins its memory layout: moving the longest time out
    // of the second word breaks this check.
    EXPECT_GE(reinterpret_cast<uint32_t *>(&prf)[1], 40u);
    // The extra 1 covers rounding: took is cut to whole milliseconds, so 40.9 counts as 40.
    EXPECT_LE(prf.maxTime, static_cast<uint32_t>(longest + 1));
    EXPECT_GE(prf.minTime, 5u);
    EXPECT_LE(prf.minTime, static_cast<uint32_t>(shortest + 1));
    EXPECT_EQ(prf.count, 3u);
    EXPECT_GE(prf.totalTime, 55u);
    EXPECT_NE(OSA_prfEnd(&prf, 1), OSA_OK) << "end without begin";
}

} // namespace
