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

zelSubParams *muxSubParams = &subParams;
uint32_t videoFramesMuxed, audioFramesMuxed, subtitleSetsMuxed;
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

// Task state: written by the multiplexer thread only.
uint8_t *muxBuf = nullptr;
int16_t muxStarted = 0;
uint32_t muxFrameCount = 0;
uint64_t lastFrameTicks = 0;
uint8_t preEvtVideoLost = 0, preEvtAudioLost = 0;
uint8_t recVideoLost = 0, recAudioLost = 0;
uint8_t lowBatShown = 0;
uint32_t cadenceFps = 30;
uint32_t configuredFps = 30;
int frameHeight = 720;

// Table and PCR templates: their counters persist for the process.
uint8_t patPkt[TS_PACKET_SIZE], pmtPkt[TS_PACKET_SIZE], pcrPkt[TS_PACKET_SIZE];
bool templatesReady = false;

void initTemplates(void)
{
    if (templatesReady)
        return;
    ts_init_pat(patPkt);
    ts_init_pmt(pmtPkt);
    ts_init_pcr(pcrPkt);
    templatesReady = true;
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
void updateCadence(void)
{
    if (frameHeight != 720)
        return;
    if (lvsRunning == 1 && cadenceFps == 30)
        cadenceFps = 15;
    else if (lvsRunning == 0 && configuredFps == 30 && cadenceFps != 30)
        cadenceFps = 30;
}

// Appends the subtitle display set with the video PES's PTS bytes; returns
// the bytes added.
uint32_t addSubtitles(uint8_t *at, uint32_t room, const uint8_t *firstVideoPacket)
{
    zelSubParams *sp = muxSubParams;
    if (!sp)
        return 0;
    subtitlesSetTimeOfDay(sp);
    checkForInputActions();
    // the video PES's PTS bytes as stored (marker bits included)
    const uint64_t pts = ts_get_pts(firstVideoPacket + 13);
    int n = subtitlesCopyDisplaySet(sp, at, room / TS_PACKET_SIZE, pts);
    if (n <= 0)
        return 0;
    memcpy(at + TS_SUBTITLE_PES_OFFSET + 9, firstVideoPacket + 13, 5);
    ++subtitleSetsMuxed;
    return static_cast<uint32_t>(n) * TS_PACKET_SIZE;
}

// Assembles the chunk of one frame (buf: the packetised buffer of size
// bytes) into muxBuf; returns its length.
uint32_t assembleChunk(const uint8_t *buf, uint32_t size)
{
    FrameHeader h;
    frameHeaderGet(buf, &h);
    const uint64_t ticks = h.timestamp;
    const uint32_t first = h.pitch;   // packetised: offset of the first packet
    const uint32_t length = h.bytes;  // packetised: bytes of packets
    // a description pointing outside its buffer carries no usable packets
    const bool valid = first >= ZEL_BUF_HEADER_SIZE && first < size && length <= size - first &&
                       length % TS_PACKET_SIZE == 0;
    const uint8_t *firstPacket = valid && length ? buf + first : nullptr;
    uint32_t at = 0;

    if (muxFrameCount % (2 * cadenceFps) == 0) {
        memcpy(muxBuf, patPkt, TS_PACKET_SIZE);
        memcpy(muxBuf + TS_PACKET_SIZE, pmtPkt, TS_PACKET_SIZE);
        increment_cc(patPkt);
        increment_cc(pmtPkt);
        at = 2 * TS_PACKET_SIZE;
    }

    ts_write_pcr(pcrPkt, ticks);
    memcpy(muxBuf + at, pcrPkt, TS_PACKET_SIZE);
    at += TS_PACKET_SIZE;

    checkFrameTiming(cadenceFps, ticks, lastFrameTicks);
    lastFrameTicks = ticks;

    const uint32_t half = cadenceFps / 2 ? cadenceFps / 2 : 1;
    if (muxFrameCount % half == 0) {
        const uint64_t pts = firstPacket ? ts_read_pes_pts(firstPacket) : 0;
        const tsMuxCounters_t counters = {videoFramesMuxed, audioFramesMuxed, subtitleSetsMuxed};
        const int16_t mic = muxSubParams ? subField(muxSubParams->mic) : 0;
        const int16_t lowBat = muxSubParams ? subField(muxSubParams->lowBattery) : 0;
        const gpsLocationData_t gps = currGpsData.take();
        buildSysTickTsPkt(muxBuf + at, pts, &counters, mic, lowBat, &gps, extInputActionBits, cfgSharedMemory);
        at += TS_PACKET_SIZE;
    }

    if (muxFrameCount % cadenceFps == 0 && firstPacket)
        at += addSubtitles(muxBuf + at, MUX_BUF_SIZE - at, firstPacket);

    const uint32_t room = MUX_BUF_SIZE - at;
    if (valid && length != 0 && length <= room) {
        memcpy(muxBuf + at, buf + first, length);
        at += length;
        ++videoFramesMuxed;
    } else {
        zlog_warn(cat, "Frame too big, dropping video frame  (%d > %d)", static_cast<int>(length),
                  static_cast<int>(room));
    }
    return at;
}

void sendChunk(uint32_t length)
{
    if (recording()) {
        int rc = writeTsSharedMem(tsSharedMemory, muxBuf, length);
        noteWrite(rc, &recVideoLost, "Recording frame lost!!!", "Recording frame recovered!");
    } else if (preEvtBuffering != 0) {
        int rc = writePreEvtSharedMem(preEvtSharedMemory, muxBuf, length);
        noteWrite(rc, &preEvtVideoLost, "Pre-event frame lost!!!", "Pre-event frame recovered!");
    } else {
        zlog_error(cat, "Frame lost!!!!");
    }
}

void releaseMuxBuf(void)
{
    if (muxBuf)
        OSA_cmemFree(muxBuf);
    muxBuf = nullptr;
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
    zelSubParams *sp = muxSubParams;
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
    if (lowBatShown != low) {
        zlog_notice(cat, "lowbat flag is %s", low ? "SET" : "CLEARED");
        lowBatShown = low;
        subtitlesSetLowbat(sp);
    }
}

uint32_t muxCadenceFps(void)
{
    return cadenceFps;
}

void muxVideoFrame(uint8_t *buf, uint32_t size)
{
    FrameHeader h;
    frameHeaderGet(buf, &h);
    if (muxStarted == 0 && h.keyFrame == 1)
        muxStarted = 1;
    if (muxStarted)
        sendChunk(assembleChunk(buf, size));
    esToTsRelease(buf, size);
    ++muxFrameCount;
}

int VIDEO_streamTskRun(OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    updateCadence();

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
        muxVideoFrame(static_cast<uint8_t *>(info->virtAddr), zelEncodeStream.ts.size);
    }
    if (OSA_bufPutEmpty(q, id) != OSA_OK)
        zlog_error(cat, "OSA_bufPutEmpty(%d) ", id);
    return rc;
}

