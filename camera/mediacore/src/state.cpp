// mediacore's process-wide state and the configuration fields it reads.
#include "mediacore.h"

#include "av_tasks.h"
#include "mux_task.h"

#include "camcore.h"
#include "telemetry.h"

#include <ipnc/alg.h>
#include <ipnc/drv.h>

#include <cstring>

// Defines the state that the pipeline tasks and the control code share. Many of the names below
// are references bound to fields of mediaHw, so code using the short name and code handed the
// structure work on the same storage. GPS data goes through a lock, while configuration fields are
// read straight from the mapped record. initMediaHw fills the table of driver and daemon calls and
// the profile pointers used by code that holds only the structure.
MediaHwState mediaHw;

// A reference to the pointer itself, so mapping or unmapping the record through either name is
// seen through both.
configParams_t *&cfgSharedMemory = mediaHw.cfg;
int tsSharedMemory = -1;
int lvsSharedMemory = -1;
void *&preEvtSharedMemory = mediaHw.preEvtSharedMemory;
int msgQueue = -1;

int16_t &encodersRunning = mediaHw.encodersRunning, &micFault = mediaHw.micFault,
        &sensorCfgFailed = mediaHw.sensorCfgFailed, &sensorConfigured = mediaHw.sensorConfigured,
        &twoPieceReady = mediaHw.twoPieceReady, &inSensorConfig = mediaHw.inSensorConfig,
        &recButtonPressed = mediaHw.recButtonPressed, &forceSensorDetect = mediaHw.forceSensorDetect,
        &inSleepMode = mediaHw.inSleepMode, &isUnitDocked = mediaHw.isUnitDocked,
        &storageError = mediaHw.storageError, &perfEnabled = mediaHw.perfEnabled;
int32_t &prevSensorLockState = mediaHw.prevSensorLockState, &nightTimeMode = mediaHw.nightTimeMode,
        &perfPeriod = mediaHw.perfPeriod, &perfCounter = mediaHw.perfCounter;
uint8_t &simVideoStall = mediaHw.simVideoStall, &simAudioStall = mediaHw.simAudioStall,
        &simStartGrace = mediaHw.simStartGrace, &simPersist = mediaHw.simPersist,
        &avStartGrace = mediaHw.avStartGrace;
// Bound to the atomics, not to copies of their values, so access through these names stays atomic.
std::atomic<int16_t> &recStarted = mediaHw.recStarted, &preEvtBuffering = mediaHw.preEvtBuffering;
std::atomic<uint32_t> &videoCaptureCount = mediaHw.videoCaptureCount, &audioCaptureCount = mediaHw.audioCaptureCount;

Flag16 lvsRunning, muteAudio, initFailed, encodingDenied, gpsDebug;
SharedWord<uint32_t> extInputActionBits;
GpsRecord currGpsData;
zelSubParams subParams;
SharedWord<uint32_t> lastCaptureWidth, lastCaptureHeight;
Flag16 jpegRequest;
Flag16 audioTaskEnding;

pthread_mutex_t codecMutex;

// Replaces the whole record, including a score set earlier by setTimeAccuracyScore. Input shorter
// than the record leaves the remaining bytes zero, and longer input is cut off at the record's
// size. The copy is built before the lock is taken, so readers wait only for the assignment.
void GpsRecord::publish(const void *bytes, size_t n)
{
    gpsLocationData_t r = {};
    memcpy(&r, bytes, n < sizeof r ? n : sizeof r);
    std::lock_guard<std::mutex> g(lock_);
    record_ = r;
}

void GpsRecord::setTimeAccuracyScore(uint32_t score)
{
    std::lock_guard<std::mutex> g(lock_);
    record_.timeAccuracyScore = score;
}

// Returns a copy made under the lock, so the caller's fields all belong to one state of the record
// and can be used without holding it.
gpsLocationData_t GpsRecord::take() const
{
    std::lock_guard<std::mutex> g(lock_);
    return record_;
}

// The record is written by other processes while we read it: each field is
// read once, as one naturally aligned load; 0 while the record is not mapped.
namespace {
template <typename T> T cfgRead(T configParams_t::*field)
{
    // Relaxed loads give no order between fields: two reads in a row may straddle an update. A
    // caller cannot tell an unmapped record from a stored 0.
    return cfgSharedMemory ? __atomic_load_n(&(cfgSharedMemory->*field), __ATOMIC_RELAXED) : T();
}
} // namespace

uint8_t cfgAudioDisabled(void) { return cfgRead(&configParams_t::audioDisabled); }
uint8_t cfgPreEventAudio(void) { return cfgRead(&configParams_t::preEventAudio); }
uint32_t cfgPreEventSetting(void) { return cfgRead(&configParams_t::preEventSetting); }
uint8_t cfgRecordToStorage(void) { return cfgRead(&configParams_t::alwaysRecordToStorage); }
uint32_t cfgVideoQuality(void) { return cfgRead(&configParams_t::videoQuality); }
uint32_t cfgVideoFrameRate(void) { return cfgRead(&configParams_t::videoFrameRate); }

void setPowerMode(const char *mode)
{
    setStrValue(POWER_MODE_PATH, mode);
}

// Once initFailed is 1, startMediaCore returns without creating a task.
void reportFatalInitError(void)
{
    send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    initFailed = 1;
}

namespace {
// Stores addresses, not values, so the table follows the live counters.
void pointProfile(MediaProfileIndex i, OSA_PrfHndl &prf)
{
    mediaHw.profiles[i].totalTime = &prf.totalTime;
    mediaHw.profiles[i].maxTime = &prf.maxTime;
    mediaHw.profiles[i].count = &prf.count;
}
} // namespace

void initMediaHw(void)
{
    MediaHwOps &ops = mediaHw.ops;
    ops.drvInit = DRV_init;
    ops.drvExit = DRV_exit;
    ops.algSysInit = ALG_sysInit;
    ops.imgsRegSet = DRV_imgsZelRegSet;
    ops.imgsRegReset = DRV_imgsZelRegReset;
    ops.powerUp = DRV_powerUp;
    ops.powerDown = DRV_powerDown;
    ops.startEncoders = startEncoders;
    ops.reportFatalInitError = reportFatalInitError;
    ops.checkAudioInput = checkAudioInput;
    // These adapters take int and cast to the unsigned parameters; a negative argument such as -1
    // would arrive as 4294967295.
    ops.getVideoFrameRate = [](int code) { return getVideoFrameRate(static_cast<uint32_t>(code)); };
    ops.getCodecBitrate = [](int quality, int rate) {
        return static_cast<int>(getCodecBitrate(static_cast<uint32_t>(quality), static_cast<uint32_t>(rate)));
    };
    ops.localeIsUK = localeIsUK;
    pointProfile(PRF_CAPTURE, videoCapturePrf);
    pointProfile(PRF_ENCODE, videoEncodePrf);
    pointProfile(PRF_RESIZER, videoResizerPrf);
    pointProfile(PRF_JPEG, jpegPrf);
    pointProfile(PRF_AUDIO, audioPrf);
    pointProfile(PRF_TSMUX, tsMuxPrf);
}

// Any nonzero low is stored as 1. Relaxed order is enough because no other data is handed over
// with the flag.
void subtitlesSetLowBattery(int low)
{
    // read by the multiplexer task, which redraws the label
    __atomic_store_n(&subParams.lowBattery, static_cast<int16_t>(low ? 1 : 0), __ATOMIC_RELAXED);
}
