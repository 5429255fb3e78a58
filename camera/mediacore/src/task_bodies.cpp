// Pipeline task bodies, following the task protocol:
//   1. the first message is ZEL_CMD_CREATE: configure, acknowledge, state 1
//      (capture and audio write state 4 on a failure; the others acknowledge
//      and end with the state left at 0);
//   2. the next must be ZEL_CMD_START: acknowledge, state 2 (anything else:
//      capture and audio state 4, the others end with the state left at 1);
//   3. running until ZEL_CMD_STOP or a failed wait: release, state 3.
//
// The audio body reads the microphone and counts periods; thumbnail and live
// view hold their encoders. Capture, encode and ES-to-TS are in
// video_tasks.cpp.
#include "mediacore.h"

#include "camcore.h"

#include <ipnc/alg.h>
#include <ipnc/drv.h>

#include <cstring>

namespace {

// ------------------------------------------------ message-driven bodies

struct MessageTask {
    const char *name;
    int (*configure)(void);   // 0 on success; may be null
    void (*release)(void);    // may be null
};

void releaseTask(const MessageTask &t)
{
    if (t.release)
        t.release();
}

// Runs the protocol for a body that works one step per data message.
int runMessageTask(OSA_Task *tsk, OSA_Msg *msg, const MessageTask &t)
{
    const uint16_t first = OSA_msgGetCmd(msg);
    if (first != ZEL_CMD_CREATE) {
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        zlog_error(cat, "%s: first command 0x%04x is not create", t.name, first);
        return OSA_FAIL;
    }
    int rc = t.configure ? t.configure() : OSA_OK;
    OSA_tskAckOrFreeMsg(msg, rc);
    if (rc != OSA_OK) {
        zlog_error(cat, "%s: configuration failed: %d", t.name, rc);
        return OSA_FAIL;
    }
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    if (OSA_tskWaitMsg(tsk, &m) != OSA_OK) {
        releaseTask(t);
        return OSA_FAIL;
    }
    if (OSA_msgGetCmd(m) != ZEL_CMD_START) {
        zlog_error(cat, "%s: command 0x%04x is not start", t.name, OSA_msgGetCmd(m));
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        releaseTask(t);
        return OSA_FAIL;
    }
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    tsk->state = OSA_TSK_RUNNING;

    while (OSA_tskWaitMsg(tsk, &m) == OSA_OK) {
        uint16_t cmd = OSA_msgGetCmd(m);
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        if (cmd == ZEL_CMD_STOP)
            break;
        if (cmd != ZEL_CMD_NEW_DATA && cmd != ZEL_CMD_NEW_AUDIO && cmd != ZEL_CMD_AUD_CHANGE)
            zlog_warn(cat, "%s: unsupported command 0x%04x", t.name, cmd);
    }
    releaseTask(t);
    tsk->state = OSA_TSK_DONE;
    return OSA_OK;
}

void *g_jpegEnc = nullptr;
void *g_lvsEnc = nullptr;

void *createEncoder(uint16_t codec, uint16_t width, uint16_t height, uint16_t fps, uint32_t bitrate)
{
    ALG_VidEncCreate prm;
    memset(&prm, 0, sizeof prm);
    prm.codec = codec;
    prm.dataFormat = ALG_DATA_FORMAT_YUV420;
    prm.width = width;
    prm.height = height;
    prm.offsetH = static_cast<uint16_t>((width + 31) & ~31);
    prm.offsetV = height;
    prm.bitrate = bitrate;
    prm.rateControl = bitrate ? 1 : 0;
    prm.framerate = fps;
    prm.qValue = 75;
    prm.qpInit = 28;
    prm.qpMin = 10;
    prm.qpMax = 51;
    return ALG_vidEncCreate(&prm);
}

void deleteEncoder(void *&enc)
{
    if (enc)
        ALG_vidEncDelete(enc);
    enc = nullptr;
}

int configureJpeg(void)
{
    g_jpegEnc = createEncoder(ALG_VID_CODEC_JPEG, 256, 144, 1, 0);
    return g_jpegEnc ? OSA_OK : OSA_FAIL;
}
void releaseJpeg(void)
{
    deleteEncoder(g_jpegEnc);
}

int configureLvs(void)
{
    g_lvsEnc = createEncoder(ALG_VID_CODEC_H264, 576, 320, 5, 300000);
    return g_lvsEnc ? OSA_OK : OSA_FAIL;
}
void releaseLvs(void)
{
    deleteEncoder(g_lvsEnc);
}

// --------------------------------------------------------------- audio

enum { AUDIO_FRAMES = 1024 };

DRV_AudioHndl g_audio;
int16_t g_audioSamples[AUDIO_FRAMES];

} // namespace

int AUDIO_Thread(OSA_Task *tsk, OSA_Msg *msg)
{
    audioCaptureCount = 0;
    audioTaskEnding = 0;
    if (OSA_msgGetCmd(msg) != ZEL_CMD_CREATE) {
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        zlog_error(cat, "Creation of AUDIO_Thread failed.");
        return OSA_FAIL;
    }
    const DRV_AudioConfig prm = {0, 48000, 1, AUDIO_FRAMES, 0, 1};
    int rc = DRV_audioOpen(&g_audio, &prm);
    OSA_tskAckOrFreeMsg(msg, rc);
    if (rc != 0) {
        zlog_error(cat, "DRV_audioOpen() %d", rc);
        tsk->state = OSA_TSK_FAIL;
        return rc;
    }
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    if (OSA_tskWaitMsg(tsk, &m) != OSA_OK || OSA_msgGetCmd(m) != ZEL_CMD_START) {
        if (m)
            OSA_tskAckOrFreeMsg(m, OSA_OK);
        tsk->state = OSA_TSK_FAIL;
        DRV_audioClose(&g_audio);
        return OSA_FAIL;
    }
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    tsk->state = OSA_TSK_RUNNING;

    while (!audioTaskEnding) {
        int n = DRV_audioRead(&g_audio, g_audioSamples, AUDIO_FRAMES);
        if (n > 0)
            ++audioCaptureCount;
        else if (n < 0)
            OSA_waitMsecs(AUDIO_FRAMES * 1000 / 48000); // a failed read: try again one period later
        if (OSA_tskCheckMsg(tsk, &m) == 0) {
            uint16_t cmd = OSA_msgGetCmd(m);
            OSA_tskAckOrFreeMsg(m, OSA_OK);
            if (cmd == ZEL_CMD_STOP)
                break;
            zlog_warn(cat, "Unsupported OSA cmd: %0d", cmd);
        }
    }
    DRV_audioClose(&g_audio);
    tsk->state = OSA_TSK_DONE;
    return OSA_OK;
}

namespace {
const MessageTask kJpeg = {"JPEG_Thread", configureJpeg, releaseJpeg};
const MessageTask kLvs = {"LVS_Thread", configureLvs, releaseLvs};
} // namespace

int JPEG_Thread(OSA_Task *tsk, OSA_Msg *msg) { return runMessageTask(tsk, msg, kJpeg); }
int LVS_Thread(OSA_Task *tsk, OSA_Msg *msg) { return runMessageTask(tsk, msg, kLvs); }
