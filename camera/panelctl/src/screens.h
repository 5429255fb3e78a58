// The screen functions (each draws one screen and holds it for its display
// time in milliseconds) and the screen thread's one pass.
#ifndef PANELCTL_SCREENS_H
#define PANELCTL_SCREENS_H

#include <atomic>
#include <cstdint>

using ScreenFn = void (*)(int ms);

// uiDisplayCharging shows its own warning from 5 upwards; other nonzero values keep it retrying
// when no charging is seen.
extern std::atomic<uint8_t> overheat_state;
// Zero means that no info cycle is running and the page number does not advance.
extern std::atomic<int> totalInfoScreens;
extern std::atomic<int> currentInfoScreen;

// May return early; use forceWait where the full time has to pass.
void waitWhileInConstantState(int ms);
void forceWait(int ms);
int extendForLongText(int ms, const char *text);
// Reads the card's files afresh on each call and returns 99 for anything unknown.
int panasonicFirmwareRevision();
void uiDisplayIncrementInfoCycle();
void uiDisplayClearVersionShown();

void uiDisplayReady(int ms);
void uiDisplayGPSLock(int ms);
void uiDisplaySensorConnecting(int ms);
void uiDisplayRecStopIgnored(int ms);
void uiDisplayCanceled(int ms);
void uiDisplayAutostop(int ms);
void uiDisplayPowerOff(int ms);
void uiDisplaySleep(int ms);
void uiDisplaySleepForce(int ms);
void uiDisplayAutostopCanceled(int ms);
void uiDisplaySleepCanceled(int ms);
void uiDisplayConfiguring(int ms);
void uiDisplayQuestionOff(int ms);
void uiDisplayQuestionRecOff(int ms);
void uiDisplayLowBattShutOff(int ms);
void uiDisplaySecured(int ms);
void uiDisplayError(int ms);
void uiDisplayNothing(int ms);
void uiDisplayMobileFullBattery(int ms);
void uiDisplayFullBattery(int ms);
void uiDisplayMuted(int ms);
// Gives no hold at all on the dot-matrix display, so callers cannot rely on it for timing.
void uiDisplayDoNotInterrupt(int ms);
void uiDisplayUpdating(int ms);
void uiDisplayDownloading(int ms);
// Changes the run stack as well as the screen: it clears DOWNLOADING_DONE.
void uiDisplayDownloadingDone(int ms);
void uiDisplayStaging(int ms);
void uiDisplayRepairFat(int ms);
void uiDisplayStateCapture(int ms);
void uiDisplayProcessingMfd(int ms);
void uiDisplayCreatingRatf(int ms);
void uiDisplayName(int ms);
void uiDisplayCheckoutAlert(int ms);
void uiDisplaySerialNumber(int ms);
void uiDisplayDeviceIdOrSerialNumber(int ms);
void uiDisplayEventCatName(int ms);
void uiDisplayCatName(int ms);
void uiDisplaySaved(int ms);
void uiDisplayGroupEventCatName(int ms);
void uiDisplayStorage(int ms);
void uiDisplayRecordings(int ms);
void uiDisplayDavinciVers(int ms);
void uiDisplayTime(int ms);
void uiDisplayDate(int ms);
void uiDisplayRecTime(int ms);
void uiDisplayMaxEventTimeRemaining(int ms);
void uiDisplayExportStatus(int ms);
void uiDisplayCriticalDone(int ms);
// Also zeroes the upload totals, so any figure needed later must be read before this call.
void uiDisplayUploadDone(int ms);
void uiDisplaySensorDisconnected(int ms);
// Meant to be called repeatedly: retries are counted per call, and such a call returns after about
// 200 ms without drawing.
void uiDisplayCharging(int ms);

// One pass of the screen thread; false when the thread is to end.
bool uiScreenPass();
// Back to the state before the first pass (tests).
void uiScreenReset();

#endif
