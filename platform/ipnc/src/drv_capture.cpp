// Image capture: a producer thread renders a moving test pattern into the
// driver's buffers at the configured frame rate, paced on the steady clock.
// The pattern carries as much detail as a camera's picture: between plain
// top and bottom eighths, the bars' luma has a grain that changes every
// frame, so that the encoder spends its configured bit rate.
// Frames are interleaved 4:2:2 (U Y V Y); a frame arriving while the caller
// holds every buffer is dropped, as the sensor interface would.
#include "internal.h"
#include "ipnc/drv.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include "zelsys/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum class Where { Free, Filling, Ready, Held };

const int kMaxBuf = 8;
const auto kEndingPoll = std::chrono::milliseconds(20);
const size_t kTakenKept = 4096; // over two minutes at 30 frames a second

struct Capture {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool started = false;
    bool stopRequest = false;
    DRV_CaptureInfo info{};
    uint8_t *buf[kMaxBuf] = {};
    Where where[kMaxBuf] = {};
    DRV_FrameInfo frame[kMaxBuf] = {};
    std::deque<int> ready;
    std::vector<uint8_t> background;  // one frame of colour bars
    std::vector<uint8_t> grain;       // grainy rows of the middle band, taller than it
    std::thread producer;
    uint32_t produced = 0;
    uint32_t dropped = 0;
    std::deque<uint64_t> taken; // timestamps of the frames the caller took
};

Capture &C()
{
    static Capture *c = new Capture;
    return *c;
}

struct Yuv {
    uint8_t y, u, v;
};

// Eight colour bars (limited range): white, yellow, cyan, green, magenta,
// red, blue, black.
const Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                      {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

void PutPair(uint8_t *p, const Yuv &c)
{
    p[0] = c.u;
    p[1] = c.y;
    p[2] = c.v;
    p[3] = c.y;
}

void BuildBackground(Capture &c)
{
    const DRV_CaptureInfo &in = c.info;
    c.background.assign(static_cast<size_t>(in.lineOffset) * in.height, 0);
    std::vector<uint8_t> line(in.lineOffset);
    const Yuv black = kBars[7];
    for (uint32_t x = 0; x + 1 < in.lineOffset / 2u; x += 2) {
        const Yuv &col = x < in.width ? kBars[x * 8 / in.width] : black;
        PutPair(&line[x * 2], col);
    }
    for (uint32_t y = 0; y < in.height; y++)
        memcpy(&c.background[static_cast<size_t>(y) * in.lineOffset], line.data(), in.lineOffset);
}

enum : uint32_t { kGrainRows = 512 };

// The middle band of the bars (between plain top and bottom eighths) with
// a grain of -8..7 on each luma byte, kGrainRows rows taller than the band.
void BuildGrain(Capture &c)
{
    const DRV_CaptureInfo &in = c.info;
    const uint32_t height = in.height;
    const uint32_t band = height - 2 * (height / 8);
    c.grain.resize(static_cast<size_t>(in.lineOffset) * (band + kGrainRows));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t y = 0; y < band + kGrainRows; y++) {
        uint8_t *row = &c.grain[static_cast<size_t>(y) * in.lineOffset];
        memcpy(row, c.background.data(), in.lineOffset); // every line of the bars is the same
        for (uint32_t i = 1; i < in.width * 2u; i += 2) {
            x ^= x << 13; // xorshift64
            x ^= x >> 7;
            x ^= x << 17;
            const int v = row[i] + static_cast<int>((x >> 32) & 15) - 8;
            row[i] = static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
        }
    }
}

// Frame n's band: the grainy rows from a place of its own (a jump the
// encoder cannot follow), copied whole so that rendering stays cheap.
void AddGrain(const Capture &c, uint8_t *dst, uint32_t n)
{
    const DRV_CaptureInfo &in = c.info;
    const uint32_t height = in.height;
    const uint32_t band = height - 2 * (height / 8);
    const size_t from = (static_cast<size_t>(n) * 2654435761u >> 7) % kGrainRows;
    memcpy(dst + static_cast<size_t>(height / 8) * in.lineOffset, &c.grain[from * in.lineOffset],
           static_cast<size_t>(band) * in.lineOffset);
}

// Position 0..range of a point bouncing between the edges.
uint32_t Bounce(uint32_t step, uint32_t range)
{
    if (range == 0)
        return 0;
    uint32_t p = step % (2 * range);
    return p < range ? p : 2 * range - p;
}

