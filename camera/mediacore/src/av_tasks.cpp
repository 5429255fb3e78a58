// Audio, thumbnail and live-view task bodies, and the microphone check.
//
// Audio: the microphone is read in blocks of 1024 samples, each block (or
// silence, when muted or not yet recording) is encoded to one AAC frame with
// its ADTS header and cut into TS packets of the audio PID, which go to the
// multiplexer through the audio TS queue.
// Thumbnail: on request, one 256 x 144 picture of the thumbnail-input queue
// is encoded to JPEG and stored in the "jpg" segment.
// Live view: every picture of the live-view-input queue is encoded at
// 576 x 320 and written, with its own PAT, PMT and PCR, to the "lvs" segment.
#include "av_tasks.h"

#include "task_runner.h"

#include "camcore.h"
#include "ts_layout.h"

#include <alsa/asoundlib.h>
#include <ipnc/alg.h>
#include <ipnc/drv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Programming errors the original design asserts on: reported on standard
// error, and the step ends with an error.
#define AV_ASSERT_FAILED() fprintf(stderr, " ASSERT (%s|%s|%d)\r\n", __FILE__, __func__, __LINE__)

// Passed by address to ts_packetise_pes for each audio frame that gets a buffer. Neither
// AUDIO_config nor AUDIO_Thread resets it, so after a restart the packet numbering of the PID
// carries on without a jump that a receiver would take for lost packets.
uint8_t audioTsCc;
OSA_PrfHndl audioPrf;
OSA_PrfHndl jpegPrf;
// Incremented at the top of LVS_TskRun, before a picture is taken, so passes that end in an error
// count too. The new value also decides whether EStoTS puts the tables in front of the picture.
SharedWord<uint32_t> lvsFramesHandled;

namespace {

// --------------------------------------------------------------- audio

const DRV_AudioConfig kAudioTaskPrm = {0, AUDIO_SAMPLE_RATE, 1, AUDIO_FRAME_SAMPLES, 0, 1};
// Same rate, channel count and block size as the task's own record; only the last field differs.
const DRV_AudioConfig kAudioCheckPrm = {0, AUDIO_SAMPLE_RATE, 1, AUDIO_FRAME_SAMPLES, 0, 0};

// Resources of the audio task, filled by AUDIO_config and given back by releaseAudio, which tests
// each one first. A configuration that stopped half way can therefore be released in the same way
// as a complete one.
DRV_AudioHndl g_audio;
void *g_silence;
void *g_capture;
uint8_t *g_audioOut;
void *g_audioEnc;
OSA_Task *g_audioTask;      // the running audio task (its own sends)
// Set by takeAudioTsBuffer and emptied by the loop in AUDIO_Thread, which looks here before it
// asks the message queue, so a command taken during a wait is still acknowledged and acted on.
OSA_Msg *g_audioPending;    // a command taken while waiting for a buffer

// The pointer comes by reference and is nulled after the free, which makes a second release of the
// same buffer do nothing.
void freeCmem(void *&p)
{
    if (p)
        OSA_cmemFree(p);
    p = nullptr;
}

// A void *& cannot bind to a uint8_t * variable, so this overload frees through a copy and then
// nulls the caller's pointer itself.
void freeCmem(uint8_t *&p)
{
    void *v = p;
    freeCmem(v);
    p = nullptr;
}

// The period of one block: the pause after a failed read.
void waitOneAudioFrame(void)
{
    // 1024 samples at 48000 per second give 1000000 * 1024 / 48000 = 21333 microseconds. The
    // multiplication comes first, and in 64 bits, so that the division loses less than one
    // microsecond.
    std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * AUDIO_FRAME_SAMPLES / AUDIO_SAMPLE_RATE));
}

