// The key thread: reads the key device (and the debug injection file) every
// 100 ms, stamps the key table, runs the power-saving step and the key and
// hold handlers. Also covert mode and the keys simulated by messages.
#include "keys.h"
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char *kKeyDevice = "/dev/input/event1";
constexpr const char *kInjectFile = "/tmp/zel/debug/event0";
constexpr const char *kKeyStatsFlag = "/tmp/uibutton.debug";

// Declared ahead because the key table below takes their addresses.
bool handleBtnBacklight(const KeyEvent &ev, KeyEntry &e);
int handleBtnBacklightLong(KeyEntry &e);
bool handleBtnRecord(const KeyEvent &ev, KeyEntry &e);
bool handleBtnPower(const KeyEvent &ev, KeyEntry &e);
int handleBtnPowerHold(KeyEntry &e);
bool handleDocked(const KeyEvent &ev, KeyEntry &e);
bool handleBattFull(const KeyEvent &ev, KeyEntry &e);
bool handleLowBatt(const KeyEvent &ev, KeyEntry &e);
bool handleSysPowerOff(const KeyEvent &ev, KeyEntry &e);
bool handleButtonSleepTimer(const KeyEvent &ev, KeyEntry &e);
bool handleMotionSleepTimer(const KeyEvent &ev, KeyEntry &e);
bool handleButtonPowerOffTimer(const KeyEvent &ev, KeyEntry &e);
bool handleMotionPowerOffTimer(const KeyEvent &ev, KeyEntry &e);
bool handleForcedWarningExpired(const KeyEvent &ev, KeyEntry &e);

// Each row holds the key code, three zeroed counters and the two handlers. A null handler means
// the key is only stamped, as for 262, and a null holdHandler keeps it out of the hold poll.
// findKey takes the first match, so codes must stay unique.
KeyEntry g_keys[kKeyCount] = {
    {262, 0, 0, 0, nullptr, nullptr},
    {257, 0, 0, 0, handleBtnBacklight, handleBtnBacklightLong},
    {258, 0, 0, 0, handleBtnRecord, nullptr},
    {256, 0, 0, 0, handleBtnPower, handleBtnPowerHold},
    {259, 0, 0, 0, handleDocked, nullptr},
    {264, 0, 0, 0, handleBattFull, nullptr},
    {261, 0, 0, 0, handleLowBatt, nullptr},
    {305, 0, 0, 0, handleSysPowerOff, nullptr},
    {260, 0, 0, 0, handleButtonSleepTimer, nullptr},
    {263, 0, 0, 0, handleMotionSleepTimer, nullptr},
    {265, 0, 0, 0, handleButtonPowerOffTimer, nullptr},
    {304, 0, 0, 0, handleMotionPowerOffTimer, nullptr},
    {306, 0, 0, 0, handleForcedWarningExpired, nullptr},
};

// Recursive because handlers run with it held and some, such as handleBtnBacklight, come back into
// processButtonEvent through touchKey. A plain mutex would deadlock there.
std::recursive_mutex g_keyLock;
// Also serves as a modifier: the record and dock handlers act differently while this key is down.
std::atomic<int> g_backlightKeyDown{0};
std::atomic<bool> g_muteActive{false};
std::atomic<uint8_t> g_dockedNow{0};
std::atomic<bool> g_repairFatMode{false};
// One-shot: set when docking used the held backlight key, cleared by the release it suppresses.
std::atomic<int> g_doNotTriggerBacklightRelease{0};
std::atomic<bool> g_powerKeyDown{false};
// Lets one MSG_BATT_FULL through, then stays 0 until a dock event or uiResetChargeComplete arms it
// again.
std::atomic<uint8_t> g_chargeCompleteArmed{1};

// Timers and the first short power press: key thread and timer thread.
std::mutex g_timerLock;
camTimer_t g_sdUpdateTimer = nullptr;
camTimer_t g_powerOffQuestionTimer = nullptr;
int64_t g_firstPowerPressMs = 0; // wall milliseconds; 0 = none

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

void publish(uint8_t id)
{
    if (send_msg_to_subsc(id, nullptr, 0) < 0)
        UI_ERROR("write_msg_queue");
}

void publishInt(uint8_t id, int32_t value)
{
    if (send_int_msg_to_subsc(id, value) < 0)
        UI_ERROR("write_msg_queue");
}

