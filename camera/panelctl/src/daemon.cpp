// panelctl's entry: options, start-up in its fixed order, the 100 ms loop
// over the camera messages with its periodic checks, and the shut-down.
#include "panelctl.h"
#include "ui_log.h"

#include "cam_fatal.h"
#include "zelsys/clock.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

// The trace threshold the library's filter reads.
extern "C" int _hierarchicalLevel;
int _hierarchicalLevel = 5;

int standaloneMode = 0;
int backgroundMode = 0;
// Null until startIPC maps the segment and again after shutDown. Read settings through uiConfig(),
// which covers both cases.
configParams_t *cfgSharedMemory = nullptr;
int ulSharedMemory = -1;
// The tick at which an alert is next due; 0 turns the periodic recording alert off. The checkout
// replay uses the same variable for its own repeat.
std::atomic<uint32_t> nextAlertTick{0};
std::atomic<uint32_t> maxEventTick{0};
// Timer slots hold null when no timer exists. Empty them with deleteTimerIn, so that a handle is
// taken out before it is deleted.
std::atomic<camTimer_t> autoDimTimer{nullptr};
std::atomic<camTimer_t> storageDisplayTimer{nullptr};
std::atomic<camTimer_t> checkoutAlertTimer{nullptr};
std::atomic<camTimer_t> infoCycleDelayTimer{nullptr};
std::atomic<camTimer_t> fatCheckTimer{nullptr};
std::atomic<bool> batteryWarningSent{false};
std::atomic<bool> ledBlinkReasons[LED_REASON_COUNT];
std::atomic<bool> chargeStartRecorded{false};
std::atomic<uint32_t> chargeStartTick{0};
std::atomic<bool> batteryFullReported{false};
std::atomic<int> undockChargeCheckMinVoltage{3850};
std::atomic<int> undockChargeCheckTime{14400};
std::atomic<uint32_t> numberOfRecordings{0};
std::atomic<int> sdPercent{0};
std::atomic<int> sdUsed{0};
std::atomic<int> downloadPercent{0};
UploadStatus uploadStatus;
std::atomic<bool> criticalComplete{false};
std::atomic<uint64_t> totalEvtBytes{0};
std::atomic<uint32_t> recordingsToExport{0};

namespace {

constexpr const char *kProcess = "panelctl";
constexpr const char *kActions = "/usr/share/panelctl_actions.txt";
constexpr size_t kTagMax = 127;

// Stays -1 in standalone mode or if creation failed; the loop then skips receiving and shutDown
// skips the queue steps.
int g_queue = -1;
// Refreshed in the loop before the message is handled, so onDockCheck sees this pass's reading.
bool g_lowBatteryThisPass = false; // loop thread only
// Set once the storage cap has been logged, so that a full card does not log on each storage
// message; onStorage decides when to rearm it.
bool g_sdLimitLogged = false;      // loop thread only
bool g_sdNoLimitLogged = false;    // loop thread only
gpsLocationData_t g_lastGps;       // loop thread only

// Guards the tag between onRemoteEvtTag, which writes it, and callers of uiRemoteEventTag, which
// copy it.
std::mutex g_tagLock;
char g_remoteEventTag[kTagMax + 1];

configParams_t g_defaultConfig; // stands in when no segment is mapped

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

uint32_t intValue(const CamIpcMsg &m)
{
    return static_cast<uint32_t>(camMsgIntValue(&m));
}

struct Subscription {
    const char *receiver;
    std::vector<uint8_t> ids;
};

// Receivers of what panelctl publishes, in registration order.
const Subscription kSubscriptions[] = {
    {"factlog", {75, 76, 15, 16, 17, 32, 31}},
    {"lifecycled", {15, 19, 23, 25, 28, 29, 14, 97, 98, 48}},
    {"mediacore", {75, 76, 157, 31, 30, 32}},
    {"panelctl", {32, 31, 30, 16, 17, 98, 66, 67, 53, 55, 54, 56, 57, 58, 59, 158, 159, 61, 29}},
    {"cardkeeper", {9}},
    {"offloadd", {32, 31, 30}},
    {"peerlink", {9, 75, 76, 16}},
    {"radiolink", {16, 138, 156, 155}},
    {"usblinkd", {32, 31, 30}},
};

void usage(const char *program)
{
    printf("%s usage:\n", program);
    printf("\t--background\n");
    printf("\t\trun in background\n");
    printf("\t--standalone\n");
    printf("\t\trun without other ZEL apps\n");
}

// False (after the usage text) for anything but the two long options.
bool parseOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--background") == 0) {
            backgroundMode = 1;
        } else if (strcmp(argv[i], "--standalone") == 0) {
            standaloneMode = 1;
        } else {
            usage(argv[0]);
            return false;
        }
    }
    // Checked after the loop, so standalone wins over background whichever option comes first.
    if (standaloneMode) {
        printf("Runing panelctl in standalone mode\n");
        fflush(stdout);
        backgroundMode = 0;
    }
    return true;
}