// Takes an empty buffer of the audio TS queue, waiting as long as needed,
// but a frame period at a time so that a command (kept for the task loop)
// or a delete is seen while the multiplexer is behind.
int takeAudioTsBuffer(int *id)
{
    StreamQueue &q = zelAudioStream.ts;
    if (!q.created)
        return OSA_FAIL;
    // 1000 * 1024 / 48000 is 21 ms after integer division; this bounds how long a stop or a delete
    // can go unnoticed in one wait.
    const int sliceMs = 1000 * AUDIO_FRAME_SAMPLES / AUDIO_SAMPLE_RATE;
    for (;;) {
        if (OSA_bufGetEmpty(&q.queue, id, sliceMs) == OSA_OK)
            return OSA_OK;
        // Tested only after a wait has run out, so a buffer that is free at once is still used
        // while the task is ending.
        if (audioTaskEnding || !q.created)
            return OSA_FAIL;
        OSA_Msg *m = nullptr;
        // A kept command is not overwritten: with one already pending, the queue is not read
        // again. Returning here gives up the current audio frame so that the task loop gets to the
        // command.
        if (g_audioTask && !g_audioPending && OSA_tskCheckMsg(g_audioTask, &m) == 0) {
            g_audioPending = m;
            return OSA_FAIL;
        }
    }
}

// Microphone or silence, as the recording state asks.
const void *chooseAudioInput(void)
{
    // Mute wins over everything else. Otherwise the microphone is used while a recording runs
    // outside pre-event buffering, or at any time when pre-event audio is configured; in the
    // remaining cases silence keeps the audio stream going.
    if (muteAudio == 1)
        return g_silence;
    if ((preEvtBuffering == 0 && recStarted == 1) || cfgPreEventAudio() != 0)
        return g_capture;
    return g_silence;
}

// Publishes a change of the microphone state and tells the multiplexer.
void updateMicState(int16_t state)
{
    // Called for each captured block, so this early return keeps subscribers and the multiplexer
    // from getting a message for every block; they hear of changes only.
    if (state == __atomic_load_n(&subParams.mic, __ATOMIC_RELAXED))
        return;
    __atomic_store_n(&subParams.mic, state, __ATOMIC_RELAXED);
    send_int_msg_to_subsc(MSG_MIC_STATE_CHANGED, state);
    if (OSA_tskSendMsg(&tsMuxTsk, g_audioTask, ZEL_CMD_AUD_CHANGE, nullptr, 0) != OSA_OK)
        zlog_error(cat, "OSA_tskSendMsg(ZEL_CMD_AUD_CHANGE)");
}

// Packetises L encoded bytes into an audio TS buffer and hands it over.
int handOverAudio(uint32_t L, uint64_t ticks)
{
    // From the moment takeAudioTsBuffer succeeds, this method owns the buffer. Each error before
    // OSA_bufPutFull must put it back as empty, otherwise the queue would lose one buffer per
    // error.
    StreamQueue &q = zelAudioStream.ts;
    int id = -1;
    int rc = takeAudioTsBuffer(&id);
    if (rc != OSA_OK)
        return rc;
    OSA_BufInfo *info = OSA_bufGetBufInfo(&q.queue, id);
    if (!info || !info->virtAddr) {
        AV_ASSERT_FAILED();
        OSA_bufPutEmpty(&q.queue, id);
        return OSA_FAIL;
    }
    uint8_t *buf = static_cast<uint8_t *>(info->virtAddr);
    // Packets start after the 4-byte count, and the room passed is reduced by the same 4 bytes, so
    // the packetiser cannot write past the end of the buffer.
    long bytes = ts_packetise_pes(buf + AUDIO_TS_COUNT_BYTES, q.size - AUDIO_TS_COUNT_BYTES, TS_PID_AUDIO,
                                  TS_STREAM_ID_AUDIO, &audioTsCc, ts_pts_from_ticks(ticks), g_audioOut, L);
    if (bytes < 0) {
        zlog_error(cat, "audio frame of %u bytes does not fit a TS buffer of %u", L, q.size);
        OSA_bufPutEmpty(&q.queue, id);
        return OSA_FAIL;
    }
    const uint32_t count = static_cast<uint32_t>(bytes);
    // The count is stored in front once the packets are written, because their length is known
    // only then. It covers the packets alone, not its own 4 bytes.
    memcpy(buf, &count, sizeof count);
    rc = OSA_bufPutFull(&q.queue, id);
    if (rc != OSA_OK) {
        zlog_error(cat, "OSA_bufPutFull(%d)", id);
        return rc;
    }
    // Sent after the buffer is in the full queue, so the multiplexer finds the data when the
    // message reaches it. A failed send is only logged: the buffer already belongs to the queue.
    if (OSA_tskSendMsg(&tsMuxTsk, g_audioTask, ZEL_CMD_NEW_AUDIO, nullptr, 0) != OSA_OK)
        zlog_error(cat, "OSA_tskSendMsg(ZEL_CMD_NEW_DATA)");
    return OSA_OK;
}

