// The screens of both display kinds: the dot-matrix display (board variant
// 32) takes layouts with "|"-separated fields, the character display short
// texts through microcontroller commands 0 (mode) and 1 (text).
#include "screens.h"
#include "panelctl.h"
#include "ui_log.h"

#include "camcore_txr.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// Draws one screen per call on whichever display the board has, then blocks the calling thread for
// the display time. A typical screen asks dm() for the display kind, sets a mode, sends a layout
// or a short text and ends in waitWhileInConstantState, which polls in 100 ms steps and stops
// early when the top run state changes or a break is requested. Callers steer the screens through
// shared atomics: page counters, start and autostop ticks, and flags. The page counter is advanced
// before a page's text is built, and the upload totals are cleared after their last use.
std::atomic<int> totalInfoScreens{0};
std::atomic<int> currentInfoScreen{0};

namespace {

// Set once the dot-matrix version page has been held; later calls then return without drawing
// until uiDisplayClearVersionShown resets it.
std::atomic<bool> g_versionDisplayed{false};
std::atomic<uint32_t> g_recStartTick{0};
std::atomic<uint32_t> g_autostopTick{0};
// A one-shot request. The next interruptible wait to end clears it, so a break raised between two
// screens cuts the following one short.
std::atomic<bool> g_displayForceBreak{false};
int g_unpluggedAlertCount = 0; // screen thread only
// While true, a dock that does not charge yet is given time before uiDisplayCharging reports it.
// Leaving DOCKED sets it again.
std::atomic<bool> g_waitForCharge{true};
// Counted down once per uiDisplayCharging call at 200 ms each, so 25 retries last about 5 seconds.
int g_chargeRetries = 25; // screen thread only

bool dm()
{
    return isKavroType(32) != 0;
}

void cmd(int command, int value)
{
    zelSendSystemCommand(command, value, nullptr);
}

void backlight(bool on)
{
    cmd(4, on ? 1 : 0);
}

// Command 1 with a text pointer. uiDisplayRecordings uses the same command with a null text to
// send a number instead.
void textCmd(const char *text)
{
    zelSendSystemCommand(1, 0, text);
}

std::string upper(const char *s)
{
    std::string u(s);
    // toupper is undefined for negative values, so bytes above 127 have to pass through unsigned
    // char first.
    for (char &c : u)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u;
}

// A text of a fixed-size configuration field, never past its end.
template <size_t N> std::string field(const char (&f)[N])
{
    // A field filled to its last byte has no terminator, which is why the length comes from
    // strnlen and not from strlen.
    return std::string(f, strnlen(f, N));
}

// On the character display every character beyond 8 adds 500 ms.
int lengthened(int ms, const char *text)
{
    size_t n = strlen(text);
    // "DO NOT INTERRUPT" has 16 characters, 8 over the limit, so a 2000 ms hold becomes 6000 ms.
    // The dot-matrix display keeps the time it was given.
    if (!dm() && n > 8)
        ms += static_cast<int>(n - 8) * 500;
    return ms;
}

// Leaves the display mode alone, so the caller has to select it beforehand. The hold can be
// interrupted.
void displayString(int ms, const char *text)
{
    textCmd(text);
    waitWhileInConstantState(lengthened(ms, text));
}

// A text outside the identity pages: no lengthening.
void plainText(int ms, const char *text)
{
    textCmd(text);
    waitWhileInConstantState(ms);
}

// Selects mode 4 itself, overriding a mode set by the caller, and waits the full time even if the
// run state changes.
void displayStringWait(int ms, const char *text)
{
    uiDisplaySetMode(4);
    textCmd(text);
    forceWait(lengthened(ms, text));
}

void word17(int ms, const char *text)
{
    sendLcdChars(17, "%s", text);
    waitWhileInConstantState(ms);
}

// A formatLcdChars text shown through the character path.
void formatted(int ms, int layout, const std::string &text)
{
    formatLcdChars(layout, "%s", text.c_str());
    // Sends the text a second time through command 1; this call also supplies the hold.
    displayString(ms, text.c_str());
}

// For work that must stay announced: neither a state change nor a forced break shortens the wait.
void forcedWord(int ms, const char *text)
{
    formatLcdChars(17, "%s", text);
    displayStringWait(ms, text);
}

// Reads up to 16 bytes of a file under the root; false when it cannot be
// opened.
bool readSmall(const char *path, std::string &out)
{
    int fd = open(zel::RootPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[17];
    ssize_t n = read(fd, buf, 16);
    close(fd);
    // The explicit length makes a terminator unnecessary. A failed read gives an empty string but
    // still returns true, because the file could be opened.
    out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

// Any stat failure counts as absent, and a directory of that name counts as present.
bool fileExists(const char *path)
{
    struct stat st;
    return stat(zel::RootPath(path).c_str(), &st) == 0;
}

struct UploadFigures {
    uint32_t current;
    uint32_t total;
    uint32_t percent;
};

// Works out the position and percentage shown during an upload from the shared counters, which are
// loaded one by one and not as a single snapshot.
UploadFigures uploadFigures()
{
    UploadFigures f;
    uint32_t recordings = numberOfRecordings.load();
    f.total = recordingsToExport.load();
    // With 10 to export and 7 left this gives 4, the recording under way. With none left it gives
    // 11, which the next test cuts back to 10.
    f.current = f.total - recordings + 1;
    if (f.current >= f.total)
        f.current = f.total;
    uint64_t sent = uploadStatus.bytesTransferred.load();
    uint64_t all = totalEvtBytes.load();
    // The zero test comes first to avoid dividing by zero. Without usable byte counts the share of
    // finished recordings is used: 10 in total with 7 left gives 30. Otherwise bytes decide, in
    // 64-bit arithmetic so that 100 * sent does not overflow for large uploads: 250 of 1000 gives
    // 25.
    if (f.total == 0)
        f.percent = 0;
    else if (sent == ~0ULL || all == 0)
        f.percent = 100 * (f.total - recordings) / f.total;
    else
        f.percent = static_cast<uint32_t>(100 * sent / all);
    return f;
}

// The same condition that makes uploadFigures fall back to counting recordings; the two have to
// stay in step so both percentages on a screen share one basis.
bool unsetBytes()
{
    return uploadStatus.bytesTransferred.load() == ~0ULL || totalEvtBytes.load() == 0;
}

std::string category(int idx)
{
    const configParams_t *c = uiConfig();
    // A negative index means the default category, not an error.
    if (idx < 0)
        return field(c->defaultCategoryName);
    // Valid entries are 0 to 24, and anything above falls back to entry 0. Only the local copy
    // changes; uiDisplayCatName is what corrects catIdx.
    if (idx > 24)
        idx = 0;
    return std::string(c->categoryNames[idx], strnlen(c->categoryNames[idx], sizeof c->categoryNames[idx]));
}

// Redraws every 100 ms so the clock keeps moving, and draws at least once even for a zero time,
// since the limits are tested after the sleep. The elapsed flag picks the time source, while date
// is tested first for the layout; the callers set at most one of them.
void anyTimeOrDate(int ms, uint32_t refTick, bool date, bool elapsed)
{
    run_state start = run_states.get();
    for (;;) {
        struct tm tmv;
        memset(&tmv, 0, sizeof tmv);
        if (elapsed) {
            // The elapsed seconds are split as if they were a UTC time of day: 3725 becomes
            // 01:02:05. localtime_r would add the zone offset to the duration.
            time_t secs = static_cast<time_t>(diffSysTickInSec(getSysTick(), refTick));
            gmtime_r(&secs, &tmv);
        } else {
            time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
            localtime_r(&now, &tmv);
        }
        char text[80];
        if (dm()) {
            if (date) {
                strftime(text, sizeof text, "%a %b-%d-%Y|%H:%M:%S", &tmv);
                sendLcdChars(6, "%d|%d|%s", currentInfoScreen.load(), totalInfoScreens.load(), text);
            } else if (elapsed) {
                snprintf(text, sizeof text, "RECORDING|%02d:%02d:%02d|REC", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
                sendLcdChars(8, "%s", text);
            } else {
                strftime(text, sizeof text, "%H:%M:%S", &tmv);
                sendLcdChars(17, "%s", text);
            }
        } else {
            // The digits go out without colons to stay within eight characters, so 14:05:09 is
            // sent as 140509.
            if (date)
                strftime(text, sizeof text, "%b %d", &tmv);
            else if (elapsed)
                snprintf(text, sizeof text, "%02d%02d%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
            else
                strftime(text, sizeof text, "%H%M%S", &tmv);
            textCmd(text);
        }
        if (!workerSleepMs(100))
            break;
        ms -= 100;
        if (run_states.get() != start || ms <= 0 || g_displayForceBreak.load())
            break;
    }
    // Consumes the break request, which would otherwise also end the next screen.
    g_displayForceBreak.store(false);
}

} // namespace

// ---- supporting functions ----

void uiDisplaySetMode(int mode)
{
    // Modes outside 1 to 22 become mode 1, so 30 is sent as 1.
    cmd(0, mode >= 1 && mode <= 22 ? mode : 1);
}

// Holds a screen while the top of the run stack stays the same. The time is used up in whole 100
// ms steps, so 250 takes three sleeps. With zero or less it returns at once but still clears a
// pending break.
void waitWhileInConstantState(int ms)
{
    run_state start = run_states.get();
    while (run_states.get() == start && ms > 0 && !g_displayForceBreak.load()) {
        if (!workerSleepMs(100))
            break;
        ms -= 100;
    }
    g_displayForceBreak.store(false);
}

// Ignores the run state and leaves a break request pending for the next interruptible wait. A
// false result from workerSleepMs still ends it.
void forceWait(int ms)
{
    while (ms > 0) {
        if (!workerSleepMs(100))
            break;
        ms -= 100;
    }
}

int extendForLongText(int ms, const char *text)
{
    size_t n = strlen(text);
    // Each character beyond 10 adds 800 ms: 15 characters turn 2000 into 6000. This is separate
    // from lengthened, which works on the character display.
    return n > 10 ? ms + static_cast<int>(n - 10) * 800 : ms;
}

void uiDisplayForceBreak()
{
    g_displayForceBreak.store(true);
}

// Takes an offset in seconds from the current tick, so 0 starts the count now.
// uiDisplaySetMaxEventTime differs in taking a finished tick.
void uiDisplaySetRecStartTime(uint32_t seconds)
{
    g_recStartTick.store(getSysTick() + toSysTicks(seconds));
}

uint32_t uiGetRecStartTime()
{
    return g_recStartTick.load();
}

void uiDisplaySetMaxEventTime(uint32_t tick)
{
    UI_NOTICE("%s %d", "uiDisplaySetMaxEventTime", static_cast<int>(tick));
    g_autostopTick.store(tick);
}

void uiDisplaySetWaitForCharge()
{
    g_waitForCharge.store(true);
}

// Outside a cycle the total is 0 and the page number stays put, so the pages can also be shown
// singly.
void uiDisplayIncrementInfoCycle()
{
    if (totalInfoScreens.load() != 0)
        currentInfoScreen.fetch_add(1);
}

// The total is cleared first so that an increment starting between the two stores is ignored.
void uiDisplayClearInfoCycle()
{
    totalInfoScreens.store(0);
    currentInfoScreen.store(0);
}

void uiDisplayClearVersionShown()
{
    g_versionDisplayed.store(false);
}

// Maps the SD card's identification files to 0 to 3 for known names and 99 for everything else,
// including unreadable files.
int panasonicFirmwareRevision()
{
    std::string manfid, oemid, name;
    bool haveManfid = readSmall("/sys/block/mmcblk0/device/manfid", manfid);
    if (!haveManfid)
        UI_ERROR("Could not open manfid");
    bool haveOemid = readSmall("/sys/block/mmcblk0/device/oemid", oemid);
    if (!haveOemid)
        UI_ERROR("Could not open oemd");
    // Only the leading characters are compared, so a trailing newline from the file does no harm,
    // and an empty string simply fails to match.
    if (!haveManfid || !haveOemid || manfid.compare(0, 8, "0x000001") != 0 || oemid.compare(0, 6, "0x5041") != 0) {
        UI_ERROR("SD card manufacturer is unknown");
        return 99;
    }
    if (!readSmall("/sys/block/mmcblk0/device/name", name))
        return 99;
    std::string five = name.substr(0, 5);
    if (five == "S32GJ") {
        UI_WARN("SD contains old Panasonic firmware");
        return 0;
    }
    if (five == "Y032F") {
        UI_NOTICE("SD contains new Panasonic firmware");
        return 1;
    }
    if (five == "Y032H") {
        UI_NOTICE("SD contains 15nm Panasonic firmware");
        return 2;
    }
    if (five == "Y064B") {
        UI_NOTICE("SD contains 64GB Panasonic firmware");
        return 3;
    }
    UI_WARN("SD contains unknown Panasonic firmware [%.5s]", five.c_str());
    return 99;
}

// ---- single words and questions ----

void uiDisplayReady(int ms)
{
    uiDisplaySetMode(1);
    word17(ms, "READY");
}

void uiDisplayGPSLock(int ms)
{
    word17(ms, "GPS LOCK");
}

// The character display keeps its previous content here, but the hold applies to both displays.
void uiDisplaySensorConnecting(int ms)
{
    if (dm())
        sendLcdChars(17, "CONNECTING");
    waitWhileInConstantState(ms);
}

void uiDisplayRecStopIgnored(int ms)
{
    uiDisplaySetMode(2);
    word17(ms, "IGNORED");
}

void uiDisplayCanceled(int ms)
{
    uiDisplaySetMode(1);
    word17(ms, "CANCELED");
}

void uiDisplayAutostop(int ms)
{
    uiDisplaySetMode(1);
    word17(ms, "AUTOSTOP");
}

void uiDisplayPowerOff(int ms)
{
    uiDisplaySetMode(1);
    word17(ms, "POWEROFF");
}

void uiDisplaySleep(int ms)
{
    uiDisplaySetMode(1);
    sendLcdChars(1, "SLEEP");
    waitWhileInConstantState(ms);
}

void uiDisplaySleepForce(int ms)
{
    uiDisplaySetMode(1);
    sendLcdChars(129, "SLEEP");
    waitWhileInConstantState(ms);
}

void uiDisplayAutostopCanceled(int ms)
{
    sendLcdChars(20, "0|Autostop|CANCELED");
    waitWhileInConstantState(ms);
}

void uiDisplaySleepCanceled(int ms)
{
    sendLcdChars(20, "0|Sleep|CANCELED");
    waitWhileInConstantState(ms);
}

void uiDisplayConfiguring(int ms)
{
    // On the dot-matrix board this screen also deletes the upgrade marker, an effect that outlasts
    // the display. The result of unlink is ignored.
    if (dm() && fileExists("/var/upgradeInProgress"))
        unlink(zel::RootPath("/var/upgradeInProgress").c_str());
    uiDisplaySetMode(1);
    word17(ms, "CONFIG");
}

void uiDisplayQuestionOff(int ms)
{
    if (dm()) {
        sendLcdChars(19, "OFF?|Press Again");
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        displayString(ms, "OFF? 2X");
    }
}

void uiDisplayQuestionRecOff(int ms)
{
    if (dm()) {
        sendLcdChars(19, "STOP REC?|Press Again");
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        // Exactly eight characters, so lengthened adds nothing; "LOW BATT" below is cut to the
        // same size.
        displayString(ms, "STOP? 2X");
    }
}

void uiDisplayLowBattShutOff(int ms)
{
    uiDisplaySetMode(1);
    if (dm())
        word17(ms, "LOW BATTERY");
    else
        displayString(ms, "LOW BATT");
}

void uiDisplaySecured(int ms)
{
    uiDisplaySetMode(1);
    if (dm())
        word17(ms, "SECURED");
    else
        displayString(ms, "SECURED");
}

void uiDisplayError(int ms)
{
    // The local string owns the text for the whole hold, as c_str() pointers into it are passed
    // on.
    std::string err = uiErrorText();
    if (dm()) {
        sendLcdChars(1, "%s", err.c_str());
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        displayString(ms, err.c_str());
    }
}

void uiDisplayNothing(int ms)
{
    if (dm()) {
        sendLcdMode(22);
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        displayString(ms, "        ");
    }
}

void uiDisplayMobileFullBattery(int ms)
{
    uiDisplaySetMode(1);
    // Uses plainText because displayString would add 3500 ms on the character display for these 15
    // characters.
    plainText(ms, "CHARGE COMPLETE");
}

void uiDisplayFullBattery(int ms)
{
    backlight(true);
    if (dm()) {
        sendLcdMode(12);
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        plainText(ms, "CHARGE COMPLETE");
    }
    backlight(false);
}

void uiDisplayMuted(int ms)
{
    // is_state_set looks through the whole stack, so recording counts even with another state on
    // top, and a BACKLIGHT anywhere selects the plain word.
    if (dm() && run_states.is_state_set(RECORDING) && !run_states.is_state_set(BACKLIGHT))
        sendLcdChars(9, "RECORDING|MUTED|REC");
    else
        sendLcdChars(1, "MUTED");
    waitWhileInConstantState(ms);
}

// Returns without any hold on the dot-matrix display. On the other one the backlight is still on
// afterwards.
void uiDisplayDoNotInterrupt(int ms)
{
    if (dm())
        return;
    backlight(true);
    uiDisplaySetMode(1);
    formatted(ms, 17, "DO NOT INTERRUPT");
}

void uiDisplayUpdating(int ms)
{
    backlight(true);
    if (dm()) {
        sendLcdChars(14, "120|Upgrading|DO NOT INTERRUPT");
    } else {
        uiDisplaySetMode(1);
        sendLcdChars(17, "UPDATING");
    }
    waitWhileInConstantState(ms);
    backlight(false);
}

// Leaves the backlight on between progress updates; uiDisplayDownloadingDone switches it off.
void uiDisplayDownloading(int ms)
{
    backlight(true);
    int percent = downloadPercent.load();
    if (dm()) {
        sendLcdChars(14, "%d|Upgrade|DOWNLOADING", percent);
    } else {
        uiDisplaySetMode(1);
        // At 0 percent the character display shows the word; from 1 upwards the number goes out
        // through commands 8 and 9.
        if (percent == 0) {
            sendLcdChars(17, "DOWNLOADING");
        } else {
            cmd(8, percent);
            cmd(9, 1);
        }
    }
    waitWhileInConstantState(ms);
}

void uiDisplayDownloadingDone(int ms)
{
    if (dm()) {
        sendLcdChars(14, "%d|Upgrade|DOWNLOAD COMPLETE", downloadPercent.load());
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        formatted(ms, 17, "DOWNLOAD COMLETE");
    }
    // The screen removes its own state after the hold. clear(state) finds it even if another state
    // was pushed on top meanwhile.
    run_states.clear(DOWNLOADING_DONE);
    backlight(false);
}

// ---- forced waits ----

void uiDisplayStaging(int ms)
{
    // Applies to the formatLcdChars step only, since displayStringWait switches to mode 4 before
    // it sends the text.
    uiDisplaySetMode(1);
    forcedWord(ms, "STAGING");
}

void uiDisplayRepairFat(int ms)
{
    forcedWord(ms, "CHECK");
}

void uiDisplayStateCapture(int ms)
{
    forcedWord(ms, "STATE CAPTURE");
}

void uiDisplayProcessingMfd(int ms)
{
    // These 17 characters add 4500 ms to the forced wait on the character display.
    forcedWord(ms, "PROCESSING EVENTS");
}

void uiDisplayCreatingRatf(int ms)
{
    forcedWord(ms, "CREATING RATF");
}

// ---- identity and info pages ----

void uiDisplayName(int ms)
{
    std::string officer = field(uiConfig()->officerId);
    if (dm()) {
        // Has to come before the page number is read into the text below.
        uiDisplayIncrementInfoCycle();
        // Based on the name alone, without the page and title fields. On the dot-matrix display
        // displayString adds nothing more.
        ms = extendForLongText(ms, officer.c_str());
        std::string u = upper(officer.c_str());
        char text[320];
        snprintf(text, sizeof text, "%d|%d|Officer|%s", currentInfoScreen.load(), totalInfoScreens.load(), u.c_str());
        formatted(ms, 18, text);
    } else {
        uiDisplaySetMode(4);
        displayString(ms, officer.c_str());
    }
}

void uiDisplayCheckoutAlert(int ms)
{
    std::string officer = field(uiConfig()->officerId);
    backlight(true);
    if (dm()) {
        // The zero page fields keep this alert out of the info cycle, so the counter is not
        // advanced either.
        formatted(ms, 18, "0|0|Checked out to|" + upper(officer.c_str()));
    } else {
        uiDisplaySetMode(4);
        displayString(ms, officer.c_str());
    }
    backlight(false);
}

void uiDisplaySerialNumber(int ms)
{
    uiDisplaySetMode(1);
    displayString(ms, field(uiConfig()->serialNumber).c_str());
}

void uiDisplayDeviceIdOrSerialNumber(int ms)
{
    const configParams_t *c = uiConfig();
    std::string id = field(c->deviceId);
    std::string serial = field(c->serialNumber);
    uiDisplaySetMode(1);
    uiDisplayIncrementInfoCycle();
    if (dm()) {
        char text[320];
        // The device id takes precedence and the serial number stands in when it is empty. Only
        // the id is put in capitals and extends the time.
        if (!id.empty()) {
            ms = extendForLongText(ms, id.c_str());
            snprintf(text, sizeof text, "%d|%d|Device Id|%s", currentInfoScreen.load(), totalInfoScreens.load(),
                     upper(id.c_str()).c_str());
        } else {
            snprintf(text, sizeof text, "%d|%d|Serial Number|%s", currentInfoScreen.load(), totalInfoScreens.load(),
                     serial.c_str());
        }
        formatted(ms, 18, text);
    } else {
        displayString(ms, id.empty() ? serial.c_str() : id.c_str());
    }
}

void uiDisplayEventCatName(int ms)
{
    std::string name = category(catIdx.load());
    uiDisplaySetMode(1);
    if (dm()) {
        ms = extendForLongText(ms, name.c_str());
        formatted(ms, 10, "Category|" + upper(name.c_str()));
    } else {
        displayString(ms, name.c_str());
    }
}

void uiDisplayCatName(int ms)
{
    int idx = catIdx.load();
    // The range test must stay ahead of the lookup, which would otherwise read past entry 24. An
    // unnamed entry resets the shared index to 0, while a negative one is kept and shows the
    // default name.
    if (idx >= 0 && (idx > 24 || uiConfig()->categoryNames[idx][0] == '\0'))
        catIdx.store(0);
    uiDisplayEventCatName(ms);
}

void uiDisplaySaved(int ms)
{
    uiDisplaySetMode(1);
    if (dm())
        sendLcdChars(20, "0|Saved|%s", upper(category(catIdx.load()).c_str()).c_str());
    else
        sendLcdChars(1, "SAVED");
    waitWhileInConstantState(ms);
}

void uiDisplayGroupEventCatName(int ms)
{
    std::string tag = uiRemoteEventTag();
    uiDisplaySetMode(1);
    if (dm())
        sendLcdChars(20, "0|Saved|%s", upper(tag.c_str()).c_str());
    else
        sendLcdChars(1, "%s", tag.c_str()); // the tag comes from a peer: never a format
    waitWhileInConstantState(ms);
}

void uiDisplayStorage(int ms)
{
    const configParams_t *c = uiConfig();
    int used = sdUsed.load();
    if (dm()) {
        uiDisplayIncrementInfoCycle();
        int page = currentInfoScreen.load(), count = totalInfoScreens.load();
        // A used value of 12500 appears as 12.50 GB here. The character display gets the same
        // value divided by 10, as "1250 GB ", which is eight characters and so not lengthened.
        double gb = static_cast<double>(static_cast<float>(used) / 1000.0f);
        if (c->alwaysRecordToStorage)
            sendLcdChars(3, "%d|%d|Recordings|RATF|%d|%.2f GB", page, count, static_cast<int>(numberOfRecordings.load()), gb);
        else
            sendLcdChars(3, "%d|%d|Recordings|%d|%.2f GB", page, count, static_cast<int>(numberOfRecordings.load()), gb);
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(3);
        char text[32];
        snprintf(text, sizeof text, "%04d GB ", used / 10);
        displayString(ms, text);
    }
}

void uiDisplayRecordings(int ms)
{
    // With BACKLIGHT on top the count is shown even in covert mode; with any other top state the
    // word replaces it.
    bool covert = uiInCovertMode() && run_states.get() != BACKLIGHT;
    uint32_t n = numberOfRecordings.load();
    if (dm()) {
        if (covert) {
            sendLcdChars(1, "%d|COVERT", fileExists("/var/zel/firmware/rootfs.tar") ? 1 : 0);
        } else {
            // The leading field tells the layout whether a firmware archive is present.
            int flag = fileExists("/var/zel/firmware/rootfs.tar") ? 1 : 0;
            if (n == 1)
                sendLcdChars(2, "%d|%d|Event", flag, static_cast<int>(n));
            else
                sendLcdChars(2, "%d|%d|Events", flag, static_cast<int>(n));
        }
    } else if (covert) {
        sendLcdChars(1, "COVERT");
    } else {
        uiDisplaySetMode(2);
        cmd(1, static_cast<int>(n));
    }
    waitWhileInConstantState(ms);
}

void uiDisplayDavinciVers(int ms)
{
    const configParams_t *c = uiConfig();
    uiDisplaySetMode(7);
    uiDisplayIncrementInfoCycle();
    if (dm()) {
        // By now the mode is set and the page counter has moved on, so a skipped version page
        // still uses up its page number.
        if (g_versionDisplayed.load())
            return;
        sendLcdChars(18, "%d|%d|%02d|%s", currentInfoScreen.load(), totalInfoScreens.load(), panasonicFirmwareRevision(),
                     field(c->softwareVersion).c_str());
        waitWhileInConstantState(ms);
        g_versionDisplayed.store(true);
    } else {
        textCmd(field(c->displayVersion).c_str());
        // Shifts the revision by 101: 2 is sent as 103 and the unknown value 99 as 200.
        cmd(8, panasonicFirmwareRevision() + 101);
        waitWhileInConstantState(2 * ms);
        uiUpdateSD_LCD();
    }
}

void uiDisplayTime(int ms)
{
    uiDisplaySetMode(5);
    anyTimeOrDate(ms, 0, false, false);
}

void uiDisplayDate(int ms)
{
    uiDisplaySetMode(6);
    uiDisplayIncrementInfoCycle();
    anyTimeOrDate(ms, 0, true, false);
}

// The start tick is read once per call, so a new start time takes effect the next time the screen
// is drawn.
void uiDisplayRecTime(int ms)
{
    uiDisplaySetMode(8);
    anyTimeOrDate(ms, g_recStartTick.load(), false, true);
}

// Counts down with its own loop, which draws at least once and, unlike the other timed screens,
// neither looks at nor clears a forced break.
void uiDisplayMaxEventTimeRemaining(int ms)
{
    uiDisplaySetMode(1);
    run_state start = run_states.get();
    do {
        int remaining = static_cast<int>(diffSysTickInSec(g_autostopTick.load(), getSysTick()));
        if (dm())
            sendLcdChars(15, "Autostop|%03d|SECONDS", remaining);
        else
            sendLcdChars(17, "%03d SECS", remaining);
        if (!workerSleepMs(100))
            return;
        ms -= 100;
    } while (run_states.get() == start && ms > 0);
}

// ---- uploads and the sensor ----

void uiDisplayExportStatus(int ms)
{
    UploadFigures f = uploadFigures();
    if (dm()) {
        uint32_t critical = getTotalCriticalEvents();
        uint32_t criticalPercent = uploadStatus.criticalPercent.load();
        // Without byte counts the critical share is taken from the event counts: 2 of 8 gives 25,
        // and an empty export gives 0.
        if (unsetBytes())
            criticalPercent = f.total ? 100 * critical / f.total : 0;
        // Completion is tested before the count so that it wins while critical events are still
        // counted. In the middle case the critical position follows the current one and stops at
        // its total: position 5 with 3 critical events shows 3/3.
        if (criticalComplete.load())
            sendLcdChars(13, "Uploading|%d/%d|%d|%d|CRITICAL COMPLETE", static_cast<int>(f.current),
                         static_cast<int>(f.total), static_cast<int>(f.percent), static_cast<int>(criticalPercent));
        else if (critical)
            sendLcdChars(13, "Uploading|%d/%d|%d|%d|CRITICAL EVENTS|%d/%d", static_cast<int>(f.current),
                         static_cast<int>(f.total), static_cast<int>(f.percent), static_cast<int>(criticalPercent),
                         static_cast<int>(std::min(critical, f.current)), static_cast<int>(critical));
        else
            sendLcdChars(13, "Uploading|%d/%d|%d|0|NON-CRITICAL EVENTS", static_cast<int>(f.current),
                         static_cast<int>(f.total), static_cast<int>(f.percent));
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(2);
        char text[32];
        snprintf(text, sizeof text, "%u of %u", f.current, f.total);
        displayString(ms, text);
    }
}

void uiDisplayCriticalDone(int ms)
{
    backlight(true);
    if (dm()) {
        UploadFigures f = uploadFigures();
        // Makes later export screens report critical events as complete. Only the dot-matrix
        // layouts use it.
        criticalComplete.store(true);
        sendLcdChars(13, "Uploading|%d/%d|%d|%d|CRITICAL UPLOADED", static_cast<int>(f.current),
                     static_cast<int>(f.total), static_cast<int>(f.percent),
                     static_cast<int>(uploadStatus.criticalPercent.load()));
        waitWhileInConstantState(ms);
    } else {
        uiDisplaySetMode(1);
        plainText(ms, "CRITICAL COMPLETE");
    }
    backlight(false);
}

void uiDisplayUploadDone(int ms)
{
    backlight(true);
    if (dm()) {
        uint32_t total = recordingsToExport.load();
        if (total == 1)
            sendLcdChars(13, "Uploading|%d EVENT|COMPLETE", static_cast<int>(total));
        else
            sendLcdChars(13, "Uploading|%d EVENTS|COMPLETE", static_cast<int>(total));
    } else {
        uiDisplaySetMode(1);
        textCmd("UPLOAD COMPLETE");
    }
    // Cleared after the total has gone into the text but before the hold, so the figures already
    // read as zero while the screen is up.
    totalEvtBytes.store(0);
    uploadStatus.bytesTransferred.store(0);
    recordingsToExport.store(0);
    waitWhileInConstantState(ms);
    backlight(false);
}

void uiDisplaySensorDisconnected(int ms)
{
    if (dm())
        sendLcdChars(20, "1|Camera|UNPLUGGED");
    // Every second call plays the alert while the error has not been dismissed. Once dismissed,
    // the short circuit also stops the counting.
    if (!wasSensorErrorDismissed() && ++g_unpluggedAlertCount == 2) {
        g_unpluggedAlertCount = 0;
        uiPlayAlerts(10);
    }
    waitWhileInConstantState(ms);
}

void uiDisplayCharging(int ms)
{
    int charging = 0;
    // A failed query is treated as not charging.
    if (zelGetSystemBinary(1, &charging) != 0)
        charging = 0;
    // Heat of 5 or more outranks charging; lower nonzero values matter only in the retry branch.
    if (overheat_state.load() >= 5) {
        uiDisplaySetMode(1);
        sendLcdChars(17, "OVERTEMP");
    } else if (charging) {
        if (dm()) {
            sendLcdMode(11);
        } else {
            uiDisplaySetMode(1);
            textCmd("CHARGING");
        }
    } else if (g_waitForCharge.load() || overheat_state.load() != 0) {
        // The first 25 calls return after a short wait without drawing; the 26th finds 0 and
        // reports the failure.
        if (g_chargeRetries-- != 0) {
            waitWhileInConstantState(200);
            return;
        }
        UI_WARN("Max Retries reached... Positive voltage but Not Charging");
        // Later calls go straight to the low-base or recordings screen, unless a nonzero heat
        // value leads back here with 25 fresh retries.
        g_waitForCharge.store(false);
        g_chargeRetries = 25;
        if (getDockType() == 'U') {
            UI_ERROR("ATTN!! LOW BASE Detected");
        } else {
            uiDisplaySetMode(1);
            uiDisplayRecordings(ms);
            UI_ERROR("ATTN!! Not Charging");
        }
    } else if (getDockType() == 'U') {
        uiDisplaySetMode(1);
        sendLcdChars(17, "LOW BASE");
    } else {
        uiDisplayRecordings(ms);
    }
    // With a time of 0 the wait would still swallow a pending break, which this test avoids.
    if (ms > 0)
        waitWhileInConstantState(ms);
}