// Creates the queue, maps the shared segments, registers the subscribers and announces readiness
// last, so the subscriptions are in place by then. If the queue fails, nothing is mapped and
// uiConfig() falls back to the defaults.
int startIPC()
{
    g_queue = create_msg_q();
    if (g_queue < 0) {
        UI_ERROR("cannot create RX Q");
        return -1;
    }
    cfgSharedMemory = open_cfg_shared_mem();
    ulSharedMemory = open_upload_status_shared_mem();
    for (const Subscription &s : kSubscriptions) {
        for (uint8_t id : s.ids)
            add_subscriber(id, s.receiver);
    }
    if (send_proc_ready_msg() < 0) {
        UI_ERROR("write_msg_queue ");
        return -1;
    }
    return 0;
}

bool isMessageTop(std::initializer_list<message_state> states)
{
    // Read once, so each comparison is against the same state even if another thread changes the
    // top meanwhile.
    message_state top = message_states.get();
    for (message_state s : states) {
        if (top == s)
            return true;
    }
    return false;
}

bool isSelectionTop()
{
    run_state top = run_states.get();
    return top == PRE_SELECTION || top == SELECTION || top == SELECTION_RESTART;
}

void deleteTimerIn(std::atomic<camTimer_t> &slot)
{
    // The exchange empties the slot in one step: of two callers only one gets the handle, and an
    // empty slot is a no-op.
    if (camTimer_t t = slot.exchange(nullptr))
        deleteTimer(t);
}

// ---- handlers of the messages with more than one step ----

void onPowerUp(const CamIpcMsg &)
{
    resetKernelTimers();
    if (uiConfig()->autoAdjust) {
        UI_NOTICE("Creating timer for auto dimmer logic");
        // A repeated power-up replaces the timer and does not leak the earlier one.
        deleteTimerIn(autoDimTimer);
        autoDimTimer.store(createTimer(autoDimTimerExpired));
        // Called directly for a first adjustment right away; the timer started below brings the
        // next.
        autoDimTimerExpired(nullptr);
        if (camTimer_t t = autoDimTimer.load())
            startTimer(t, 30);
    }
    if (isKavroType(32)) {
        deleteTimerIn(infoCycleDelayTimer);
        infoCycleDelayTimer.store(createTimer(infoCycleDelayTimerExpired));
    }
    processReady();
}

// The payload picks the route: non-zero enters SHUTTING_DOWN, zero runs processPowerDown. Either
// way uiHandleMessage returns true for this id and the main loop ends.
void onPowerDown(const CamIpcMsg &m)
{
    clearErrorState();
    if (intValue(m) != 0)
        uiSetState(SHUTTING_DOWN);
    else
        processPowerDown();
    resetKernelTimers();
    if (isKavroType(32))
        deleteTimerIn(infoCycleDelayTimer);
}

// One press does one thing: the checks run from message states to errors to the event-time
// warning, and the first match consumes the press. Only a press that nothing claims reaches
// processBacklight, so the order of the blocks is the priority.
void onBacklightReleased(const CamIpcMsg &)
{
    if (message_states.get() == CHECKOUT_ALERT)
        return;
    if (isMessageTop({CRITICAL_DONE, UPLOAD_DONE, EXPORT_IN_PROGRESS, QUESTION_OFF, QUESTION_RECORD_OFF})) {
        uiRestartBacklight(5000);
        message_states.clear();
        return;
    }
    error_state err = error_states.get();
    if (err == ERROR) {
        clearErrorState();
        return;
    }
    // The first press dismisses the sensor error. Once dismissed, it no longer holds back the
    // steps below.
    if (err == SENSOR_DISCONNECTED && !wasSensorErrorDismissed()) {
        dismissSensorError();
        return;
    }
    if (run_states.get() == RECORDING_MAX_EVENT_TIME_WARNING) {
        uiRestartBacklight(2000);
        uiSetState(RECORDING_MAX_EVENT_TIME_WARNING_CANCELED);
        // The new limit is counted from this press, so the recording gets a full maxEventTime
        // again and not just the rest of the old one.
        maxEventTick.store(getSysTick() + toSysTicks(uiConfig()->maxEventTime));
        UI_INFO("Event time warning canceled. %d", static_cast<int>(toSeconds(maxEventTick.load())));
        return;
    }
    processBacklight();
    if (!isBacklightAllowed() && !uiInCovertMode() && isSelectionTop())
        cmd(4, 1);
}

void onRecStart(const CamIpcMsg &)
{
    clearErrorState();
    uiBtnExtRecButton(false);
    processRecStart();
    uint32_t start = uiGetRecStartTime();
    const configParams_t *c = uiConfig();
    // Both deadlines count from the recording's start and not from the arrival of this message. A
    // setting of 0 stores 0, which uiPeriodicChecks takes as switched off.
    maxEventTick.store(c->maxEventTime ? start + toSysTicks(c->maxEventTime) : 0);
    nextAlertTick.store(c->alertPeriod ? start + toSysTicks(c->alertPeriod) : 0);
}