void sendInt(const char *to, uint8_t id, int32_t value)
{
    if (send_int_msg(to, id, value) < 0)
        UI_ERROR("write_msg_queue");
}

int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(zel::GetClock().WallNow().time_since_epoch()).count();
}

bool topIsStarting()
{
    run_state top = run_states.get();
    return top == STARTING_UP || top == PRE_RUNNING;
}

KeyEntry *findKey(uint16_t code)
{
    for (KeyEntry &e : g_keys) {
        if (e.code == code)
            return &e;
    }
    return nullptr;
}

// Stamps a press and then a release without running the handler. The key counts as just used, and
// its measured hold drops to about zero.
void touchKey(uint16_t code)
{
    KeyEvent ev{0, 0, 1, code, 1};
    processButtonEvent(ev, true);
    ev.value = 0;
    processButtonEvent(ev, true);
}

// A release at or after the press gives the finished hold. Otherwise the key is still down and
// time runs to now: press 500, release 420 and tick 503 measures from 500 to 503.
uint32_t keyHeldSeconds(const KeyEntry &e)
{
    uint32_t press = e.pressTick, release = e.releaseTick;
    if (release >= press)
        return diffSysTickInSec(release, press);
    return diffSysTickInSec(getSysTick(), press);
}

// keyHeldSeconds in milliseconds, at most INT_MAX: a SysTick behind the
// press (the microcontroller restarted its count) reads as a very long
// hold, not as an overflow.
int keyHeldMs(const KeyEntry &e)
{
    // Widened before multiplying, since large second counts times 1000 do not fit 32 bits. The
    // value moves in whole seconds, so a limit such as 749 is first passed at 1000 and 2999 at
    // 3000.
    const uint64_t ms = static_cast<uint64_t>(keyHeldSeconds(e)) * 1000;
    return static_cast<int>(std::min<uint64_t>(ms, INT_MAX));
}

void toggleCovert()
{
    if (uiInCovertMode())
        setCovertOff();
    else
        setCovertOn();
}

// Acts on the press. Docked with the backlight key down it asks for a FAT repair instead of a
// recording, and repair mode is set only if that message went out.
bool handleBtnRecord(const KeyEvent &ev, KeyEntry &)
{
    if (ev.value == 0)
        return true;
    int docked = 0;
    // With the dock state unreadable the press is dropped, because record and repair cannot be
    // told apart.
    if (zelGetSystemBinary(0, &docked) != 0)
        return true;
    if (docked && g_backlightKeyDown.load()) {
        if (send_msg_to_subsc(MSG_REPAIR_FAT, nullptr, 0) < 0)
            UI_ERROR("write_msg_queue");
        else
            g_repairFatMode.store(true);
        return true;
    }
    if (topIsStarting())
        return true;
    // A missing sensor is reported, but the press is still published afterwards.
    if (isSensorDisconnected())
        processSensorError();
    UI_NOTICE("REC button pressed");
    publish(MSG_REC_PRESSED);
    return true;
}

// The press is only noted; the release decides. It ends a mute, or is swallowed because the key
// was used in a combination, or is published as MSG_BACKLIGHT_RELEASED. While starting up, only
// the mute case acts.
bool handleBtnBacklight(const KeyEvent &ev, KeyEntry &)
{
    g_backlightKeyDown.store(ev.value);
    if (ev.value != 0)
        return true;
    if (g_muteActive.load()) {
        UI_NOTICE("backlight button short released (MUTE)");
        sendInt("mediacore", MSG_UNMUTE_AUDIO, 0);
        g_muteActive.store(false);
    } else if (!topIsStarting()) {
        if (g_repairFatMode.load() || g_doNotTriggerBacklightRelease.load()) {
            // Repair mode itself is left on here; uiSetRepairFATMode is what clears it.
            g_doNotTriggerBacklightRelease.store(0);
        } else {
            UI_NOTICE("Backlight button released ");
            publish(MSG_BACKLIGHT_RELEASED);
        }
    }
    // Needed after a long hold: otherwise the stamps would still show, say, 3000 ms, and the hold
    // poll later in the same pass would mute again just after the key was let go.
    touchKey(257);
    return true;
}

