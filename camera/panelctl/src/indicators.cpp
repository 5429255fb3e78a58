// Indicator workers (LED blinking, record symbol, backlight, full card,
// undock charge check), the timer callbacks and the signal handling.
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

// Blinks the LED worker has given the host reason, held at 5 once the run is over. The count is
// not reset in ledBlinkThread, so code that raises the reason again must zero it to get five
// blinks instead of one.
std::atomic<int> hostConnectBlinks{0};
// Both the latch of uiHandleStoragePercent and the loop condition of sdFullThread, so it has to be
// true before that worker starts.
std::atomic<bool> sdFullActive{false};

namespace {

constexpr const char *kBadFatMarker = "/var/zel/.bad_fat";

struct BlinkTime {
    int onMs, offMs;
};
// On and off times of the LED reasons, by priority (index).
constexpr BlinkTime kBlink[LED_REASON_COUNT] = {{200, 200}, {500, 500}, {200, 200}, {250, 250},
                                                {100, 100}, {200, 200}, {1000, 1000}};

// Held across the send as well as the compare, so two callers cannot interleave a message with the
// level remembered for it.
std::mutex g_nightLock;
int g_nightLevel = 0;

// volatile sig_atomic_t because a signal handler writes it. Several signals before the next pass
// collapse into one redraw.
volatile sig_atomic_t g_sigioPending = 0;

int g_backlightMs; // argument of the backlight worker, written before it starts
// Argument of the undock worker. It has static storage because the worker reads it through a
// pointer, possibly after the starting function has returned.
uint32_t g_undockElapsed;

// Drops the result, so a failed command goes unnoticed here; code that needs the outcome calls
// zelSendSystemCommand directly.
void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

// Runs fn when the scope ends, whether the worker ran out or was stopped.
template <typename F> struct OnEnd {
    F fn;
    ~OnEnd() { fn(); }
};
// Keep the result in a named variable: a discarded guard would run fn at once.
template <typename F> OnEnd<F> onEnd(F fn)
{
    return OnEnd<F>{fn};
}

// A false workerSleepMs ends the worker at once. Whichever way it ends, the guard sends 1 last, so
// a stop in the off half does not leave command 9 at 0.
void sdFullThread(void *)
{
    auto end = onEnd([] { cmd(9, 1); });
    while (sdFullActive.load(std::memory_order_relaxed)) {
        cmd(9, 1);
        if (!workerSleepMs(1000))
            return;
        cmd(9, 0);
        if (!workerSleepMs(1000))
            return;
    }
}

} // namespace

// The lowest index wins and -1 means no reason is set. With reasons 1 and 4 both raised it returns
// 1, so the LED blinks 500/500 ms and not 100/100.
int uiLedBlinkReason()
{
    for (int i = 0; i < LED_REASON_COUNT; ++i) {
        if (ledBlinkReasons[i].load(std::memory_order_relaxed))
            return i;
    }
    return -1;
}

// Asks whether RECORDING is set at all, not whether it is the top state, so a state shown over a
// recording leaves the LED on.
void setLedToRecordingState()
{
    cmd(7, run_states.is_state_set(RECORDING) ? 1 : 0);
}

// The reason is chosen once per cycle: a more urgent one waits for the current on and off times to
// finish, or up to a second when idle. The guard hands the LED back to the recording state on
// exit.
void ledBlinkThread(void *)
{
    auto end = onEnd([] { setLedToRecordingState(); });
    for (;;) {
        int reason = uiLedBlinkReason();
        if (reason < 0) {
            setLedToRecordingState();
            if (!workerSleepMs(1000))
                return;
            continue;
        }
        if (reason == LED_REASON_HOST) {
            // From 0 the passes store 1, 2, 3 and 4; the fifth computes 5, clears the reason and
            // still blinks, which makes five blinks in all.
            int blinks = hostConnectBlinks.load(std::memory_order_relaxed) + 1;
            if (blinks > 4) {
                blinks = 5;
                ledBlinkReasons[LED_REASON_HOST].store(false, std::memory_order_relaxed);
            }
            hostConnectBlinks.store(blinks, std::memory_order_relaxed);
        }
        cmd(7, 1);
        if (!workerSleepMs(kBlink[reason].onMs))
            return;
        cmd(7, 0);
        if (!workerSleepMs(kBlink[reason].offMs))
            return;
    }
}

void rec_ele_thread(void *)
{
    // Set up before the state test, so even the early return sends command 5 with 0.
    auto end = onEnd([] { cmd(5, 0); });
    // The top state is tested only here. Once the loop runs, a later state change does not end it;
    // the worker has to be stopped.
    run_state top = run_states.get();
    if (top != BACKLIGHT && top != PRE_RECORDING && top != RECORDING && top != RECORDING_MAX_EVENT_TIME_WARNING)
        return;
    for (;;) {
        cmd(5, 1);
        if (!workerSleepMs(1000))
            return;
        // In covert mode the off half is skipped: 1 is repeated every second and 0 comes only from
        // the guard.
        if (!uiInCovertMode()) {
            cmd(5, 0);
            if (!workerSleepMs(500))
                return;
        }
    }
}