int AUDIO_streamTskRun(OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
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
    } else if (muxStarted == 1) {
        const uint8_t *buf = static_cast<const uint8_t *>(info->virtAddr);
        uint32_t count;
        memcpy(&count, buf, sizeof count);
        const uint32_t room = zelAudioStream.ts.size > 4 ? zelAudioStream.ts.size - 4 : 0;
        ++audioFramesMuxed;
        if (count > room || count % TS_PACKET_SIZE) {
            zlog_warn(cat, "audio buffer of %u bytes does not hold whole packets within %u bytes, dropping it",
                      count, room);
        } else if (count) {
            if (recording()) {
                int w = writeTsSharedMem(tsSharedMemory, buf + 4, count);
                noteWrite(w, &recAudioLost, "Recording audio lost!!!", "Recording audio recovered!");
            } else if (preEvtBuffering == 1) {
                int w = writePreEvtSharedMem(preEvtSharedMemory, buf + 4, count);
                noteWrite(w, &preEvtAudioLost, "Pre-event audio lost!!!", "Pre-event audio recovered!");
            }
            if (lvsRunning == 1)
                writeLiveView(buf + 4, count);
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
    muxBuf = static_cast<uint8_t *>(OSA_cmemAlloc(MUX_BUF_SIZE, 32));
    if (!muxBuf)
        return OSA_FAIL;
    initTemplates();
    return OSA_OK;
}

void startMux(void)
{
    int width = 0, height = 0;
    getVideoResolution(cfgVideoQuality(), &width, &height);
    frameHeight = height;
    configuredFps = static_cast<uint32_t>(getVideoFrameRate(cfgVideoFrameRate()));
    cadenceFps = configuredFps;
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
        if (muxSubParams)
            subtitlesSetMic(muxSubParams);
        return true;
    default:
        return false;
    }
}

void stopMux(void)
{
    muxStarted = 0;
    muxFrameCount = 0;
    lastFrameTicks = 0;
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