// Polled on every pass of the key thread. Returning 1 makes the thread equalise the stamps, so the
// measured hold is zero until the next press and one press acts once.
int handleBtnBacklightLong(KeyEntry &e)
{
    const int held = keyHeldMs(e);
    run_state top = run_states.get();
    if (top == SELECTION || top == SELECTION_RESTART) {
        if (held < 2000)
            return 0;
        UI_NOTICE("backlight button long pressed %d", held);
        publish(MSG_BACKLIGHT_LONG_PRESSED);
        return 1;
    }
    // Outside the selection states a hold mutes the audio until the release. As holds are counted
    // in whole seconds, this takes effect at 1000 ms.
    const configParams_t *c = uiConfig();
    if (c->muteButtonEnabled == 0 || c->audioDisabled != 0 || held <= 749)
        return 0;
    UI_NOTICE("backlight button short pressed (MUTE)");
    sendInt("mediacore", MSG_MUTE_AUDIO, 0);
    g_muteActive.store(true);
    return 1;
}

// Closes the window for the second power press: the next short press counts as a first one again.
void timerOffExpired(void *)
{
    UI_NOTICE("%s", "timerOffExpired");
    {
        std::lock_guard<std::mutex> g(g_timerLock);
        if (g_powerOffQuestionTimer)
            deleteTimer(g_powerOffQuestionTimer);
        g_powerOffQuestionTimer = nullptr;
        g_firstPowerPressMs = 0;
    }
    message_states.clear(QUESTION_OFF);
}

// The first short press raises QUESTION_OFF and starts a timer; a second one at most 4999 ms later
// asks lifecycled to shut down. A hold of three seconds or more belongs to handleBtnPowerHold.
bool handleBtnPower(const KeyEvent &ev, KeyEntry &e)
{
    UI_NOTICE("Power button %s", ev.value ? "pressed" : "released");
    if (ev.value) {
        g_powerKeyDown.store(true);
        return true;
    }
    if (!g_powerKeyDown.load()) {
        UI_WARN("Power button released without being pressed");
        return true;
    }
    if (keyHeldMs(e) > 2999)
        return true; // the hold handler acted
    g_powerKeyDown.store(false);
    std::unique_lock<std::mutex> g(g_timerLock);
    if (g_firstPowerPressMs != 0) {
        int elapsed = static_cast<int>(wallMs() - g_firstPowerPressMs);
        // Released before the messages below; g_timerLock covers only the press time and the timer
        // handles.
        g.unlock();
        UI_NOTICE("Power button pressed for msec = %d", elapsed);
        if (elapsed > 4999)
            return true;
        message_states.set(QUESTION_OFF);
        sendInt("lifecycled", MSG_SYS_SHUTDOWN, 0);
        return true;
    }
    g_firstPowerPressMs = wallMs();
    g.unlock();
    message_states.set(QUESTION_OFF);
    camTimer_t t = createTimer(timerOffExpired);
    {
        std::lock_guard<std::mutex> lk(g_timerLock);
        // The handle is replaced under the lock, and a timer left from an earlier question is
        // deleted so that it cannot end the new one early.
        if (g_powerOffQuestionTimer)
            deleteTimer(g_powerOffQuestionTimer);
        g_powerOffQuestionTimer = t;
    }
    if (t)
        startTimer(t, 5);
    return true;
}

// holdCount makes the covert toggle happen once, however many polls see the key still down.
int handleBtnPowerHold(KeyEntry &e)
{
    if (keyHeldMs(e) <= 2999)
        return 0;
    if (e.holdCount == 0) {
        toggleCovert();
        e.holdCount++;
    }
    // Reports done only after the release. Returning 1 earlier would equalise the stamps while the
    // key is down, and the release would then pass for a short press and raise the power-off
    // question.
    return e.releaseTick >= e.pressTick ? 1 : 0;
}

void sdUpdateTimerExpired(void *)
{
    uiUpdateSD_LCD();
}