// Stores the usage first and then decides about showing it: later by timer during start-up or
// configuration, not at all while sleeping, otherwise at once.
void onStorage(const CamIpcMsg &m)
{
    uint32_t files = intValue(m);
    sdUsed.store(static_cast<int>(files * 94u), std::memory_order_relaxed);
    uint32_t maxFiles = uiConfig()->maxTsFiles;
    uint64_t percent = 0;
    if (maxFiles == 0) {
        // no capacity configured: nothing to divide by, show 0
        if (!g_sdNoLimitLogged)
            UI_WARN("maxTsFiles is 0: storage percent shown as 0");
        g_sdNoLimitLogged = true;
    } else {
        g_sdNoLimitLogged = false;
        // The division truncates: 199 files of 200 give 99, not 100.
        percent = static_cast<uint64_t>(files) * 100 / maxFiles; // 64-bit: no wrap for large counts
    }
    // The log flag is rearmed only at 97 or below, so a value wavering at the limit logs once:
    // 101, 99, 101 gives one notice, 101, 97, 101 gives two.
    if (percent > 100) {
        if (!g_sdLimitLogged)
            UI_NOTICE("Limiting sdPercent to 100%%. calculated %lld", static_cast<long long>(percent));
        g_sdLimitLogged = true;
        percent = 100;
    } else if (percent <= 97) {
        g_sdLimitLogged = false;
    }
    sdPercent.store(static_cast<int>(percent), std::memory_order_relaxed);

    run_state top = run_states.get();
    if (top == PRE_RUNNING || top == PRE_RUNNING_DOCKED || top == PRE_RUNNING_NOT_DOCKED || top == CONFIGURING) {
        UI_NOTICE("Creating timer to show storage percent later");
        // A pending timer is kept, so several storage messages during start-up lead to one delayed
        // display. The stored percent is still the latest.
        if (!storageDisplayTimer.load()) {
            camTimer_t t = createTimer(storageDisplayTimerExpired);
            if (!t) {
                UI_ERROR("Could not create storage display timer");
                return;
            }
            storageDisplayTimer.store(t);
            startTimer(t, 5);
        }
    } else if (top != SLEEPING) {
        uiHandleStoragePercent();
    }
}

void onRepairFat(const CamIpcMsg &)
{
    deleteTimerIn(fatCheckTimer); // a repeated request restarts the watch
    camTimer_t t = createTimer(checkFAT_TimerExpired);
    fatCheckTimer.store(t);
    // 10800 seconds, or three hours, unless onRepairFatDone deletes the timer first.
    if (t)
        startTimer(t, 10800);
    uiSetRepairFATMode(true);
    message_states.set(REPAIR_FAT);
}

void onRepairFatDone(const CamIpcMsg &)
{
    deleteTimerIn(fatCheckTimer);
    message_states.clear(REPAIR_FAT);
    uiSetRepairFATMode(false);
}

void onDockCheck(const CamIpcMsg &)
{
    int docked = 0;
    if (zelGetSystemBinary(0, &docked) == 0)
        uiBtnExtDock(docked != 0);
    // Sent once: batteryWarningSent blocks repeats until something resets it.
    if (!batteryWarningSent.load() && g_lowBatteryThisPass) {
        UI_NOTICE("Battery warning mode");
        if (send_msg_to_subsc(MSG_BATT_LOW, nullptr, 0) < 0)
            UI_ERROR("write_msg_queue");
        batteryWarningSent.store(true);
    }
}

// Also the last step of onUndocked. Emptying the timer slot is what stops the repeated checkout
// alert, because uiCheckoutReplay tests that slot.
void onCmdFileDone(const CamIpcMsg &)
{
    deleteTimerIn(checkoutAlertTimer);
    batteryFullReported.store(false);
    cmd(6, 1);
}

void onUndocked(const CamIpcMsg &m)
{
    message_states.clear(CHECKOUT_ALERT);
    message_states.clear(EXPORT_IN_PROGRESS);
    ledBlinkReasons[LED_REASON_EXPORT].store(false, std::memory_order_relaxed);
    // The check needs the recorded start tick, so it runs before the flag is dropped. Dropping the
    // flag limits it to one check per recorded charge start.
    if (chargeStartRecorded.load()) {
        processRechargeErrorCheck(chargeStartTick.load());
        chargeStartRecorded.store(false);
    }
    onCmdFileDone(m);
}