// Frame n: the bars with a white square moving diagonally and a grey
// stripe moving down.
void Render(const Capture &c, uint8_t *dst, uint32_t n)
{
    const DRV_CaptureInfo &in = c.info;
    memcpy(dst, c.background.data(), c.background.size());
    AddGrain(c, dst, n);
    uint32_t stripeY = (n * 4) % in.height;
    for (uint32_t y = stripeY; y < stripeY + 4 && y < in.height; y++)
        for (uint32_t x = 0; x + 1 < in.width; x += 2)
            PutPair(dst + static_cast<size_t>(y) * in.lineOffset + x * 2, Yuv{128, 128, 128});
    uint32_t side = (in.height / 6) & ~1u;
    uint32_t bx = Bounce(n * 8, in.width - side) & ~1u;
    uint32_t by = Bounce(n * 4, in.height - side);
    const Yuv white{235, 128, 128};
    for (uint32_t y = by; y < by + side; y++)
        for (uint32_t x = bx; x < bx + side; x += 2)
            PutPair(dst + static_cast<size_t>(y) * in.lineOffset + x * 2, white);
}

uint64_t TicksOf(std::chrono::steady_clock::time_point t)
{
    auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    return ns / 1000 * 27 + (ns % 1000) * 27 / 1000;
}

void Produce()
{
    Capture &c = C();
    using namespace std::chrono;
    const uint64_t fps = c.info.fps;
    const auto period = nanoseconds(1000000000LL / c.info.fps);
    const auto t0 = steady_clock::now();
    const uint64_t ticks0 = TicksOf(t0);
    // frame k is due (k + 1) / fps s after the start, counted from the start
    // each time: a period rounded to whole nanoseconds would drift from the
    // sensor's whole 27 MHz frame times
    auto dueOf = [&](uint64_t k) { return t0 + nanoseconds(static_cast<int64_t>((k + 1) * 1000000000ULL / fps)); };
    uint64_t k = 0;
    std::unique_lock<std::mutex> g(c.lock);
    for (;;) {
        auto due = dueOf(k);
        if (c.cv.wait_until(g, due, [&] { return c.stopRequest; }))
            break;
        // late by more than a frame: the frames missed are gone
        auto late = steady_clock::now() - due;
        if (late > period) {
            k += static_cast<uint64_t>(late / period);
            due = dueOf(k);
        }
        int id = -1;
        for (int i = 0; i < c.info.numBuf; i++)
            if (c.where[i] == Where::Free) {
                id = i;
                break;
            }
        c.produced++;
        uint32_t n = static_cast<uint32_t>(k);
        k++;
        if (id < 0) {
            c.dropped++;
            continue;
        }
        c.where[id] = Where::Filling;
        g.unlock();
        Render(c, c.buf[id], n);
        DRV_FrameInfo &f = c.frame[id];
        f.id = static_cast<uint32_t>(id);
        f.frameNum = n;
        f.width = c.info.width;
        f.height = c.info.height;
        // the sensor's frame time: when the frame was due, whatever the
        // rendering delay, in whole frame times of the 27 MHz clock
        f.timestamp = ticks0 + (static_cast<uint64_t>(n) + 1) * 27000000ULL / fps;
        auto wall = duration_cast<microseconds>(zel::GetClock().WallNow().time_since_epoch()).count();
        f.timeSec = static_cast<uint32_t>(wall / 1000000);
        f.timeUsec = static_cast<uint32_t>(wall % 1000000);
        f.lineOffset = c.info.lineOffset;
        f.size = c.info.lineOffset * c.info.height;
        f.virtAddr = c.buf[id];
        f.physAddr = ipnc::CmemPhys(c.buf[id]);
        g.lock();
        c.where[id] = Where::Ready;
        c.ready.push_back(id);
        c.cv.notify_all();
    }
}

// With the lock released: ends the producer and drops undelivered frames.
void StopProducer(Capture &c, std::unique_lock<std::mutex> &g)
{
    c.stopRequest = true;
    c.cv.notify_all();
    std::thread t = std::move(c.producer);
    g.unlock();
    if (t.joinable())
        t.join();
    g.lock();
    for (int id : c.ready)
        c.where[id] = Where::Free;
    c.ready.clear();
    c.started = false;
    c.stopRequest = false;
    c.cv.notify_all();
}

} // namespace

