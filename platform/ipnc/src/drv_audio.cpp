// Audio input: a 1 kHz tone at about -12 dBFS, delivered in real time on the
// steady clock.
#include "internal.h"
#include "ipnc/drv.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// Computes samples instead of reading a device, and makes each read last as long as recording its
// frames would. When streaming, the due time comes from t0 and the total of frames read, so small
// delays do not add up; otherwise a read simply waits for its own length. The state hangs from the
// caller's handle between open and close and has no lock, so one handle must not be read by two
// threads at once.
const double kToneHz = 1000.0;
// A quarter of the 16-bit full scale of 32768, which is 20 * log10(0.25) = -12.04 dB.
const double kAmplitude = 8192.0;
const uint32_t kOverrunPeriods = 8;

} // namespace

struct DRV_AudioImpl {
    DRV_AudioConfig cfg;
    std::chrono::steady_clock::time_point t0;
    uint64_t framesRead = 0;  // since t0 (streaming)
    uint64_t sampleIndex = 0; // tone phase, never reset
};

namespace {

void Fill(DRV_AudioImpl *a, int16_t *out, uint32_t frames)
{
    const double step = 2.0 * M_PI * kToneHz / a->cfg.sampleRate;
    for (uint32_t i = 0; i < frames; i++) {
        // The index may wrap at sampleRate because a second holds exactly 1000 whole cycles, so
        // the tone has no jump and the sine's argument stays small.
        int16_t s = static_cast<int16_t>(std::lround(kAmplitude * std::sin(step * static_cast<double>(a->sampleIndex % a->cfg.sampleRate))));
        a->sampleIndex++;
        for (uint32_t ch = 0; ch < a->cfg.numChannels; ch++)
            *out++ = s;
    }
}

int Read(DRV_AudioImpl *a, void *buf, uint32_t frames)
{
    using namespace std::chrono;
    const uint32_t rate = a->cfg.sampleRate;
    auto now = steady_clock::now();
    if (a->cfg.streaming) {
        // Due when the last requested frame would have been recorded: at 48000 Hz, 2048 frames
        // read and 1024 more wanted give 3072 / 48000, or 64 ms after t0.
        auto due = a->t0 + nanoseconds(static_cast<int64_t>((a->framesRead + frames) * 1000000000ULL / rate));
        // Eight periods of lateness are tolerated: with 1024 frames at 48000 Hz, about 171 ms.
        auto allowed = nanoseconds(static_cast<int64_t>(kOverrunPeriods * a->cfg.framesPerPeriod * 1000000000ULL / rate));
        if (now > due + allowed) {
            // the reader fell behind: samples were lost, the stream restarts
            a->t0 = now;
            a->framesRead = 0;
            // 0 frames tells the caller of the overrun; buf is not written, and the next read is
            // timed from the new t0.
            return 0;
        }
        std::this_thread::sleep_until(due);
        a->framesRead += frames;
    } else {
        std::this_thread::sleep_until(now + nanoseconds(static_cast<int64_t>(frames * 1000000000ULL / rate)));
    }
    Fill(a, static_cast<int16_t *>(buf), frames);
    return static_cast<int>(frames);
}

} // namespace

int DRV_audioOpen(DRV_AudioHndl *hndl, const DRV_AudioConfig *cfg)
{
    if (!hndl || !cfg)
        return -EINVAL;
    IPNC_INJECT("DRV_audioOpen", -ENODEV);
    // impl must be null before the first open, so the caller has to clear the handle.
    // DRV_audioClose makes it null again for the next open.
    if (hndl->impl)
        return -EBUSY;
    if (cfg->deviceId != 0)
        return -ENODEV;
    if (cfg->sampleRate < 8000 || cfg->sampleRate > 48000 || cfg->numChannels < 1 || cfg->numChannels > 2 ||
        cfg->framesPerPeriod < 64 || cfg->framesPerPeriod > 4096 || cfg->inputSource != 0 || cfg->streaming > 1)
        return -EINVAL;
    DRV_AudioImpl *a = new DRV_AudioImpl;
    a->cfg = *cfg;
    a->t0 = std::chrono::steady_clock::now();
    hndl->impl = a;
    return 0;
}

int DRV_audioRead(DRV_AudioHndl *hndl, void *buf, uint32_t frames)
{
    if (!hndl || !hndl->impl || !buf)
        return -EBADF;
    DRV_AudioImpl *a = hndl->impl;
    if (frames == 0 || frames > a->cfg.framesPerPeriod)
        return -EINVAL;
    long injected;
    if (ipnc::Injected("DRV_audioRead", -EIO, &injected)) {
        // A positive injected value up to frames becomes a real short read of that many frames;
        // other values are returned as they are, without waiting.
        if (injected > 0 && injected <= static_cast<long>(frames))
            return Read(a, buf, static_cast<uint32_t>(injected));
        return static_cast<int>(injected);
    }
    return Read(a, buf, frames);
}

int DRV_audioClose(DRV_AudioHndl *hndl)
{
    if (!hndl || !hndl->impl)
        return -EBADF;
    IPNC_INJECT("DRV_audioClose", -EIO);
    delete hndl->impl;
    hndl->impl = nullptr;
    return 0;
}