// Ends the audio task: resources released, state 3.
int audioDone(OSA_Task *tsk)
{
    // Released here on the audio thread itself, after its last AUDIO_audioTskRun, so no read or
    // encode can still be using the buffers. The state turns to done only afterwards.
    releaseAudio();
    zlog_info(cat, "%s DONE", "AUDIO_Thread");
    tsk->state = OSA_TSK_DONE;
    g_audioTask = nullptr;
    return OSA_OK;
}

// ------------------------------------------------------- picture tasks

// A picture encoder of fixed size, created from its column of the
// encoder creation record.
struct PictureEncoder {
    // The two constants below fill this record by position. A member that is added or moved shifts
    // the values after it, so both initialisers must change with it.
    uint16_t codec;
    uint16_t width, height;
    uint32_t bitrate;
    uint16_t rateControl;
    uint16_t fps;
    uint16_t quality;
    uint16_t preset;            // byte 26
    uint16_t keyFrameSeconds;   // byte 30
    uint16_t qpInit, qpMin, qpMax;
    uint16_t vbvPercent;        // byte 44
};

const PictureEncoder kThumbnailEncoder = {ALG_VID_CODEC_JPEG, JPEG_WIDTH, JPEG_HEIGHT, 0, 0, 0, JPEG_QUALITY, 0, 0, 0, 0, 0, 0};
const PictureEncoder kLiveViewEncoder = {ALG_VID_CODEC_H264, LVS_WIDTH, LVS_HEIGHT, LVS_BITRATE, 1, LVS_FPS, 0, 2, 2, 28, 1, 51, 100};

void *createPictureEncoder(const PictureEncoder &e)
{
    // Cleared first, so that the members not set below reach the encoder as zero.
    ALG_VidEncCreate prm;
    memset(&prm, 0, sizeof prm);
    prm.codec = e.codec;
    prm.dataFormat = ALG_DATA_FORMAT_YUV420;
    prm.width = e.width;
    prm.height = e.height;
    // The line pitch equals the width and the plane height equals the picture height: input
    // pictures must be packed, without padding.
    prm.offsetH = e.width;
    prm.offsetV = e.height;
    prm.bitrate = e.bitrate;
    prm.rateControl = e.rateControl;
    prm.framerate = e.fps;
    prm.qValue = e.quality;
    prm.encodePreset = e.preset;
    prm.keyFrameSeconds = e.keyFrameSeconds;
    // 5 pictures per second become 5000. The member has 16 bits, so a rate above 65 would not fit.
    prm.framerateX1000 = static_cast<uint16_t>(e.fps * 1000);
    prm.qpInit = e.qpInit;
    prm.qpMin = e.qpMin;
    prm.qpMax = e.qpMax;
    prm.vbvPercent = e.vbvPercent;
    return ALG_vidEncCreate(&prm);
}

void deletePictureEncoder(void *&enc)
{
    if (enc)
        ALG_vidEncDelete(enc);
    enc = nullptr;
}

// Takes the next full picture of a queue without waiting; null (logged)
// when none is there or it has no description.
uint8_t *takePicture(StreamQueue &q, int *id)
{
    // No waiting: the picture has to be in the queue before the task is told about it. On success
    // the caller holds the buffer and must return it with OSA_bufPutEmpty.
    if (OSA_bufGetFull(&q.queue, id, OSA_TIMEOUT_NONE) != OSA_OK) {
        zlog_error(cat, "OSA_bufGetFull()");
        return nullptr;
    }
    OSA_BufInfo *info = OSA_bufGetBufInfo(&q.queue, *id);
    if (!info || !info->virtAddr) {
        AV_ASSERT_FAILED();
        OSA_bufPutEmpty(&q.queue, *id);
        return nullptr;
    }
    return static_cast<uint8_t *>(info->virtAddr);
}

// ------------------------------------------------------------ thumbnail

void *g_jpegEnc;
void *g_jpegOut;

void allocateJpeg(void)
{
    g_jpegOut = OSA_cmemAlloc(JPEG_OUT_BUF_SIZE, 32);
}

void releaseJpeg(void)
{
    deletePictureEncoder(g_jpegEnc);
    freeCmem(g_jpegOut);
}

