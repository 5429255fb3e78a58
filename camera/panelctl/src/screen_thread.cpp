// The screen thread: on each pass the top message state wins over the
// error state, which wins over the top run state; the chosen state's next
// screen runs for its display time, and the end of a list moves on.
#include "panelctl.h"
#include "screens.h"
#include "ui_log.h"

namespace {

// Screen lists, each ended by nullptr.
const ScreenFn uiSensorConnectingFunctions[] = {uiDisplaySensorConnecting, nullptr};
const ScreenFn uiCheckoutAlert[] = {uiDisplayCheckoutAlert, nullptr};
// Ten alternating screens and a final steady one. At 300 ms each the blinking lasts about 3
// seconds; messagePass then stays on the last entry.
const ScreenFn uiSleepWarningFunctions[] = {uiDisplaySleep,   uiDisplayNothing, uiDisplaySleep,   uiDisplayNothing,
                                            uiDisplaySleep,   uiDisplayNothing, uiDisplaySleep,   uiDisplayNothing,
                                            uiDisplaySleep,   uiDisplayNothing, uiDisplaySleepForce, nullptr};
const ScreenFn uiPwrOffWarningFunctions[] = {uiDisplayPowerOff, uiDisplayNothing,  uiDisplayPowerOff, uiDisplayNothing,
                                             uiDisplayPowerOff, uiDisplayNothing,  uiDisplayPowerOff, uiDisplayNothing,
                                             uiDisplayPowerOff, uiDisplayNothing,  uiDisplayPowerOff, nullptr};
const ScreenFn uiPwrChgWarningCanceledFunctions[] = {uiDisplayCanceled, nullptr};
const ScreenFn uiPwrChgWarningCanceledFunctionsDmdDisplay[] = {uiDisplaySleepCanceled, nullptr};
const ScreenFn uiCriticalDone[] = {uiDisplayCriticalDone, nullptr};
const ScreenFn uiUploadDone[] = {uiDisplayUploadDone, nullptr};
const ScreenFn uiExportInProgress[] = {uiDisplayExportStatus, nullptr};
const ScreenFn uiQuestionOff[] = {uiDisplayQuestionOff, nullptr};
const ScreenFn uiQuestionRecOff[] = {uiDisplayQuestionRecOff, nullptr};
const ScreenFn uiStateCapture[] = {uiDisplayStateCapture, nullptr};
const ScreenFn uiRepairFat[] = {uiDisplayRepairFat, nullptr};
const ScreenFn uiSecuredFunctions[] = {uiDisplaySecured, nullptr};
const ScreenFn uiErrorFunctions[] = {uiDisplayError, nullptr};
const ScreenFn uiSensorDisconnectedFunctions[] = {uiDisplaySensorDisconnected, nullptr};
const ScreenFn uiPreRunningFunctions[] = {uiDisplayDavinciVers, uiDisplayReady, nullptr};
const ScreenFn uiRunningFunctions[] = {uiDisplayRecordings, nullptr};
const ScreenFn uiDockedFullBattery[] = {uiDisplayDeviceIdOrSerialNumber, nullptr};
const ScreenFn uiDockedFullBatteryDmdDisplay[] = {uiDisplayName, uiDisplayDeviceIdOrSerialNumber, nullptr};
const ScreenFn uiRecordingFunctions[] = {uiDisplayRecTime, nullptr};
// Six entries at 500 ms blink the recording time for about 3 seconds before the alert ends.
const ScreenFn uiRecordingPAFunctions[] = {uiDisplayRecTime, uiDisplayNothing, uiDisplayRecTime, uiDisplayNothing,
                                           uiDisplayRecTime, uiDisplayNothing, nullptr};
const ScreenFn uiRecordingMETWFunctions[] = {uiDisplayAutostop,
                                             uiDisplayMaxEventTimeRemaining,
                                             uiDisplayAutostop,
                                             uiDisplayMaxEventTimeRemaining,
                                             uiDisplayAutostop,
                                             uiDisplayMaxEventTimeRemaining,
                                             uiDisplayAutostop,
                                             uiDisplayMaxEventTimeRemaining,
                                             nullptr};
const ScreenFn uiRecordingMETWFunctionsDmdDisplay[] = {uiDisplayMaxEventTimeRemaining, nullptr};
const ScreenFn uiRecordingMETWCFunctions[] = {uiDisplayAutostop, uiDisplayCanceled, nullptr};
const ScreenFn uiRecordingMETWCFunctionsDmdDisplay[] = {uiDisplayAutostopCanceled, nullptr};
const ScreenFn uiRecStopIgnored[] = {uiDisplayRecStopIgnored, nullptr};
const ScreenFn uiBacklightFunctions[] = {uiDisplayRecordings, uiDisplayStorage, uiDisplayName, uiDisplayTime,
                                         uiDisplayDate, nullptr};
// Keep the number of screens equal to the 4 stored in totalInfoScreens by the BACKLIGHT case.
const ScreenFn uiBacklightFunctionsDmdDisplay[] = {uiDisplayStorage, uiDisplayName, uiDisplayDate,
                                                   uiDisplayDeviceIdOrSerialNumber, nullptr};
const ScreenFn uiDockedBacklightFunctions[] = {uiDisplayDeviceIdOrSerialNumber, uiDisplayRecordings, uiDisplayStorage,
                                               uiDisplayName, uiDisplayTime, uiDisplayDate,
                                               uiDisplayDeviceIdOrSerialNumber, nullptr};
// Keep the number of screens equal to the 5 stored in totalInfoScreens by the BACKLIGHT_DOCKED
// case.
const ScreenFn uiDockedBacklightFunctionsDmdDisplay[] = {uiDisplayDavinciVers, uiDisplayStorage, uiDisplayName,
                                                         uiDisplayDate, uiDisplayDeviceIdOrSerialNumber, nullptr};
const ScreenFn uiCatSelectionFunctions[] = {uiDisplayCatName, nullptr};
const ScreenFn uiPostSelectionFunctions[] = {uiDisplaySaved, uiDisplayEventCatName, uiDisplaySaved, nullptr};
const ScreenFn uiPostSelectionFunctionsDmdDisplay[] = {uiDisplaySaved, nullptr};
const ScreenFn uiPostSelectionGroupFunctions[] = {uiDisplaySaved, uiDisplayGroupEventCatName, uiDisplaySaved, nullptr};
const ScreenFn uiPostSelectionGroupFunctionsDmdDisplay[] = {uiDisplayGroupEventCatName, nullptr};
const ScreenFn uiDockedFunctions[] = {uiDisplayCharging, uiDisplayDeviceIdOrSerialNumber, nullptr};
const ScreenFn uiDockedFunctionsDmdDisplay[] = {uiDisplayCharging, nullptr};
const ScreenFn uiFullBatteryInitFunctions[] = {uiDisplayFullBattery, nullptr};
const ScreenFn uiMobileFullBatteryFunctions[] = {uiDisplayMobileFullBattery, nullptr};
const ScreenFn uiSleepFunctions[] = {uiDisplaySleepForce, nullptr};
const ScreenFn uiGPSLockFunctions[] = {uiDisplayGPSLock, nullptr};
const ScreenFn uiLowBattOff[] = {uiDisplayLowBattShutOff, nullptr};
const ScreenFn uiMutedFunctions[] = {uiDisplayMuted, nullptr};
const ScreenFn uiDownloadFunctions[] = {uiDisplayDownloading, nullptr};
const ScreenFn uiDownloadDoneFunctions[] = {uiDisplayDownloadingDone, nullptr};
const ScreenFn uiUpgradeFunctions[] = {uiDisplayUpdating, uiDisplayDoNotInterrupt, nullptr};
const ScreenFn uiConfiguringFunctions[] = {uiDisplayConfiguring, nullptr};
const ScreenFn uiStaging[] = {uiDisplayStaging, nullptr};
const ScreenFn uiSerial[] = {uiDisplaySerialNumber, nullptr};
const ScreenFn uiStateMfd[] = {uiDisplayProcessingMfd, nullptr};
const ScreenFn uiCreatingRatf[] = {uiDisplayCreatingRatf, nullptr};

// Screen thread state (that thread only).
int screenIndex = 0;
int lastScreenKind = 0; // 1 run state, 2 message, 3 error
// Meaningful only while lastScreenKind is 2, just as lastError is only while it is 3.
int lastMessage = 0;
int lastError = 0;
run_state prevRunState = UNDEFINED; // of the previous run-state pass
run_state stateBefore = UNDEFINED;  // the one before the current run state
// The state the info cycle was started from. It is saved in BACKLIGHT_START, because by the time
// BACKLIGHT runs stateBefore has become BACKLIGHT_START.
run_state backlightFrom = UNDEFINED;
// Set when PRE_RUNNING finds the camera docked, and used up by the first STAGING_DONE.
bool dockedAtStart = false;

// Atomic because both the timer callback and the screen passes take the handle.
std::atomic<camTimer_t> selectionTimer{nullptr};

bool dm()
{
    return isKavroType(32) != 0;
}

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

// The exchange hands the timer to one caller only, so a second call finds nullptr and does not
// delete it twice.
void deleteSelectionTimer()
{
    if (camTimer_t t = selectionTimer.exchange(nullptr))
        deleteTimer(t);
}

// Ends tagging without a saved category: subscribers are told it is done, SELECTION is cleared and
// the timer is removed. The next PRE_SELECTION can then create a new one.
void timerSelectionExpired(void *)
{
    UI_NOTICE("%s", "timerSelectionExpired");
    cmd(4, 0);
    if (send_msg_to_subsc(MSG_LOCAL_TAGGING_DONE, nullptr, 0) < 0)
        UI_ERROR("write_msg_queue");
    run_states.clear(SELECTION);
    deleteSelectionTimer();
}

// WRAPS and DONE both set the index back to 0. DONE marks the calls whose caller acts on the true
// result, usually by leaving the state. STAYS keeps the last screen up.
enum End { WRAPS, STAYS, DONE };

// Runs the next screen of list; true when the list has just run out (the
// index is then set as end says: back to 0, or kept on the last screen).
bool runList(const ScreenFn *list, int ms, End end)
{
    // The list must hold at least one screen. Callers set the index to 0 when the state changes,
    // because an index left over from a longer list could point beyond the end of a shorter one.
    if (!list[screenIndex])
        screenIndex = 0;
    list[screenIndex](ms);
    ++screenIndex;
    if (list[screenIndex])
        return false;
    // With three screens the index reaches 3 after the last one. STAYS puts it back to 2, the
    // others to 0.
    screenIndex = end == STAYS ? screenIndex - 1 : 0;
    return true;
}

// The list of the current display kind.
const ScreenFn *pick(const ScreenFn *character, const ScreenFn *dotMatrix)
{
    return dm() ? dotMatrix : character;
}

bool covertOrDark()
{
    return uiInCovertMode() || !isBacklightAllowed();
}

// Gives passes that draw nothing a 100 ms pause; the 0 ms sleep in uiFunctions would not slow the
// loop.
void idle()
{
    workerSleepMs(100);
}

// CRITICAL_DONE goes ahead of UPLOAD_DONE when both are set. Once it has been shown and cleared,
// UPLOAD_DONE is still set and gets its turn.
message_state getPriorityMessage()
{
    message_state p = NO_MESSAGE;
    message_states.execute([&p] {
        p = message_states.get();
        if (p == UPLOAD_DONE && message_states.is_state_set(CRITICAL_DONE)) {
            UI_NOTICE("Allowing critical done to take priority");
            p = CRITICAL_DONE;
        }
    });
    return p;
}

bool isInfoSequenceState()
{
    run_state top = run_states.get();
    // Relies on the numeric order of run_state: a value inserted between these two would count as
    // part of the info sequence.
    return top >= BACKLIGHT_START && top <= BACKLIGHT_CANCEL;
}

// These states exist to move on to the next one, which happens only in runStatePass. An error
// drawn in their place would hold them up. Messages still go first.
bool stateShouldAlwaysRun()
{
    run_state top = run_states.get();
    return top == PRE_RECORDING || top == PRE_SELECTION || top == PRE_RUNNING_NOT_DOCKED;
}

// A disconnected sensor gives way to the info cycle, so a press can still show it. ERROR gives way
// only to the states that must run.
bool shouldProcessErrors()
{
    if (error_states.get() == SENSOR_DISCONNECTED && isInfoSequenceState())
        return false;
    return !stateShouldAlwaysRun();
}

void messagePass(message_state p)
{
    // Counts as 0 unless the last pass drew a message, so a message that returns after another
    // kind of screen starts from its first entry. uiScreenPass updates lastMessage only after this
    // call, so the old value is still here.
    int previous = lastScreenKind == 2 ? lastMessage : 0;
    if (previous != p)
        screenIndex = 0;
    switch (p) {
    case SENSOR_CONNECTING:
        runList(uiSensorConnectingFunctions, 1000, WRAPS);
        break;
    case CHECKOUT_ALERT:
        runList(uiCheckoutAlert, 2000, WRAPS);
        break;
    case SLEEP_WARNING:
    case POWER_OFF_WARNING:
        // Sent on the first pass of a warning only, and not at all in covert mode or when the
        // backlight is not allowed.
        if (previous != p && !uiInCovertMode() && isBacklightAllowed())
            cmd(4, 1);
        runList(p == SLEEP_WARNING ? uiSleepWarningFunctions : uiPwrOffWarningFunctions, 300, STAYS);
        break;
    case POWER_CHANGE_WARNING_CANCEL:
        if (previous != p)
            cmd(4, 0);
        // The message clears itself after one showing, which lets the error or run state beneath
        // appear again.
        if (runList(pick(uiPwrChgWarningCanceledFunctions, uiPwrChgWarningCanceledFunctionsDmdDisplay), 1000, DONE))
            message_states.clear(POWER_CHANGE_WARNING_CANCEL);
        break;
    case CRITICAL_DONE:
        if (runList(uiCriticalDone, 5000, DONE))
            message_states.clear(CRITICAL_DONE);
        break;
    case UPLOAD_DONE:
        if (runList(uiUploadDone, 5000, DONE)) {
            message_states.clear(UPLOAD_DONE);
            run_states.clear(RUNNING);
        }
        break;
    case EXPORT_IN_PROGRESS:
        runList(uiExportInProgress, 5000, WRAPS);
        break;
    case QUESTION_OFF:
        runList(uiQuestionOff, 5000, WRAPS);
        break;
    case QUESTION_RECORD_OFF:
        runList(uiQuestionRecOff, 5000, WRAPS);
        break;
    case STATE_CAPTURE:
        runList(uiStateCapture, 1000, WRAPS);
        break;
    case REPAIR_FAT:
        runList(uiRepairFat, 1000, WRAPS);
        break;
    case SECURED:
        if (runList(uiSecuredFunctions, 5000, DONE))
            message_states.clear(SECURED);
        break;
    default:
        idle(); // shows nothing
        break;
    }
}

void errorPass(error_state e)
{
    // Starts the list again unless the previous pass drew this same error.
    if (!(lastScreenKind == 3 && lastError == e))
        screenIndex = 0;
    if (e == ERROR)
        runList(uiErrorFunctions, 1000, WRAPS);
    else if (e == SENSOR_DISCONNECTED)
        runList(uiSensorDisconnectedFunctions, 1000, WRAPS);
    else
        idle();
}

// Runs one step of the top run state. A state set in the switch is normally acted on by the next
// pass, which sees the change and updates prevRunState and stateBefore. Message and error passes
// leave those two alone, so coming back to the same run state is no change.
void runStatePass()
{
    run_state r = run_states.get();
    if (r != prevRunState) {
        UI_NOTICE("%s curr state:%s prev state:%s", "uiFunctions", run_states.display_state(r).c_str(),
                  run_states.display_state(prevRunState).c_str());
        // A docked info cycle broken off midway still has a non-zero index and needs command 4
        // switched off here. A cycle that ran to its end has index 0 and has already done so. The
        // test must come before the index and prevRunState are overwritten.
        if (screenIndex != 0 && prevRunState == BACKLIGHT_DOCKED)
            cmd(4, 0);
        uiDisplayClearVersionShown();
        screenIndex = 0;
        stateBefore = prevRunState;
        prevRunState = r;
    }
    // After a message or an error the index belongs to a different list, so the run state's list
    // starts over.
    if (lastScreenKind != 1)
        screenIndex = 0;
    lastScreenKind = 1;
    const configParams_t *c = uiConfig();
    switch (r) {
    case PRE_RUNNING: {
        int docked = 0;
        if (zelGetSystemBinary(0, &docked) != 0) {
            idle();
        } else if (docked) {
            // Remembered for STAGING_DONE. PRE_RUNNING_DOCKED has no case of its own and idles
            // until another state is set.
            dockedAtStart = true;
            uiSetState(PRE_RUNNING_DOCKED);
        } else {
            uiSetState(PRE_RUNNING_NOT_DOCKED);
        }
        break;
    }
    case PRE_RUNNING_NOT_DOCKED:
        if (runList(uiPreRunningFunctions, 1000, DONE))
            uiSetState(BACKLIGHT_START);
        break;
    case RUNNING:
        runList(uiRunningFunctions, 1250, WRAPS);
        break;
    case DOCKED_FULL_BATTERY:
        runList(pick(uiDockedFullBattery, uiDockedFullBatteryDmdDisplay), 2500, WRAPS);
        break;
    case PRE_RECORDING:
        // Removes a timer left from tagging, so that its timeout does not fire during the new
        // recording.
        deleteSelectionTimer();
        if (stateBefore == BACKLIGHT && !dm())
            cmd(20, 0);
        uiSetState(RECORDING);
        break;
    case RECORDING:
        runList(uiRecordingFunctions, 1250, WRAPS);
        break;
    case RECORDING_PERIODIC_ALERT:
        if (runList(uiRecordingPAFunctions, 500, DONE)) {
            // The alert must be cleared before the next test, which looks at the state beneath it.
            // The flash thread is started again only if that state is RECORDING.
            run_states.clear(RECORDING_PERIODIC_ALERT);
            if (run_states.get() == RECORDING) {
                cmd(4, 0);
                uiStartRecEleFlashThread();
            } else {
                UI_NOTICE("Ignoring periodic alert end, due to state change");
            }
        }
        break;
    case RECORDING_MAX_EVENT_TIME_WARNING:
        runList(pick(uiRecordingMETWFunctions, uiRecordingMETWFunctionsDmdDisplay), 1000, WRAPS);
        break;
    case RECORDING_MAX_EVENT_TIME_WARNING_CANCELED:
        if (runList(pick(uiRecordingMETWCFunctions, uiRecordingMETWCFunctionsDmdDisplay), 1250, DONE))
            run_states.clear(RECORDING_MAX_EVENT_TIME_WARNING_CANCELED);
        break;
    case STOP_RECORD_IGNORED:
        if (runList(uiRecStopIgnored, 3000, DONE))
            run_states.clear(STOP_RECORD_IGNORED);
        break;
    case BACKLIGHT_START:
        cmd(4, 1);
        if (!dm())
            cmd(20, uiGetGpsFixQuality());
        // From RUNNING the passes go RUNNING, BACKLIGHT_START, BACKLIGHT, and RUNNING is what the
        // end of the cycle needs to choose its closing screen.
        backlightFrom = stateBefore;
        if (stateBefore == RECORDING)
            uiDisplayRecTime(1250);
        else
            cmd(5, c->alwaysRecordToStorage);
        uiSetState(BACKLIGHT);
        break;
    case BACKLIGHT: {
        int ms = 1250;
        if (dm()) {
            totalInfoScreens.store(4);
            ms = 4000;
        } else {
            cmd(20, uiGetGpsFixQuality());
        }
        // One full cycle is 4 screens of 4000 ms on type 32, about 16 seconds, and 5 screens of
        // 1250 ms elsewhere, about 6 seconds.
        if (runList(pick(uiBacklightFunctions, uiBacklightFunctionsDmdDisplay), ms, DONE)) {
            uiDisplayClearInfoCycle();
            if (!dm())
                cmd(20, 0);
            if (backlightFrom == RUNNING)
                uiDisplayRecordings(5000);
            else if (backlightFrom == RECORDING)
                uiDisplayRecTime(5000);
            // The closing screen above can take 5 seconds, and tagging may begin meanwhile.
            // PRE_SELECTION is therefore not covered by BACKLIGHT_CANCEL.
            run_states.execute([] {
                if (run_states.get() != PRE_SELECTION)
                    run_states.set(BACKLIGHT_CANCEL);
            });
        }
        break;
    }
    case BACKLIGHT_DOCKED: {
        if (screenIndex == 0 && stateBefore != BACKLIGHT_DOCKED)
            cmd(4, 1);
        int ms = 1250;
        if (dm()) {
            totalInfoScreens.store(5);
            ms = 4000;
        }
        if (runList(pick(uiDockedBacklightFunctions, uiDockedBacklightFunctionsDmdDisplay), ms, DONE)) {
            uiDisplayClearInfoCycle();
            uiDisplayNothing(0);
            cmd(4, 0);
            run_states.clear(BACKLIGHT_DOCKED);
        }
        break;
    }
    // Switches the info display off and removes itself, which uncovers the state beneath. Command
    // 5 is left alone while RECORDING is set.
    case BACKLIGHT_CANCEL:
        uiDisplayNothing(0);
        if (!dm())
            cmd(20, 0);
        cmd(4, 0);
        if (!run_states.is_state_set(RECORDING))
            cmd(5, 0);
        run_states.clear(BACKLIGHT_CANCEL);
        break;
    // Waits without drawing. Another press ends the delay early through startInfoCycleDelay.
    case INFO_CYCLE_DELAY:
        cmd(4, 1);
        idle();
        break;
    case PRE_SELECTION:
        if (!covertOrDark())
            cmd(4, 1);
        // Created only if the setting allows it and no timer exists, so entering this state again
        // does not lose a handle.
        if (c->selectionTimerOff == 0 && !selectionTimer.load())
            selectionTimer.store(createTimer(timerSelectionExpired));
        uiSetState(SELECTION_RESTART);
        break;
    case SELECTION:
        runList(uiCatSelectionFunctions, 1250, WRAPS);
        break;
    case SELECTION_RESTART:
        // Reached on entry and after each press in processBacklight, so the timeout counts from
        // the latest press.
        if (camTimer_t t = selectionTimer.load())
            startTimer(t, c->selectionTimeout);
        else
            UI_ERROR("Could not start selection timer");
        if (!covertOrDark())
            cmd(4, 1);
        uiSetState(SELECTION);
        break;
    case POST_SELECTION:
    case POST_SELECTION_GROUP: {
        const ScreenFn *list = r == POST_SELECTION
                                   ? pick(uiPostSelectionFunctions, uiPostSelectionFunctionsDmdDisplay)
                                   : pick(uiPostSelectionGroupFunctions, uiPostSelectionGroupFunctionsDmdDisplay);
        if (runList(list, 2000, DONE)) {
            deleteSelectionTimer();
            // Showing the list takes several seconds, during which the state may change. RUNNING
            // is set only if the same post-selection state is still on top. It is set directly,
            // without the dock check in uiSetState.
            run_states.execute([r] {
                if (run_states.get() == r) {
                    cmd(4, 0);
                    run_states.set(RUNNING);
                }
            });
        }
        break;
    }
    case DOCKED:
        runList(pick(uiDockedFunctions, uiDockedFunctionsDmdDisplay), 2000, WRAPS);
        break;
    // Shows the full-battery screen once for 5 seconds, then moves to DOCKED_FULL_BATTERY, whose
    // list repeats.
    case PRE_DOCKED_FULL_BATTERY:
        if (runList(uiFullBatteryInitFunctions, 5000, DONE))
            uiSetState(DOCKED_FULL_BATTERY);
        break;
    case MOBILE_CHARGER_FULL_BATTERY:
        if (runList(uiMobileFullBatteryFunctions, 5000, DONE))
            run_states.clear(MOBILE_CHARGER_FULL_BATTERY);
        break;
    case UPDATING:
        runList(uiUpgradeFunctions, 1000, WRAPS);
        break;
    case DOWNLOADING:
        runList(uiDownloadFunctions, 1000, WRAPS);
        break;
    case DOWNLOADING_DONE:
        if (runList(uiDownloadDoneFunctions, 2000, DONE))
            run_states.clear(DOWNLOADING_DONE);
        break;
    case STAGING:
        runList(uiStaging, 1000, WRAPS);
        break;
    case STAGING_DONE:
        // A camera that was docked at start gets the docked info cycle once. Later passes ask for
        // RUNNING, which uiSetState changes to DOCKED if the camera is in a dock.
        if (dockedAtStart) {
            dockedAtStart = false;
            uiSetState(BACKLIGHT_DOCKED);
        } else {
            uiSetState(RUNNING);
        }
        break;
    case DISPLAY_SERIAL:
        if (runList(uiSerial, 2000, DONE))
            run_states.clear(DISPLAY_SERIAL);
        break;
    case STATE_MFD:
        runList(uiStateMfd, 1000, WRAPS);
        break;
    case CREATING_RATF:
        runList(uiCreatingRatf, 1000, WRAPS);
        break;
    case CONFIGURING:
        runList(uiConfiguringFunctions, 1000, WRAPS);
        break;
    case SLEEPING:
        cmd(4, 0);
        runList(uiSleepFunctions, 1000, WRAPS);
        break;
    case LOW_BATTERY_SHUT_DOWN:
        runList(uiLowBattOff, 5000, WRAPS);
        break;
    // Repeats until processUnMutedAudio clears the state; the list does not end it.
    case MUTED_AUDIO:
        runList(uiMutedFunctions, 2000, WRAPS);
        break;
    case GPS_LOCK:
        if (runList(uiGPSLockFunctions, 5000, DONE))
            run_states.clear(GPS_LOCK);
        break;
    default:
        // nothing shown (starting up, docked at power-up, shutting down,
        // the expired recording states, undefined ones): sleep, not spin
        idle();
        break;
    }
}

} // namespace

