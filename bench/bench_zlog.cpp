// Cost of one camera log line through the zlog layer (quiet sink) beside
// formatting the same line with snprintf alone.
#include "zlog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

static void BM_ZlogLine(benchmark::State &state)
{
    zlog_init(nullptr);
    zlog_set_sink_quiet(1);
    zlog_category_t *cat = zlog_get_category("mediacore");
    int frame = 0;
    for (auto _ : state)
        zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, 40,
             "frame %d size %u pts %llu", frame, 4096u, 3000ULL * frame);
        ++frame;
    zlog_set_sink_quiet(0);
}
BENCHMARK(BM_ZlogLine);

static void BM_SnprintfReference(benchmark::State &state)
{
    char buf[256];
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        int n = snprintf(buf, sizeof buf, "frame %d size %u pts %llu", frame, 4096u, 3000ULL * frame);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_SnprintfReference);

BENCHMARK_MAIN();
