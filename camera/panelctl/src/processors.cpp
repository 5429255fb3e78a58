// Event processors: run-state requests with dock resolution and the short
// rules the loop, the keys and the screens call for each event.
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/root.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

// Index of the event category being offered. -1 means no choice yet; processBacklight steps it
// forward and processBacklightLong refuses to save while it is negative.
std::atomic<int> catIdx{-1};
std::atomic<uint32_t> inError{0};
std::atomic<bool> sensorErrorDismissed{false};
std::atomic<bool> sensorDisconnected{false};
std::atomic<uint32_t> uiGPS_FixQuality{0};
std::atomic<bool> firstGpsLockSeen{false};

namespace {

std::mutex g_errorLock;
// Room for eight characters and the terminating null. Reads and writes go through g_errorLock.
char g_errorBuffer[9];

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

void setLed(int reason, bool on)
{
    ledBlinkReasons[reason].store(on, std::memory_order_relaxed);
}

// Type 32 starts with category 0 already chosen. Other types start at -1, so the first press in
// processBacklight moves the index from -1 to 0.
int selectionStartIdx()
{
    return isKavroType(32) ? 0 : -1;
}

} // namespace

// Returns a std::string built while the lock is held, so the caller's text cannot change when
// processError later rewrites the buffer.
std::string uiErrorText()
{
    std::lock_guard<std::mutex> g(g_errorLock);
    return g_errorBuffer;
}

// RUNNING and DOCKED are treated as one request: the dock reading decides which of them is set. If
// the reading fails, the requested state is kept as it is. Other states pass through without a
// dock check.
void uiSetState(run_state requested)
{
    run_state state = requested;
    if (requested == RUNNING || requested == DOCKED) {
        uiSetRepairFATMode(false);
        int docked = 0;
        if (zelGetSystemBinary(0, &docked) != 0) {
            UI_ERROR("Failed to read sysfs for dock");
        } else if (docked) {
            state = DOCKED;
            cmd(4, 0);
            cmd(18, 5);
            if (isKavroType(16))
                setNightMode(0);
            // The start tick is taken once per charge record. Later calls while docked must not
            // move it, so the flag is tested first.
            if (!chargeStartRecorded.load(std::memory_order_relaxed)) {
                chargeStartTick.store(getSysTick(), std::memory_order_relaxed);
                chargeStartRecorded.store(true, std::memory_order_relaxed);
            }
            // A battery already reported full replaces DOCKED here, so a repeated request while
            // docked does not go back to the charging screens.
            if (batteryFullReported.load(std::memory_order_relaxed))
                state = PRE_DOCKED_FULL_BATTERY;
        } else {
            state = RUNNING;
            cmd(18, static_cast<int>(uiConfig()->displayBrightness));
        }
    }
    if (state != BACKLIGHT && state != BACKLIGHT_DOCKED)
        uiDisplayClearInfoCycle();
    if (state == PRE_RUNNING)
        cmd(18, static_cast<int>(uiConfig()->displayBrightness));
    run_states.set(state);
}

void processReady()
{
    cmd(11, 1);
    cmd(6, 1);
    cmd(7, 0);
    cmd(5, 0);
    uiPlayAlerts(1);
    uiSetState(PRE_RUNNING);
}

// Both backlight states are cleared before PRE_RECORDING is set, so that an info cycle does not
// linger among the run states. The screen thread then turns PRE_RECORDING into RECORDING on its
// next run-state pass.
void processRecStart()
{
    run_states.clear(BACKLIGHT_START);
    run_states.clear(BACKLIGHT);
    uiSetState(PRE_RECORDING);
    uiDisplaySetRecStartTime(0);
    uiPlayAlerts(uiInCovertMode() ? 15 : 14);
    uiRestartBacklight(5000);
    uiStartRecEleFlashThread();
    cmd(26, 1);
}