void onBattFull(const CamIpcMsg &)
{
    // Comes before the early return, so the low-battery blink ends even when a more important
    // state keeps the full-battery display away.
    ledBlinkReasons[LED_REASON_LOW_BATTERY].store(false, std::memory_order_relaxed);
    error_state err = error_states.get();
    if (isMessageTop({CHECKOUT_ALERT, CRITICAL_DONE, UPLOAD_DONE, EXPORT_IN_PROGRESS}) || err == ERROR ||
        err == SENSOR_DISCONNECTED) {
        UI_INFO("Battery Full but in a more important state");
        return;
    }
    processBatFull();
}

// A request made while the timer exists is ignored and does not prolong it. The payload is the
// running time; the alert sounds at once and uiCheckoutReplay repeats it about every 10 seconds.
void onCheckoutAlert(const CamIpcMsg &m)
{
    if (checkoutAlertTimer.load())
        return;
    camTimer_t t = createTimer(timerCheckoutAlertExpired);
    if (!t)
        return;
    checkoutAlertTimer.store(t);
    startTimer(t, intValue(m));
    message_states.set(CHECKOUT_ALERT);
    uiPlayAlerts(21);
    nextAlertTick.store(getSysTick() + toSysTicks(10));
}

void onError(const CamIpcMsg &m)
{
    // Sent before the test below, so it goes out even when a checkout alert or question keeps the
    // error from being entered.
    cmd(4, 0);
    if (isMessageTop({CHECKOUT_ALERT, QUESTION_OFF}))
        return;
    error_states.set(ERROR);
    processError(intValue(m));
}

// A non-zero payload returns to RUNNING and resets the export count, without alert. Zero plays
// alert 23 and replaces the export message with UPLOAD_DONE.
void onEventsDone(const CamIpcMsg &m)
{
    ledBlinkReasons[LED_REASON_EXPORT].store(false, std::memory_order_relaxed);
    if (intValue(m) != 0) {
        uiSetState(RUNNING);
        recordingsToExport.store(0);
    } else {
        uiPlayAlerts(23);
        message_states.clear(EXPORT_IN_PROGRESS);
        message_states.set(UPLOAD_DONE);
    }
}

void onFileExportStart(const CamIpcMsg &)
{
    // Takes over the number of recordings at the first file only; later files keep it, so the
    // total does not shift during an export. onEventsDone sets it back to 0 when its payload is
    // non-zero.
    if (recordingsToExport.load() == 0)
        recordingsToExport.store(numberOfRecordings.load());
    if (!message_states.is_state_set(EXPORT_IN_PROGRESS))
        message_states.set(EXPORT_IN_PROGRESS);
    processStartFileExport();
}

void onRemoteEvtTag(const CamIpcMsg &m)
{
    if (!isSelectionTop()) {
        UI_WARN("IPC message '%s' not supported unless in ui selection", camMsgName(m.id));
        return;
    }
    {
        // the tag field is 256 bytes; keep at most 127 characters, terminated
        std::lock_guard<std::mutex> g(g_tagLock);
        size_t n = strnlen(reinterpret_cast<const char *>(m.payload), kTagMax);
        memcpy(g_remoteEventTag, m.payload, n);
        g_remoteEventTag[n] = '\0';
    }
    // The tag is complete before the state changes, and the lock is already released: std::mutex
    // is not recursive, so code run from here could otherwise not call uiRemoteEventTag on this
    // thread.
    uiSetState(POST_SELECTION_GROUP);
    uiPlayAlerts(7);
}

// Resets the progress of the previous upload. The critical share is a whole percentage, 300 of
// 1200 bytes giving 25, and a total of 0 gives 0 and avoids the division.
void onUploadInfo(const CamIpcMsg &)
{
    uploadStatus.bytesTransferred.store(0);
    criticalComplete.store(false);
    uint64_t total = getTotalUploadEventBytes();
    totalEvtBytes.store(total);
    uint64_t percent = total ? getTotalCriticalEventBytes() * 100 / total : 0;
    uploadStatus.criticalPercent.store(static_cast<uint16_t>(percent));
}