const TaskSteps kJpegTask = {
    {"JPEG_Thread", "JPEG_Thread Creating...", "JPEG_Thread Starting...", "JPEG_Thread Done", ZLOG_LEVEL_INFO,
     "JPEG: Unknown CMD = 0x%04x ", ZLOG_LEVEL_NOTICE, "createJpegEnc() "},
    JPEG_config, allocateJpeg, nullptr, JPEG_TskRun, nullptr, releaseJpeg};

// ------------------------------------------------------------ live view

void *g_lvsEnc;
uint8_t *g_lvsFrame;
uint8_t *g_lvsChunk;
lvsTsState_t g_lvsTs;
// Stays true once set, so a live-view task that is created again keeps its templates and continues
// their counters instead of starting from 0.
bool g_lvsTsReady;

void allocateLvs(void)
{
    g_lvsFrame = static_cast<uint8_t *>(OSA_cmemAlloc(LVS_BUF_SIZE, 32));
    g_lvsChunk = static_cast<uint8_t *>(OSA_cmemAlloc(LVS_BUF_SIZE, 32));
}

void releaseLvs(void)
{
    deletePictureEncoder(g_lvsEnc);
    freeCmem(g_lvsFrame);
    freeCmem(g_lvsChunk);
}

const TaskSteps kLvsTask = {
    {"LVS_Thread", "LVS_Thread Creating...", "LVS_Thread Starting...", "LVS_Thread Done", ZLOG_LEVEL_INFO,
     "LVS: Unknown CMD = 0x%04x ", ZLOG_LEVEL_NOTICE, "createLvsEnc() "},
    LVS_config, allocateLvs, nullptr, LVS_TskRun, nullptr, releaseLvs};

uint64_t readTimestamp(const uint8_t *buf)
{
    FrameHeader h;
    frameHeaderGet(buf, &h);
    return h.timestamp;
}

} // namespace

// ------------------------------------------------------ microphone check

int checkAudioInput(void)
{
    // Uses its own driver handle and buffers, so nothing of the running task's state is touched.
    DRV_AudioHndl h;
    int rc = DRV_audioOpen(&h, &kAudioCheckPrm);
    if (rc != 0)
        return rc;
    void *capture = OSA_cmemAllocCached(AUDIO_BLOCK_BYTES, 32);
    void *output = OSA_cmemAllocCached(AUDIO_BLOCK_BYTES, 32);
    rc = -1;
    if (capture && output) {
        // Up to five reads, each incomplete one followed by 30 ms, so the pauses add at most 150
        // ms. The result is 1024 after a full block, otherwise what the last read returned, or -1
        // if a buffer was lacking. recordStart takes a value above 0 as success.
        for (int i = 0; i < AUDIO_CHECK_READS; ++i) {
            rc = DRV_audioRead(&h, capture, AUDIO_FRAME_SAMPLES);
            if (rc == AUDIO_FRAME_SAMPLES)
                break;
            OSA_waitMsecs(AUDIO_CHECK_RETRY_MS);
        }
    }
    DRV_audioClose(&h);
    freeCmem(capture);
    freeCmem(output);
    return rc;
}

// ----------------------------------------------------------------- audio

int AUDIO_config(void)
{
    int rc = DRV_audioOpen(&g_audio, &kAudioTaskPrm);
    if (rc != 0) {
        zlog_error(cat, "DRV_audioOpen failed: %d", rc);
        return rc;
    }
    g_silence = OSA_cmemAllocCached(AUDIO_BLOCK_BYTES, 32);
    if (!g_silence)
        return -1;
    // This block stays zero from here on; chooseAudioInput hands it to the encoder in place of
    // microphone samples.
    memset(g_silence, 0, AUDIO_BLOCK_BYTES);
    g_capture = OSA_cmemAllocCached(AUDIO_BLOCK_BYTES, 32);
    if (!g_capture) {
        zlog_error(cat, "Failed to allocate audio input buffer");
        return -1;
    }
    g_audioOut = static_cast<uint8_t *>(OSA_cmemAllocCached(AUDIO_BLOCK_BYTES, 32));
    if (!g_audioOut) {
        zlog_error(cat, "Failed to allocate audio output buffer");
        return -1;
    }
    ALG_AudEncCreate prm;
    memset(&prm, 0, sizeof prm);
    prm.codec = ALG_AUD_CODEC_AAC;
    prm.outputFormat = ALG_AUD_FORMAT_ADTS;
    prm.samplesPerFrame = AUDIO_FRAME_SAMPLES;
    prm.numChannels = 1;
    prm.sampleRate = AUDIO_SAMPLE_RATE;
    prm.bitrate = AUDIO_BITRATE;
    g_audioEnc = ALG_audEncCreate(&prm);
    if (!g_audioEnc) {
        zlog_error(cat, "ALG_audEncCreate Failure: CodecType(%d) ", prm.codec);
        return -1;
    }
    // Reached only when the driver, three buffers and the encoder are all there. The earlier
    // returns leave what exists in place, and AUDIO_Thread then calls releaseAudio.
    resetTaskProfile(&audioPrf);
    return 0;
}