void processRecStop()
{
    message_states.clear(QUESTION_RECORD_OFF);
    // Both states are cleared because the stop may arrive before the screen thread has promoted
    // PRE_RECORDING to RECORDING.
    run_states.clear(PRE_RECORDING);
    run_states.clear(RECORDING);
    if (goToEventTagging()) {
        catIdx.store(selectionStartIdx(), std::memory_order_relaxed);
        uiSetState(PRE_SELECTION);
    } else {
        uiRestartBacklight(4000);
        uiSetState(RUNNING);
    }
    uiKillAndWaitForThreads(1u << TID_REC_ELE);
    uiPlayAlerts(uiInCovertMode() ? 17 : 16);
    cmd(7, 0);
    cmd(5, 0);
    cmd(26, 0);
    resetKernelTimers();
}

// Tagging needs both category settings and an undocked camera. A failed dock reading counts as no,
// so the callers then go to RUNNING.
bool goToEventTagging()
{
    int docked = 0;
    if (zelGetSystemBinary(0, &docked) != 0)
        return false;
    const configParams_t *c = uiConfig();
    return c->categorySelectA && c->categorySelectB && !docked;
}

void processRatfDone()
{
    run_states.clear(CREATING_RATF);
    if (goToEventTagging()) {
        catIdx.store(selectionStartIdx(), std::memory_order_relaxed);
        uiSetState(PRE_SELECTION);
    } else {
        uiSetState(RUNNING);
    }
}

void processRecStopIgnored()
{
    uiPlayAlerts(24);
    message_states.clear(QUESTION_RECORD_OFF);
    uiSetState(STOP_RECORD_IGNORED);
}

// Accepted only when RUNNING is on top; in other states the event is dropped, so it cannot cover a
// recording or a selection.
void processMfd()
{
    if (run_states.get() == RUNNING)
        uiSetState(STATE_MFD);
}

void processMfdDone()
{
    run_states.clear(STATE_MFD);
}

void processPowerDown()
{
    uiSetState(SHUTTING_DOWN);
    // Messages win over run states in uiScreenPass, so a pending warning would otherwise be drawn
    // over the shutdown text. SHUTTING_DOWN itself draws nothing there, which leaves the text sent
    // below in place.
    message_states.clear();
    if (!isKavroType(32)) {
        uiDisplaySetMode(1);
        sendLcdChars(1, "SHUTTING DOWN");
    } else if (access(zel::RootPath("/var/upgradeInProgress").c_str(), F_OK) == 0) {
        sendLcdChars(14, "120|Upgrade|REBOOTING");
    } else {
        sendLcdChars(16, "Shutting Down...");
    }
    uiPlayAlerts(2);
}

void processBatFull()
{
    // Stored first, because uiSetState reads this flag to choose between DOCKED and
    // PRE_DOCKED_FULL_BATTERY.
    batteryFullReported.store(true, std::memory_order_relaxed);
    cmd(6, 1);
    uiPlayAlerts(19);
    if (getDockType() == 'M') {
        uiSetState(MOBILE_CHARGER_FULL_BATTERY);
        return;
    }
    // The test and the change go into one execute call, and a download on top keeps its place.
    run_states.execute([] {
        if (run_states.get() != DOWNLOADING)
            run_states.set(PRE_DOCKED_FULL_BATTERY);
    });
}

void processPwrChgWarning(int bits)
{
    uiDisplaySetMode(1);
    uiPlayAlerts(3);
    // Bits 2 and 3 select the power-off warning. For example, bits = 4 gives 4 & 0xC = 4 and
    // POWER_OFF_WARNING, while bits = 2 gives 0 and SLEEP_WARNING.
    message_states.set(bits & 0xC ? POWER_OFF_WARNING : SLEEP_WARNING);
}