// Draws at most one kind of screen per pass and returns false only for SHUT_DOWN, which ends the
// thread. The last-screen fields are written after the pass function, because it compares against
// the old values.
bool uiScreenPass()
{
    if (run_states.get() == SHUT_DOWN)
        return false;
    message_state p = getPriorityMessage();
    if (p != NO_MESSAGE) {
        uiDisplayClearInfoCycle();
        messagePass(p);
        lastScreenKind = 2;
        lastMessage = p;
        return true;
    }
    error_state e = error_states.get();
    // When the error has to give way, control falls through to the run state and the error stays
    // set for a later pass.
    if (e != NO_ERROR && shouldProcessErrors()) {
        uiDisplayClearInfoCycle();
        errorPass(e);
        lastScreenKind = 3;
        lastError = e;
        return true;
    }
    runStatePass();
    return true;
}

// Puts the thread's state back to its starting values and deletes any selection timer. The plain
// fields have no lock, so call this only while no pass is running.
void uiScreenReset()
{
    screenIndex = 0;
    lastScreenKind = 0;
    lastMessage = 0;
    lastError = 0;
    prevRunState = UNDEFINED;
    stateBefore = UNDEFINED;
    backlightFrom = UNDEFINED;
    dockedAtStart = false;
    deleteSelectionTimer();
}

void uiFunctions(void *)
{
    while (uiScreenPass()) {
        // The 0 ms sleep adds no delay; its false result is the second way out of the loop,
        // besides SHUT_DOWN.
        if (!workerSleepMs(0))
            return;
    }
}
