// Capture, resizer, video encode and ES-to-TS task bodies.
//
// capture --(encoder input)--> encode --(encoded video)--> ES-to-TS
//         --(packetised video, ZEL_CMD_NEW_DATA)--> multiplexer
// and the capture task's second resizer output goes to live view or, on
// request, to the thumbnail task.
//
// Producers wait a bounded time for an empty buffer and drop the frame when
// none comes: a consumer that stopped taking buffers must not keep a task
// from seeing its stop command.
#include "mediacore.h"

#include "camcore.h"
#include "es2ts.h"
#include "task_runner.h"

#include <ipnc/alg.h>
#include <ipnc/codec_kit.h>
#include <ipnc/drv.h>

#include <cstring>

// Moves each captured frame through the resizer, the encoder and the transport stream packetiser
// by passing numbered buffers between queues. A step takes an empty output buffer, fills it, puts
// it on the full side and then messages the next task; the message carries no buffer number, so
// the receiver takes the next full one. A frame header at the front of the encoder, live-view and
// encoded buffers carries time and size along with the picture. The capture task must be created
// before the encoder, because it sets the pitch and height the encoder is created with.
OSA_PrfHndl videoCapturePrf;
OSA_PrfHndl videoResizerPrf;
OSA_PrfHndl videoEncodePrf;
OSA_PrfHndl videoEs2TsPrf;

namespace {

enum {
    RESZ_SHARPNESS = 10,
    RESZ_BRIGHTNESS = 50,
};

// Keeps the low 16 bits of the setting. Capture and encoder set-up both look up their resolution
// through this value, so it has to stay the same between the two creations or the picture sizes
// disagree.
uint32_t qualityCode(void)
{
    return cfgVideoQuality() & 0xffff;
}

uint32_t frameRateCode(void)
{
    return cfgVideoFrameRate() & 0xffff;
}

// Logs the first failure of a run and, when the run ends, how many frames
// it cost, so that a stalled consumer does not flood the log.
class DropLog {
public:
    // Keeps the pointer and not a copy of the text, so the name must outlive the object; the
    // loggers here pass string literals.
    explicit DropLog(const char *what) : what_(what) {}
    // The line is used as a format string with rc as its one argument. The counter is tested
    // before it is raised, so the first failure of a run is logged and the following ones are just
    // counted.
    void failed(const char *line, int rc)
    {
        if (run_++ == 0)
            zlog_error(cat, line, rc);
    }
    void ok()
    {
        // A single drop gets no summary because its own error line already told of it. Three
        // failures and then a success give one error line and one warning with the count 3.
        if (run_ > 1)
            zlog_warn(cat, "%s: %u frames dropped", what_, run_);
        run_ = 0;
    }
    // Forgets an unfinished run without logging it, so that a new recording does not report drops
    // of the previous one.
    void reset() { run_ = 0; }

private:
    const char *what_;
    uint32_t run_ = 0;
};

// Null means either no description for this id or a description without an address; callers treat
// both alike and give the buffer back.
uint8_t *bufAddr(StreamQueue &q, int id)
{
    OSA_BufInfo *info = OSA_bufGetBufInfo(&q.queue, id);
    return info ? static_cast<uint8_t *>(info->virtAddr) : nullptr;
}

// Missing buffer descriptions end the step with an error (nothing waits).
void assertFailed(const char *file, const char *func, int line)
{
    fprintf(stderr, " ASSERT (%s|%s|%d)\r\n", file, func, line);
}
#define VIDEO_ASSERT(c)                                                                                                \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            assertFailed(__FILE__, __func__, __LINE__);                                                                \
            return OSA_FAIL;                                                                                           \
        }                                                                                                              \
    } while (0)

// ------------------------------------------------------------- capture

captureSchedule_t g_schedule;
// Kept from frame to frame. VIDEO_captureRszFunc clears just its outputs and rewrites the input
// fields it needs; the remaining fields keep the zeros set when the device was opened.
DRV_ReszRunPrm g_resz;
// Filled in by DRV_captureOpen; the input size and line offset of each resizer run come from here
// and not from the configured recording size.
DRV_CaptureInfo g_captureInfo;
DropLog g_encDrop("encoder input");
DropLog g_lvsDrop("live-view input");
DropLog g_jpegDrop("thumbnail input");

