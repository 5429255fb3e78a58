// The screens and the screen thread's passes in process, on a manual clock
// (waits take no real time), for both display kinds: board variant 32 is
// the dot-matrix display, any other the character display.
#include "fresh_states.h"
#include "panelctl.h"
#include "screens.h"

#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// N is deduced from the array itself, so the bound is the field's real size and a text that is too
// long is cut to N - 1 characters and still terminated.
template <size_t N> void setText(char (&f)[N], const char *text)
{
    snprintf(f, N, "%s", text);
}

// Tests call the screen functions directly and compare what lands in the journal file under root.
// Time moves only through clock, so a wait can be checked to the exact millisecond.
class Screens : public FreshStates {
protected:
    void SetUp() override
    {
        FreshStates::SetUp();
        zel::SetClock(&clock);
        uiScreenReset();
        configParams_t *c = uiConfig();
        // Fields not set below stay empty strings. CategoryFallsBackToTheFirstEntry needs that:
        // entry 3 of categoryNames has to be empty.
        memset(c, 0, sizeof *c);
        setText(c->displayVersion, "V1.2");
        setText(c->softwareVersion, "3.4.5");
        setText(c->deviceId, "unit7");
        setText(c->serialNumber, "AB12-34567");
        setText(c->officerId, "smith");
        setText(c->defaultCategoryName, "Traffic");
        setText(c->categoryNames[0], "Patrol");
        numberOfRecordings.store(3);
        // Together with the 3 recordings above this gives the BACKLIGHT row its "Recordings|3|0.28
        // GB".
        sdUsed.store(282);
        downloadPercent.store(0);
        // -1 means no category is chosen, and then defaultCategoryName ("Traffic") is shown
        // instead of a table entry.
        catIdx.store(-1);
        overheat_state.store(0);
        uiDisplayClearInfoCycle();
        variant(false);
    }
    void TearDown() override
    {
        // Threads go first: clock is a member of this fixture, and a thread still waiting on it
        // would use it after it is gone. For the same reason the pointer is taken back before the
        // fixture is destroyed.
        uiKillAndWaitForThreads(kAllThreads);
        zel::SetClock(nullptr);
    }

    // The kind is a board fact in a file. Tests switch it halfway through, and the next display
    // call has to follow the new value.
    void variant(bool dotMatrix) { root.write("/run/camcore/board/variant", dotMatrix ? "32" : "0"); }

    // The journal lines since the last call, without the process name.
    std::vector<std::string> journal()
    {
        // The whole file is read again on each call and the first seen lines are skipped. With
        // seen at 4 and 7 lines in the file, 3 come back and seen becomes 7. Calling it and
        // dropping the result therefore sets a mark: the next call returns just what was sent
        // after it.
        std::vector<std::string> out;
        // Before the first command there may be no journal yet, which counts as an empty one.
        std::istringstream in(root.exists("/run/camcore/journal") ? root.read("/run/camcore/journal") : "");
        size_t i = 0;
        for (std::string l; std::getline(in, l); ++i) {
            if (i < seen)
                continue;
            // Cuts up to and including the first space; a line with no space is kept whole.
            size_t sp = l.find(' ');
            out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
        }
        seen += out.size();
        return out;
    }

    // Good for differences only: tests take it before and after a call to see how long the call
    // waited.
    int64_t nowMs() { return std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count(); }

    zeltest::TempRoot root;
    zel::ManualClock clock;
    size_t seen = 0;
};

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v)
        s += "\n  " + e;
    return s;
}

// Whether expected appears in actual in this order (other lines between).
bool inOrder(const std::vector<std::string> &expected, const std::vector<std::string> &actual)
{
    size_t i = 0;
    for (const auto &a : actual) {
        // Whole lines are compared, and each line of actual can satisfy one entry at most.
        // Expected {A, B} matches A, X, B; with B, A the count stops at 1 and the result is false.
        // The size check keeps the index in range once all entries are found.
        if (i < expected.size() && a == expected[i])
            ++i;
    }
    return i == expected.size();
}

// One row of the table: a run state and the lines its first screen must send on each display. They
// are the telling lines, not the full output, since inOrder lets others come between.
struct RunCase {
    run_state state;
    std::vector<std::string> character;
    std::vector<std::string> dotMatrix;
};