void processPwrChgWarningCancel()
{
    // This test must come before the two clears below, since it asks whether a warning was really
    // set. Without one, or with RECORDING on top, no cancel message is shown.
    if (run_states.get() != RECORDING &&
        (message_states.is_state_set(SLEEP_WARNING) || message_states.is_state_set(POWER_OFF_WARNING)))
        message_states.set(POWER_CHANGE_WARNING_CANCEL);
    message_states.clear(SLEEP_WARNING);
    message_states.clear(POWER_OFF_WARNING);
    uiDisplaySetMode(1);
}

// Builds the short error text, then publishes code, LED and alert. Code 42 becomes "ERR 42" on
// type 32 and "ERR   42" elsewhere, where the number is padded to four places. Code 12345 is cut
// to "ERR 1234" by the eight-character limit.
void processError(uint32_t code)
{
    UI_NOTICE("%s %d", "processError", static_cast<int>(code));
    {
        char text[32];
        if (code == 277)
            snprintf(text, sizeof text, "FULL");
        else
            snprintf(text, sizeof text, isKavroType(32) ? "ERR %u" : "ERR %4u", code);
        std::lock_guard<std::mutex> g(g_errorLock);
        snprintf(g_errorBuffer, sizeof g_errorBuffer, "%.8s", text); // at most 8 characters
    }
    inError.store(code, std::memory_order_relaxed);
    setLed(LED_REASON_ERROR, true);
    uiPlayAlerts(10);
}

void clearErrorState()
{
    inError.store(0, std::memory_order_relaxed);
    setLed(LED_REASON_ERROR, false);
    error_states.clear(ERROR);
}

void processSensorError()
{
    sensorErrorDismissed.store(false, std::memory_order_relaxed);
    sensorDisconnected.store(true, std::memory_order_relaxed);
    // The connecting message would win over the error in uiScreenPass and hide it, so it is
    // cleared before the error is set.
    message_states.clear(SENSOR_CONNECTING);
    error_states.clear(SENSOR_DISCONNECTED);
    error_states.set(SENSOR_DISCONNECTED);
    setLed(LED_REASON_SENSOR, true);
}

void clearSensorError()
{
    sensorDisconnected.store(false, std::memory_order_relaxed);
    setLed(LED_REASON_SENSOR, false);
    error_states.clear(SENSOR_DISCONNECTED);
}

// Records the dismissal but leaves the error state and sensorDisconnected alone. The LED stays on
// while RECORDING is set, even if another run state is on top of it.
void dismissSensorError()
{
    UI_NOTICE("Camera Unplugged Error Dismissed");
    sensorErrorDismissed.store(true, std::memory_order_relaxed);
    if (!run_states.is_state_set(RECORDING))
        setLed(LED_REASON_SENSOR, false);
}

bool wasSensorErrorDismissed()
{
    return sensorErrorDismissed.load(std::memory_order_relaxed);
}

bool isSensorDisconnected()
{
    return sensorDisconnected.load(std::memory_order_relaxed);
}

void processCovertOn()
{
    if (!uiInCovertMode())
        setCovertOn();
}

void processCovertOff()
{
    if (uiInCovertMode())
        setCovertOff();
}

// Needs a non-null record with at least 20 readable bytes.
void processGPSData(const gpsLocationData_t *record)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(record);
    // Joins bytes 16 to 19 with the lowest first, whatever the host's byte order: 2, 0, 0, 0 gives
    // 2.
    uint32_t quality = static_cast<uint32_t>(b[16]) | static_cast<uint32_t>(b[17]) << 8 |
                       static_cast<uint32_t>(b[18]) << 16 | static_cast<uint32_t>(b[19]) << 24;
    uiGPS_FixQuality.store(quality, std::memory_order_relaxed);
    if (isKavroType(32))
        cmd(23, b[0]);
    // If another state is on top, the flag stays false and a later record can still announce the
    // lock.
    if (!firstGpsLockSeen.load(std::memory_order_relaxed) && b[0] != 0 && run_states.get() == RUNNING) {
        UI_NOTICE("First GPS Lock");
        uiSetState(GPS_LOCK);
        firstGpsLockSeen.store(true, std::memory_order_relaxed);
    }
}

