// Costs of the active-object runtime beside hand-written references:
// a masked-out and an enabled log statement, a command round trip through a
// processor, and a timer schedule/cancel pair.
#include "zelCommandProcessor.h"
#include "zelLogger.h"
#include "zelNotificationProcessor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

void NullSink(std::unique_ptr<zel::LogData>) {}

void BM_LogMaskedOut(benchmark::State &state)
{
    zel::Logger service(&NullSink);
    for (auto _ : state)
        ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "value " << state.iterations();
}
BENCHMARK(BM_LogMaskedOut);

// Reference: one relaxed flag test in front of a formatting call.
void BM_RefFlagTest(benchmark::State &state)
{
    std::atomic<bool> on{false};
    char buf[64];
    for (auto _ : state) {
        if (on.load(std::memory_order_relaxed))
            snprintf(buf, sizeof buf, "value %lld", static_cast<long long>(state.iterations()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RefFlagTest);

void BM_LogEnabled(benchmark::State &state)
{
    zel::Logger service(&NullSink);
    for (auto _ : state)
        ZEL_LOG(zel::LogLevel::INFO) << "value " << state.iterations();
}
BENCHMARK(BM_LogEnabled);

// Reference: format with snprintf and queue the text for a worker.
void BM_RefFormatAndQueue(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return stop || !q.empty(); });
            if (q.empty())
                return;
            q.pop_front();
        }
    });
    char buf[64];
    for (auto _ : state) {
        snprintf(buf, sizeof buf, "value %lld", static_cast<long long>(state.iterations()));
        {
            std::lock_guard<std::mutex> lock(m);
            q.emplace_back(buf);
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    worker.join();
}
BENCHMARK(BM_RefFormatAndQueue);

void BM_CommandRoundTrip(benchmark::State &state)
{
    zel::CommandProcessor cp;
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    for (auto _ : state) {
        cp.Enqueue([&] {
            std::lock_guard<std::mutex> lock(m);
            ran = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ran; });
        ran = false;
    }
}
BENCHMARK(BM_CommandRoundTrip);

// Reference: a fresh thread per command, joined.
void BM_RefThreadPerCommand(benchmark::State &state)
{
    int counter = 0;
    for (auto _ : state) {
        std::thread t([&] { ++counter; });
        t.join();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_RefThreadPerCommand);

void BM_ScheduleCancel(benchmark::State &state)
{
    zel::NotificationProcessor np;
    for (auto _ : state) {
        auto id = np.Schedule(60000, [] {}, false, 0);
        benchmark::DoNotOptimize(np.Cancel(id));
    }
}
BENCHMARK(BM_ScheduleCancel);

// Reference: insert into and erase from a locked multimap keyed by due time.
void BM_RefLockedMultimap(benchmark::State &state)
{
    std::mutex m;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        auto it = timers.emplace(std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                 [] {});
        timers.erase(it);
    }
}
BENCHMARK(BM_RefLockedMultimap);

} // namespace

BENCHMARK_MAIN();