void releaseAudio(void)
{
    // The driver is closed before the capture buffer that it reads into is freed.
    if (g_audio.impl)
        DRV_audioClose(&g_audio);
    freeCmem(g_silence);
    freeCmem(g_capture);
    freeCmem(g_audioOut);
    if (g_audioEnc)
        ALG_audEncDelete(g_audioEnc);
    g_audioEnc = nullptr;
}

int AUDIO_audioTskRun(void)
{
    // The microphone is read even when silence will be encoded: the blocking read sets the pace of
    // the loop, one block per 21.3 ms.
    int n = DRV_audioRead(&g_audio, g_capture, AUDIO_FRAME_SAMPLES);
    // a read without samples is followed by a pause of one frame period: a
    // driver that fails at once must not spin this real-time thread
    if (n == 0) {
        zlog_warn(cat, "audio overrun !!\n");
        waitOneAudioFrame();
        return 0;
    }
    if (n < 0) {
        zlog_error(cat, "audio read error: %0d (%s)!!\n", n, snd_strerror(n));
        waitOneAudioFrame();
        return -1;
    }
    uint32_t inBytes = AUDIO_BLOCK_BYTES;
    if (n != AUDIO_FRAME_SAMPLES) {
        zlog_warn(cat, "Audio short read, read %d frames ", n);
        // Mono 16-bit samples take two bytes each, so a short read of 500 samples gives 1000 bytes
        // to encode.
        inBytes = 2u * static_cast<uint32_t>(n);
    }
    ++audioCaptureCount;
    // Taken right after the read, so the time stamp is that of capture and does not include
    // encoding or a wait for a free buffer.
    uint64_t ticks = 0;
    DRV_clkGetTicks(&ticks);

    const void *input = chooseAudioInput();
    // The state follows from the buffer chosen, not from a second look at the flags, so the label
    // cannot disagree with what is encoded in this block.
    updateMicState(input == g_capture ? 1 : 0);

    ALG_AudEncRunIn in = {input, inBytes, g_audioOut, AUDIO_BLOCK_BYTES};
    ALG_AudEncRunOut out = {0};
    OSA_prfBegin(&audioPrf);
    ALG_audEncRun(g_audioEnc, &in, &out);
    endTaskProfile(&audioPrf, "audioPrf");
    if (out.bytes < 1) {
        zlog_error(cat, "Audio encode error !! ");
        return -1;
    }
    return handOverAudio(out.bytes, ticks);
}

