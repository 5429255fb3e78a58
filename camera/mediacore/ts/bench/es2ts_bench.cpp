// The video packetiser beside a plain memcpy of the same elementary-stream
// bytes (the floor: every byte has to move once), for a small P frame, a
// typical frame and a large key frame of a 720-line recording.
#include "es2ts.h"
#include "stream_buffers.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <memory>

namespace {

const uint32_t kBufSize = 461824; // 1280 x 720

void FillFrame(uint8_t *in, uint32_t size)
{
    FrameHeader h = {};
    h.timestamp = 27000000ull * 60;
    h.bytes = size;
    h.keyFrame = 1;
    frameHeaderPut(in, &h);
    for (uint32_t i = 0; i < size; ++i)
        in[128 + i] = static_cast<uint8_t>(i * 31);
}

void BM_Packetise(benchmark::State &state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<uint8_t[]> in(new uint8_t[kBufSize]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBufSize]);
    FillFrame(in.get(), size);
    ZEL_tsVideoBufPrepare(out.get(), kBufSize);
    uint8_t cc = 0;
    for (auto _ : state) {
        if (esToTsconvert(in.get(), kBufSize, out.get(), kBufSize, &cc, nullptr) != 0) {
            state.SkipWithError("frame dropped");
            break;
        }
        esToTsRelease(out.get(), kBufSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_MemcpyReference(benchmark::State &state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<uint8_t[]> in(new uint8_t[kBufSize]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBufSize]);
    FillFrame(in.get(), size);
    for (auto _ : state) {
        memcpy(out.get() + 128, in.get() + 128, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

} // namespace

BENCHMARK(BM_Packetise)->Arg(1500)->Arg(20000)->Arg(150000);
BENCHMARK(BM_MemcpyReference)->Arg(1500)->Arg(20000)->Arg(150000);

BENCHMARK_MAIN();
