/*
 * panelctl: the camera's user interface daemon. Its logic lives in the
 * static library panelctl_core, which the program and the tests link.
 *
 * Threads: the main thread runs the message loop (daemon.cpp); the worker
 * slots (workers.cpp) run the screen, key and LED threads and the short
 * indicator workers; camcore's timer thread runs the timer callbacks. All
 * state changes go through the state stacks (states.h). The daemon-wide
 * words below are relaxed atomics: one side writes, the others read.
 */
#ifndef PANELCTL_PANELCTL_H
#define PANELCTL_PANELCTL_H

#include "cam_common.h"
#include "camcore.h"
#include "states.h"

#include <atomic>
#include <cstdint>
#include <string>

// ---- daemon-wide words (daemon.cpp) ----
extern int standaloneMode;
extern int backgroundMode;
extern configParams_t *cfgSharedMemory;
extern int ulSharedMemory;
extern std::atomic<uint32_t> nextAlertTick;
extern std::atomic<uint32_t> maxEventTick;
extern std::atomic<camTimer_t> autoDimTimer;
extern std::atomic<camTimer_t> storageDisplayTimer;
extern std::atomic<camTimer_t> checkoutAlertTimer;
extern std::atomic<camTimer_t> infoCycleDelayTimer;
extern std::atomic<camTimer_t> fatCheckTimer;
extern std::atomic<bool> batteryWarningSent;
enum { LED_REASON_SENSOR, LED_REASON_LOW_BATTERY, LED_REASON_ERROR, LED_REASON_MUTED, LED_REASON_HOST,
       LED_REASON_EXPORT, LED_REASON_SD_FULL, LED_REASON_COUNT };
extern std::atomic<bool> ledBlinkReasons[LED_REASON_COUNT];
extern std::atomic<bool> chargeStartRecorded;
extern std::atomic<uint32_t> chargeStartTick;
extern std::atomic<bool> batteryFullReported;
extern std::atomic<int> undockChargeCheckMinVoltage;
extern std::atomic<int> undockChargeCheckTime;
extern std::atomic<uint32_t> numberOfRecordings;
extern std::atomic<int> sdPercent;
extern std::atomic<int> sdUsed;
extern std::atomic<int> downloadPercent;
struct UploadStatus {
    std::atomic<uint16_t> criticalPercent{0};
    std::atomic<uint64_t> bytesTransferred{0}; // all ones: not available
};
extern UploadStatus uploadStatus;
extern std::atomic<bool> criticalComplete;
extern std::atomic<uint64_t> totalEvtBytes;
extern std::atomic<uint32_t> recordingsToExport;
// The tag text of the last MSG_REMOTE_EVT_TAG (at most 127 characters).
std::string uiRemoteEventTag();

// The configuration record: the mapped segment, or a zeroed stand-in when
// none is mapped (standalone, or the queue could not be started).
configParams_t *uiConfig();

// ---- start-up, loop, shut-down (daemon.cpp) ----
// The whole daemon: options, start-up, loop, shut-down; main's result.
int panelctlMain(int argc, char **argv);
// Handles one received message (id at byte 0, payload from byte 6); true
// when it was MSG_PWR_DOWN.
bool uiHandleMessage(const CamIpcMsg &msg);
// The periodic checks of one loop pass on the top of the run stack.
void uiPeriodicChecks();
// The checkout alert replay of one loop pass.
void uiCheckoutReplay();
// Carries out a SIGIO noticed since the last pass.
void uiServiceSignals();

// ---- event processors (processors.cpp) ----
extern std::atomic<int> catIdx;
extern std::atomic<uint32_t> inError;
extern std::atomic<bool> sensorErrorDismissed;
extern std::atomic<bool> sensorDisconnected;
extern std::atomic<uint32_t> uiGPS_FixQuality;
extern std::atomic<bool> firstGpsLockSeen;
// The error screen's text (errorBuffer): at most 8 characters.
std::string uiErrorText();