void uiStartRecEleFlashThread()
{
    // Waiting matters as much as stopping: the old worker's guard sends 0 on its way out, which
    // would otherwise land after the new worker's first 1.
    uiKillAndWaitForThreads(1u << TID_REC_ELE);
    uiStartWorker(TID_REC_ELE, rec_ele_thread, nullptr);
    cmd(7, 1);
}

// Only answers whether the light may go off in the current top state; it sends no command.
bool turnOffBacklight()
{
    switch (run_states.get()) {
    case BACKLIGHT:
    case SELECTION:
    case POST_SELECTION:
    case POST_SELECTION_GROUP:
    case RECORDING_MAX_EVENT_TIME_WARNING:
        return false;
    default:
        return true;
    }
}

// Has no end guard on purpose of the restart path: a worker stopped during its sleep leaves the
// light as it is, and the next one carries on from there.
void backlight_thread(void *milliseconds)
{
    int ms = *static_cast<int *>(milliseconds);
    UI_NOTICE("backlight for %d milliseconds", ms);
    if (ms <= 0)
        return;
    if (!uiInCovertMode() && isBacklightAllowed())
        cmd(4, 1);
    // In a state that keeps the light, the worker ends here without a timeout, and switching off
    // is left to other code.
    if (turnOffBacklight()) {
        if (!workerSleepMs(ms))
            return;
        // Asked again because the state may have changed during the sleep, for example to
        // SELECTION, which keeps the light on.
        if (turnOffBacklight())
            cmd(4, 0);
    }
}

// Each call starts the full time afresh. With ms at 0 or below the running timeout is cancelled
// and the light stays as it was.
void uiRestartBacklight(int ms)
{
    uiKillAndWaitForThreads(1u << TID_BACKLIGHT);
    g_backlightMs = ms; // the previous worker is joined: nobody reads it now
    uiStartWorker(TID_BACKLIGHT, backlight_thread, &g_backlightMs);
}

void uiUpdateSD_LCD()
{
    run_state top = run_states.get();
    if (top == DOWNLOADING || top == DOWNLOADING_DONE)
        return;
    cmd(8, sdPercent.load(std::memory_order_relaxed));
    if (!isKavroType(32))
        cmd(9, 1);
}

// The caller sets sdFullActive first; otherwise the new worker would find it false and finish
// immediately.
void processSDFull()
{
    uiKillAndWaitForThreads(1u << TID_SD_FULL);
    uiPlayAlerts(8);
    uiStartWorker(TID_SD_FULL, sdFullThread, nullptr);
}

// Acts on crossings of 98 only. Going from 97 to 98 raises the LED reason, plays the alert and
// starts the worker once; 99 changes nothing more, and a drop to 97 undoes it.
void uiHandleStoragePercent()
{
    uiUpdateSD_LCD();
    if (sdPercent.load(std::memory_order_relaxed) < 98) {
        if (sdFullActive.load(std::memory_order_relaxed)) {
            sdFullActive.store(false, std::memory_order_relaxed);
            ledBlinkReasons[LED_REASON_SD_FULL].store(false, std::memory_order_relaxed);
            uiKillAndWaitForThreads(1u << TID_SD_FULL);
        }
    } else if (!sdFullActive.load(std::memory_order_relaxed)) {
        sdFullActive.store(true, std::memory_order_relaxed);
        ledBlinkReasons[LED_REASON_SD_FULL].store(true, std::memory_order_relaxed);
        processSDFull();
    }
}

// Either condition is enough. With a check time of 600, a count of 0 and 599 seconds returns,
// while 600 seconds or a count of 1 starts the check. A negative check time turns huge in the
// cast, leaving only the count to trigger it.
void processRechargeErrorCheck(uint32_t chargeStart)
{
    uint32_t elapsed = diffSysTickInSec(getSysTick(), chargeStart);
    int abnormal = getDockedBatteryAbnormalCount();
    int checkTime = undockChargeCheckTime.load(std::memory_order_relaxed);
    if (abnormal <= 0 && elapsed < static_cast<uint32_t>(checkTime))
        return;
    uiKillAndWaitForThreads(1u << TID_UNDOCK_CHARGE);
    UI_NOTICE("abnormal battery condition (count = %d) or elapsed charge time (%d sec) exceeds minimum threshold "
              "(%d sec), start recharge error check thread...",
              abnormal, static_cast<int>(elapsed), checkTime);
    g_undockElapsed = elapsed; // the previous worker is joined
    uiStartWorker(TID_UNDOCK_CHARGE, undockCheckChargeThread, &g_undockElapsed);
}