bool handleDocked(const KeyEvent &ev, KeyEntry &)
{
    // Docking with the backlight key down is a combination of its own, so the later release of
    // that key must not be published.
    if (ev.value == 1 && g_backlightKeyDown.load()) {
        publish(MSG_STATE_CAPTURE);
        g_doNotTriggerBacklightRelease.store(1);
    }
    unsigned version = 0;
    if (zelGetSystemUnsignedInt(0, &version) != 0) {
        UI_ERROR("Could not get ST version");
        // The dock and undock messages carry the version; an unreadable one goes out as 0 and does
        // not hold them back.
        version = 0;
    }
    if (ev.value) {
        UI_NOTICE("Docked");
        g_chargeCompleteArmed.store(1);
        g_dockedNow.store(1);
        publish(MSG_ERROR_CLEARED);
        publishInt(MSG_DOCKED, static_cast<int32_t>(version));
        camTimer_t t = createTimer(sdUpdateTimerExpired);
        camTimer_t old;
        {
            std::lock_guard<std::mutex> g(g_timerLock);
            old = g_sdUpdateTimer;
            // The swap is done under the lock and the old timer deleted after it. The new one
            // keeps refreshing the SD display until undocking deletes it.
            g_sdUpdateTimer = t;
        }
        if (old)
            deleteTimer(old); // a repeated dock event keeps one timer
        if (t)
            startPersistentTimer(t, 3);
        if (uiInCovertMode())
            setCovertOff();
        uiPlayAlerts(18);
        uiSetState(DOCKED);
        uiLogBattery(0);
    } else {
        UI_NOTICE("Undocked");
        g_dockedNow.store(0);
        publishInt(MSG_UNDOCKED, static_cast<int32_t>(version));
        // Undocking during startup leaves STARTING_UP in place, so the start sequence is not cut
        // short by PRE_RUNNING.
        if (run_states.get() != STARTING_UP) {
            cmd(4, 0);
            uiSetState(PRE_RUNNING);
        }
        camTimer_t old;
        {
            std::lock_guard<std::mutex> g(g_timerLock);
            old = g_sdUpdateTimer;
            g_sdUpdateTimer = nullptr;
        }
        if (old)
            deleteTimer(old);
        uiLogBattery(3);
    }
    return true;
}

// A report at 69 percent is rejected as spurious and leaves the latch armed, so a later one at 70
// or more is still published.
bool handleBattFull(const KeyEvent &ev, KeyEntry &)
{
    if (ev.value == 0)
        return true;
    uiLogBattery(2);
    int percent = getBatteryPercent();
    if (percent <= 69) {
        UI_ERROR("ATTN spurious battery full reported, but charge only at %d < thresh=%d", percent, 70);
        return true;
    }
    if (g_chargeCompleteArmed.load()) {
        UI_NOTICE("Battery charge complete");
        publish(MSG_BATT_FULL);
    }
    g_chargeCompleteArmed.store(0);
    return true;
}

bool handleLowBatt(const KeyEvent &ev, KeyEntry &)
{
    if (ev.value == 1) {
        UI_NOTICE("Battery warning mode");
        publish(MSG_BATT_LOW);
    } else {
        UI_NOTICE("Battery recovered from lowbat condition");
        publish(MSG_BATT_OK);
    }
    return true;
}

bool handleSysPowerOff(const KeyEvent &ev, KeyEntry &)
{
    if (ev.value == 1) {
        UI_NOTICE("System power going off ");
        uiSetState(LOW_BATTERY_SHUT_DOWN);
        sendInt("lifecycled", MSG_SYS_SHUTDOWN, 3);
    }
    return true;
}

// Ages the rows [first, last] of codes in the table by t.
void ageCodes(const KeyEvent &ev, uint16_t lo, uint16_t hi, uint32_t t)
{
    // Only value 1 ages the rows; other values, such as a release, leave the stamps alone.
    if (ev.value != 1)
        return;
    for (KeyEntry &e : g_keys) {
        if (e.code >= lo && e.code <= hi)
            ageKeyTimestamps(e, t);
    }
}

// Codes 256 to 259 are the power, backlight, record and dock rows, and all four are aged together.
bool handleButtonSleepTimer(const KeyEvent &ev, KeyEntry &)
{
    ageCodes(ev, 256, 259, uiConfig()->buttonSleepTime);
    return true;
}

// Ages row 262 alone, the one with no handlers of its own.
bool handleMotionSleepTimer(const KeyEvent &ev, KeyEntry &)
{
    ageCodes(ev, 262, 262, uiConfig()->motionSleepTime);
    return true;
}

bool handleButtonPowerOffTimer(const KeyEvent &ev, KeyEntry &)
{
    ageCodes(ev, 256, 259, uiConfig()->buttonPowerOffTime);
    return true;
}