void onUploadStatus(const CamIpcMsg &m)
{
    // Each payload is an increment, except -1, which stores all ones as a marker. The cast through
    // int64_t keeps the sign, so another negative value lowers the count by that amount.
    int32_t v = camMsgIntValue(&m);
    if (v == -1)
        uploadStatus.bytesTransferred.store(~0ULL);
    else
        uploadStatus.bytesTransferred.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void onSensorConnected(const CamIpcMsg &)
{
    clearSensorError();
    message_states.clear(SENSOR_CONNECTING);
    uiPlayAlerts(1);
    run_state top = run_states.get();
    if (top == PRE_RECORDING || top == RECORDING)
        cmd(7, 1);
}

using Handler = void (*)(const CamIpcMsg &);
// Links a message id to its handler. A new message needs just a row here, because the lookup table
// is filled from these rows.
struct Row {
    uint8_t id;
    Handler handle;
};

// Every id panelctl handles.
const Row kHandlers[] = {
    {MSG_CFG_START, [](const CamIpcMsg &) { uiSetState(CONFIGURING); }},
    {MSG_CFG_UPDATE, [](const CamIpcMsg &) { uiSetState(CONFIGURING); }},
    {MSG_CFG_DONE, [](const CamIpcMsg &) { uiPlayAlerts(25); uiSetState(RUNNING); }},
    {MSG_STM_UPGRADE_DONE, [](const CamIpcMsg &) { uiPlayAlerts(25); uiSetState(RUNNING); }},
    {MSG_KAVRO_UPGRADE_DONE, [](const CamIpcMsg &) { uiPlayAlerts(25); uiSetState(RUNNING); }},
    {MSG_PWR_UP, onPowerUp},
    {MSG_PWR_DOWN, onPowerDown},
    {MSG_BACKLIGHT_RELEASED, onBacklightReleased},
    {MSG_BACKLIGHT_LONG_PRESSED, [](const CamIpcMsg &) { processBacklightLong(); }},
    {MSG_REC_START, onRecStart},
    {MSG_REC_STOP, [](const CamIpcMsg &) { processRecStop(); }},
    {MSG_NUMBER_OF_RECORDINGS, [](const CamIpcMsg &m) { numberOfRecordings.store(intValue(m)); }},
    {MSG_STORAGE, onStorage},
    {MSG_STATE_CAPTURE, [](const CamIpcMsg &) { message_states.set(STATE_CAPTURE); }},
    {MSG_STATE_CAPTURE_DONE, [](const CamIpcMsg &) { message_states.clear(STATE_CAPTURE); }},
    {MSG_REPAIR_FAT, onRepairFat},
    {MSG_REPAIR_FAT_DONE, onRepairFatDone},
    {MSG_DOCK_CHECK, onDockCheck},
    {MSG_UNDOCKED, onUndocked},
    {MSG_PARSE_CMD_FILE_DONE, onCmdFileDone},
    {MSG_BATT_OK, [](const CamIpcMsg &) { ledBlinkReasons[LED_REASON_LOW_BATTERY].store(false); }},
    {MSG_BATT_LOW, [](const CamIpcMsg &) { ledBlinkReasons[LED_REASON_LOW_BATTERY].store(true); uiPlayAlerts(9); }},
    {MSG_BATT_FULL, onBattFull},
    {MSG_STM_UPGRADE, [](const CamIpcMsg &) { uiSetState(UPDATING); }},
    {MSG_KAVRO_UPGRADE, [](const CamIpcMsg &) { uiSetState(UPDATING); }},
    {MSG_KAVRO_DOWNLOAD, [](const CamIpcMsg &m) { downloadPercent.store(camMsgIntValue(&m)); uiSetState(DOWNLOADING); }},
    {MSG_KAVRO_DOWNLOAD_DONE, [](const CamIpcMsg &) { uiPlayAlerts(25); uiSetState(DOWNLOADING_DONE); }},
    {MSG_MFD, [](const CamIpcMsg &) { processMfd(); }},
    {MSG_MFD_DONE, [](const CamIpcMsg &) { processMfdDone(); }},
    {MSG_RATF, [](const CamIpcMsg &) { uiSetState(CREATING_RATF); }},
    {MSG_RATF_DONE, [](const CamIpcMsg &) { processRatfDone(); }},
    {MSG_CHECKOUT_ALERT, onCheckoutAlert},
    {MSG_UI_CLI_REC_BUTTON_PRESS, [](const CamIpcMsg &) { clearErrorState(); uiBtnExtRecButton(true); }},
    {MSG_UI_CLI_PWR_BUTTON_PRESS, [](const CamIpcMsg &) { uiPwrCliButton(); }},
    {MSG_UI_CLI_PWR_BUTTON_LONG_PRESS, [](const CamIpcMsg &) { uiExtBtnCovert(); }},
    {MSG_UI_CLI_DOCK, [](const CamIpcMsg &) { clearErrorState(); uiBtnExtDock(true); }},
    {MSG_UI_CLI_UNDOCK, [](const CamIpcMsg &) { uiBtnExtDock(false); }},
    {MSG_UI_CLI_PLAYACTION, [](const CamIpcMsg &m) { uiPlayAlerts(camMsgIntValue(&m)); }},
    {MSG_UI_CLI_MODE,
     [](const CamIpcMsg &m) {
         run_state s = static_cast<run_state>(camMsgIntValue(&m));
         uiSetState(s);
         if (s == DOWNLOADING)
             processStartFileExport();
     }},
    {MSG_ERROR, onError},
    {MSG_ERROR_CLEARED,
     [](const CamIpcMsg &) {
         clearErrorState();
         // is_state_set also finds RECORDING below the top, unlike the get() comparisons
         // elsewhere.
         if (run_states.is_state_set(RECORDING))
             cmd(7, 1);
     }},
    {MSG_ALERTMODE_OFF, [](const CamIpcMsg &) { uiConfig()->alertMode = 0; }},
    {MSG_ALERTMODE_BEEP, [](const CamIpcMsg &) { uiConfig()->alertMode = 1; }},
    {MSG_ALERTMODE_VIBE, [](const CamIpcMsg &) { uiConfig()->alertMode = 2; }},
    {MSG_ALERTMODE_BOTH, [](const CamIpcMsg &) { uiConfig()->alertMode = 3; }},
    {MSG_PWR_CHG_WARNING, [](const CamIpcMsg &m) { processPwrChgWarning(camMsgIntValue(&m)); }},
    {MSG_PWR_CHG_WARNING_CANCEL, [](const CamIpcMsg &) { processPwrChgWarningCancel(); }},
    {MSG_UI_CLI_ACTION_RELOAD, [](const CamIpcMsg &) { DeleteActions(); ProcessActions(kActions); }},
    {MSG_GOTO_MASS_STORAGE_MODE, [](const CamIpcMsg &) { processHostConnect(); }},
    {MSG_COVERT_ON, [](const CamIpcMsg &) { processCovertOn(); }},
    {MSG_COVERT_OFF, [](const CamIpcMsg &) { processCovertOff(); }},
    {MSG_TZ_SET, [](const CamIpcMsg &) { tzset(); }},
    {MSG_STAGING, [](const CamIpcMsg &) { uiSetState(STAGING); }},
    {MSG_STAGING_DONE, [](const CamIpcMsg &) { uiSetState(STAGING_DONE); }},
    {MSG_PING, [](const CamIpcMsg &) { send_ping_resp_msg(); }},
    {MSG_DISPLAY_SERIAL, [](const CamIpcMsg &) { uiSetState(DISPLAY_SERIAL); }},
    {MSG_TXR_CRIT_EVENTS_DONE, [](const CamIpcMsg &) { uiPlayAlerts(22); message_states.set(CRITICAL_DONE); }},
    {MSG_TXR_EVENTS_DONE, onEventsDone},
    {MSG_TXR_FILE_EXP_START, onFileExportStart},
    {MSG_TXR_FILE_EXP_DONE, [](const CamIpcMsg &) { ledBlinkReasons[LED_REASON_EXPORT].store(false); }},
    {MSG_SYS_WAKEUP,
     [](const CamIpcMsg &) {
         message_states.clear(POWER_OFF_WARNING);
         message_states.clear(SLEEP_WARNING);
         run_states.clear(SLEEPING);
     }},
    {MSG_AUDIO_MUTED, [](const CamIpcMsg &) { processMutedAudio(); }},
    {MSG_AUDIO_UNMUTED, [](const CamIpcMsg &) { processUnMutedAudio(); }},
    {MSG_WIFI_SIGNAL_STRENGTH,
     [](const CamIpcMsg &m) {
         // The signal strength is not passed on while BACKLIGHT is the current run state.
         if (run_states.get() != BACKLIGHT)
             cmd(20, camMsgIntValue(&m));
     }},
    {MSG_REMOTE_REC_STARTED, [](const CamIpcMsg &) { uiBtnExtRecButton(false); }},
    {MSG_GPS_DATA,
     [](const CamIpcMsg &m) {
         // Copied because the loop reuses its message buffer for the next receive; g_lastGps keeps
         // the data beyond that.
         memcpy(&g_lastGps, m.payload, sizeof g_lastGps);
         processGPSData(&g_lastGps);
     }},
    {MSG_REC_STOP_CONF, [](const CamIpcMsg &) { message_states.set(QUESTION_RECORD_OFF); }},
    {MSG_REC_STOP_CONF_FAILED, [](const CamIpcMsg &) { message_states.clear(QUESTION_RECORD_OFF); }},
    {MSG_REC_STOP_IGNORED, [](const CamIpcMsg &) { processRecStopIgnored(); }},
    {MSG_START_LIVE_STREAMING,
     [](const CamIpcMsg &) {
         if (uiConfig()->liveStreamAlert)
             uiPlayAlerts(28);
     }},
    {MSG_REMOTE_EVT_TAG, onRemoteEvtTag},
    {MSG_MASS_STORAGE_IGNORED, [](const CamIpcMsg &) { message_states.set(SECURED); }},
    {MSG_ALLOW_SLEEP, [](const CamIpcMsg &) { uiSetSleepAllowed(true); }},
    {MSG_DENY_SLEEP, [](const CamIpcMsg &) { uiSetSleepAllowed(false); }},
    {MSG_EVENT_UPLOAD_INFO, onUploadInfo},
    {MSG_EVENT_UPLOAD_STATUS, onUploadStatus},
    {MSG_SENSOR_DISCONNECTED, [](const CamIpcMsg &) { processSensorError(); }},
    {MSG_SENSOR_CONNECTING,
     [](const CamIpcMsg &) {
         message_states.clear(SENSOR_CONNECTING);
         message_states.set(SENSOR_CONNECTING);
     }},
    {MSG_SENSOR_CONNECTED, onSensorConnected},
    {MSG_UI_CLI_BL_BUTTON_LONG_PRESS, [](const CamIpcMsg &) { uiExtBtnResetBacklight(); processBacklightLong(); }},
    {MSG_UI_CLI_BL_BUTTON_PRESS, [](const CamIpcMsg &m) { uiExtBtnResetBacklight(); onBacklightReleased(m); }},
    {MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_TIME,
     [](const CamIpcMsg &m) {
         undockChargeCheckTime.store(camMsgIntValue(&m));
         UI_NOTICE("undock charge check time updated to %d", camMsgIntValue(&m));
     }},
    {MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_MIN_VOLTAGE,
     [](const CamIpcMsg &m) {
         undockChargeCheckMinVoltage.store(camMsgIntValue(&m));
         UI_NOTICE("undock charge check minimum voltage updated to %d", camMsgIntValue(&m));
     }},
};

// One slot per uint8_t value, so indexing with a message id needs no range check. Ids without a
// row stay null, and of two rows with the same id the later would win.
struct Dispatch {
    Handler byId[256] = {};
    Dispatch()
    {
        for (const Row &r : kHandlers)
            byId[r.id] = r.handle;
    }
};

const Dispatch &dispatch()
{
    // Built on the first call; the language makes that initialisation thread-safe.
    static const Dispatch d;
    return d;
}

// Timers go first, then alerts, then threads, and shared memory after them. A failure to delete
// the queue or to send the done message sets rc to -1 and skips the remaining steps.
void shutDown(int &rc)
{
    deleteTimerIn(storageDisplayTimer);
    deleteTimerIn(autoDimTimer);
    uiSetState(SHUT_DOWN);
    uiStopBatteryLogging();
    // Lets an alert that is still playing reach its end before the next line stops the workers.
    uiWaitForThreadsToFinish((1u << TID_TONE) | (1u << TID_VIBRATE));
    uiKillAndWaitForThreads(kAllThreads);
    // Unmapped only after the threads have been stopped, since they may read settings through
    // uiConfig(). Clearing the pointer sends later calls to the defaults.
    close_cfg_shared_mem();
    cfgSharedMemory = nullptr;
    close_upload_status_shared_mem();
    rc = 0;
    if (g_queue >= 0) {
        if (delete_msg_q(g_queue) < 0) {
            rc = -1;
            return;
        }
        if (send_proc_done_msg() < 0) {
            UI_ERROR("write_msg_queue");
            rc = -1;
            return;
        }
    }
    cleanSubscriptionList();
    zel_stop_logging();
}

} // namespace