// Maps quality 1 to 10, 2 to 99 and anything else to 0. The screen thread passes the result on
// with command 20.
int uiGetGpsFixQuality()
{
    switch (uiGPS_FixQuality.load(std::memory_order_relaxed)) {
    case 1:
        return 10;
    case 2:
        return 99;
    default:
        return 0;
    }
}

void processMutedAudio()
{
    UI_NOTICE("%s", "processMutedAudio");
    uiDisplaySetMode(9);
    setLed(LED_REASON_MUTED, true);
    uiSetState(MUTED_AUDIO);
}

void processUnMutedAudio()
{
    UI_NOTICE("%s", "processUnMutedAudio");
    run_states.clear(MUTED_AUDIO);
    setLed(LED_REASON_MUTED, false);
}

// On type 32 the first press starts the delay timer, and a second press during the delay skips the
// wait and starts the backlight. Returns false on other types or without a timer, and the caller
// must then set a state itself.
bool startInfoCycleDelay(run_state top)
{
    camTimer_t t = infoCycleDelayTimer.load();
    if (!isKavroType(32) || !t)
        return false;
    if (top == INFO_CYCLE_DELAY) {
        stopTimer(t);
        uiSetState(BACKLIGHT_START);
    } else {
        startTimer(t, 2);
        uiSetState(INFO_CYCLE_DELAY);
    }
    return true;
}

// The meaning of a press depends on the top run state. The alert at the end sounds in every case,
// including the post-selection states that ignore the press.
void processBacklight()
{
    run_state top = run_states.get();
    switch (top) {
    case SELECTION:
    case SELECTION_RESTART:
        catIdx.fetch_add(1, std::memory_order_relaxed);
        // Passing through SELECTION_RESTART makes the screen thread start the selection timeout
        // again after each press.
        uiSetState(SELECTION_RESTART);
        break;
    case POST_SELECTION:
    case POST_SELECTION_GROUP:
        break;
    case DOCKED:
        if (!startInfoCycleDelay(DOCKED))
            uiSetState(BACKLIGHT_DOCKED);
        break;
    case BACKLIGHT:
    case BACKLIGHT_DOCKED:
        if (isKavroType(32))
            uiDisplayForceBreak();
        else
            uiSetState(BACKLIGHT_CANCEL);
        break;
    default:
        if (!startInfoCycleDelay(top))
            uiSetState(BACKLIGHT_START);
        break;
    }
    uiPlayAlerts(11);
}

// Saves only from SELECTION with a category chosen. The category message is sent before the
// tagging-done message.
void processBacklightLong()
{
    int idx = catIdx.load(std::memory_order_relaxed);
    if (run_states.get() != SELECTION || idx < 0)
        return;
    send_int_msg_to_subsc(MSG_EVT_CAT_NAME, idx);
    uiSetState(POST_SELECTION);
    uiPlayAlerts(7);
    send_msg_to_subsc(MSG_LOCAL_TAGGING_DONE, nullptr, 0);
}

void processHostConnect()
{
    hostConnectBlinks.store(0, std::memory_order_relaxed);
    setLed(LED_REASON_HOST, true);
}

void processStartFileExport()
{
    UI_INFO("%s", "processStartFileExport");
    setLed(LED_REASON_EXPORT, true);
}

void processFileExportDone()
{
    setLed(LED_REASON_EXPORT, false);
}

// Sends the four configured sleep and power-off times again; processRecStop calls it once
// recording has ended.
void resetKernelTimers()
{
    const configParams_t *c = uiConfig();
    cmd(16, static_cast<int>(c->buttonSleepTime));
    cmd(17, static_cast<int>(c->motionSleepTime));
    cmd(14, static_cast<int>(c->buttonPowerOffTime));
    cmd(15, static_cast<int>(c->motionPowerOffTime));
}