int DRV_captureOpen(const DRV_CaptureConfig *cfg, DRV_CaptureInfo *info)
{
    if (!cfg || !info)
        return -1;
    IPNC_INJECT("DRV_captureOpen", -1);
    uint16_t fps = cfg->fps ? cfg->fps : 30;
    uint16_t numBuf = cfg->numBuf ? cfg->numBuf : 4;
    if (cfg->width < 64 || cfg->width > 4096 || (cfg->width & 1) || cfg->height < 64 || cfg->height > 4096 ||
        (cfg->height & 1) || fps > 60 || numBuf < 2 || numBuf > kMaxBuf ||
        (cfg->dataFormat != 0 && cfg->dataFormat != DRV_DATA_FORMAT_YUV422))
        return -1;
    if (!ipnc::DrvInitialised())
        return -1;
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.open)
        return -1;
    DRV_CaptureInfo in{};
    in.width = cfg->width;
    in.height = cfg->height;
    in.fps = fps;
    in.numBuf = numBuf;
    in.dataFormat = DRV_DATA_FORMAT_YUV422;
    in.lineOffset = ((cfg->width + 31u) & ~31u) * 2u;
    uint32_t size = in.lineOffset * in.height;
    for (int i = 0; i < numBuf; i++) {
        c.buf[i] = static_cast<uint8_t *>(ipnc::CmemAlloc(size, 32));
        if (!c.buf[i]) {
            for (int j = 0; j < i; j++) {
                ipnc::CmemFree(c.buf[j]);
                c.buf[j] = nullptr;
            }
            return -1;
        }
        c.where[i] = Where::Free;
    }
    c.info = in;
    c.ready.clear();
    c.produced = 0;
    c.dropped = 0;
    c.taken.clear();
    BuildBackground(c);
    BuildGrain(c);
    c.open = true;
    *info = in;
    return 0;
}

int DRV_captureStart(void)
{
    IPNC_INJECT("DRV_captureStart", -1);
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.open || c.started)
        return -1;
    c.started = true;
    c.stopRequest = false;
    c.producer = std::thread(Produce);
    return 0;
}

int DRV_captureStop(void)
{
    IPNC_INJECT("DRV_captureStop", -1);
    Capture &c = C();
    std::unique_lock<std::mutex> g(c.lock);
    if (!c.open || !c.started)
        return -1;
    StopProducer(c, g);
    return 0;
}

int DRV_captureClose(void)
{
    IPNC_INJECT("DRV_captureClose", -1);
    Capture &c = C();
    std::unique_lock<std::mutex> g(c.lock);
    if (!c.open)
        return -1;
    if (c.started)
        StopProducer(c, g);
    for (int i = 0; i < kMaxBuf; i++) {
        if (c.buf[i])
            ipnc::CmemFree(c.buf[i]);
        c.buf[i] = nullptr;
        c.where[i] = Where::Free;
        c.frame[i] = DRV_FrameInfo{};
    }
    c.background.clear();
    c.grain.clear();
    c.open = false;
    c.cv.notify_all();
    return 0;
}

int DRV_isifGetOutBuf(int *bufId, int timeout)
{
    if (!bufId)
        return -1;
    IPNC_MIN_TIME("DRV_isifGetOutBuf");
    IPNC_INJECT("DRV_isifGetOutBuf", -1);
    Capture &c = C();
    std::unique_lock<std::mutex> g(c.lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    for (;;) {
        if (!c.open || !c.started)
            return -1;
        if (!c.ready.empty())
            break;
        if (timeout == 0 || (timeout > 0 && std::chrono::steady_clock::now() >= deadline))
            return -1;
        auto until = std::chrono::steady_clock::now() + kEndingPoll;
        if (timeout > 0 && deadline < until)
            until = deadline;
        c.cv.wait_until(g, until);
        if (ipnc::CurrentTaskEnding())
            return -1;
    }
    int id = c.ready.front();
    c.ready.pop_front();
    c.where[id] = Where::Held;
    c.taken.push_back(c.frame[id].timestamp);
    if (c.taken.size() > kTakenKept)
        c.taken.pop_front();
    *bufId = id;
    return 0;
}

DRV_FrameInfo *DRV_isifGetOutBufInfo(int bufId)
{
    IPNC_INJECT_NULL("DRV_isifGetOutBufInfo");
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.open || bufId < 0 || bufId >= c.info.numBuf || c.where[bufId] != Where::Held)
        return nullptr;
    return &c.frame[bufId];
}

int DRV_isifPutOutBuf(int bufId)
{
    IPNC_INJECT("DRV_isifPutOutBuf", -1);
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.open || bufId < 0 || bufId >= c.info.numBuf || c.where[bufId] != Where::Held)
        return -1;
    c.where[bufId] = Where::Free;
    return 0;
}

uint32_t DRV_captureFramesProduced(void)
{
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    return c.produced;
}

uint32_t DRV_captureFramesDropped(void)
{
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    return c.dropped;
}

std::vector<uint64_t> ipnc_capture_taken(void)
{
    Capture &c = C();
    std::lock_guard<std::mutex> g(c.lock);
    return std::vector<uint64_t>(c.taken.begin(), c.taken.end());
}
