// Sync gate and command processor: gated start, order, work queued by work,
// destruction that runs what is queued, and a gate that is never opened.
#include "zelCommandProcessor.h"

#include <gtest/gtest.h>

#include "trace.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zel::CommandProcessor;
using zel::SyncGate;

using IntTrace = Trace<int>;

// Builds the expected trace of n commands: Iota(4) is 0, 1, 2, 3, and an n of 0 gives an empty
// vector.
std::vector<int> Iota(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// Enqueues a marker and waits until the processor has run it.
void Drain(CommandProcessor &cp)
{
    std::promise<void> done;
    auto f = done.get_future();
    // The marker lands behind whatever this thread queued earlier, so in-order execution means
    // that work has run too. Behind a closed gate the marker cannot run, so callers release the
    // gate first.
    cp.Enqueue([&done] { done.set_value(); });
    // A failed ASSERT returns from Drain alone; the calling test carries on with its own checks.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
}

TEST(SyncGate, ReleaseTwiceAndHoldAtOpenGateReturnAtOnce)
{
    SyncGate gate;
    EXPECT_FALSE(gate.IsOpen());
    std::atomic<int> through{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i)
        holders.emplace_back([&] {
            gate.Hold();
            ++through;
        });
    // Gives the holders time to reach the gate. A thread that starts late also leaves the count at
    // 0, so slow scheduling cannot fail the check below.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(through.load(), 0);
    gate.Release();
    for (auto &h : holders)
        h.join();
    EXPECT_EQ(through.load(), 3);

    gate.Release();
    EXPECT_TRUE(gate.IsOpen());
    gate.Hold(); // must not block
    // With leave false, a true result can come only from the open gate.
    std::atomic<bool> leave{false};
    EXPECT_TRUE(gate.HoldUnless(leave));
}

TEST(CommandProcessor, UngatedRunsInEnqueueOrderOnItsOwnThread)
{
    // Declared before cp and so destroyed after it: the commands refer to these locals, and the
    // processor's destructor may still run queued ones.
    IntTrace trace;
    std::atomic<bool> otherThread{false};
    CommandProcessor cp;
    const auto id = cp.GetThreadId();
    for (int i = 0; i < 100; ++i)
        cp.Enqueue([&, i] {
            if (std::this_thread::get_id() != id)
                otherThread = true;
            trace.Add(i);
        });
    Drain(cp);
    EXPECT_EQ(trace.Get(), Iota(100));
    EXPECT_FALSE(otherThread.load());
}

TEST(CommandProcessor, GatedWorkWaitsForReleaseThenRunsInOrder)
{
    auto gate = std::make_shared<SyncGate>();
    IntTrace a, b;
    CommandProcessor cpA(gate), cpB(gate);
    for (int i = 0; i < 5; ++i) {
        cpA.Enqueue([&a, i] { a.Add(i); });
        cpB.Enqueue([&b, i] { b.Add(i); });
    }
    // Time in which an ungated processor would have run something; both traces must still be empty
    // afterwards.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(a.Get().empty());
    EXPECT_TRUE(b.Get().empty());

    gate->Release(); // both start together
    Drain(cpA);
    Drain(cpB);
    EXPECT_EQ(a.Get(), Iota(5));
    EXPECT_EQ(b.Get(), Iota(5));
}

TEST(CommandProcessor, WorkQueuedByWorkRunsAfterIt)
{
    IntTrace trace;
    auto gate = std::make_shared<SyncGate>(); // so that 1 is queued before 0 runs
    CommandProcessor cp(gate);
    std::promise<void> finished;
    // 0 queues 2 and 3 on its own processor; 1 was queued before them.
    cp.Enqueue([&] {
        // When 0 runs, 1 is already waiting, so 2 and 3 join the queue behind it and the trace
        // reads 0, 1, 2, 3.
        trace.Add(0);
        cp.Enqueue([&] { trace.Add(2); });
        cp.Enqueue([&] {
            // Set by the last command in the queue, so the wait below covers all four.
            trace.Add(3);
            finished.set_value();
        });
    });
    cp.Enqueue([&] { trace.Add(1); });
    gate->Release();
    ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(trace.Get(), Iota(4));
}

TEST(CommandProcessor, CommandsOfOneProcessorNeverOverlap)
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // Deliberately not atomic: if commands ran side by side, increments could be lost and the
    // total fall short of 4 * 250 = 1000.
    int counter = 0; // touched only by the processor's thread
    {
        CommandProcessor cp;
        std::vector<std::thread> producers;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&] {
                for (int i = 0; i < 250; ++i)
                    cp.Enqueue([&] {
                        // fetch_add returns the count before the addition; anything but 0 means
                        // another command is between its add and its subtract.
                        if (inside.fetch_add(1) != 0)
                            overlap = true;
                        ++counter;
                        inside.fetch_sub(1);
                    });
            });
        // The producers must finish before cp leaves the scope, or they would enqueue on a
        // destroyed processor. The destructor then runs what is left, which makes counter final
        // for the checks below.
        for (auto &p : producers)
            p.join();
    }
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 1000);
}

TEST(CommandProcessor, DestructionRunsEverythingQueued)
{
    static const struct {
        const char *what;
        bool gated; // gate released before destruction
    } cases[] = {{"without gate", false}, {"released gate", true}};
    for (const auto &c : cases) {
        // Lives outside the inner block because the commands still write to it while the
        // destructor runs.
        IntTrace trace;
        {
            auto gate = std::make_shared<SyncGate>();
            std::unique_ptr<CommandProcessor> cp =
                c.gated ? std::make_unique<CommandProcessor>(gate) : std::make_unique<CommandProcessor>();
            cp->Enqueue([] { std::this_thread::sleep_for(10ms); }); // the rest pile up
            for (int i = 0; i < 10; ++i)
                cp->Enqueue([&trace, i] { trace.Add(i); });
            // Without this release the gated processor would run nothing, as
            // NeverOpenedGateDoesNotHangDestruction shows.
            if (c.gated)
                gate->Release();
        }
        EXPECT_EQ(trace.Get(), Iota(10)) << c.what;
    }
}

TEST(CommandProcessor, NeverOpenedGateDoesNotHangDestruction)
{
    auto gate = std::make_shared<SyncGate>();
    IntTrace trace;
    auto sibling = std::make_unique<CommandProcessor>(gate);
    sibling->Enqueue([&trace] { trace.Add(100); });

    // Runs on another thread so that the test can time the destructor. The future becomes ready
    // after the lambda's locals are gone, hence after cp is destroyed.
    auto destroyed = std::async(std::launch::async, [&] {
        CommandProcessor cp(gate);
        cp.Enqueue([&trace] { trace.Add(1); });
    });
    ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "destructor hung at the gate";
    EXPECT_TRUE(trace.Get().empty()) << "a processor that never started runs nothing";
    EXPECT_FALSE(gate->IsOpen()) << "leaving must not open the shared gate";

    // The sibling sharing the gate still holds, and starts on release.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(trace.Get().empty());
    gate->Release();
    Drain(*sibling);
    // Braces make this one element of value 100, not a hundred elements. The absent 1 shows that
    // the destroyed processor's command was discarded, not run late on release.
    EXPECT_EQ(trace.Get(), std::vector<int>{100});
}

} // namespace