int AUDIO_Thread(OSA_Task *tsk, OSA_Msg *msg)
{
    audioCaptureCount = 0;
    audioTaskEnding = 0;
    // A command left over from an earlier run must not be taken for one of this run.
    g_audioPending = nullptr;
    const uint16_t first = OSA_msgGetCmd(msg);
    if (first != ZEL_CMD_CREATE) {
        zlog_error(cat, "unexpected cmd %d when expecting ZEL_CMD_CREATE. exiting..", first);
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        tsk->state = OSA_TSK_FAIL;
        return OSA_FAIL;
    }
    g_audioTask = tsk;
    int rc = AUDIO_config();
    // The creator gets the result of the configuration as the acknowledgement, so a failure
    // reaches it before the task ends.
    OSA_tskAckOrFreeMsg(msg, rc);
    if (rc != 0) {
        zlog_error(cat, "Error with AUDIO_config: %d", rc);
        releaseAudio();
        tsk->state = OSA_TSK_FAIL;
        return rc;
    }
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    rc = OSA_tskWaitMsg(tsk, &m);
    if (rc != OSA_OK || OSA_msgGetCmd(m) != ZEL_CMD_START) {
        if (rc != OSA_OK) {
            zlog_error(cat, "Error with waiting for message: %d", rc);
        } else {
            zlog_error(cat, "Error with waiting for ZEL_CMD_START: %d", OSA_msgGetCmd(m));
            // Only a message that arrived is acknowledged; after a failed wait there is none to
            // hand back.
            OSA_tskAckOrFreeMsg(m, OSA_OK);
        }
        releaseAudio();
        tsk->state = OSA_TSK_FAIL;
        return OSA_FAIL;
    }
    zlog_info(cat, "Starting...");
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    audioCaptureCount = 0;
    tsk->state = OSA_TSK_RUNNING;

    while (!audioTaskEnding) {
        AUDIO_audioTskRun();
        // A command kept by takeAudioTsBuffer comes before the queue, which keeps the order of
        // arrival. The queue check does not wait, so without a command the next block is read at
        // once.
        m = g_audioPending;
        g_audioPending = nullptr;
        if (!m && OSA_tskCheckMsg(tsk, &m) != 0)
            continue;
        // Read before the acknowledgement, because that call may free the message.
        const uint16_t cmd = OSA_msgGetCmd(m);
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        if (cmd == ZEL_CMD_STOP)
            return audioDone(tsk);
        zlog_warn(cat, "Unknown CMD = 0x%04x", cmd);
    }
    return audioDone(tsk);
}

// ------------------------------------------------------------- thumbnail

int JPEG_config(void)
{
    zlog_notice(cat, "JPEG Enc: format: %d, w: %d, h: %d, offseth: %d, offsetv: %d, qval: %d", ALG_DATA_FORMAT_YUV420,
                JPEG_WIDTH, JPEG_HEIGHT, JPEG_WIDTH, JPEG_HEIGHT, JPEG_QUALITY);
    g_jpegEnc = createPictureEncoder(kThumbnailEncoder);
    return g_jpegEnc ? OSA_OK : OSA_FAIL;
}

int JPEG_TskRun(void)
{
    zlog_notice(cat, "creating JPEG thumbnail ...");
    // Tested before a picture is taken, so this return has no buffer to give back.
    if (!g_jpegOut) {
        AV_ASSERT_FAILED();
        return OSA_FAIL;
    }
    StreamQueue &q = zelCaptureStream.jpegIn;
    OSA_prfBegin(&jpegPrf);
    int id = -1;
    uint8_t *picture = takePicture(q, &id);
    if (!picture)
        return OSA_FAIL;
    // The chroma plane follows the luma plane directly: 256 * 144 = 36864 = 0x9000.
    ALG_VidEncRunIn in = {0, 0, picture, static_cast<uint8_t *>(g_jpegOut), 0, JPEG_CHROMA_OFFSET};
    ALG_VidEncRunOut out = {0, 0};
    // Held for the encoder call only, so the write to shared memory does not keep other users of
    // the mutex waiting.
    pthread_mutex_lock(&codecMutex);
    int rc = ALG_vidEncRun(g_jpegEnc, &in, &out);
    pthread_mutex_unlock(&codecMutex);
    uint32_t bytes = out.bytes;
    if (rc != OSA_OK) {
        zlog_error(cat, "ALG_vidEncRun() ");
        // Zero skips the write below, so a failed encode leaves the previous thumbnail in the
        // segment.
        bytes = 0;
    }
    if (bytes != 0)
        writeJpgSharedMem(tsSharedMemory, g_jpegOut, bytes);
    if (OSA_bufPutEmpty(&q.queue, id) != OSA_OK) {
        zlog_error(cat, "OSA_bufPutEmpty(%d) ", id);
        zlog_error(cat, "JPEG thumbnail failed ...");
    } else {
        zlog_notice(cat, "JPEG thumbnail created ...(%u)", bytes);
    }
    endTaskProfile(&jpegPrf, "jpegPrf");
    return OSA_OK;
}

int JPEG_Thread(OSA_Task *tsk, OSA_Msg *msg)
{
    return runTask(tsk, msg, kJpegTask);
}

// ------------------------------------------------------------- live view

void lvsTsStateInit(lvsTsState_t *s)
{
    ts_init_pat(s->pat);
    ts_init_pmt(s->pmt);
    ts_init_pcr(s->pcr);
    s->videoCc = 0;
}

