// Power saving: idle times from the key table, and the machine that warns,
// then puts the camera into standby or asks for power-off. One step runs on
// every pass of the key thread.
#include "keys.h"
#include "panelctl.h"
#include "ui_log.h"

#include <algorithm>

namespace {

// Each step turns the key table's press and release ticks into two idle times, compares these with
// four configured limits to get a bit mask, and moves a five-state machine by that mask. Warnings,
// standby commands, the shutdown request and the wake-up are sent on a change of state; a pass
// that stays where it is sends nothing. Denying sleep zeroes the idle times, which clears the mask
// and so brings a warning or standby back to WAKE. Stamping and the idle calculation share the key
// table's recursive mutex, while the accessors read the results from atomics without it.
enum SleepState { WAKE, WARNING_SLEEP, WARNING_PWR_OFF, SLEEP, POWEROFF };

// Written by the key thread only; read by tests and debug listings.
std::atomic<uint32_t> g_buttonIdle{0};
std::atomic<uint32_t> g_motionIdle{0};
std::atomic<int> g_state{WAKE};
uint8_t g_prevBits = 0;
uint32_t g_warningStartTick = 0;
// Set while sleep is denied, so the stamps are reset once on each change of permission and not on
// every pass.
bool g_deniedLatched = false;
std::atomic<bool> g_sleepAllowed{true};

const char *sleepStateName(int s)
{
    static const char *const kNames[] = {"WAKE", "WARNING_SLEEP", "WARNING_PWR_OFF", "SLEEP", "POWEROFF"};
    return s >= 0 && s <= POWEROFF ? kNames[s] : "INVALID";
}

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

void publishInt(uint8_t id, int32_t value)
{
    if (send_int_msg_to_subsc(id, value) < 0)
        UI_ERROR("write_msg_queue");
}

// Equal press and release ticks make every key count as released just now. The idle words are
// zeroed here as well, because a denied pass returns from idleTimes before computing them.
void stampAll()
{
    std::lock_guard<std::recursive_mutex> g(keyTableLock());
    uint32_t now = getSysTick();
    KeyEntry *t = keyTable();
    for (int i = 0; i < kKeyCount; ++i) {
        t[i].pressTick = now;
        t[i].releaseTick = now;
    }
    g_buttonIdle.store(0);
    g_motionIdle.store(0);
}

void stampMotion()
{
    std::lock_guard<std::recursive_mutex> g(keyTableLock());
    uint32_t now = getSysTick();
    KeyEntry *t = keyTable();
    for (int i = 0; i < kKeyCount; ++i) {
        if (t[i].code == 262) {
            t[i].pressTick = now;
            t[i].releaseTick = now;
        }
    }
    g_motionIdle.store(0);
}

void idleTimes()
{
    if (!uiIsSleepAllowed()) {
        if (!g_deniedLatched) {
            debug_show_key_stats();
            resetKeyTimestamps();
            g_deniedLatched = true;
        }
        return;
    }
    if (g_deniedLatched) {
        debug_show_key_stats();
        resetKeyTimestamps();
        g_deniedLatched = false;
    }
    std::lock_guard<std::recursive_mutex> g(keyTableLock()); // the message loop stamps too
    uint32_t now = getSysTick();
    // both minima start from now itself
    uint32_t button = now;
    uint32_t motion = button;
    const KeyEntry *t = keyTable();
    for (int i = 0; i < kKeyCount; ++i) {
        const KeyEntry &e = t[i];
        uint32_t press = e.pressTick, release = e.releaseTick;
        if (e.code >= 256 && e.code <= 259) {
            // A held button counts as activity however long ago it was pressed, so both idle times
            // become zero and the rest of the table no longer matters.
            if (press > release) { // held
                g_buttonIdle.store(0);
                g_motionIdle.store(0);
                return;
            }
            button = std::min(button, diffSysTickInSec(now, std::max(press, release)));
        } else if (e.code == 262) {
            motion = std::min(motion, diffSysTickInSec(now, std::max(press, release)));
        }
    }
    g_buttonIdle.store(button);
    // Button use also counts as motion: with button idle 20 and motion idle 400, the motion idle
    // time becomes 20.
    g_motionIdle.store(std::min(motion, button));
}

uint8_t sleepBits()
{
    const configParams_t *c = uiConfig();
    auto over = [](uint32_t idle, uint32_t configured) {
        // A limit of zero, or one that turns negative as a signed value, switches its check off.
        // The comparison is strict: with a limit of 300, idle 300 leaves the bit clear and 301
        // sets it.
        int32_t limit = static_cast<int32_t>(configured);
        return limit > 0 && static_cast<int32_t>(idle) > limit;
    };
    uint32_t b = g_buttonIdle.load(), m = g_motionIdle.load();
    uint8_t bits = 0;
    bits |= over(b, c->buttonSleepTime) ? 1 : 0;
    bits |= over(m, c->motionSleepTime) ? 2 : 0;
    bits |= over(b, c->buttonPowerOffTime) ? 4 : 0;
    bits |= over(m, c->motionPowerOffTime) ? 8 : 0;
    return bits;
}

void uiWakeup()
{
    UI_NOTICE("%s", "uiWakeup");
    cmd(25, 0);
    publishInt(MSG_SYS_WAKEUP, uiDockedNow());
    uiUpdateSD_LCD();
}

bool shuttingDown()
{
    return run_states.is_state_set(LOW_BATTERY_SHUT_DOWN) || run_states.is_state_set(SHUT_DOWN) ||
           run_states.is_state_set(SHUTTING_DOWN);
}

void machine()
{
    uint8_t bits = sleepBits();
    bool offBit = (bits & 0xC) != 0;
    // Power-off outranks sleep: mask 0x5 has both button limits exceeded, yet yields offBit alone
    // and leads to WARNING_PWR_OFF.
    bool sleepBit = (bits & 0x3) != 0 && !offBit;
    uint32_t now = getSysTick();
    int cur = g_state.load();
    // Only meaningful in the two warning states, which write the start tick on entry. Going from
    // the sleep warning to the power-off warning therefore starts a new wait.
    bool warnedLongEnough = diffSysTickInSec(now, g_warningStartTick) > 15;
    int next = cur;
    switch (cur) {
    case WAKE:
        next = offBit ? WARNING_PWR_OFF : sleepBit ? WARNING_SLEEP : WAKE;
        break;
    case WARNING_SLEEP:
        next = offBit ? WARNING_PWR_OFF : sleepBit ? (warnedLongEnough ? SLEEP : WARNING_SLEEP) : WAKE;
        break;
    case WARNING_PWR_OFF:
        next = offBit ? (warnedLongEnough ? POWEROFF : WARNING_PWR_OFF) : WAKE;
        break;
    case SLEEP:
        next = offBit ? WARNING_PWR_OFF : sleepBit ? SLEEP : WAKE;
        break;
    case POWEROFF:
        break;
    default:
        UI_ERROR("Sleep State: bad state in sleep processing (%d), reset to WAKE", cur);
        next = WAKE;
        break;
    }
    bool reset;
    // From a warning or standby, falling back to WAKE is itself the reset. From the other states
    // only a denial resets, which is the one way POWEROFF returns to WAKE here.
    if (cur == WARNING_SLEEP || cur == WARNING_PWR_OFF || cur == SLEEP)
        reset = next == WAKE;
    else
        reset = !uiIsSleepAllowed();
    if (reset)
        next = WAKE;
    bool cancel = (cur == WARNING_SLEEP || cur == WARNING_PWR_OFF) && next == WAKE;
    if (next == cur)
        return;
    // This is the mask saved at the last change of state, not at the last pass, so it still tells
    // which limits led into the state being left.
    uint8_t prev = g_prevBits;
    UI_NOTICE("Sleep State: %s (0x%02x) -> %s (0x%02x) B %u M %u %s %s %s %s %s", sleepStateName(cur), prev,
              sleepStateName(next), bits, g_buttonIdle.load(), g_motionIdle.load(),
              uiIsSleepAllowed() ? "ALLOW" : "DENY", reset ? "RST" : "x", sleepBit ? "W_SLEEP" : "x",
              offBit ? "W_PWROFF" : "x", cancel ? "CANCEL" : "x");
    switch (next) {
    case WAKE: {
        const char *cause = !uiIsSleepAllowed() ? "Sleep deny" : (prev & 5) ? "Button" : "Motion";
        UI_NOTICE("%s %s", cause, cancel ? "canceled power change warning" : "woke up camera");
        if (cancel) {
            UI_NOTICE("%s (%02X)", "uiPwrChgWarningCancel", prev);
            publishInt(MSG_PWR_CHG_WARNING_CANCEL, 0);
            if ((bits | prev) & 3) {
                UI_NOTICE("Clearing remaining sleep states while waking up");
                uiWakeup();
            }
        } else {
            uiWakeup();
        }
        // Bits 1 and 4 are the button limits. If the saved mask was 0x2, only the motion row is
        // stamped and the button idle time keeps running towards its own limits.
        if (prev & 5)
            resetKeyTimestamps();
        else
            stampMotion();
        break;
    }
    case WARNING_SLEEP:
    case WARNING_PWR_OFF:
        g_warningStartTick = now;
        if (uiIsSleepAllowed()) {
            UI_NOTICE("%s warning mode %s", offBit ? "Power Off" : "Sleep", (bits & 5) ? "buttons" : "motion");
            publishInt(MSG_PWR_CHG_WARNING, bits);
        }
        break;
    default: // SLEEP, POWEROFF
        g_warningStartTick = 0;
        // Leaving here skips the commands and messages, but the new state is still stored below,
        // so they are not tried again on the next pass.
        if (shuttingDown())
            break;
        UI_NOTICE("%s", "doPowerChange");
        if (next == POWEROFF) {
            if (send_int_msg("lifecycled", MSG_SYS_SHUTDOWN, 2) < 0)
                UI_ERROR("write_msg_queue");
        } else {
            cmd(4, 0);
            cmd(9, 0);
            cmd(25, 1);
            publishInt(MSG_SYS_SLEEP, 2);
            uiSetState(SLEEPING);
        }
        break;
    }
    if (reset) {
        UI_INFO("Sleep State: reset to WAKE");
        g_warningStartTick = 0;
        g_prevBits = 0;
        g_state.store(WAKE);
    } else {
        g_state.store(next);
        g_prevBits = bits;
    }
}

} // namespace