// What journal() leaves in front of a plain device command. It must stay above kRunCases: objects
// at namespace scope in one source are built in order of definition, and the table copies this
// string while it is built.
const std::string C = "zelSendSystemCommand ";

// Texts such as V1.2, 3.4.5, unit7 and AB12-34567 come from the config filled in SetUp, so a
// change there has to be made here too. The dot-matrix rows expect some of them in capitals:
// officer "smith" appears as SMITH.
const RunCase kRunCases[] = {
    {PRE_RUNNING_NOT_DOCKED,
     {C + "0 7", C + "1 0 V1.2", C + "8 200"},
     {C + "0 7", "sendLcdChars 18 0|0|99|3.4.5"}},
    {RUNNING, {C + "0 2", C + "1 3"}, {"sendLcdChars 2 0|3|Events"}},
    {DOCKED_FULL_BATTERY, {C + "0 1", C + "1 0 unit7"}, {"formatLcdChars 18 0|0|Officer|SMITH"}},
    {RECORDING, {C + "0 8", C + "1 0 000000"}, {C + "0 8", "sendLcdChars 8 RECORDING|00:00:00|REC"}},
    {RECORDING_PERIODIC_ALERT, {C + "1 0 000000"}, {"sendLcdChars 8 RECORDING|00:00:00|REC"}},
    {RECORDING_MAX_EVENT_TIME_WARNING, {C + "0 1", "sendLcdChars 17 AUTOSTOP"}, {"sendLcdChars 15 Autostop|000|SECONDS"}},
    {RECORDING_MAX_EVENT_TIME_WARNING_CANCELED, {"sendLcdChars 17 AUTOSTOP"}, {"sendLcdChars 20 0|Autostop|CANCELED"}},
    {STOP_RECORD_IGNORED, {C + "0 2", "sendLcdChars 17 IGNORED"}, {C + "0 2", "sendLcdChars 17 IGNORED"}},
    {BACKLIGHT, {C + "20 0", C + "0 2", C + "1 3"}, {"sendLcdChars 3 1|4|Recordings|3|0.28 GB"}},
    {BACKLIGHT_DOCKED, {C + "4 1", C + "1 0 unit7"}, {C + "4 1", "sendLcdChars 18 1|5|99|3.4.5"}},
    {SELECTION, {C + "1 0 Traffic"}, {"formatLcdChars 10 Category|TRAFFIC"}},
    {POST_SELECTION, {"sendLcdChars 1 SAVED"}, {"sendLcdChars 20 0|Saved|TRAFFIC"}},
    {POST_SELECTION_GROUP, {"sendLcdChars 1 SAVED"}, {"sendLcdChars 20 0|Saved|"}},
    {DOCKED, {C + "0 1", C + "1 0 CHARGING"}, {"sendLcdMode 11"}},
    {PRE_DOCKED_FULL_BATTERY, {C + "4 1", C + "1 0 CHARGE COMPLETE", C + "4 0"}, {C + "4 1", "sendLcdMode 12", C + "4 0"}},
    {MOBILE_CHARGER_FULL_BATTERY, {C + "1 0 CHARGE COMPLETE"}, {C + "1 0 CHARGE COMPLETE"}},
    {UPDATING, {C + "4 1", "sendLcdChars 17 UPDATING", C + "4 0"}, {"sendLcdChars 14 120|Upgrading|DO NOT INTERRUPT"}},
    {DOWNLOADING, {"sendLcdChars 17 DOWNLOADING"}, {"sendLcdChars 14 0|Upgrade|DOWNLOADING"}},
    {DOWNLOADING_DONE, {"formatLcdChars 17 DOWNLOAD COMLETE", C + "1 0 DOWNLOAD COMLETE", C + "4 0"},
     {"sendLcdChars 14 0|Upgrade|DOWNLOAD COMPLETE", C + "4 0"}},
    {STAGING, {C + "0 1", "formatLcdChars 17 STAGING", C + "0 4", C + "1 0 STAGING"},
     {"formatLcdChars 17 STAGING", C + "1 0 STAGING"}},
    {DISPLAY_SERIAL, {C + "1 0 AB12-34567"}, {C + "1 0 AB12-34567"}},
    {STATE_MFD, {"formatLcdChars 17 PROCESSING EVENTS"}, {"formatLcdChars 17 PROCESSING EVENTS"}},
    {CREATING_RATF, {"formatLcdChars 17 CREATING RATF"}, {"formatLcdChars 17 CREATING RATF"}},
    {CONFIGURING, {"sendLcdChars 17 CONFIG"}, {"sendLcdChars 17 CONFIG"}},
    {SLEEPING, {C + "4 0", "sendLcdChars 129 SLEEP"}, {C + "4 0", "sendLcdChars 129 SLEEP"}},
    {LOW_BATTERY_SHUT_DOWN, {C + "1 0 LOW BATT"}, {"sendLcdChars 17 LOW BATTERY"}},
    {MUTED_AUDIO, {"sendLcdChars 1 MUTED"}, {"sendLcdChars 1 MUTED"}},
    {GPS_LOCK, {"sendLcdChars 17 GPS LOCK"}, {"sendLcdChars 17 GPS LOCK"}},
};