// Does not return null, so callers use the result unchecked. A pointer fetched before shutDown
// closes the segment must not be used afterwards.
configParams_t *uiConfig()
{
    return cfgSharedMemory ? cfgSharedMemory : &g_defaultConfig;
}

// Returns a copy made under the lock, so the caller's string does not change when the next tag
// arrives.
std::string uiRemoteEventTag()
{
    std::lock_guard<std::mutex> g(g_tagLock);
    return g_remoteEventTag;
}

// Returns true for MSG_PWR_DOWN alone, which ends the main loop. An id without a handler is logged
// and returns false.
bool uiHandleMessage(const CamIpcMsg &msg)
{
    if (Handler h = dispatch().byId[msg.id]) {
        h(msg);
        return msg.id == MSG_PWR_DOWN;
    }
    const char *name = camMsgName(msg.id);
    char unknown[24];
    // An empty name is replaced by the number; "unknown id 255" fits the 24 bytes with room to
    // spare.
    if (!*name) {
        snprintf(unknown, sizeof unknown, "unknown id %u", msg.id);
        name = unknown;
    }
    UI_ERROR("IPC message '%s' not supported ", name);
    return false;
}

// Looks at the current run state only, so a deadline is not acted on while another state is on
// top; it is caught on the first pass after the state returns.
void uiPeriodicChecks()
{
    switch (run_states.get()) {
    case RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE:
        if (send_msg_to_subsc(MSG_REC_STOP, nullptr, 0) < 0)
            UI_ERROR("write_msg_queue");
        // Leaving this state at once makes it last a single pass, so the stop message is sent once
        // per expiry.
        run_states.clear(RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE);
        uiSetState(RECORDING_MAX_EVENT_TIME_EXPIRED);
        break;
    case DOCKED:
    case PRE_DOCKED_FULL_BATTERY: {
        int docked = 0;
        if (zelGetSystemBinary(0, &docked) != 0) {
            UI_ERROR("Failed to read sysfs for dock");
        } else if (!docked) {
            // Corrects a docked state that outlived the undocking. A failed read changes nothing.
            UI_NOTICE("Forcing to RUNNING state");
            uiSetState(RUNNING);
        }
        break;
    }
    case RECORDING: {
        const configParams_t *c = uiConfig();
        uint32_t now = getSysTick();
        uint32_t alertAt = nextAlertTick.load();
        if (alertAt != 0 && now >= alertAt) {
            UI_NOTICE("Periodic Alert Time");
            if (!uiInCovertMode() && isBacklightAllowed())
                cmd(4, 1);
            uiPlayAlerts(20);
            // Counted from the old deadline and not from now, so loop delays do not add up: due at
            // tick 1000 with a period of 500 and noticed at 1007, the next is at 1500.
            nextAlertTick.store(alertAt + toSysTicks(c->alertPeriod));
            uiSetState(RECORDING_PERIODIC_ALERT);
        }
        uint32_t maxAt = maxEventTick.load();
        // Warns 120 seconds before the limit: a limit of 900 seconds warns from 780. This can
        // follow a periodic alert in the same pass, and the warning state is then set last.
        if (maxAt != 0 && now >= maxAt - toSysTicks(120)) {
            UI_NOTICE("Event Time warning expired");
            if (!uiInCovertMode() && isBacklightAllowed())
                cmd(4, 1);
            uiPlayAlerts(12);
            uiDisplaySetMaxEventTime(now + toSysTicks(120));
            uiSetState(RECORDING_MAX_EVENT_TIME_WARNING);
        }
        break;
    }
    case RECORDING_MAX_EVENT_TIME_WARNING:
        // Reached unless a backlight press has moved the deadline and left this state. The next
        // pass finds the ONCE state and sends the stop.
        if (getSysTick() >= maxEventTick.load()) {
            UI_NOTICE("Event Time expired");
            run_states.clear(RECORDING_MAX_EVENT_TIME_WARNING);
            uiSetState(RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE);
        }
        break;
    default:
        break;
    }
}