long EStoTS(lvsTsState_t *s, uint8_t *chunk, size_t room, const uint8_t *frame, uint32_t F, uint64_t T, uint32_t n)
{
    if (F <= TS_SHORT_PES_FIRST_BYTES) {
        zlog_warn(cat, "Encoded frame too small!!!");
        return 0;
    }
    const bool tables = n % LVS_TABLE_PERIOD == 0;
    // The PCR packet counts as 1, PAT and PMT as 2 more. With 368640 bytes of room, 368640 / 188
    // allows 1960 packets. Checking before the first write is what keeps all counters unchanged
    // for a dropped picture.
    const size_t packets = ts_pes_packet_count(F) + 1 + (tables ? 2 : 0);
    if (packets > room / TS_PACKET_SIZE) {
        zlog_warn(cat, "live-view frame of %u bytes does not fit the chunk of %zu bytes: dropped", F, room);
        return -1;
    }
    uint8_t *p = chunk;
    if (tables) {
        memcpy(p, s->pat, TS_PACKET_SIZE);
        // The template is sent first and advanced afterwards, so the first table of a fresh state
        // goes out with counter 0.
        increment_cc(s->pat);
        memcpy(p + TS_PACKET_SIZE, s->pmt, TS_PACKET_SIZE);
        increment_cc(s->pmt);
        p += 2 * TS_PACKET_SIZE;
    }
    // The PCR goes directly in front of the picture stamped with the same T. For n = 20 it lies at
    // offset 376 and the video at 564; for n = 21 they lie at 0 and 188.
    ts_write_pcr(s->pcr, T);
    memcpy(p, s->pcr, TS_PACKET_SIZE);
    p += TS_PACKET_SIZE;
    long video = ts_packetise_pes(p, room - static_cast<size_t>(p - chunk), TS_PID_VIDEO, TS_STREAM_ID_VIDEO,
                                  &s->videoCc, ts_pts_from_ticks(T), frame, F);
    if (video < 0)
        return -1;
    return static_cast<long>(p - chunk) + video;
}

int LVS_config(void)
{
    zlog_notice(cat, "Creating... ");
    if (!g_lvsTsReady) {
        lvsTsStateInit(&g_lvsTs);
        g_lvsTsReady = true;
    }
    g_lvsEnc = createPictureEncoder(kLiveViewEncoder);
    return g_lvsEnc ? OSA_OK : OSA_FAIL;
}

int LVS_TskRun(void)
{
    const uint32_t n = ++lvsFramesHandled;
    if (!g_lvsFrame || !g_lvsChunk) {
        AV_ASSERT_FAILED();
        return OSA_FAIL;
    }
    StreamQueue &q = zelCaptureStream.lvsIn;
    int id = -1;
    uint8_t *buf = takePicture(q, &id);
    if (!buf)
        return OSA_FAIL;
    // The picture data starts behind the frame header; readTimestamp needs that header later, from
    // the start of the buffer.
    ALG_VidEncRunIn in = {0, 0, buf + ZEL_BUF_HEADER_SIZE, g_lvsFrame, 0, 0};
    ALG_VidEncRunOut out = {0, 0};
    uint32_t F = out.bytes;
    if (ALG_vidEncRun(g_lvsEnc, &in, &out) != OSA_OK)
        zlog_error(cat, "ALG_vidEncRun() ");
    else
        F = out.bytes;
    // The encoder has run by now whether or not anyone watches; only the packetising and the write
    // depend on the live-view flag.
    if (F != 0 && lvsRunning == 1) {
        long len = EStoTS(&g_lvsTs, g_lvsChunk, LVS_BUF_SIZE, g_lvsFrame, F, readTimestamp(buf), n);
        // A negative length must not get as far as the cast, where -1 would turn into 4294967295.
        if (len >= 0)
            writeLiveView(g_lvsChunk, static_cast<uint32_t>(len));
    }
    // The buffer goes back only here, since the time stamp was still read from its header above.
    if (OSA_bufPutEmpty(&q.queue, id) != OSA_OK)
        zlog_error(cat, "OSA_bufPutEmpty(%d) ", id);
    return OSA_OK;
}

int LVS_Thread(OSA_Task *tsk, OSA_Msg *msg)
{
    return runTask(tsk, msg, kLvsTask);
}
