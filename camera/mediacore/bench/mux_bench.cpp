// The multiplexer's per-frame step beside libavformat's MPEG-TS muxer and a
// plain memcpy on the same H.264 frames of a 720-line, 30 fps recording.
// Our side works on frames the ES-to-TS stage already packetised (the
// multiplexer's own input); the reference packetises inside its write call,
// so the ES-to-TS step is measured as well for a fair sum.
//
// Two feeds, each 60 frames cycled (two key frames):
//   small      ffmpeg's test pattern as encoded, about 2 KB a frame;
//   recording  the same access units grown with filler to the sizes of a
//              5 Mbit/s recording: key frames near 150 KB, the others drawn
//              between 12 and 21 KB (20.8 KB a frame on average).
#include "mediacore.h"
#include "mux_task.h"
#include "../tests/mux_feed.h"

#include "camcore.h"
#include "es2ts.h"
#include "stream_buffers.h"
#include "ts_layout.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using muxfeed::AccessUnit;

const uint64_t kInterval = 900000; // 27 MHz ticks at 30 fps
const uint64_t kStartTicks = 27000000;

enum class Feed { kSmall, kRecording };

// 60 frames of ffmpeg's test pattern, one access unit each.
const std::vector<AccessUnit> &PatternFrames()
{
    static std::vector<AccessUnit> aus = [] {
        const char *tmp = getenv("TMPDIR");
        return muxfeed::encodeTestPattern(tmp && *tmp ? tmp : "/tmp", 1280, 720, 30, 60);
    }();
    return aus;
}

// The pattern's access units grown to a recording's frame sizes. The filler
// holds no zero byte, so no start code appears inside it.
const std::vector<AccessUnit> &RecordingFrames()
{
    static std::vector<AccessUnit> aus = [] {
        std::vector<AccessUnit> out = PatternFrames();
        std::mt19937 rng(20);
        std::uniform_int_distribution<uint32_t> keySize(140000, 160000), otherSize(12000, 21000);
        std::uniform_int_distribution<int> filler(1, 255);
        for (auto &au : out) {
            const size_t size = au.key ? keySize(rng) : otherSize(rng);
            while (au.bytes.size() < size)
                au.bytes.push_back(static_cast<uint8_t>(filler(rng)));
        }
        return out;
    }();
    return aus;
}

const std::vector<AccessUnit> &Frames(Feed feed)
{
    return feed == Feed::kSmall ? PatternFrames() : RecordingFrames();
}

// An encoded-video buffer (FrameHeader, data from byte 128).
std::vector<uint8_t> EncodedBuffer(const AccessUnit &au, uint64_t ticks)
{
    std::vector<uint8_t> in(ZEL_BUF_HEADER_SIZE + au.bytes.size());
    FrameHeader h = {};
    h.timestamp = ticks;
    h.bytes = static_cast<uint32_t>(au.bytes.size());
    h.keyFrame = au.key ? 1 : 0;
    frameHeaderPut(in.data(), &h);
    memcpy(in.data() + ZEL_BUF_HEADER_SIZE, au.bytes.data(), au.bytes.size());
    return in;
}

// Writes into a discarding sink and counts.
int CountBytes(void *opaque, uint8_t *, int n)
{
    *static_cast<uint64_t *>(opaque) += static_cast<uint64_t>(n);
    return n;
}