TEST_F(Screens, EachRunStateShowsItsFirstScreenOnBothDisplays)
{
    root.write("/run/camcore/board/binary1", "1"); // charging
    for (bool dm : {false, true}) {
        variant(dm);
        for (const RunCase &c : kRunCases) {
            // The state under test stands after RUNNING, and the pass must show it and not the
            // RUNNING screen.
            run_states.assign({RUNNING, c.state});
            // the tick runs with the clock: each case starts it from 0
            root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "0\n");
            // Forgets how far the previous case had got, so that the pass draws the first screen
            // and not a later step.
            uiScreenReset();
            uiDisplayClearInfoCycle(); // as a run-state change does
            // Drops everything sent so far, so that only lines of the coming pass are judged.
            journal();
            ASSERT_TRUE(uiScreenPass());
            std::vector<std::string> lines = journal();
            const auto &want = dm ? c.dotMatrix : c.character;
            EXPECT_TRUE(inOrder(want, lines)) << (dm ? "dot-matrix " : "character ")
                                              << run_states.display_state(c.state) << ": wanted" << join(want)
                                              << "\ngot" << join(lines);
        }
    }
}

TEST_F(Screens, StatesThatShowNothingSleepInsteadOfSpinning)
{
    for (run_state s : {STARTING_UP, PRE_RUNNING_DOCKED, SHUTTING_DOWN, RECORDING_MAX_EVENT_TIME_EXPIRED_ONCE,
                        RECORDING_MAX_EVENT_TIME_EXPIRED, INFO_CYCLE_DELAY, UNDEFINED}) {
        run_states.assign({s});
        uiScreenReset();
        journal();
        int64_t before = nowMs();
        ASSERT_TRUE(uiScreenPass());
        // The manual clock moves only when something waits, so this proves that the pass itself
        // waited. A pass that returned at once would keep the thread's loop spinning.
        EXPECT_GE(nowMs() - before, 100) << run_states.display_state(s);
        // "Lcd" is found in sendLcdChars, formatLcdChars and sendLcdMode. Plain
        // zelSendSystemCommand lines do not hold it and are allowed here.
        for (const auto &l : journal())
            EXPECT_EQ(std::string::npos, l.find("Lcd")) << run_states.display_state(s) << " drew " << l;
    }
    run_states.assign({SHUT_DOWN});
    EXPECT_FALSE(uiScreenPass()) << "the thread ends";
}