bool handleMotionPowerOffTimer(const KeyEvent &ev, KeyEntry &)
{
    ageCodes(ev, 262, 262, uiConfig()->motionPowerOffTime);
    return true;
}

bool handleForcedWarningExpired(const KeyEvent &, KeyEntry &)
{
    UI_NOTICE("Feature deprecated");
    return true;
}

// An injected record: 16 bytes taken (the file emptied), a short one
// discarded; false when there is none.
bool readFakeButtonEvents(KeyEvent &ev)
{
    // Opened for writing too, because the record is removed after reading. Without O_CREAT an
    // absent file simply means nothing is injected.
    int fd = open(zel::RootPath(kInjectFile).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char rec[kKeyRecordSize];
    ssize_t n = read(fd, rec, sizeof rec);
    bool taken = false;
    if (n == static_cast<ssize_t>(kKeyRecordSize)) {
        ev = decodeKeyEvent(rec);
        taken = true;
    } else if (n > 0) {
        UI_WARN("short injected key record (%d bytes) discarded", static_cast<int>(n));
    }
    // Emptied after a short read as well, or the same bytes would come back on each pass. Anything
    // behind the first record is lost, so one record per pass is the limit.
    if (n > 0 && ftruncate(fd, 0) != 0)
        UI_ERROR("cannot empty %s", kInjectFile);
    close(fd);
    return taken;
}

// Each byte is widened to unsigned before the shift, so a high top byte does not shift into an
// int's sign bit. Bytes 01 02 00 00 give 513.
uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// Takes kKeyRecordSize bytes with the low byte first, whatever the host order. Bytes 02 01 at
// offset 10 give code 258, the record key.
KeyEvent decodeKeyEvent(const unsigned char *r)
{
    KeyEvent ev;
    ev.seconds = le32(r);
    ev.micros = le32(r + 4);
    ev.type = static_cast<uint16_t>(r[8] | r[9] << 8);
    ev.code = static_cast<uint16_t>(r[10] | r[11] << 8);
    ev.value = static_cast<int32_t>(le32(r + 12));
    return ev;
}

// Hands out the live rows; hold keyTableLock while using them, since the key thread and the
// message loop both stamp.
KeyEntry *keyTable()
{
    return g_keys;
}

std::recursive_mutex &keyTableLock()
{
    return g_keyLock;
}

uint8_t uiDockedNow()
{
    return g_dockedNow.load();
}

// Stamps the row before calling its handler, so the handler can already measure the hold that this
// release ends. With stampOnly set the handler is skipped and the result is 1; an unknown code
// returns stampOnly unchanged.
uint8_t processButtonEvent(const KeyEvent &ev, bool stampOnly)
{
    std::lock_guard<std::recursive_mutex> g(g_keyLock);
    uint32_t now = getSysTick();
    KeyEntry *e = findKey(ev.code);
    if (!e) {
        UI_ERROR("Unhandled button event");
        return stampOnly;
    }
    if (ev.value)
        e->pressTick = now;
    else
        e->releaseTick = now;
    if (!e->handler || stampOnly)
        return stampOnly;
    return static_cast<uint8_t>(e->handler(ev, *e) | stampOnly);
}

// Logs the table only while the flag file exists, so it can be switched on and off at run time.
void debug_show_key_stats()
{
    FILE *f = fopen(zel::RootPath(kKeyStatsFlag).c_str(), "re");
    if (!f)
        return;
    fclose(f);
    UI_NOTICE("Key Status:");
    for (const KeyEntry &e : g_keys)
        UI_NOTICE("   %u %u %u", e.code, e.pressTick, e.releaseTick);
}

void uiResetChargeComplete()
{
    g_chargeCompleteArmed.store(1);
}

// Each pass reads at most one device record, stamps it, runs the power-saving step, then the key
// handler and finally the hold handlers. It ends on SHUT_DOWN or when the worker is told to stop.
void newButtonThread(void *)
{
    g_backlightKeyDown.store(0);
    g_muteActive.store(false);
    g_dockedNow.store(0);
    powerSavingReset();
    int fd = open(zel::RootPath(kKeyDevice).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        UI_ERROR("Could not open event1 device\n");
        return;
    }
    while (run_states.get() != SHUT_DOWN) {
        KeyEvent injected{};
        bool haveInjected = readFakeButtonEvents(injected);
        unsigned char rec[kKeyRecordSize];
        KeyEvent ev{};
        bool have = false;
        ssize_t n = read(fd, rec, sizeof rec);
        // The device is opened non-blocking, so EAGAIN just means no key changed since the last
        // pass.
        if (n < 0 && errno != EAGAIN) {
            UI_ERROR("input event error: %d", errno);
        } else if (n == static_cast<ssize_t>(kKeyRecordSize)) {
            ev = decodeKeyEvent(rec);
            have = true;
        }
        // An injected record takes the place of a device record read in the same pass.
        if (haveInjected) {
            UI_NOTICE("input event override %d %d %d", injected.type, injected.code, injected.value);
            ev = injected;
            have = true;
        }
        // Type 1 is EV_KEY in the Linux input interface; other records, such as sync events, are
        // ignored.
        bool key = have && ev.type == 1;
        // Stamped before powerSavingStep so that the step already sees this key as used; the
        // handler follows in a second call.
        if (key)
            processButtonEvent(ev, true);
        powerSavingStep();
        if (key)
            processButtonEvent(ev, false);
        {
            std::lock_guard<std::recursive_mutex> g(g_keyLock); // the message loop stamps too
            for (KeyEntry &e : g_keys) {
                if (e.holdHandler && e.holdHandler(e)) {
                    uint32_t now = getSysTick();
                    e.holdCount = 0;
                    // Equal stamps read as a finished hold of zero length, so the hold handler
                    // stays quiet until a new press.
                    e.pressTick = now;
                    e.releaseTick = now;
                }
            }
        }
        if (!workerSleepMs(100))
            break;
    }
    close(fd);
}

// With run false both events only stamp the key, which registers activity without starting
// anything.
void uiBtnExtRecButton(bool run)
{
    KeyEvent ev{0, 0, 1, 258, 1};
    processButtonEvent(ev, !run);
    ev.value = 0;
    processButtonEvent(ev, !run);
}

void uiBtnExtDock(bool docked)
{
    KeyEvent ev{0, 0, 1, 259, docked ? 1 : 0};
    processButtonEvent(ev, false);
}

// Press and release follow at once, so this counts as a short press: one call raises the power-off
// question and a second one soon after confirms it.
void uiPwrCliButton()
{
    UI_NOTICE("CLI Power button pressed");
    KeyEvent ev{0, 0, 1, 256, 1};
    processButtonEvent(ev, false);
    ev.value = 0;
    processButtonEvent(ev, false);
    UI_NOTICE("CLI Power button released");
}

// Switches directly instead of imitating a three-second hold; the touch then marks the power key
// as used without running its handler.
void uiExtBtnCovert()
{
    UI_NOTICE("%s", "uiExtBtnCovert");
    toggleCovert();
    touchKey(256);
}

void uiExtBtnResetBacklight()
{
    touchKey(257);
}

void uiSetRepairFATMode(bool on)
{
    g_repairFatMode.store(on);
}

bool uiGetRepairFATMode()
{
    return g_repairFatMode.load();
}

// The mode lives in the configuration and not in a flag of its own, so a change to covertMode
// there takes effect on the next call.
bool uiInCovertMode()
{
    return uiConfig()->covertMode != 0;
}

// The alert is played and waited for first, so it has finished before the outputs go to 0 and
// covertMode is set.
void setCovertOn()
{
    UI_NOTICE("Setting COVERT ON");
    uiPlayAlerts(5);
    uiWaitForAlerts();
    cmd(6, 0);
    cmd(4, 0);
    uiConfig()->covertMode = 1;
    publish(MSG_COVERT_ON);
    cmd(12, 1);
}

// Clears covertMode before the alert and the outputs, so code that asks uiInCovertMode meanwhile
// already sees it off.
void setCovertOff()
{
    UI_NOTICE("Setting COVERT OFF");
    uiConfig()->covertMode = 0;
    publish(MSG_COVERT_OFF);
    cmd(12, 0);
    cmd(6, 1);
    uiPlayAlerts(6);
    // A recording may have gone on during covert mode, so command 7 is set to 1 again for it.
    if (run_states.is_state_set(RECORDING))
        cmd(7, 1);
}