void BM_TsMuxTask(benchmark::State &state, Feed feed)
{
    const auto &frames = Frames(feed);
    if (frames.empty()) {
        state.SkipWithError("ffmpeg made no frames");
        return;
    }
    setenv("MEDIACORE_NO_RT", "1", 1);
    zel_start_logging("mediacore_bench");
    static configParams_t cfg = {};
    cfg.videoQuality = 5;
    cfgSharedMemory = &cfg;
    tsSharedMemory = open_ts_shared_mem();
    recStarted = 1;
    const uint32_t size = ZEL_encodedBufSize(5);
    std::vector<uint8_t *> bufs;
    uint8_t cc = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto *b = static_cast<uint8_t *>(OSA_cmemAlloc(size, 32));
        ZEL_tsVideoBufPrepare(b, size);
        auto in = EncodedBuffer(frames[i], kStartTicks + kInterval * i);
        if (esToTsconvert(in.data(), static_cast<uint32_t>(in.size()), b, size, &cc, nullptr) != 0) {
            state.SkipWithError("frame dropped");
            return;
        }
        bufs.push_back(b);
    }
    if (createTsk(&tsMuxTsk, TsMux_Thread, 0) != 0 || startTsk(&tsMuxTsk) != 0) {
        state.SkipWithError("no multiplexer task");
        return;
    }
    // bytes written, from the ring's own counter (the reader's copy is not
    // the multiplexer's work: the ring is emptied by moving its read count)
    int fd = shm_open("/ts", O_RDONLY, 0);
    void *ring = fd >= 0 ? mmap(nullptr, CAM_SEG_HEADER, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    if (ring == MAP_FAILED) {
        state.SkipWithError("no ts ring");
        return;
    }
    auto counter = [ring](size_t at) {
        return __atomic_load_n(reinterpret_cast<const uint64_t *>(static_cast<uint8_t *>(ring) + at), __ATOMIC_ACQUIRE);
    };
    auto written = [&counter] { return counter(8); };
    const uint64_t before = written();
    size_t i = 0;
    uint64_t ticks = kStartTicks;
    for (auto _ : state) {
        uint8_t *b = bufs[i];
        FrameHeader h;
        frameHeaderGet(b, &h);
        // time stamps keep rising as the frames go round (no timing report)
        h.timestamp = ticks;
        frameHeaderPut(b, &h);
        // keep the two bits the clean-up clears, so the buffer can go again
        const uint8_t pusi = b[h.pitch + 1], afc = b[h.pitch + h.bytes - TS_PACKET_SIZE + 3];
        muxVideoFrame(tsMux, b, size);
        b[h.pitch + 1] = pusi;
        b[h.pitch + h.bytes - TS_PACKET_SIZE + 3] = afc;
        // emptied before it could refuse a chunk
        if (written() - counter(16) > (4u << 20))
            cleanTsSharedMem(tsSharedMemory);
        i = (i + 1) % bufs.size();
        ticks += kInterval;
    }
    state.SetBytesProcessed(static_cast<int64_t>(written() - before));
    munmap(ring, CAM_SEG_HEADER);
    stopTsk(&tsMuxTsk);
    OSA_tskDelete(&tsMuxTsk);
    for (auto *b : bufs)
        OSA_cmemFree(b);
}

// The ES-to-TS step the reference does inside its write call.
void BM_Es2TsStep(benchmark::State &state, Feed feed)
{
    const auto &frames = Frames(feed);
    if (frames.empty()) {
        state.SkipWithError("ffmpeg made no frames");
        return;
    }
    const uint32_t size = ZEL_encodedBufSize(5);
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    ZEL_tsVideoBufPrepare(out.get(), size);
    std::vector<std::vector<uint8_t>> ins;
    for (size_t i = 0; i < frames.size(); ++i)
        ins.push_back(EncodedBuffer(frames[i], kStartTicks + kInterval * i));
    uint8_t cc = 0;
    uint64_t bytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (esToTsconvert(ins[i].data(), static_cast<uint32_t>(ins[i].size()), out.get(), size, &cc, nullptr) != 0) {
            state.SkipWithError("frame dropped");
            break;
        }
        FrameHeader h;
        frameHeaderGet(out.get(), &h);
        bytes += h.bytes;
        esToTsRelease(out.get(), size);
        i = (i + 1) % ins.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LibavformatMpegts(benchmark::State &state, Feed feed)
{
    const auto &frames = Frames(feed);
    if (frames.empty()) {
        state.SkipWithError("ffmpeg made no frames");
        return;
    }
    AVFormatContext *oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr);
    uint64_t bytes = 0;
    const int ioSize = 188 * 64;
    auto *ioBuf = static_cast<uint8_t *>(av_malloc(ioSize));
    oc->pb = avio_alloc_context(ioBuf, ioSize, 1, &bytes, nullptr, CountBytes, nullptr);
    AVStream *st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = 1280;
    st->codecpar->height = 720;
    st->time_base = AVRational{1, 90000};
    if (avformat_write_header(oc, nullptr) < 0) {
        state.SkipWithError("no header");
        return;
    }
    AVPacket *pkt = av_packet_alloc();
    int64_t pts = 60000;
    size_t i = 0;
    for (auto _ : state) {
        const auto &au = frames[i];
        pkt->data = const_cast<uint8_t *>(au.bytes.data());
        pkt->size = static_cast<int>(au.bytes.size());
        pkt->pts = pkt->dts = pts;
        pkt->flags = au.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = 0;
        if (av_write_frame(oc, pkt) < 0) {
            state.SkipWithError("write failed");
            break;
        }
        pts += 3000;
        i = (i + 1) % frames.size();
    }
    av_write_trailer(oc);
    avio_flush(oc->pb);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    av_packet_free(&pkt);
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
}

