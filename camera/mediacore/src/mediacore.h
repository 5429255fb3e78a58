// mediacore's process-wide state and the interfaces between its parts: the
// control loop, the task control, the stream buffers, the task bodies and
// the routines of the sensor head, audio, pre-event and subtitle code.
//
// Flags shared between the control loop and the pipeline tasks are relaxed
// atomics (SharedWord, or the atomics of MediaHwState): one thread writes
// each, others read it without a lock, and no ordering between different
// flags is implied. The plain words of MediaHwState belong to the loop.
#ifndef MEDIACORE_MEDIACORE_H
#define MEDIACORE_MEDIACORE_H

#include "cam_common.h"
#include "mediahw/mediahw.h"
#include "mediasub/subtitles.h"
#include "stream_buffers.h"
#include "video_params.h"

#include <ipnc/drv.h>
#include <ipnc/osa.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A word written by one thread and read by others without a lock.
template <typename T> class SharedWord {
public:
    constexpr SharedWord(T v = T()) : v_(v) {}
    SharedWord(const SharedWord &) = delete;
    SharedWord &operator=(const SharedWord &) = delete;
    operator T() const { return v_.load(std::memory_order_relaxed); }
    SharedWord &operator=(T v)
    {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    // For counters with a single writer.
    T operator++() { return v_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<T> v_;
};

using Flag16 = SharedWord<int16_t>;

// ---------------------------------------------------------------- task ids

// Task commands (16-bit, at byte 16 of a task message).
enum : uint16_t {
    ZEL_CMD_CREATE = 768,
    ZEL_CMD_STOP = 769,
    ZEL_CMD_START = 770,
    ZEL_CMD_NEW_DATA = 771,
    ZEL_CMD_NEW_AUDIO = 772,
    ZEL_CMD_AUD_CHANGE = 773,
    ZEL_CMD_JPEG_REQUEST = 774,
};

// The seven pipeline tasks.
extern OSA_Task videoCaptureTsk;
extern OSA_Task audioTsk;
extern OSA_Task videoEncodeTsk;
extern OSA_Task videoEs2TsTsk;
extern OSA_Task jpegTsk;
extern OSA_Task lvsTsk;
extern OSA_Task tsMuxTsk;

// Task bodies. Each follows the task protocol: the first message is
// ZEL_CMD_CREATE (configure, acknowledge, state 1), the next ZEL_CMD_START
// (acknowledge, state 2), then work until ZEL_CMD_STOP (release, state 3).
// Capture, encode and ES-to-TS are in video_tasks.cpp; audio, thumbnail and
// live view in av_tasks.cpp; the multiplexer in mux_task.cpp.
int VIDEO_captureThread(OSA_Task *tsk, OSA_Msg *msg);
int AUDIO_Thread(OSA_Task *tsk, OSA_Msg *msg);
int VIDEO_encodeThread(OSA_Task *tsk, OSA_Msg *msg);
int VIDEO_es2TsThread(OSA_Task *tsk, OSA_Msg *msg);
int JPEG_Thread(OSA_Task *tsk, OSA_Msg *msg);
int LVS_Thread(OSA_Task *tsk, OSA_Msg *msg);
int TsMux_Thread(OSA_Task *tsk, OSA_Msg *msg);
// One frame's resizer pass of the capture task: 0 or the first error.
int VIDEO_captureRszFunc(const DRV_FrameInfo *frame);

// Longest wait of a producer task for an empty buffer of its output queue;
// after it the frame (or that output) is dropped and logged.
enum { VIDEO_BUF_WAIT_MS = 20 };

// Task profiles of the video tasks (reported by the periodic checks).
extern OSA_PrfHndl videoCapturePrf, videoResizerPrf, videoEncodePrf, videoEs2TsPrf;
// Closes a profile interval of a task's per-buffer work; past 100 ms logs
// "==> <name>.maxTime = %d ms " (warning) and restarts the maximum. The
// loop's performance report reads and clears the same records: tasks reset
// and close their profiles only through these two (under
// mediaHw.profileLock); OSA_prfBegin touches nothing the report reads.
void endTaskProfile(OSA_PrfHndl *prf, const char *name);
void resetTaskProfile(OSA_PrfHndl *prf);

// Task control: 0 on success.
int createTsk(OSA_Task *tsk, OSA_TaskBody body, int priority);
int startTsk(OSA_Task *tsk);
int stopTsk(OSA_Task *tsk);
int deleteTsk(OSA_Task *tsk);
// SCHED_FIFO middle priority, or 0 (default policy) when real-time
// priority is switched off (environment MEDIACORE_NO_RT=1).
int taskPriority(void);
// Polls of createTsk/startTsk/stopTsk: 100 polls, 100 ms apart (OSA_waitMsecs,
// so ZEL_TIME_SCALE shortens them).
enum { TASK_POLL_COUNT = 100, TASK_POLL_MS = 100 };

// 1 refused, 0 nothing to start or started, -1 failed on board type 4.
int startEncoders(void);
int startMediaCore(void);
// 0, or negative when deleting the multiplexer task failed.
int stopMediaCore(void);

extern pthread_mutex_t codecMutex;

// ----------------------------------------------------------- stream buffers

// Buffers start with the FrameHeader of stream_buffers.h; data from byte
// ZEL_BUF_HEADER_SIZE (128).

struct StreamQueue {
    int count = 0;            // buffers (0: queue not created)
    uint32_t size = 0;        // bytes of each
    int created = 0;          // OSA_bufCreate succeeded
    OSA_BufCreate bufs = {};  // addresses (virtual 0: not allocated)
    OSA_BufQueue queue;
};

struct zelCaptureStream_t {
    uint16_t width = 0;       // recording picture
    uint16_t height = 0;
    uint16_t pitch = 0;       // width rounded up to 32
    uint16_t heightV = 0;     // height again (the encoder's view)
    StreamQueue encIn;        // capture -> encode
    StreamQueue jpegIn;       // capture -> thumbnail
    StreamQueue lvsIn;        // capture -> live view
};
struct zelEncodeStream_t {
    StreamQueue es;           // encode -> ES-to-TS
    StreamQueue ts;           // ES-to-TS -> multiplexer (ZEL_CMD_NEW_DATA to tsMuxTsk)
    void *encoder = nullptr;  // the main H.264 encoder while the encode task runs
    uint32_t frameCount = 0;  // frames the encode task took
};
struct zelAudioStream_t {
    StreamQueue ts;           // audio -> multiplexer
};

extern zelCaptureStream_t zelCaptureStream;
extern zelEncodeStream_t zelEncodeStream;
extern zelAudioStream_t zelAudioStream;

// Sizes and counts from ZEL_bufPlan; packetised-video buffers prepared by
// prepareVideoTsBuffer.
void ZEL_bufAlloc(void);
void ZEL_bufFree(void);

// The live-view ring "lvs" (lvsSharedMemory): the loop opens (emptied) and
// closes it; the live-view task and the multiplexer's audio path write
// through writeLiveView, one at a time. writeLiveView returns the ring's
// result (-1 when closed or full).
void openLiveView(void);
void closeLiveView(void);
int writeLiveView(const void *data, uint32_t length);

// ------------------------------------------------------------- daemon state

// The sensor-head, periodic-check and pre-event state (mediahw). The names
// below that it covers are references into it.
extern MediaHwState mediaHw;
// Fills mediaHw.ops and its profile pointers; startUp calls it first.
void initMediaHw(void);

extern configParams_t *&cfgSharedMemory;
extern int tsSharedMemory;
extern int lvsSharedMemory;
extern void *&preEvtSharedMemory;
extern int msgQueue;

// Loop-thread flags kept in mediaHw (plain words: only the loop touches them).
extern int16_t &encodersRunning, &micFault, &sensorCfgFailed, &sensorConfigured, &twoPieceReady, &inSensorConfig,
    &recButtonPressed, &forceSensorDetect, &inSleepMode, &isUnitDocked, &storageError, &perfEnabled;
extern int32_t &prevSensorLockState, &nightTimeMode, &perfPeriod, &perfCounter;
extern uint8_t &simVideoStall, &simAudioStall, &simStartGrace, &simPersist, &avStartGrace;
// Read by the pipeline tasks (atomics in mediaHw).
extern std::atomic<int16_t> &recStarted, &preEvtBuffering;
// Written by the capture and audio tasks.
extern std::atomic<uint32_t> &videoCaptureCount, &audioCaptureCount;

extern Flag16 lvsRunning, muteAudio, initFailed, encodingDenied, gpsDebug;
extern SharedWord<uint32_t> extInputActionBits;
// The last GPS record: the loop publishes it (MSG_GPS_DATA, and the score
// word at the encoders' start), the multiplexer and the ES-to-TS task take
// copies. Both happen whole, under the record's own lock.
class GpsRecord {
public:
    // The first n bytes (at most 32) from bytes, the rest 0.
    void publish(const void *bytes, size_t n);
    void setTimeAccuracyScore(uint32_t score);
    gpsLocationData_t take() const;

private:
    mutable std::mutex lock_;
    gpsLocationData_t record_ = {};
};
extern GpsRecord currGpsData;

// The subtitle display set: the loop configures it and draws the GPS
// position; the multiplexer copies it and draws time and labels.
extern zelSubParams subParams;

// Last frame the capture task took: its size and count since the start.
extern SharedWord<uint32_t> lastCaptureWidth, lastCaptureHeight;
// Thumbnail requested (set by the capture task on ZEL_CMD_JPEG_REQUEST).
extern Flag16 jpegRequest;
// Set by deleteTsk before it ends the audio task: the audio body loops on
// driver reads, which a delete does not interrupt, so it looks here.
extern Flag16 audioTaskEnding;

// Configuration fields the daemon reads (0 while the record is not mapped).
uint8_t cfgAudioDisabled(void);
uint8_t cfgPreEventAudio(void);
uint32_t cfgPreEventSetting(void);
uint8_t cfgRecordToStorage(void);
uint32_t cfgVideoQuality(void);
uint32_t cfgVideoFrameRate(void);

// Power-mode attribute.
#define POWER_MODE_PATH "/sys/power/zel/mode"
void setPowerMode(const char *mode);

// MSG_ERROR 100 to lifecycled; sets initFailed.
void reportFatalInitError(void);

// ----------------------------------------------------------- control loop

// Start-up steps after the options (signals, logging, segments, drivers,
// queue), the loop, and the shutdown; main() runs them in this order.
struct DaemonOptions {
    bool background = false;
};
// 0 with *opts set; -1 after printing the usage lines.
int parseOptions(int argc, char **argv, DaemonOptions *opts);
void startUp(const DaemonOptions &opts);
// Handles one received message (count bytes as receive_msg returned them);
// returns true for MSG_PWR_DOWN.
bool handleMessage(const CamIpcMsg *msg, int count);
// One pass: at most one message, the checks, the 100 ms sleep. True when the
// pass handled MSG_PWR_DOWN.
bool loopPass(void);
// Returns the process status.
int shutDown(const char *argv0);

// ------------------------------------------ routines of the other parts
// The sensor head, LEDs, FPGA, periodic checks and pre-event ring come from
// mediahw (called with mediaHw), the subtitle set from mediasub (subParams).

// Writes the sensor FPGA's live_audio attribute.
void setLiveAudio(int on);

// Audio: the microphone check; the result of the last read (1024 for a full
// block) or the driver's open error.
int checkAudioInput(void);

// Low-battery field of the subtitle state (the multiplexer redraws it).
void subtitlesSetLowBattery(int low);

// Packetised-video buffers: writes the prebuilt TS packet blocks into one
// buffer (data from byte 128).
void prepareVideoTsBuffer(uint8_t *buf, uint32_t size);

#endif