// Repeats alert 21 for as long as checkoutAlertTimer holds a timer. The next time counts from now,
// so a late pass does not cause a burst of catch-up alerts.
void uiCheckoutReplay()
{
    if (!checkoutAlertTimer.load())
        return;
    uint32_t now = getSysTick();
    if (now >= nextAlertTick.load()) {
        uiPlayAlerts(21);
        nextAlertTick.store(now + toSysTicks(10));
    }
}

int panelctlMain(int argc, char **argv)
{
    if (!parseOptions(argc, argv))
        return -1;
    installFatalSignalHandlers(nullptr);
    // Registers this process by its pid; after daemon() the pid differs, so the background branch
    // sends it again.
    zelSendSystemCommand(22, getpid(), nullptr);
    uiInstallResetHandler();
    zel_start_logging(kProcess);
    _hierarchicalLevel = 5;
    // No thread may run across the fork (one holding a lock there leaves
    // it held in the child): in the background the battery log's timer
    // thread starts in the process that stays.
    if (!backgroundMode)
        uiStartBatteryLogging();
    if (backgroundMode) {
        if (daemon(0, 0) != 0)
            UI_ERROR("daemon: %s", strerror(errno));
        // the reset notice must reach this process, not the one that forked it
        zelSendSystemCommand(22, getpid(), nullptr);
        uiStartBatteryLogging();
    }
    // Loaded before the message loop starts, so that alerts raised by messages find their steps.
    ProcessActions(kActions);
    // A failed start is reported but does not end the program: the loop still runs, and without a
    // queue it receives nothing.
    if (!standaloneMode && startIPC() != 0) {
        UI_ERROR("Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
    // The states are set up before the workers start, so no worker runs ahead of them.
    initializeStates();
    uiStartWorker(TID_SCREEN, uiFunctions, nullptr);
    uiStartWorker(TID_KEYS, newButtonThread, nullptr);
    uiStartWorker(TID_LED, ledBlinkThread, nullptr);
    ledBlinkReasons[LED_REASON_LOW_BATTERY].store(false);

    CamIpcMsg msg;
    for (bool powerDown = false; !powerDown;) {
        // Standalone mode skips messages and periodic checks, so powerDown stays false there and
        // this loop does not end by itself.
        if (!standaloneMode) {
            // a queue that could not be created is not read (it would log every pass)
            int n = g_queue >= 0 ? receive_msg(g_queue, &msg) : 0;
            g_lowBatteryThisPass = getLowBatteryState() != 0;
            // Written on each pass before the message is handled, so a value set by a battery
            // message lasts until the next pass, when the measured state replaces it.
            ledBlinkReasons[LED_REASON_LOW_BATTERY].store(g_lowBatteryThisPass);
            if (n > 0)
                powerDown = uiHandleMessage(msg);
            uiPeriodicChecks();
        }
        uiServiceSignals();
        uiCheckoutReplay();
        handleMobileCharger();
        // Sets the pace of everything counted in passes: the five readings that confirm a mobile
        // charger take roughly 0.4 seconds.
        zel::GetClock().SleepFor(std::chrono::milliseconds(100));
    }
    int rc = 0;
    shutDown(rc);
    return rc;
}