// Takes an empty buffer of q into *id; false (logged) when none came in time.
bool takeEmpty(StreamQueue &q, int *id, DropLog &drop, const char *line)
{
    // The wait is bounded so that the capture loop gets back to its driver buffer and its command
    // check even when the consumer has stalled.
    int rc = OSA_bufGetEmpty(&q.queue, id, VIDEO_BUF_WAIT_MS);
    if (rc != OSA_OK) {
        drop.failed(line, rc);
        return false;
    }
    drop.ok();
    return true;
}

// Hands a filled buffer to its consumer task.
int handOver(StreamQueue &q, int id, OSA_Task *to)
{
    // The buffer has to be on the full side before the message goes out, since the consumer reacts
    // to the message by fetching a full buffer.
    int rc = OSA_bufPutFull(&q.queue, id);
    if (rc != OSA_OK) {
        zlog_error(cat, "OSA_bufPutFull(%d)", id);
        return rc;
    }
    rc = OSA_tskSendMsg(to, &videoCaptureTsk, ZEL_CMD_NEW_DATA, nullptr, 0);
    if (rc != OSA_OK)
        zlog_error(cat, "OSA_tskSendMsg(AVSERVER_CMD_NEW_DATA) ");
    return rc;
}

// Setting enable here is what makes VIDEO_captureRszFunc run the resizer; an output not passed
// through this function stays off for the frame.
void setOutput(DRV_ReszOut &o, uint16_t width, uint16_t height, uint16_t pitch, uint8_t *addr)
{
    o.enable = 1;
    o.format = DRV_DATA_FORMAT_YUV420;
    o.width = width;
    o.height = height;
    o.lineOffset = pitch;
    o.chromaOffset = 0;
    o.virtAddr = addr;
}

} // namespace

