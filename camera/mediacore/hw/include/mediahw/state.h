/*
 * State of the capture daemon that the sensor-head, periodic-check and
 * pre-event routines share with the daemon's control loop.
 *
 * The daemon owns one MediaHwState for the process and keeps these
 * variables there (not in separate globals): the loop reads and writes the
 * plain fields; the pipeline tasks write videoCaptureCount and
 * audioCaptureCount and read recStarted and preEvtBuffering, which are
 * relaxed atomics for that reason. Every routine of this library runs on
 * the loop's thread.
 *
 * The calls this library makes into the capture platform, into the
 * daemon's own start-up and pipeline code and into the codec and telemetry
 * code go through MediaHwOps, filled once at start-up. A hook left null
 * counts as a failing call (-1) and does nothing else.
 */
#ifndef MEDIAHW_STATE_H
#define MEDIAHW_STATE_H

#include <atomic>
#include <mutex>
#include <cstdint>

struct configParams_t;

/* The head kind the LEDs follow: 1 no LEDs, 3 shirt-mounted head, any
 * other value the cable head. Process-wide and exported (initially 0); set
 * from twoPieceSensorType() whenever a head starts up. */
extern "C" int sensorType;

struct MediaHwOps {
    /* capture platform */
    int (*drvInit)(void);          // DRV_init
    int (*drvExit)(void);          // DRV_exit
    int (*algSysInit)(void);       // ALG_sysInit
    int (*imgsRegSet)(void);       // DRV_imgsZelRegSet
    int (*imgsRegReset)(void);     // DRV_imgsZelRegReset
    int (*powerUp)(void);          // DRV_powerUp
    int (*powerDown)(void);        // DRV_powerDown
    /* the daemon */
    int (*startEncoders)(void);         // 1 refused, 0 started or nothing to do, -1 failed
    void (*reportFatalInitError)(void); // MSG_ERROR 100 and initFailed
    int (*checkAudioInput)(void);       // microphone check: below 1 is a fault
    /* codec settings and the telemetry packet */
    int (*getVideoFrameRate)(int code);
    int (*getCodecBitrate)(int quality, int frameRateCode);
    void (*localeIsUK)(uint8_t uk);
};

/* One task profile as the performance report reads it: total time (ms),
 * longest single run (ms) and number of runs. Null pointers: not reported.
 * The tasks update these words under MediaHwState::profileLock, which the
 * report holds while it reads and clears them. */
struct MediaTaskProfile {
    uint32_t *totalTime = nullptr;
    uint32_t *maxTime = nullptr;
    uint32_t *count = nullptr;
};

/* Report order: capture, encode, resizer, JPEG, live view, audio, mux. */
enum MediaProfileIndex {
    PRF_CAPTURE,
    PRF_ENCODE,
    PRF_RESIZER,
    PRF_JPEG,
    PRF_LVS,
    PRF_AUDIO,
    PRF_TSMUX,
    PRF_COUNT
};

struct MediaHwState {
    MediaHwOps ops{};

    /* mapped configuration record (cfgSharedMemory); null until mapped */
    configParams_t *cfg = nullptr;

    /* daemon flags (0 or 1) and values, written by the loop */
    int16_t twoPieceReady = 0;     // MSG_FPGA_AVAILABLE
    int16_t inSleepMode = 0;       // MSG_SYS_SLEEP .. MSG_SYS_WAKEUP
    int16_t isUnitDocked = 0;      // MSG_DOCKED .. MSG_UNDOCKED
    int16_t encodersRunning = 0;   // startMediaCore .. stopMediaCore
    int16_t storageError = 0;      // storage error 277/278 raised
    int16_t micFault = 0;          // microphone check failed
    int16_t sensorConfigured = 0;  // drivers and algorithms initialised
    int16_t sensorCfgFailed = 0;   // direct sensor programming failed
    int16_t inSensorConfig = 0;    // a head start-up is in progress or failed
    int16_t recButtonPressed = 1;  // the head's record button is held
    int16_t forceSensorDetect = 0; // check the link while asleep
    int32_t prevSensorLockState = 1; // 0 unknown/failed, 1 disconnected, 2 connected
    int32_t nightTimeMode = 0;       // last MSG_NIGHT_TIME value
    std::atomic<int16_t> recStarted{0};      // read by the tasks
    std::atomic<int16_t> preEvtBuffering{0}; // read by the multiplexer

    /* pre-event ring header (preEvtSharedMemory); null while not mapped */
    void *preEvtSharedMemory = nullptr;

    /* performance report (MSG_MEDIACORE_PERF) */
    int16_t perfEnabled = 0;
    int32_t perfPeriod = 0;
    int32_t perfCounter = 0; // passes since the last report
    MediaTaskProfile profiles[PRF_COUNT];
    std::mutex profileLock; // over the words the profiles point at

    /* frame supervision */
    std::atomic<uint32_t> videoCaptureCount{0}; // written by the capture task
    std::atomic<uint32_t> audioCaptureCount{0}; // written by the audio task
    int32_t passCounter = 0; // passes since the last supervision block
    uint32_t lastVideoCount = 0;
    uint32_t lastAudioCount = 0;
    uint32_t avCheckCount = 0;
    uint32_t avFaultCount = 0;
    uint8_t videoFaultActive = 0; // 302 raised and not cleared
    uint8_t audioFaultActive = 0; // 402 raised and not cleared
    uint8_t avStartGrace = 0;     // set by the pipeline start
    /* debug bits of MSG_MEDIACORE_EXTRA_DEBUG */
    uint8_t simVideoStall = 0;
    uint8_t simAudioStall = 0;
    uint8_t simStartGrace = 0;
    uint8_t simPersist = 0;
};

#endif