TEST_F(Screens, MessagesWinOverErrorsAndRunStates)
{
    struct MessageCase {
        message_state m;
        std::string character;
        std::string dotMatrix;
    };
    const MessageCase cases[] = {
        {SLEEP_WARNING, "sendLcdChars 1 SLEEP", "sendLcdChars 1 SLEEP"},
        {POWER_OFF_WARNING, "sendLcdChars 17 POWEROFF", "sendLcdChars 17 POWEROFF"},
        {POWER_CHANGE_WARNING_CANCEL, "sendLcdChars 17 CANCELED", "sendLcdChars 20 0|Sleep|CANCELED"},
        {QUESTION_OFF, C + "1 0 OFF? 2X", "sendLcdChars 19 OFF?|Press Again"},
        {QUESTION_RECORD_OFF, C + "1 0 STOP? 2X", "sendLcdChars 19 STOP REC?|Press Again"},
        {STATE_CAPTURE, C + "1 0 STATE CAPTURE", "formatLcdChars 17 STATE CAPTURE"},
        {REPAIR_FAT, C + "1 0 CHECK", "formatLcdChars 17 CHECK"},
        {SECURED, C + "1 0 SECURED", "sendLcdChars 17 SECURED"},
        {EXPORT_IN_PROGRESS, C + "1 0 0 of 0", "sendLcdChars 13 Uploading|0/0|0|0|NON-CRITICAL EVENTS"},
    };
    for (bool dm : {false, true}) {
        variant(dm);
        for (const MessageCase &c : cases) {
            // All three lists are filled at once, so the message has to win against an error and a
            // run state in the same pass.
            run_states.assign({RUNNING});
            error_states.assign({ERROR});
            message_states.assign({c.m});
            uiScreenReset();
            journal();
            ASSERT_TRUE(uiScreenPass());
            std::vector<std::string> lines = journal();
            EXPECT_TRUE(inOrder({dm ? c.dotMatrix : c.character}, lines))
                << message_states.display_state(c.m) << (dm ? " dot-matrix" : " character") << join(lines);
        }
    }
}

TEST_F(Screens, ASleepWarningBlinksFiveTimesThenStaysOnTheForcedScreen)
{
    message_states.assign({SLEEP_WARNING});
    run_states.assign({RUNNING});
    // 14 passes give the 14 lines wanted below: 5 times text and blank, which is 10, and then 4 of
    // the forced screen.
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(uiScreenPass());
    std::vector<std::string> lcd;
    // The blank half of a blink is a plain command without "Lcd" in it, so it has to be matched by
    // its full text.
    for (const auto &l : journal())
        if (l.find("Lcd") != std::string::npos || l == C + "1 0         ")
            lcd.push_back(l);
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
        want.push_back("sendLcdChars 1 SLEEP");
        want.push_back(C + "1 0         ");
    }
    for (int i = 0; i < 4; ++i)
        want.push_back("sendLcdChars 129 SLEEP");
    // The full lists are compared here, not with inOrder, so one extra or missing draw fails the
    // test.
    EXPECT_EQ(want, lcd) << join(lcd);
}

TEST_F(Screens, CriticalDoneIsShownBeforeUploadDone)
{
    message_states.assign({CRITICAL_DONE, UPLOAD_DONE});
    run_states.assign({RUNNING});
    ASSERT_TRUE(uiScreenPass());
    EXPECT_TRUE(inOrder({C + "1 0 CRITICAL COMPLETE"}, journal()));
    // A pass takes away the message it has shown and leaves the other one for the next pass.
    EXPECT_EQ(std::vector<message_state>{UPLOAD_DONE}, message_states.contents());
    ASSERT_TRUE(uiScreenPass());
    EXPECT_TRUE(inOrder({C + "1 0 UPLOAD COMPLETE"}, journal()));
    EXPECT_TRUE(message_states.contents().empty());
}

TEST_F(Screens, LongTextsAreHeldLonger)
{
    run_states.assign({RUNNING});
    setText(uiConfig()->officerId, "ABCDEFGHIJKL"); // 12 characters
    int64_t before = nowMs();
    uiDisplayName(1000);
    // 12 characters are 4 beyond 8: 1000 + 4 * 500 = 3000.
    EXPECT_EQ(3000, nowMs() - before) << "500 ms for each character beyond 8";

    setText(uiConfig()->officerId, "ABCDEFGH");
    before = nowMs();
    uiDisplayName(1000);
    // Exactly 8 characters is still within the limit, so only the time asked for passes.
    EXPECT_EQ(1000, nowMs() - before);

    variant(true);
    setText(uiConfig()->officerId, "ABCDEFGHIJKLMN"); // 14 characters
    before = nowMs();
    uiDisplayName(1000);
    // 14 characters are 4 beyond 10: 1000 + 4 * 800 = 4200.
    EXPECT_EQ(4200, nowMs() - before) << "800 ms for each character beyond 10";
}

