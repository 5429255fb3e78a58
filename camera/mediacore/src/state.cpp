// mediacore's process-wide state and the configuration fields it reads.
#include "mediacore.h"

#include "camcore.h"

configParams_t *cfgSharedMemory = nullptr;
int tsSharedMemory = -1;
int lvsSharedMemory = -1;
void *preEvtSharedMemory = nullptr;
int msgQueue = -1;

Flag16 encodersRunning, recStarted, preEvtBuffering, lvsRunning, muteAudio, micFault, initFailed, sensorCfgFailed,
    sensorConfigured, twoPieceReady, inSensorConfig, recButtonPressed{1}, forceSensorDetect, inSleepMode,
    isUnitDocked, encodingDenied, storageError, perfEnabled, gpsDebug;
SharedWord<int32_t> prevSensorLockState{1}, nightTimeMode, perfPeriod, perfCounter;
SharedWord<uint32_t> extInputActionBits;
SharedWord<uint8_t> simVideoStall, simAudioStall, simStartGrace, simPersist, avStartGrace;
SharedWord<uint32_t> videoCaptureCount, audioCaptureCount;
uint8_t currGpsData[32];
SharedWord<uint32_t> lastCaptureWidth, lastCaptureHeight;
Flag16 jpegRequest;
Flag16 audioTaskEnding;

pthread_mutex_t codecMutex;

// The record is written by other processes while we read it: each field is
// read once, as one naturally aligned load; 0 while the record is not mapped.
namespace {
template <typename T> T cfgRead(T configParams_t::*field)
{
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

void reportFatalInitError(void)
{
    send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    initFailed = 1;
}