void uiSetState(run_state requested);
void processReady();
void processRecStart();
void processRecStop();
void processRecStopIgnored();
void processRatfDone();
bool goToEventTagging();
void processMfd();
void processMfdDone();
void processPowerDown();
void processBatFull();
void processPwrChgWarning(int bits);
void processPwrChgWarningCancel();
void processError(uint32_t code);
void clearErrorState();
void processSensorError();
void clearSensorError();
void dismissSensorError();
bool wasSensorErrorDismissed();
bool isSensorDisconnected();
void processCovertOn();
void processCovertOff();
void processGPSData(const gpsLocationData_t *record);
int uiGetGpsFixQuality();
void processMutedAudio();
void processUnMutedAudio();
void processBacklight();
void processBacklightLong();
bool startInfoCycleDelay(run_state top);
void processHostConnect();
void processStartFileExport();
void processFileExportDone();
void resetKernelTimers();

// ---- indicator threads, timers, signals (indicators.cpp, workers.cpp) ----
enum { TID_TONE, TID_REC_ELE, TID_BACKLIGHT, TID_VIBRATE, TID_SCREEN, TID_KEYS, TID_SD_FULL, TID_LED,
       TID_UNDOCK_CHARGE, TID_COUNT };
constexpr unsigned kAllThreads = (1u << TID_COUNT) - 1;
extern std::atomic<int> hostConnectBlinks;
extern std::atomic<bool> sdFullActive;

// Runs body on a new worker thread in slot (the slot must be free: callers
// end the previous worker first). body returns when it is done or asked to
// stop; workerSleepMs tells it.
void uiStartWorker(int slot, void (*body)(void *), void *arg);
// Sleeps ms on the clock seam in steps of at most 100 ms; false as soon as
// the calling worker is asked to stop (true on a thread that is no worker).
bool workerSleepMs(int ms);
void uiKillAndWaitForThreads(unsigned mask);
void uiWaitForThreadsToFinish(unsigned mask);
// Whether a worker runs in slot.
bool uiWorkerRunning(int slot);

// The LED reason the blink thread shows now (lowest index set), or -1.
int uiLedBlinkReason();
void ledBlinkThread(void *);
void setLedToRecordingState();
void uiStartRecEleFlashThread();
void rec_ele_thread(void *);
// Restarts the backlight worker in its slot for ms milliseconds.
void uiRestartBacklight(int ms);
void backlight_thread(void *milliseconds);
bool turnOffBacklight();
void processSDFull();
void uiHandleStoragePercent();
void uiUpdateSD_LCD();
void processRechargeErrorCheck(uint32_t chargeStart);
void undockCheckChargeThread(void *elapsed);
void setNightMode(int level);
void autoDimTimerExpired(void *);
void storageDisplayTimerExpired(void *);
void timerCheckoutAlertExpired(void *);
void infoCycleDelayTimerExpired(void *);
void checkFAT_TimerExpired(void *);
// SIGIO: notes the microcontroller reset for the loop (async-signal-safe).
void signalHandler(int sig);
// Installs signalHandler for SIGIO: 0, or -1.
int uiInstallResetHandler();

// ---- keys (keys.cpp), power saving (power_saving.cpp), screens
// (screens.cpp, screen_thread.cpp), alerts (actions.cpp), battery log
// (battery_log.cpp) ----
void newButtonThread(void *);
void uiBtnExtRecButton(bool run);
void uiBtnExtDock(bool docked);
void uiPwrCliButton();
void uiExtBtnCovert();
void uiExtBtnResetBacklight();
void uiSetSleepAllowed(bool allowed);
bool uiIsSleepAllowed();
void uiSetRepairFATMode(bool on);
bool uiGetRepairFATMode();
bool uiInCovertMode();
void setCovertOn();
void setCovertOff();
void uiFunctions(void *);
uint32_t uiGetRecStartTime();
void uiDisplaySetRecStartTime(uint32_t seconds);
void uiDisplaySetMaxEventTime(uint32_t tick);
void uiDisplaySetWaitForCharge();
void uiDisplayClearInfoCycle();
void uiDisplaySetMode(int mode);
void uiDisplayForceBreak();
int ProcessActions(const char *path);
void DeleteActions();
void uiPlayAlerts(int action);
// Waits until the alert playing now has finished.
void uiWaitForAlerts();
void uiLogBattery(int kind);
void uiReadStats();
void clearMobileChargerState();
void uiResetChargeComplete();
void uiStartBatteryLogging();
void uiStopBatteryLogging();
void handleMobileCharger();
int getDockedBatteryAbnormalCount();

#endif