void undockCheckChargeThread(void *elapsedArg)
{
    // Treating the duration as a time since the epoch lets gmtime_r split it: 3725 seconds prints
    // as 01:02:05. It is copied before the sleep.
    time_t elapsed = static_cast<time_t>(*static_cast<uint32_t *>(elapsedArg));
    struct tm t;
    gmtime_r(&elapsed, &t);
    if (!workerSleepMs(5000))
        return;
    // Read after the five-second wait, so the comparison uses the voltage at that point and not
    // the one at undocking.
    int mv = static_cast<int>(getBatteryVolts());
    int minMv = undockChargeCheckMinVoltage.load(std::memory_order_relaxed);
    UI_NOTICE("UndockCheckCharge info: elapsed time(%02d:%02d:%02d), current/threshold = (%u/%u) mV", t.tm_hour,
              t.tm_min, t.tm_sec, static_cast<unsigned>(mv), static_cast<unsigned>(minMv));
    if (mv < minMv)
        UI_ERROR("ATTN!! Error: %d, abnormal count = %d, current/threshold = (%u/%u) mV", 700,
                 getDockedBatteryAbnormalCount(), static_cast<unsigned>(mv), static_cast<unsigned>(minMv));
}

void setNightMode(int level)
{
    std::lock_guard<std::mutex> g(g_nightLock);
    if (level == g_nightLevel)
        return;
    if (send_int_msg_to_subsc(MSG_NIGHT_TIME, level) != 0)
        UI_ERROR("write msg queue");
    g_nightLevel = level;
}

void autoDimTimerExpired(void *)
{
    // localtime_r need not reread the time zone itself, so this picks up a changed TZ setting.
    tzset();
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm local;
    localtime_r(&now, &local);
    int level = 0;
    // Hours 8 to 19 count as day, so 07:59 and 20:00 both give a night level.
    if (local.tm_hour < 8 || local.tm_hour > 19)
        level = isKavroType(16) || isKavroType(4) ? 2 : 1;
    // A failed read counts as docked, so no dimming command goes out on an unknown dock state.
    int docked = 1;
    if (zelGetSystemBinary(0, &docked) != 0) {
        UI_ERROR("Problem with sysfs");
        docked = 1;
    }
    if (!docked) {
        if (zelSendSystemCommand(19, level, nullptr) != 0)
            UI_ERROR("Problem with sysfs");
        if (isKavroType(16))
            setNightMode(level);
    }
    // The handle is loaded, not taken: the same timer is rearmed after each run, and the chain
    // ends once autoDimTimer is null.
    if (camTimer_t t = autoDimTimer.load())
        startTimer(t, 30);
}

void storageDisplayTimerExpired(void *)
{
    uiHandleStoragePercent();
    // The exchange takes the handle out in one step, so whoever else exchanges it gets null and
    // cannot delete it twice.
    if (camTimer_t t = storageDisplayTimer.exchange(nullptr))
        deleteTimer(t);
}

void timerCheckoutAlertExpired(void *)
{
    UI_NOTICE("%s", "timerCheckoutAlertExpired");
    if (send_msg_to_subsc(MSG_CHECKOUT_ALERT_TIMEOUT, nullptr, 0) != 0)
        UI_ERROR("write_msg_queue");
    message_states.clear(CHECKOUT_ALERT);
    uiSetState(RUNNING);
    if (camTimer_t t = checkoutAlertTimer.exchange(nullptr))
        deleteTimer(t);
}

void infoCycleDelayTimerExpired(void *)
{
    UI_NOTICE("%s", "infoCycleDelayTimerExpired");
    run_states.clear(INFO_CYCLE_DELAY);
    cmd(4, 0);
}

void checkFAT_TimerExpired(void *)
{
    std::string path = zel::RootPath(kBadFatMarker);
    // Without O_TRUNC an existing marker keeps its content. The error message below is sent even
    // if the marker could not be made.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        UI_ERROR("cannot create %s: %s", kBadFatMarker, strerror(errno));
    else {
        futimens(fd, nullptr); // touch an existing marker
        close(fd);
    }
    if (send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_FAT_REPAIR_TIMEOUT) != 0)
        UI_ERROR("write_msg_queue");
}

// SIGIO only notes the reset: logging, the command and the redraw are not
// safe in signal context and happen on the loop's next pass.
void signalHandler(int sig)
{
    if (sig == SIGIO)
        g_sigioPending = 1;
}

void uiServiceSignals()
{
    if (!g_sigioPending)
        return;
    // Cleared before the work, so a reset arriving during the redraw sets it again and gets its
    // own pass.
    g_sigioPending = 0;
    UI_WARN("STM32 reset. Update SD icons");
    cmd(11, 1);
    uiUpdateSD_LCD();
}

// Without a handler the default action of SIGIO on Linux ends the process. SA_RESTART lets
// restartable system calls resume after the signal. Returns -1 on failure.
int uiInstallResetHandler()
{
    int rc = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGIO, &sa, nullptr) != 0)
        rc = -1;
    return rc;
}