// Works in three stages: reserve a buffer for each output the schedule chose, run the resizer once
// for both, then hand the buffers over. Reserving first means that a missing buffer ends the step
// before the hardware is started.
int VIDEO_captureRszFunc(const DRV_FrameInfo *frame)
{
    // Switches both outputs off. Without this an output enabled for the last frame would write
    // again into a buffer that now belongs to its consumer.
    memset(&g_resz.out, 0, sizeof g_resz.out);
    g_resz.inVirtAddr = frame->virtAddr;
    g_resz.inWidth = g_captureInfo.width;
    g_resz.inHeight = g_captureInfo.height;
    g_resz.inLineOffset = static_cast<uint16_t>(g_captureInfo.lineOffset / 2);
    g_resz.inFormat = DRV_DATA_FORMAT_YUV422;
    g_resz.sharpness = RESZ_SHARPNESS;
    g_resz.brightness = RESZ_BRIGHTNESS;

    const int expected = VIDEO_encodersExpected(cfgSharedMemory, recStarted);
    // The schedule is asked once per captured frame, before a buffer is taken, so a frame dropped
    // later has still been seen by it. The count is read after the call to include what the call
    // changed.
    const captureRoute_t route = VIDEO_captureScheduleNext(&g_schedule, expected, lvsRunning);
    const uint32_t encFrames = g_schedule.videoCaptureCount;
    if (route.encoder)
        videoCaptureCount = encFrames;

    // -1 marks a buffer as not held; the clean-up and hand-over steps below go by it.
    int encId = -1, outId = -1;
    bool toLvs = false;
    if (route.encoder) {
        if (!takeEmpty(zelCaptureStream.encIn, &encId, g_encDrop, "OSA_bufGetEmpty: %0d"))
            return OSA_FAIL;
        uint8_t *buf = bufAddr(zelCaptureStream.encIn, encId);
        if (!buf) {
            OSA_bufPutEmpty(&zelCaptureStream.encIn.queue, encId);
            return OSA_FAIL;
        }
        FrameHeader h;
        memset(&h, 0, sizeof h);
        h.timestamp = frame->timestamp;
        h.captureTimeB = frame->timeUsec;
        h.captureTimeA = frame->timeSec;
        // Carries the schedule's count and not a count of delivered frames, so a frame dropped for
        // want of a buffer shows downstream as a gap in the numbers.
        h.frameCount = encFrames;
        h.width = zelCaptureStream.width;
        h.height = zelCaptureStream.height;
        h.pitch = zelCaptureStream.pitch;
        h.pitchHeight = zelCaptureStream.height;
        frameHeaderPut(buf, &h);
        // The picture starts behind the header area, at the same offset from which the encode step
        // reads it.
        setOutput(g_resz.out[0], zelCaptureStream.width, zelCaptureStream.height, zelCaptureStream.pitch,
                  buf + ZEL_BUF_HEADER_SIZE);
    }
    // give back what was taken when a later step of this frame fails
    auto abandonEnc = [&] {
        if (encId >= 0)
            OSA_bufPutEmpty(&zelCaptureStream.encIn.queue, encId);
    };
    // Live view and thumbnail share the second resizer output, so one frame can serve just one of
    // them; live view wins if the route names both.
    if (route.liveView) {
        if (!takeEmpty(zelCaptureStream.lvsIn, &outId, g_lvsDrop, "LVS resize OSA_bufGetEmpty")) {
            // The encoder buffer may already be held here. Returning without giving it back would
            // take it out of circulation for good.
            abandonEnc();
            return OSA_FAIL;
        }
        uint8_t *buf = bufAddr(zelCaptureStream.lvsIn, outId);
        if (!buf) {
            OSA_bufPutEmpty(&zelCaptureStream.lvsIn.queue, outId);
            abandonEnc();
            return OSA_FAIL;
        }
        FrameHeader h;
        memset(&h, 0, sizeof h);
        // Live-view buffers get the timestamp alone; the other header fields stay zero.
        h.timestamp = frame->timestamp;
        frameHeaderPut(buf, &h);
        setOutput(g_resz.out[1], VIDEO_LVS_WIDTH, VIDEO_LVS_HEIGHT, VIDEO_LVS_WIDTH, buf + ZEL_BUF_HEADER_SIZE);
        toLvs = true;
    } else if (route.thumbnail) {
        if (!takeEmpty(zelCaptureStream.jpegIn, &outId, g_jpegDrop, "JPEG resize OSA_bufGetEmpty")) {
            abandonEnc();
            return OSA_FAIL;
        }
        uint8_t *buf = bufAddr(zelCaptureStream.jpegIn, outId);
        if (!buf) {
            OSA_bufPutEmpty(&zelCaptureStream.jpegIn.queue, outId);
            abandonEnc();
            return OSA_FAIL;
        }
        // The thumbnail buffer has no header: the image begins at its first byte, unlike the other
        // two outputs.
        setOutput(g_resz.out[1], VIDEO_THUMB_WIDTH, VIDEO_THUMB_HEIGHT, VIDEO_THUMB_WIDTH, buf);
        // The request is cleared once a usable buffer is held. When the steps above fail, it stays
        // set and can be served from a later frame.
        g_schedule.thumbRequest = 0;
        jpegRequest = 0;
    }

    int rc = OSA_OK;
    // A frame the schedule skipped for both outputs costs no resizer run.
    if (g_resz.out[0].enable || g_resz.out[1].enable) {
        OSA_prfBegin(&videoResizerPrf);
        rc = DRV_reszRun(&g_resz);
        endTaskProfile(&videoResizerPrf, "videoResizerPrf");
        if (rc != 0)
            zlog_error(cat, "DRV_reszRun()");
    }
    if (encId >= 0) {
        int sent = handOver(zelCaptureStream.encIn, encId, &videoEncodeTsk);
        if (sent != OSA_OK)
            return sent;
    }
    if (outId >= 0) {
        // outId may belong to either of two queues; toLvs remembers which one it was taken from.
        int sent = toLvs ? handOver(zelCaptureStream.lvsIn, outId, &lvsTsk)
                         : handOver(zelCaptureStream.jpegIn, outId, &jpegTsk);
        if (sent != OSA_OK)
            return sent;
    }
    return rc;
}

namespace {

// A command seen between frames; true when the task ends.
bool captureCommand(OSA_Task *tsk, OSA_Msg *m)
{
    uint16_t cmd = OSA_msgGetCmd(m);
    zlog_info(cat, "Received CMD = 0x%04x ", cmd);
    if (cmd == ZEL_CMD_STOP) {
        zlog_info(cat, "Deleting thread");
        // The acknowledgement goes out before the driver is shut down, so it confirms receipt of
        // the stop. The state OSA_TSK_DONE is what shows that the device has been closed.
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        DRV_captureStop();
        DRV_captureClose();
        tsk->state = OSA_TSK_DONE;
        zlog_info(cat, "...DONE ");
        return true;
    }
    if (cmd == ZEL_CMD_JPEG_REQUEST) {
        zlog_info(cat, "Requesting JPEG...");
        // Both flags are set together and cleared together when a thumbnail buffer is held.
        // Further requests before that moment merge into one picture.
        g_schedule.thumbRequest = 1;
        jpegRequest = 1;
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        return false;
    }
    zlog_warn(cat, "Unsupported OSA cmd: %0d", cmd);
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    return false;
}

} // namespace