void powerSavingReset()
{
    g_state.store(WAKE);
    g_prevBits = 0;
}

// The idle times must come first, since the machine builds its mask from them.
void powerSavingStep()
{
    idleTimes();
    machine();
}

void resetKeyTimestamps()
{
    stampAll();
}

// Shifts both ticks equally, so the later one lands at now - t - 1 and their gap is kept. With
// press 900, release 950, now 1000 and t 100, the shift is 51, giving 849 and 899. Unsigned
// wraparound lets the same subtraction move ticks forward when they are already older.
void ageKeyTimestamps(KeyEntry &e, uint32_t t)
{
    uint32_t now = getSysTick();
    uint32_t shift = std::max(e.pressTick, e.releaseTick) + 1 + t - now;
    e.pressTick -= shift;
    e.releaseTick -= shift;
}

int uiSleepState()
{
    return g_state.load();
}

uint32_t uiButtonIdleSeconds()
{
    return g_buttonIdle.load();
}

uint32_t uiMotionIdleSeconds()
{
    return g_motionIdle.load();
}

bool uiIsSleepAllowed()
{
    if (getDockType() == 'M')
        return false;
    switch (run_states.get()) {
    case PRE_RUNNING:
    case PRE_RUNNING_NOT_DOCKED:
    case RUNNING:
    case BACKLIGHT_START:
    case BACKLIGHT:
    case BACKLIGHT_CANCEL:
    case INFO_CYCLE_DELAY:
    // The machine requests this state itself on entering standby; treating it as a denial would
    // zero the idle times and wake the camera again.
    case SLEEPING:
    case GPS_LOCK:
        break;
    default:
        return false;
    }
    switch (message_states.get()) {
    case SENSOR_CONNECTING:
    case EXPORT_IN_PROGRESS:
    case STATE_CAPTURE:
    case REPAIR_FAT:
        return false;
    default:
        break;
    }
    return g_sleepAllowed.load();
}

// Every call restarts the idle times, even when the flag keeps its value.
void uiSetSleepAllowed(bool allowed)
{
    g_sleepAllowed.store(allowed);
    resetKeyTimestamps();
}