TEST_F(Screens, CategoryFallsBackToTheFirstEntry)
{
    for (int idx : {25, 3}) { // beyond the table; an empty entry
        catIdx.store(idx);
        journal();
        uiDisplayCatName(0);
        // The stored index itself is put back to 0, not just the text that is shown.
        EXPECT_EQ(0, catIdx.load());
        EXPECT_TRUE(inOrder({C + "1 0 Patrol"}, journal())) << idx;
    }
    // -1 is not a bad index: it selects the default name, so "Traffic" is wanted here and not the
    // first entry.
    catIdx.store(-1);
    uiDisplayCatName(0);
    EXPECT_TRUE(inOrder({C + "1 0 Traffic"}, journal()));
}

TEST_F(Screens, ARemoteTagIsTextNotAFormat)
{
    run_states.assign({RUNNING, SELECTION});
    CamIpcMsg m;
    // The zeroed payload also ends the tag, because the memcpy below leaves out the terminator.
    memset(&m, 0, sizeof m);
    m.id = MSG_REMOTE_EVT_TAG;
    // Used as a format, these would read arguments that were never passed, and %n would write to
    // memory. The tag must come out character by character.
    const char *tag = "%s%n%x tag";
    memcpy(m.payload, tag, strlen(tag));
    uiHandleMessage(m);
    journal();
    uiDisplayGroupEventCatName(0);
    EXPECT_TRUE(inOrder({"sendLcdChars 1 %s%n%x tag"}, journal()));
    variant(true);
    uiDisplayGroupEventCatName(0);
    // The dot-matrix screen shows the tag in capitals, conversions included.
    EXPECT_TRUE(inOrder({"sendLcdChars 20 0|Saved|%S%N%X TAG"}, journal()));
}

TEST_F(Screens, ChargingScreen)
{
    run_states.assign({RUNNING, DOCKED});
    overheat_state.store(5);
    uiDisplayCharging(0);
    EXPECT_TRUE(inOrder({"sendLcdChars 17 OVERTEMP"}, journal()));

    // a USB dock that never charges: 25 retries of 200 ms, then LOW BASE
    overheat_state.store(0);
    root.write("/run/camcore/board/dock_type", "U");
    uiDisplaySetWaitForCharge();
    zeltest::ZlogCapture log(true);
    int64_t before = nowMs();
    for (int i = 0; i < 25; ++i)
        uiDisplayCharging(0);
    // The display time passed is 0, so the 5000 ms come from the retries alone.
    EXPECT_EQ(25 * 200, nowMs() - before);
    EXPECT_EQ(0u, log.count("ATTN!! LOW BASE Detected"));
    // Call 26 finds the retries used up and logs the warning; the calls after it show LOW BASE and
    // do not log again.
    uiDisplayCharging(0);
    EXPECT_EQ(1u, log.count("ATTN!! LOW BASE Detected"));
    journal();
    uiDisplayCharging(0);
    EXPECT_TRUE(inOrder({"sendLcdChars 17 LOW BASE"}, journal()));
    EXPECT_EQ(1u, log.count("ATTN!! LOW BASE Detected"));
}

TEST_F(Screens, SdCardClassification)
{
    struct Case {
        const char *manfid, *oemid, *name;
        int want;
    };
    // The last three rows each differ in one point from what is recognised: an unknown name,
    // another manfid, another oemid. Each of them alone leads to 99, even with Y032F, which gives
    // 1 in the second row. The values end in a newline, which must not disturb the match.
    const Case cases[] = {
        {"0x000001\n", "0x5041\n", "S32GJ\n", 0}, {"0x000001\n", "0x5041\n", "Y032F\n", 1},
        {"0x000001\n", "0x5041\n", "Y032H\n", 2}, {"0x000001\n", "0x5041\n", "Y064B\n", 3},
        {"0x000001\n", "0x5041\n", "Z0000\n", 99}, {"0x000003\n", "0x5041\n", "Y032F\n", 99},
        {"0x000001\n", "0x5344\n", "Y032F\n", 99},
    };
    for (const Case &c : cases) {
        // All three files are written anew for each case, so nothing of the previous card is left.
        root.write("/sys/block/mmcblk0/device/manfid", c.manfid);
        root.write("/sys/block/mmcblk0/device/oemid", c.oemid);
        root.write("/sys/block/mmcblk0/device/name", c.name);
        EXPECT_EQ(c.want, panasonicFirmwareRevision()) << c.manfid << c.oemid << c.name;
    }
}

} // namespace