// Lives through three phases: set-up from the create message, a wait for the start command, and
// the frame loop. Once the device is open, each exit closes it, and stops it first if it was
// started.
int VIDEO_captureThread(OSA_Task *tsk, OSA_Msg *msg)
{
    videoCaptureCount = 0;
    const int fps = getVideoFrameRate(frameRateCode());
    DRV_CaptureConfig prm;
    memset(&prm, 0, sizeof prm);
    memset(&g_captureInfo, 0, sizeof g_captureInfo);
    if (OSA_msgGetCmd(msg) != ZEL_CMD_CREATE) {
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        zlog_error(cat, "Creation of VIDEO_captureThread failed.");
        return OSA_FAIL;
    }
    zlog_info(cat, "Creating...");
    zelCaptureStream.encIn.count = ZEL_BUF_COUNT;
    zelCaptureStream.jpegIn.count = ZEL_BUF_COUNT;
    zelCaptureStream.lvsIn.count = ZEL_BUF_COUNT;
    int w = 0, h = 0;
    getVideoResolution(qualityCode(), &w, &h);
    uint16_t width = static_cast<uint16_t>(w), height = static_cast<uint16_t>(h);
    // Changes both values in place. The stream, the schedule and the driver all take the padded
    // size from here on, not the size from the table.
    DRV_imgWidthHeightPad(4, &width, &height);
    zelCaptureStream.width = width;
    zelCaptureStream.height = height;
    // Rounds the line length up to a multiple of 32 bytes: 1280 stays 1280, while 720 becomes 736.
    zelCaptureStream.pitch = static_cast<uint16_t>((width + 31) & ~31);
    zelCaptureStream.heightV = height;
    VIDEO_captureScheduleInit(&g_schedule, fps, height);
    g_encDrop.reset();
    g_lvsDrop.reset();
    g_jpegDrop.reset();
    prm.width = width;
    prm.height = height;
    prm.fps = VIDEO_CAPTURE_FPS; // lower rates come from skipping
    // The creator is released before the device is opened, so it learns the outcome from the task
    // state: OSA_TSK_CREATED or OSA_TSK_FAIL.
    OSA_tskAckOrFreeMsg(msg, OSA_OK);

    zlog_info(cat, "DRV opening ");
    int rc = DRV_captureOpen(&prm, &g_captureInfo);
    if (rc != 0) {
        tsk->state = OSA_TSK_FAIL;
        zlog_error(cat, "DRV_captureOpen Failed.  VIDEO_captureThread creation failed: %0d.", rc);
        return rc;
    }
    zlog_info(cat, "DRV opened ");
    memset(&g_resz, 0, sizeof g_resz);
    zlog_info(cat, "resizer 1 resolution from %d x %d to %d x %d (H:%d V:%d)", g_captureInfo.width,
              g_captureInfo.height, width, height, zelCaptureStream.pitch, height);
    zlog_info(cat, "resizer 2 resolution from %d x %d to %d x %d (H:%d V:%d)", g_captureInfo.width,
              g_captureInfo.height, VIDEO_THUMB_WIDTH, VIDEO_THUMB_HEIGHT, VIDEO_THUMB_WIDTH, VIDEO_THUMB_HEIGHT);
    tsk->state = OSA_TSK_CREATED;

    OSA_Msg *m = nullptr;
    rc = OSA_tskWaitMsg(tsk, &m);
    if (rc != OSA_OK) {
        tsk->state = OSA_TSK_FAIL;
        zlog_error(cat, "Waiting for start message: %0d != %0d ", rc, OSA_OK);
        // The device is open but not started at this point, so it is closed without a stop.
        DRV_captureClose();
        return rc;
    }
    if (OSA_msgGetCmd(m) != ZEL_CMD_START) {
        zlog_error(cat, "Command is not start: 0x%04x ", OSA_msgGetCmd(m));
        OSA_tskAckOrFreeMsg(m, OSA_OK);
        tsk->state = OSA_TSK_FAIL;
        DRV_captureClose();
        return OSA_FAIL;
    }
    zlog_info(cat, "Starting... ");
    DRV_captureStart();
    // The command must be read before the next call, which may free the message.
    zlog_info(cat, "Received CMD = 0x%04x ", OSA_msgGetCmd(m));
    OSA_tskAckOrFreeMsg(m, OSA_OK);
    resetTaskProfile(&videoCapturePrf);
    resetTaskProfile(&videoResizerPrf);
    tsk->state = OSA_TSK_RUNNING;

    for (;;) {
        int id = -1;
        OSA_prfBegin(&videoCapturePrf);
        // Waits without limit for a frame, so commands are looked at between frames, at most one
        // for each frame.
        rc = DRV_isifGetOutBuf(&id, OSA_TIMEOUT_FOREVER);
        endTaskProfile(&videoCapturePrf, "videoCapturePrf");
        if (rc != 0) {
            zlog_error(cat, "DRV_isifGetOutBuf() ");
            tsk->state = OSA_TSK_FAIL;
            DRV_captureStop();
            DRV_captureClose();
            return OSA_FAIL;
        }
        // Without a description the frame is skipped, but its buffer still goes back to the driver
        // below.
        if (const DRV_FrameInfo *frame = DRV_isifGetOutBufInfo(id)) {
            lastCaptureWidth = frame->width;
            lastCaptureHeight = frame->height;
            rc = VIDEO_captureRszFunc(frame);
            // OSA_FAIL is the ordinary result of a dropped frame and stays quiet here; other codes
            // are logged. Neither ends the loop.
            if (rc != 0 && rc != OSA_FAIL)
                zlog_error(cat, "Capture Resize Failure: %0d", rc);
        }
        // The buffer may go back only now, because the resizer step reads the picture straight
        // from it. It is returned whatever that step gave, or the driver would run out of buffers.
        DRV_isifPutOutBuf(id);
        if (OSA_tskCheckMsg(tsk, &m) == 0 && captureCommand(tsk, m))
            return OSA_OK;
    }
}