// The floor: every frame's elementary-stream bytes moved once, from the
// same encoded buffers the ES-to-TS step reads, into one output buffer.
void BM_MemcpyFrames(benchmark::State &state, Feed feed)
{
    const auto &frames = Frames(feed);
    if (frames.empty()) {
        state.SkipWithError("ffmpeg made no frames");
        return;
    }
    std::vector<std::vector<uint8_t>> ins;
    size_t largest = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ins.push_back(EncodedBuffer(frames[i], kStartTicks + kInterval * i));
        largest = std::max(largest, frames[i].bytes.size());
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[largest]);
    uint64_t bytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        const size_t n = ins[i].size() - ZEL_BUF_HEADER_SIZE;
        memcpy(out.get(), ins[i].data() + ZEL_BUF_HEADER_SIZE, n);
        benchmark::ClobberMemory();
        bytes += n;
        i = (i + 1) % ins.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Two platform calls inside the step, for its profile: the write of each
// frame's chunk (its video packets and a PCR packet) into the "ts" ring,
// and one SysTick read (one in 15 frames at 30 fps, with the telemetry).
void BM_RingWrite(benchmark::State &state, Feed feed)
{
    const auto &frames = Frames(feed);
    if (frames.empty()) {
        state.SkipWithError("ffmpeg made no frames");
        return;
    }
    std::vector<uint32_t> lengths;
    for (const auto &au : frames)
        lengths.push_back((1 + esToTsPacketCount(static_cast<uint32_t>(au.bytes.size()))) * TS_PACKET_SIZE);
    std::vector<uint8_t> chunk(*std::max_element(lengths.begin(), lengths.end()), 0x47);
    const int ring = open_ts_shared_mem();
    uint64_t bytes = 0, sinceClean = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (writeTsSharedMem(ring, chunk.data(), lengths[i]) != 0) {
            state.SkipWithError("ring refused a chunk");
            break;
        }
        bytes += lengths[i];
        sinceClean += lengths[i];
        if (sinceClean > (4u << 20)) {
            cleanTsSharedMem(ring);
            sinceClean = 0;
        }
        i = (i + 1) % lengths.size();
    }
    cleanTsSharedMem(ring);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SysTick(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(getSysTick());
}

BENCHMARK_CAPTURE(BM_TsMuxTask, small, Feed::kSmall);
BENCHMARK_CAPTURE(BM_Es2TsStep, small, Feed::kSmall);
BENCHMARK_CAPTURE(BM_LibavformatMpegts, small, Feed::kSmall);
BENCHMARK_CAPTURE(BM_MemcpyFrames, small, Feed::kSmall);
BENCHMARK_CAPTURE(BM_TsMuxTask, recording, Feed::kRecording);
BENCHMARK_CAPTURE(BM_Es2TsStep, recording, Feed::kRecording);
BENCHMARK_CAPTURE(BM_LibavformatMpegts, recording, Feed::kRecording);
BENCHMARK_CAPTURE(BM_MemcpyFrames, recording, Feed::kRecording);
BENCHMARK_CAPTURE(BM_RingWrite, small, Feed::kSmall);
BENCHMARK_CAPTURE(BM_RingWrite, recording, Feed::kRecording);
BENCHMARK(BM_SysTick);

} // namespace

BENCHMARK_MAIN();
