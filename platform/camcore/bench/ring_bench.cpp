// The recording ring's write and read path against a plain memcpy of the
// same chunk (the floor any shared-memory transport pays) and a pipe (the
// usual kernel-copy transport).
#include "camcore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// One multiplexer chunk: 7 transport-stream packets.
constexpr size_t kChunk = 188 * 7;

void BM_RingWriteRead(benchmark::State &state)
{
    int h = open_ts_shared_mem();
    if (h < 0) {
        state.SkipWithError("no ts segment");
        return;
    }
    cleanTsSharedMem(h);
    std::vector<uint8_t> in(kChunk, 0x47), out(kChunk);
    for (auto _ : state) {
        writeTsSharedMem(h, in.data(), kChunk);
        // DoNotOptimize marks the result as used, so the compiler cannot drop the read.
        benchmark::DoNotOptimize(camStreamRead(h, out.data(), kChunk));
    }
    // A chunk counts once per iteration although it is moved in and out; all three benchmarks
    // count this way, so their rates compare directly. 1000 iterations report 1316000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    close_ts_shared_mem();
    // Closing does not remove a POSIX segment's name, so it is unlinked here to keep it from
    // outliving the run.
    shm_unlink("/ts");
}

// Copies twice, through a middle buffer, to match the write and the read of the ring.
void BM_MemcpyReference(benchmark::State &state)
{
    std::vector<uint8_t> in(kChunk, 0x47), mid(kChunk), out(kChunk);
    for (auto _ : state) {
        memcpy(mid.data(), in.data(), kChunk);
        memcpy(out.data(), mid.data(), kChunk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// One thread can write and then read without blocking because the pipe is empty at the start of
// each pass and 1316 bytes fit easily in a Linux pipe's default buffer. A chunk beyond that
// capacity would hang in write.
void BM_PipeReference(benchmark::State &state)
{
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<uint8_t> in(kChunk, 0x47), out(kChunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fds[1], in.data(), kChunk));
        benchmark::DoNotOptimize(read(fds[0], out.data(), kChunk));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    close(fds[0]);
    close(fds[1]);
}

BENCHMARK(BM_RingWriteRead);
BENCHMARK(BM_MemcpyReference);
BENCHMARK(BM_PipeReference);

} // namespace

BENCHMARK_MAIN();