// ------------------------------------------------- encode and ES-to-TS

namespace {

// One frame's step between two queues: the full input buffer the message
// announced and an empty output buffer.
struct FrameStep {
    StreamQueue &inQ, &outQ;
    // These ids are valid for finish only after take returned 0; after a failed take the buffers
    // are already back in their queues.
    int inId = -1, outId = -1;
    uint8_t *in = nullptr, *out = nullptr;

    FrameStep(StreamQueue &i, StreamQueue &o) : inQ(i), outQ(o) {}

    // 0 with both buffers held; otherwise nothing is held and the frame is
    // dropped (logged through drop).
    int take(DropLog &drop)
    {
        // May wait without limit because the message that led here was sent after its buffer had
        // been queued as full.
        int rc = OSA_bufGetFull(&inQ.queue, &inId, OSA_TIMEOUT_FOREVER);
        if (rc != OSA_OK) {
            zlog_error(cat, "OSA_bufGetFull(%d)", rc);
            return rc;
        }
        rc = OSA_bufGetEmpty(&outQ.queue, &outId, VIDEO_BUF_WAIT_MS);
        if (rc != OSA_OK) {
            drop.failed("OSA_bufGetEmpty(%d)", rc);
            // Returning the input unread is what drops the frame, and it lets the producer use the
            // buffer again.
            OSA_bufPutEmpty(&inQ.queue, inId);
            return rc;
        }
        drop.ok();
        in = bufAddr(inQ, inId);
        out = bufAddr(outQ, outId);
        // Checked once both buffers are held, so that one path can return both.
        if (!in || !out) {
            assertFailed(__FILE__, __func__, __LINE__);
            OSA_bufPutEmpty(&outQ.queue, outId);
            OSA_bufPutEmpty(&inQ.queue, inId);
            return OSA_FAIL;
        }
        return OSA_OK;
    }

