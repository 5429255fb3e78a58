// The transport stream multiplexer task and the stream steps that feed it:
// one chunk per packetised video frame (tables, PCR, telemetry, subtitle
// display set, video) written in one call to its destination, and audio TS
// buffers forwarded as they come. See mux_task.h for the contract.
#include "mux_task.h"

#include "mediacore.h"

#include "camcore.h"
#include "es2ts.h"
#include "stream_buffers.h"
#include "task_runner.h"
#include "telemetry.h"
#include "ts_layout.h"

#include <mediasub/subtitles.h>

#include <cstdio>
#include <cstring>

namespace {

int toRecording(const void *data, uint32_t length)
{
    return writeTsSharedMem(tsSharedMemory, data, length);
}

int toPreEvent(const void *data, uint32_t length)
{
    return writePreEvtSharedMem(preEvtSharedMemory, data, length);
}

} // namespace

MuxContext tsMux = {{toRecording, toPreEvent, writeLiveView}, &subParams, nullptr, 0, 0, 0, 30, 30, 720,
                    {0, 0, 0}, {0, 0, 0, 0}, 0, {}, {}, {}, false};
OSA_PrfHndl tsMuxPrf;

namespace {

// Rates 5..30 (index fps - 5): late threshold (103 %) and interval, in
// 27 MHz ticks. Only 10, 15 and 30 have their own; the rest use 5 fps.
struct FrameTiming {
    uint32_t fps, lateTicks, intervalTicks;
};
const FrameTiming kTimings[] = {
    {30, 927000, 900000},
    {15, 1854000, 1800000},
    {10, 2781000, 2700000},
};
const FrameTiming kDefaultTiming = {5, 5562000, 5400000};

const FrameTiming &timingFor(uint32_t fps)
{
    for (const auto &t : kTimings)
        if (t.fps == fps)
            return t;
    return kDefaultTiming;
}

void initTemplates(void)
{
    MuxContext &mux = tsMux;
    if (mux.templatesReady)
        return;
    ts_init_pat(mux.pat);
    ts_init_pmt(mux.pmt);
    ts_init_pcr(mux.pcr);
    mux.templatesReady = true;
}

int16_t subField(const int16_t &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

void assertFailed(const char *file, const char *func, int line)
{
    fprintf(stderr, " ASSERT (%s|%s|%d)\r\n", file, func, line);
}

// Logs a change of a destination's write result ("... lost" on the first
// failure, "... recovered" on the first success after it).
void noteWrite(int rc, uint8_t *lost, const char *lostText, const char *recoveredText)
{
    const uint8_t failed = rc < 0 ? 1 : 0;
    if (failed == *lost)
        return;
    zlog_warn(cat, "%s", failed ? lostText : recoveredText);
    *lost = failed;
}

bool recording(void)
{
    return recStarted != 0 || cfgRecordToStorage() != 0;
}

// Step 1: live view at 720 lines halves the cadence rate of a 30 fps
// recording; stopping it restores the rate.
void updateCadence(MuxContext &mux)
{
    if (mux.frameHeight != 720)
        return;
    if (lvsRunning == 1 && mux.cadenceFps == 30)
        mux.cadenceFps = 15;
    else if (lvsRunning == 0 && mux.configuredFps == 30 && mux.cadenceFps != 30)
        mux.cadenceFps = 30;
}

void applyInputActions(MuxContext &mux)
{
    zelSubParams *sp = mux.sub;
    if (!sp)
        return;
    struct Input {
        uint32_t bit;
        int16_t zelSubParams::*field;
        void (*redraw)(zelSubParams *);
    };
    static const Input kInputs[] = {
        {0x1, &zelSubParams::brakes, subtitlesSetBrakes},
        {0x2, &zelSubParams::lights, subtitlesSetLights},
        {0x4, &zelSubParams::siren, subtitlesSetSiren},
        {0x8, &zelSubParams::aux, subtitlesSetAux},
    };
    const uint32_t bits = extInputActionBits;
    for (const auto &in : kInputs) {
        const int16_t on = (bits & in.bit) ? 1 : 0;
        if (sp->*in.field != on) {
            sp->*in.field = on;
            in.redraw(sp);
        }
    }
    const uint8_t low = subField(sp->lowBattery) != 0 ? 1 : 0;
    if (mux.lowBatShown != low) {
        zlog_notice(cat, "lowbat flag is %s", low ? "SET" : "CLEARED");
        mux.lowBatShown = low;
        subtitlesSetLowbat(sp);
    }
}

// Appends the subtitle display set with the video PES's PTS bytes; returns
// the bytes added.
uint32_t addSubtitles(MuxContext &mux, uint8_t *at, uint32_t room, const uint8_t *firstVideoPacket)
{
    zelSubParams *sp = mux.sub;
    if (!sp)
        return 0;
    subtitlesSetTimeOfDay(sp);
    applyInputActions(mux);
    // the video PES's PTS bytes as stored (marker bits included)
    const uint8_t *videoPts = firstVideoPacket + TS_PACKET_PTS_OFFSET;
    int n = subtitlesCopyDisplaySet(sp, at, room / TS_PACKET_SIZE, ts_get_pts(videoPts));
    if (n <= 0)
        return 0;
    memcpy(at + TS_SUBTITLE_PES_OFFSET + TS_PES_PTS_OFFSET, videoPts, TS_PTS_SIZE);
    ++mux.counters.subtitleSetsMuxed;
    return static_cast<uint32_t>(n) * TS_PACKET_SIZE;
}

// One frame's chunk: data, length bytes, and the prebuilt packet slots of
// the frame's buffer it took for its preamble (none: taken 0).
struct Chunk {
    const uint8_t *data;
    uint32_t length;
    uint32_t takenAt, taken;
};

// Assembles the chunk of one frame (buf: the packetised buffer of size
// bytes, h: its header): the preamble in the assembly buffer, then the
// video packets after it there, or the preamble in front of the packets
// when the unused slots before them hold it (no copy of the video).
Chunk assembleChunk(MuxContext &mux, uint8_t *buf, uint32_t size, const FrameHeader &h)
{
    uint8_t *out = mux.buf;
    const uint64_t ticks = h.timestamp;
    const uint32_t first = h.pitch;   // packetised: offset of the first packet
    const uint32_t length = h.bytes;  // packetised: bytes of packets
    // a description pointing outside its buffer carries no usable packets
    const bool valid = first >= ZEL_BUF_HEADER_SIZE && first < size && length <= size - first &&
                       length % TS_PACKET_SIZE == 0;
    const uint8_t *firstPacket = valid && length ? buf + first : nullptr;
    const uint32_t f = mux.cadenceFps;
    uint32_t at = 0;

    if (mux.frameCount % (2 * f) == 0) {
        memcpy(out, mux.pat, TS_PACKET_SIZE);
        memcpy(out + TS_PACKET_SIZE, mux.pmt, TS_PACKET_SIZE);
        increment_cc(mux.pat);
        increment_cc(mux.pmt);
        at = 2 * TS_PACKET_SIZE;
    }

    ts_write_pcr(mux.pcr, ticks);
    memcpy(out + at, mux.pcr, TS_PACKET_SIZE);
    at += TS_PACKET_SIZE;

    checkFrameTiming(f, ticks, mux.lastFrameTicks);
    mux.lastFrameTicks = ticks;

    const uint32_t half = f / 2 ? f / 2 : 1;
    if (mux.frameCount % half == 0) {
        const uint64_t pts = firstPacket ? ts_read_pes_pts(firstPacket) : 0;
        const int16_t mic = mux.sub ? subField(mux.sub->mic) : 0;
        const int16_t lowBat = mux.sub ? subField(mux.sub->lowBattery) : 0;
        const gpsLocationData_t gps = currGpsData.take();
        buildSysTickTsPkt(out + at, pts, &mux.counters, mic, lowBat, &gps, extInputActionBits, cfgSharedMemory);
        at += TS_PACKET_SIZE;
    }

    if (mux.frameCount % f == 0 && firstPacket)
        at += addSubtitles(mux, out + at, MUX_BUF_SIZE - at, firstPacket);

    const uint32_t room = MUX_BUF_SIZE - at;
    if (!valid || length == 0 || length > room) {
        zlog_warn(cat, "Frame too big, dropping video frame  (%d > %d)", static_cast<int>(length),
                  static_cast<int>(room));
        return {out, at, 0, 0};
    }
    ++mux.counters.videoFramesMuxed;
    if (at <= first - ZEL_BUF_HEADER_SIZE) {
        uint8_t *start = buf + first - at;
        memcpy(start, out, at);
        return {start, at + length, first - at, at};
    }
    memcpy(out + at, buf + first, length);
    return {out, at + length, 0, 0};
}

void sendChunk(MuxContext &mux, const Chunk &c)
{
    // buffering first: a recording start sets the recording flag before it
    // ends buffering, so one of the two is always seen
    const bool buffering = preEvtBuffering != 0;
    if (recording()) {
        int rc = mux.out.recording(c.data, c.length);
        noteWrite(rc, &mux.lost.recVideo, "Recording frame lost!!!", "Recording frame recovered!");
    } else if (buffering) {
        int rc = mux.out.preEvent(c.data, c.length);
        noteWrite(rc, &mux.lost.preEvtVideo, "Pre-event frame lost!!!", "Pre-event frame recovered!");
    } else {
        zlog_error(cat, "Frame lost!!!!");
    }
}

void releaseMuxBuf(void)
{
    if (tsMux.buf)
        OSA_cmemFree(tsMux.buf);
    tsMux.buf = nullptr;
}

} // namespace

void checkFrameTiming(uint32_t fps, uint64_t ticks, uint64_t last)
{
    const FrameTiming &t = timingFor(fps);
    const uint64_t d = ticks - last;
    if (last == 0 || d <= t.lateTicks)
        return;
    if (d > 2ull * t.intervalTicks)
        zlog_error(cat, "Dropped %u frames", static_cast<uint32_t>(d / t.intervalTicks));
    else
        zlog_warn(cat, "==> Late frame by %llu 27MHz ticks, expected max %llu 27MHz ticks",
                  static_cast<unsigned long long>(d - t.intervalTicks),
                  static_cast<unsigned long long>(t.intervalTicks));
}

void checkForInputActions(void)
{
    applyInputActions(tsMux);
}

void muxVideoFrame(MuxContext &mux, uint8_t *buf, uint32_t size)
{
    FrameHeader h;
    frameHeaderGet(buf, &h);
    if (mux.started == 0 && h.keyFrame == 1)
        mux.started = 1;
    if (mux.started) {
        const Chunk c = assembleChunk(mux, buf, size, h);
        sendChunk(mux, c);
        if (c.taken)
            ZEL_tsVideoBufRestore(buf, size, c.takenAt, c.taken);
    }
    esToTsRelease(buf, size);
    ++mux.frameCount;
}

int VIDEO_streamTskRun(OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    MuxContext &mux = tsMux;
    updateCadence(mux);

    OSA_BufQueue *q = &zelEncodeStream.ts.queue;
    int id = -1;
    if (OSA_bufGetFull(q, &id, OSA_TIMEOUT_FOREVER) != OSA_OK) {
        zlog_error(cat, "OSA_bufGetFull");
        return OSA_FAIL;
    }
    OSA_BufInfo *info = OSA_bufGetBufInfo(q, id);
    int rc = OSA_OK;
    if (!info || !info->virtAddr) {
        assertFailed(__FILE__, __func__, __LINE__);
        zlog_error(cat, "pInBufInfo = NULL");
        rc = OSA_FAIL;
    } else {
        muxVideoFrame(mux, static_cast<uint8_t *>(info->virtAddr), zelEncodeStream.ts.size);
    }
    if (OSA_bufPutEmpty(q, id) != OSA_OK)
        zlog_error(cat, "OSA_bufPutEmpty(%d) ", id);
    return rc;
}

int AUDIO_streamTskRun(OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    MuxContext &mux = tsMux;
    OSA_BufQueue *q = &zelAudioStream.ts.queue;
    int id = -1;
    if (OSA_bufGetFull(q, &id, OSA_TIMEOUT_FOREVER) != OSA_OK) {
        zlog_error(cat, "OSA_bufGetFull(%d)\n", id);
        return OSA_FAIL;
    }
    OSA_BufInfo *info = OSA_bufGetBufInfo(q, id);
    int rc = OSA_OK;
    if (!info || !info->virtAddr) {
        assertFailed(__FILE__, __func__, __LINE__);
        rc = OSA_FAIL;
    } else if (mux.started == 1) {
        const uint8_t *buf = static_cast<const uint8_t *>(info->virtAddr);
        uint32_t count;
        memcpy(&count, buf, sizeof count);
        const uint32_t room = zelAudioStream.ts.size > 4 ? zelAudioStream.ts.size - 4 : 0;
        ++mux.counters.audioFramesMuxed;
        if (count > room || count % TS_PACKET_SIZE) {
            zlog_warn(cat, "audio buffer of %u bytes does not hold whole packets within %u bytes, dropping it",
                      count, room);
        } else if (count) {
            const bool buffering = preEvtBuffering == 1; // before the recording flag, as for video
            if (recording()) {
                int w = mux.out.recording(buf + 4, count);
                noteWrite(w, &mux.lost.recAudio, "Recording audio lost!!!", "Recording audio recovered!");
            } else if (buffering) {
                int w = mux.out.preEvent(buf + 4, count);
                noteWrite(w, &mux.lost.preEvtAudio, "Pre-event audio lost!!!", "Pre-event audio recovered!");
            }
            if (lvsRunning == 1)
                mux.out.liveView(buf + 4, count);
        }
    }
    if (OSA_bufPutEmpty(q, id) != OSA_OK)
        zlog_error(cat, "OSA_bufPutEmpty(%d) ", id);
    return rc;
}

namespace {

// Task steps (task_runner.h): the assembly buffer lives from create to the
// end; the cadence follows the configuration read at each start.
int createMux(void)
{
    releaseMuxBuf();
    tsMux.buf = static_cast<uint8_t *>(OSA_cmemAlloc(MUX_BUF_SIZE, 32));
    if (!tsMux.buf)
        return OSA_FAIL;
    initTemplates();
    return OSA_OK;
}

void startMux(void)
{
    int width = 0, height = 0;
    getVideoResolution(cfgVideoQuality(), &width, &height);
    tsMux.frameHeight = height;
    tsMux.configuredFps = static_cast<uint32_t>(getVideoFrameRate(cfgVideoFrameRate()));
    tsMux.cadenceFps = tsMux.configuredFps;
    resetTaskProfile(&tsMuxPrf);
}

bool muxCommand(OSA_Msg *m, uint16_t cmd)
{
    switch (cmd) {
    case ZEL_CMD_NEW_DATA:
        OSA_prfBegin(&tsMuxPrf);
        VIDEO_streamTskRun(m);
        endTaskProfile(&tsMuxPrf, "tsMuxPrf");
        return true;
    case ZEL_CMD_NEW_AUDIO:
        OSA_prfBegin(&tsMuxPrf);
        AUDIO_streamTskRun(m);
        endTaskProfile(&tsMuxPrf, "tsMuxPrf");
        return true;
    case ZEL_CMD_AUD_CHANGE:
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        if (tsMux.sub)
            subtitlesSetMic(tsMux.sub);
        return true;
    default:
        return false;
    }
}

void stopMux(void)
{
    tsMux.started = 0;
    tsMux.frameCount = 0;
    tsMux.lastFrameTicks = 0;
    cleanTsSharedMem(tsSharedMemory);
}

const TaskSteps kMuxTask = {
    {"TsMux_Thread", "Creating... ", "Starting...", "...DONE ", ZLOG_LEVEL_NOTICE, "Unknown CMD = 0x%04x ",
     ZLOG_LEVEL_WARN, "OSA_cmemAlloc()"},
    createMux, startMux, muxCommand, nullptr, stopMux, releaseMuxBuf};

} // namespace

int TsMux_Thread(OSA_Task *tsk, OSA_Msg *msg)
{
    return runTask(tsk, msg, kMuxTask);
}