    // Passes the output on to the next task (or, when dropped, back to the
    // empty side) and returns the input.
    int finish(bool deliver, OSA_Task *to, OSA_Task *from)
    {
        // Stays OSA_FAIL when the output is not delivered, so the caller sees a dropped frame as a
        // failed step.
        int rc = OSA_FAIL;
        if (!deliver) {
            OSA_bufPutEmpty(&outQ.queue, outId);
        } else if ((rc = OSA_bufPutFull(&outQ.queue, outId)) != OSA_OK) {
            zlog_error(cat, "OSA_bufPutFull(%d) ", outId);
        } else if (OSA_tskSendMsg(to, from, ZEL_CMD_NEW_DATA, nullptr, 0) != OSA_OK) {
            zlog_error(cat, "OSA_tskSendMsg(ZEL_CMD_NEW_DATA) ");
        }
        // Reached on each path, delivered or not, so the producer gets its buffer back. It comes
        // last because the output has to be complete before the input can be overwritten.
        if (OSA_bufPutEmpty(&inQ.queue, inId) != OSA_OK)
            zlog_error(cat, "OSA_bufPutEmpty(%d) ", inId);
        return rc;
    }
};

// ----- encode

uint32_t g_encWidth16 = 0, g_encHeight16 = 0, g_encFps = 0, g_encHeight = 0;
// Starts at the configured rate and is handed by address to VIDEO_encoderRateSwitch on each frame,
// which returns nonzero when the encoder is to be given another rate.
uint32_t g_rateMarker = 0;
DropLog g_esDrop("encoded video");

int createVideoEncoder(void)
{
    zelEncodeStream.es.count = ZEL_BUF_COUNT;
    zelEncodeStream.ts.count = ZEL_BUF_COUNT;
    int w = 0, h = 0;
    getVideoResolution(qualityCode(), &w, &h);
    const int fps = getVideoFrameRate(frameRateCode());
    uint8_t rec[VIDEO_ENC_CREATE_SIZE];
    // Width and height come from the resolution table, while pitch and height of the input buffer
    // come from the capture stream, whose values may be padded.
    VIDEO_encCreateRecord(rec, VIDEO_ENC_MAIN, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                          zelCaptureStream.pitch, zelCaptureStream.height,
                          getCodecBitrate(qualityCode(), frameRateCode()), static_cast<uint32_t>(fps));
    ALG_VidEncCreate prm;
    static_assert(sizeof prm == VIDEO_ENC_CREATE_SIZE, "creation record");
    // The record is built as bytes and copied into the library's structure; the size check above
    // stops the build if the two layouts differ in length.
    memcpy(&prm, rec, sizeof prm);
    zelEncodeStream.encoder = ALG_vidEncCreate(&prm);
    zelEncodeStream.frameCount = 0;
    // Taken from the creation record and not from w and h, so the start offsets are worked out
    // with the size the encoder was really given.
    g_encWidth16 = prm.width;
    g_encHeight16 = prm.height;
    g_encHeight = static_cast<uint32_t>(h);
    g_encFps = static_cast<uint32_t>(fps);
    g_rateMarker = g_encFps;
    g_esDrop.reset();
    resetTaskProfile(&videoEncodePrf);
    if (!zelEncodeStream.encoder) {
        zlog_error(cat, "ALG_vidEncCreate() ");
        return OSA_FAIL;
    }
    return OSA_OK;
}

void deleteVideoEncoder(void)
{
    // The check covers a creation that failed, and clearing the handle below makes a repeated call
    // harmless.
    if (zelEncodeStream.encoder)
        ALG_vidEncDelete(zelEncodeStream.encoder);
    zelEncodeStream.encoder = nullptr;
}

int VIDEO_encodeTskRun(void)
{
    FrameStep step(zelCaptureStream.encIn, zelEncodeStream.es);
    int rc = step.take(g_esDrop);
    if (rc != OSA_OK)
        return rc;
    uint8_t *in = step.in, *out = step.out;
    ++zelEncodeStream.frameCount;
    // Timing begins once both buffers are held, so waiting for other tasks does not count as
    // encoding time.
    OSA_prfBegin(&videoEncodePrf);

    FrameHeader h;
    frameHeaderGet(in, &h);
    uint32_t x = 0, y = 0;
    // Works out where in the input picture encoding starts, from the picture size in the header
    // and the encoder's own size.
    VIDEO_encodeStart(&h, g_encWidth16, g_encHeight16, &x, &y);
    const uint32_t rate = VIDEO_encoderRateSwitch(&g_rateMarker, lvsRunning, static_cast<int>(g_encHeight),
                                                  static_cast<int>(g_encFps));
    // Zero means no change. The encoder takes the rate in thousandths, so 15 frames a second is
    // passed as 15000.
    if (rate != 0)
        ALG_vidEncSetFramerate(zelEncodeStream.encoder, rate * 1000);

    ALG_VidEncRunIn runIn;
    memset(&runIn, 0, sizeof runIn);
    runIn.startX = static_cast<uint16_t>(x);
    runIn.startY = static_cast<uint16_t>(y);
    runIn.inAddr = in + ZEL_BUF_HEADER_SIZE;
    runIn.outAddr = out + ZEL_BUF_HEADER_SIZE;
    // The encoder writes behind the header, so the header area is taken off the space it may fill.
    runIn.outBufSize = step.outQ.size - ZEL_BUF_HEADER_SIZE;
    ALG_VidEncRunOut runOut;
    memset(&runOut, 0, sizeof runOut);
    // Held for the encoder run alone, so other holders of codecMutex wait for one frame at most
    // and not for the queue steps.
    pthread_mutex_lock(&codecMutex);
    rc = ALG_vidEncRun(zelEncodeStream.encoder, &runIn, &runOut);
    pthread_mutex_unlock(&codecMutex);
    if (rc != 0) {
        zlog_error(cat, "ALG_vidEncRun() ");
        // A failed run still goes on as a frame of zero bytes, which keeps both buffers moving.
        runOut.bytes = 0;
    }
    h.bytes = runOut.bytes;
    h.keyFrame = runOut.isKeyFrame;
    // The input's header is copied first and the updated fields are written over it. In the other
    // order the copy would undo the new byte count and key-frame flag.
    memcpy(out, in, ZEL_FRAME_HEADER_SIZE);
    frameHeaderPut(out, &h);

    rc = step.finish(true, &videoEs2TsTsk, &videoEncodeTsk);
    endTaskProfile(&videoEncodePrf, "videoEncodePrf");
    return rc;
}

// ----- ES-to-TS

// The recording's video continuity counter: never reset, so that the
// packets of consecutive recordings keep counting.
uint8_t g_videoCc = 0;
DropLog g_tsDrop("packetised video");

int createEs2Ts(void)
{
    g_tsDrop.reset();
    resetTaskProfile(&videoEs2TsPrf);
    return OSA_OK;
}

int VIDEO_tsMuxTskRun(void)
{
    FrameStep step(zelEncodeStream.es, zelEncodeStream.ts);
    int rc = step.take(g_tsDrop);
    if (rc != OSA_OK)
        return rc;
    OSA_prfBegin(&videoEs2TsPrf);
    // Fetched once for each frame and kept as a constant copy, so the whole frame is packetised
    // with one position.
    const gpsLocationData_t gps = currGpsData.take();
    // a dropped frame (logged) leaves the output untouched: back it goes,
    // without a message
    const bool ok = esToTsconvert(step.in, step.inQ.size, step.out, step.outQ.size, &g_videoCc, &gps,
                                  DM365MM_memcpy) == 0;
    rc = step.finish(ok, &tsMuxTsk, &videoEs2TsTsk);
    endTaskProfile(&videoEs2TsPrf, "videoEs2TsPrf");
    return rc;
}

// The entries are matched by position, so their order must follow TaskSteps; a null entry means
// this task has no such step.
const TaskSteps kEncode = {
    {"VIDEO_encodeThread", "Creating... ", "Starting...", "...DONE ", ZLOG_LEVEL_INFO,
     "ENCODE: Unknown CMD = 0x%04x ", ZLOG_LEVEL_NOTICE, nullptr},
    createVideoEncoder, nullptr, nullptr, VIDEO_encodeTskRun, nullptr, deleteVideoEncoder};
const TaskSteps kEs2Ts = {
    {"VIDEO_es2TsThread", "Creating... ", "Starting...", "...DONE ", ZLOG_LEVEL_INFO, "Unknown CMD = 0x%04x ",
     ZLOG_LEVEL_WARN, nullptr},
    createEs2Ts, nullptr, nullptr, VIDEO_tsMuxTskRun, nullptr, nullptr};

} // namespace

int VIDEO_encodeThread(OSA_Task *tsk, OSA_Msg *msg)
{
    return runTask(tsk, msg, kEncode);
}

int VIDEO_es2TsThread(OSA_Task *tsk, OSA_Msg *msg)
{
    return runTask(tsk, msg, kEs2Ts);
}
