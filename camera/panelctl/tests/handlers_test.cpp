// panelctl's message handlers and event processors in process (isolated:
// the upload-status segment has a fixed name; the device journal and board
// facts live under the test's root).
#include "fresh_states.h"
#include "keys.h"
#include "panelctl.h"

#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The whole message is zeroed first, so payload bytes beyond length read as 0 and a message
// without a payload carries the value 0. The copy takes length as given, so it must fit in
// m.payload.
CamIpcMsg message(uint8_t id, const void *payload = nullptr, size_t length = 0)
{
    CamIpcMsg m;
    memset(&m, 0, sizeof m);
    m.id = id;
    if (payload)
        memcpy(m.payload, payload, length);
    return m;
}

CamIpcMsg intMessage(uint8_t id, int32_t v)
{
    // The value goes out low byte first, so 1000 becomes E8 03 00 00 and -10 becomes F6 FF FF FF.
    // The sign survives only because all four bytes are sent.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    return message(id, b, 4);
}

class Handlers : public FreshStates {
protected:
    // Threads a handler may have started are stopped here, while root is still there: gtest
    // destroys the fixture's members only after TearDown.
    void TearDown() override { uiKillAndWaitForThreads(kAllThreads); }

    // The device commands journalled so far, "<command> <value>".
    std::vector<std::string> commands() const
    {
        // Each journal line holding the key gives what follows it, in the order written, so
        // "zelSendSystemCommand 18 7" gives "18 7". Without a journal the result is empty, and a
        // caller must know of at least one command before using back().
        std::vector<std::string> out;
        std::istringstream in(root.exists("/run/camcore/journal") ? root.read("/run/camcore/journal") : "");
        const std::string key = "zelSendSystemCommand ";
        for (std::string l; std::getline(in, l);) {
            size_t at = l.find(key);
            if (at != std::string::npos)
                out.push_back(l.substr(at + key.size()));
        }
        return out;
    }

    // gtest builds a new fixture for each test, so each gets its own root. It is constructed
    // before SetUp runs, so initializeStates already works under it.
    zeltest::TempRoot root;
};

TEST_F(Handlers, UnhandledIdsAreLoggedByName)
{
    zeltest::ZlogCapture log(true);
    EXPECT_FALSE(uiHandleMessage(message(MSG_STO_PARAMS)));
    EXPECT_FALSE(uiHandleMessage(message(MSG_METADATA_SIM_BATT_ABNORMAL)));
    // An id without a name must still give a readable line, with the number in place of the name.
    EXPECT_FALSE(uiHandleMessage(message(200)));
    EXPECT_TRUE(log.contains("IPC message 'MSG_STO_PARAMS' not supported "));
    EXPECT_TRUE(log.contains("IPC message 'MSG_METADATA_SIM_BATT_ABNORMAL' not supported "));
    EXPECT_TRUE(log.contains("IPC message 'unknown id 200' not supported "));
}

TEST_F(Handlers, UploadInfoWithNothingToUploadDividesByNothing)
{
    ASSERT_EQ(0, setTotalUploadBytesInfo(0, 5000));
    // Leftovers of an earlier upload are planted so the test can tell a reset from values that
    // were zero anyway: the info message must clear both the count and the completion flag.
    uploadStatus.bytesTransferred.store(123);
    criticalComplete.store(true);
    uiHandleMessage(message(MSG_EVENT_UPLOAD_INFO));
    EXPECT_EQ(0u, uploadStatus.criticalPercent.load());
    EXPECT_EQ(0u, uploadStatus.bytesTransferred.load());
    EXPECT_FALSE(criticalComplete.load());
    EXPECT_EQ(0u, totalEvtBytes.load());

    // The second figure is the critical share of the first: 2000000000 x 100 / 8000000000 = 25. A
    // total cut to 32 bits would be 3705032704 and give 53.
    ASSERT_EQ(0, setTotalUploadBytesInfo(8000000000ULL, 2000000000ULL)); // beyond 32 bits
    uiHandleMessage(message(MSG_EVENT_UPLOAD_INFO));
    EXPECT_EQ(25u, uploadStatus.criticalPercent.load());
    EXPECT_EQ(8000000000ULL, totalEvtBytes.load());

    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, 1000));
    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, -10));
    EXPECT_EQ(990u, uploadStatus.bytesTransferred.load()) << "values add sign-extended";
    // Added like the others, -1 would make 989. It is a marker instead and sets all bits of the
    // count.
    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, -1));
    EXPECT_EQ(~0ULL, uploadStatus.bytesTransferred.load()) << "-1 marks the count as unavailable";
}

TEST_F(Handlers, RemoteTagIsCutAndTerminated)
{
    remoteEvtTag_t tag;
    memset(&tag, 'T', sizeof tag); // the 256-byte text has no terminator at all
    zeltest::ZlogCapture log(true);
    // The tag is taken only while a selection is on top of the run states. While recording it is
    // logged and the stored tag stays empty.
    run_states.assign({RUNNING, RECORDING});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    EXPECT_TRUE(log.contains("IPC message 'MSG_REMOTE_EVT_TAG' not supported unless in ui selection"));
    EXPECT_EQ("", uiRemoteEventTag());

    run_states.assign({RUNNING, SELECTION});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    // The kept text is 127 characters, which with a terminator fill 128 bytes, so the unterminated
    // input is cut rather than read on past its end.
    EXPECT_EQ(std::string(127, 'T'), uiRemoteEventTag());
    EXPECT_EQ(POST_SELECTION_GROUP, run_states.get());

    // Only the first 13 bytes change and the rest of the struct is still 'T', so the result also
    // shows that reading stops at the first terminator.
    strcpy(tag.tag, "Traffic stop");
    run_states.assign({RUNNING, SELECTION_RESTART});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    EXPECT_EQ("Traffic stop", uiRemoteEventTag());
}

TEST_F(Handlers, StoragePercentWithoutACapacityIsNotDivided)
{
    // With no capacity the percentage stays 0, but the used figure still follows the count at 94
    // per file: 6 files give 564. The second message shows that the warning is not repeated.
    uiConfig()->maxTsFiles = 0;
    zeltest::ZlogCapture log(true);
    uiHandleMessage(intMessage(MSG_STORAGE, 5));
    uiHandleMessage(intMessage(MSG_STORAGE, 6));
    EXPECT_EQ(0, sdPercent.load());
    EXPECT_EQ(6 * 94, sdUsed.load());
    EXPECT_EQ(1u, log.count("maxTsFiles is 0")) << "said once";

    uiConfig()->maxTsFiles = 100;
    // 50000000 x 100 is 5000000000, past the 32-bit limit of 4294967296. Worked out in full and
    // divided by 100 files it gives the 50000000 seen in the log, which is then limited to 100.
    uiHandleMessage(intMessage(MSG_STORAGE, 50000000)); // 32-bit count x 100 would wrap
    EXPECT_EQ(100, sdPercent.load());
    EXPECT_TRUE(log.contains("Limiting sdPercent to 100%. calculated 50000000"));
    // The fixture does not reset these globals, so the test does. The zero count goes in while a
    // capacity is still set, so that the percentage is worked out from it.
    uiHandleMessage(intMessage(MSG_STORAGE, 0));
    uiConfig()->maxTsFiles = 0;
}

TEST_F(Handlers, LedBlinkPriority)
{
    struct Case {
        std::vector<int> set;
        int shown;
    } cases[] = {
        {{}, -1},
        {{LED_REASON_LOW_BATTERY}, LED_REASON_LOW_BATTERY},
        {{LED_REASON_LOW_BATTERY, LED_REASON_SENSOR}, LED_REASON_SENSOR}, // a sensor error hides low battery
        {{LED_REASON_SD_FULL, LED_REASON_EXPORT}, LED_REASON_EXPORT},
        {{LED_REASON_SD_FULL}, LED_REASON_SD_FULL},
        {{LED_REASON_MUTED, LED_REASON_ERROR, LED_REASON_HOST}, LED_REASON_ERROR},
    };
    // Several reasons can be set at once but one is shown, and -1 means none. The flags are
    // cleared before each case because a reason left from the last one could outrank those under
    // test.
    for (const Case &c : cases) {
        for (auto &r : ledBlinkReasons)
            r.store(false);
        for (int i : c.set)
            ledBlinkReasons[i].store(true);
        EXPECT_EQ(c.shown, uiLedBlinkReason());
    }
}

TEST_F(Handlers, ErrorTexts)
{
    // The texts are eight characters at most: "ERR ", then the code right-aligned in four places.
    // A longer code keeps its leading digits, so 123456789 shows as 1234, while 277 has a word of
    // its own.
    struct Case {
        uint32_t code;
        const char *text;
    } cases[] = {{277, "FULL"}, {5, "ERR    5"}, {38, "ERR   38"}, {100, "ERR  100"}, {123456789, "ERR 1234"}};
    for (const Case &c : cases) {
        processError(c.code);
        EXPECT_EQ(c.text, uiErrorText()) << c.code;
        EXPECT_EQ(c.code, inError.load());
    }
    EXPECT_TRUE(ledBlinkReasons[LED_REASON_ERROR].load());
    error_states.set(ERROR);
    // Clearing has to undo the error state, the blink reason and the stored code together. A code
    // of 0 stands for no error.
    clearErrorState();
    EXPECT_EQ(NO_ERROR, error_states.get());
    EXPECT_FALSE(ledBlinkReasons[LED_REASON_ERROR].load());
    EXPECT_EQ(0u, inError.load());
}

TEST_F(Handlers, RunRequestsFollowTheDock)
{
    uiConfig()->displayBrightness = 7;
    // SetUp leaves these flags alone. If chargeStartRecorded were still true from before, docking
    // would not take the start tick checked below.
    chargeStartRecorded.store(false);
    batteryFullReported.store(false);
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "5000");

    root.write("/run/camcore/board/binary0", "0");
    uiSetState(DOCKED);
    EXPECT_EQ(RUNNING, run_states.get()) << "undocked, DOCKED becomes RUNNING";
    EXPECT_EQ("18 7", commands().back());

    root.write("/run/camcore/board/binary0", "1");
    uiSetState(RUNNING);
    EXPECT_EQ((std::vector<run_state>{RUNNING, DOCKED}), run_states.contents());
    // The last two commands are compared by position, so the size is asserted first. Docked, the
    // "18" command carries 5 instead of the configured 7, and "4 0" comes just before it.
    std::vector<std::string> c = commands();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ("4 0", c[c.size() - 2]);
    EXPECT_EQ("18 5", c.back());
    EXPECT_TRUE(chargeStartRecorded.load());
    EXPECT_EQ(5000u, chargeStartTick.load());

    // The tick moves on while the camera stays docked, so a second recording of the charge start
    // would show up as 6000 instead of 5000.
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "6000");
    uiHandleMessage(message(MSG_BATT_FULL));
    EXPECT_EQ(PRE_DOCKED_FULL_BATTERY, run_states.get());
    uiSetState(RUNNING);
    EXPECT_EQ(PRE_DOCKED_FULL_BATTERY, run_states.get()) << "a full battery lands docked requests there";
    EXPECT_EQ(5000u, chargeStartTick.load()) << "the charge start is taken once per docking";

    root.write("/run/camcore/board/binary0", "x");
    zeltest::ZlogCapture log(true);
    uiSetState(MUTED_AUDIO);
    uiSetState(RUNNING);
    EXPECT_TRUE(log.contains("Failed to read sysfs for dock"));
    EXPECT_EQ(RUNNING, run_states.get()) << "an unreadable dock keeps the request";
}

TEST_F(Handlers, BatteryFullGivesWayToMoreImportantStates)
{
    root.write("/run/camcore/board/binary0", "1");
    batteryFullReported.store(false);
    // An export in the message stack holds the report back, so batteryFullReported stays false and
    // a later message can still report it. The low-battery blink ends regardless, as it no longer
    // applies.
    message_states.assign({EXPORT_IN_PROGRESS});
    ledBlinkReasons[LED_REASON_LOW_BATTERY].store(true);
    zeltest::ZlogCapture log(true);
    uiHandleMessage(message(MSG_BATT_FULL));
    EXPECT_TRUE(log.contains("Battery Full but in a more important state"));
    EXPECT_FALSE(batteryFullReported.load());
    EXPECT_FALSE(ledBlinkReasons[LED_REASON_LOW_BATTERY].load());

    message_states.assign({});
    run_states.assign({RUNNING, DOWNLOADING});
    uiHandleMessage(message(MSG_BATT_FULL));
    EXPECT_TRUE(batteryFullReported.load());
    EXPECT_EQ(DOWNLOADING, run_states.get()) << "a download is left alone";

    // The dock type picks the full-battery state. The state changes here although
    // batteryFullReported is already true, so that flag does not block it.
    root.write("/run/camcore/board/dock_type", "M");
    run_states.assign({RUNNING});
    uiHandleMessage(message(MSG_BATT_FULL));
    EXPECT_EQ(MOBILE_CHARGER_FULL_BATTERY, run_states.get());
}

TEST_F(Handlers, SensorErrorAndItsDismissal)
{
    run_states.assign({RUNNING, RECORDING});
    message_states.assign({SENSOR_CONNECTING});
    uiHandleMessage(message(MSG_SENSOR_DISCONNECTED));
    EXPECT_EQ(SENSOR_DISCONNECTED, error_states.get());
    EXPECT_EQ(NO_MESSAGE, message_states.get());
    EXPECT_TRUE(ledBlinkReasons[LED_REASON_SENSOR].load());

    uiHandleMessage(message(MSG_BACKLIGHT_RELEASED)); // the user acknowledges it
    EXPECT_TRUE(wasSensorErrorDismissed());
    EXPECT_TRUE(ledBlinkReasons[LED_REASON_SENSOR].load()) << "keeps blinking while recording";

    uiHandleMessage(message(MSG_SENSOR_CONNECTED));
    EXPECT_EQ(NO_ERROR, error_states.get());
    EXPECT_FALSE(ledBlinkReasons[LED_REASON_SENSOR].load());
    EXPECT_FALSE(isSensorDisconnected());
}

// ---- power saving, step by step on virtual time ----

// The key thread's power-saving step run from the test at chosen idle times:
// SysTick runs on a virtual clock from the value in its file, so the idle
// times are exact whatever the machine's load. lifecycled and a subscriber
// of what the machine publishes are plain queues read by the test.
class PowerSavingSteps : public Handlers {
protected:
    void SetUp() override
    {
        Handlers::SetUp();
        saved = *uiConfig();
        // The clock is installed before the tick file is written, so that the tick counts from
        // 40000 in virtual time. The global keeps a pointer to a member of this fixture, which
        // TearDown must take out again.
        zel::SetClock(&clock);
        root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "40000"); // the tick restarts from here
        lifecycled = openQueue("/lifecycled");
        watcher = openQueue("/pwrwatch");
        // Subscribers are named without the slash of their queue, and the queue is opened first so
        // that no message is published before it exists.
        for (uint8_t id : {MSG_PWR_CHG_WARNING, MSG_PWR_CHG_WARNING_CANCEL, MSG_SYS_SLEEP, MSG_SYS_WAKEUP})
            ASSERT_EQ(0, add_subscriber(id, "pwrwatch"));
        run_states.assign({RUNNING});
        powerSavingReset();
        uiSetSleepAllowed(true); // every key stamped now: idle times count from here
    }
    void TearDown() override
    {
        // Subscriptions go before the queues they point to. The names are system-wide and outlive
        // the process, so without the unlink a later run could open the same queue with old
        // messages in it.
        cleanSubscriptionList();
        for (mqd_t q : {lifecycled, watcher})
            if (q != static_cast<mqd_t>(-1))
                mq_close(q);
        mq_unlink("/lifecycled");
        mq_unlink("/pwrwatch");
        *uiConfig() = saved;
        zel::SetClock(nullptr);
        Handlers::TearDown();
    }

    static mqd_t openQueue(const char *name)
    {
        mq_attr attr{};
        attr.mq_maxmsg = CAM_QUEUE_DEPTH;
        attr.mq_msgsize = CAM_IPC_MSG_SIZE;
        // Non-blocking mode is what lets take() stop at an empty queue instead of waiting. The
        // attributes count only when the queue is created, not when one of that name exists.
        mqd_t q = mq_open(name, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600, &attr);
        EXPECT_NE(static_cast<mqd_t>(-1), q) << name;
        return q;
    }
    // What arrived on q since the last look, "<id>:<value>".
    static std::vector<std::string> take(mqd_t q)
    {
        std::vector<std::string> out;
        CamIpcMsg m;
        while (mq_receive(q, reinterpret_cast<char *>(&m), sizeof m, nullptr) > 0)
            out.push_back(std::to_string(m.id) + ":" + std::to_string(camMsgIntValue(&m)));
        return out;
    }
    static std::string msg(int id, int value) { return std::to_string(id) + ":" + std::to_string(value); }

    // One pass of the key thread after `seconds` without keys or motion.
    void passAt(int seconds)
    {
        // Times are absolute since SetUp and may not go back: passAt(11) and then passAt(21)
        // advances the clock by 10 s. A key press does not restart this count.
        ASSERT_GE(seconds, elapsed);
        clock.Advance(std::chrono::seconds(seconds - elapsed));
        elapsed = seconds;
        powerSavingStep();
    }

    zel::VirtualClock clock;
    configParams_t saved;
    mqd_t lifecycled = static_cast<mqd_t>(-1);
    mqd_t watcher = static_cast<mqd_t>(-1);
    int elapsed = 0;
};

TEST_F(PowerSavingSteps, PowerOffWarnsThenWaitsSixteenSecondsThenAsksLifecycled)
{
    configParams_t *c = uiConfig();
    c->buttonSleepTime = 10;
    c->motionSleepTime = 10;
    c->buttonPowerOffTime = 20;
    c->motionPowerOffTime = 20;
    zeltest::ZlogCapture log(true);

    // One second past both sleep limits the warning starts with 0x03. Past both power-off limits
    // too, at 21 s, the value becomes 0x0f.
    passAt(11);
    ASSERT_EQ(1 /* WARNING_SLEEP */, uiSleepState());
    EXPECT_EQ(std::vector<std::string>{msg(MSG_PWR_CHG_WARNING, 0x03)}, take(watcher));

    // the power-off condition replaces the sleep warning, restarting the wait
    passAt(21);
    EXPECT_EQ(2 /* WARNING_PWR_OFF */, uiSleepState());
    EXPECT_TRUE(log.contains("Sleep State: WARNING_SLEEP (0x03) -> WARNING_PWR_OFF (0x0f) B 21 M 21 ALLOW x x W_PWROFF x"));
    EXPECT_TRUE(log.contains("Power Off warning mode buttons"));
    EXPECT_EQ(std::vector<std::string>{msg(MSG_PWR_CHG_WARNING, 0x0f)}, take(watcher));

    // 15 s into the warning (26 s after the sleep warning): not yet
    for (int s : {27, 36}) {
        // At 27 s the sleep warning of 11 s would have run its 16 s, so staying in state 2 proves
        // the wait restarted at 21 s. 36 s is one second short of the new end, 37.
        passAt(s);
        EXPECT_EQ(2, uiSleepState()) << s;
    }
    EXPECT_TRUE(take(lifecycled).empty());
    EXPECT_FALSE(log.contains("doPowerChange"));

    passAt(37);
    EXPECT_EQ(4 /* POWEROFF */, uiSleepState());
    EXPECT_TRUE(log.contains("Sleep State: WARNING_PWR_OFF (0x0f) -> POWEROFF (0x0f) B 37 M 37 ALLOW x x W_PWROFF x"));
    EXPECT_TRUE(log.contains("doPowerChange"));
    EXPECT_EQ(std::vector<std::string>{msg(MSG_SYS_SHUTDOWN, 2)}, take(lifecycled));
    EXPECT_TRUE(take(watcher).empty()) << "no standby, no wake-up";
    for (const auto &cmd : commands())
        EXPECT_NE("25 1", cmd) << "standby is not entered on the way to power-off";
    EXPECT_EQ(RUNNING, run_states.get());

    // it stays there, a key press included: asked once
    size_t transitions = log.count("Sleep State: ");
    for (int s : {38, 100, 4000})
        passAt(s);
    // The press brings the idle time back under every limit, which would cancel a warning. Once
    // power-off has been asked for, it must change nothing and send nothing.
    resetKeyTimestamps();
    passAt(4001);
    EXPECT_EQ(1u, uiButtonIdleSeconds()) << "the press a second ago";
    EXPECT_EQ(4, uiSleepState());
    EXPECT_TRUE(take(lifecycled).empty());
    EXPECT_TRUE(take(watcher).empty());
    EXPECT_EQ(transitions, log.count("Sleep State: "));
}

// A SysTick behind a held key's press (the microcontroller restarted its
// count) reads as a very long hold: the backlight key mutes, and its
// milliseconds are not an overflow.
TEST_F(Handlers, BacklightHoldWithTheTickBehindItsPress)
{
    zeltest::ZlogCapture log(true);
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", "1000");
    configParams_t *c = uiConfig();
    c->muteButtonEnabled = 1;
    c->audioDisabled = 0;
    KeyEntry *backlight = nullptr;
    for (int i = 0; i < kKeyCount; ++i)
        if (keyTable()[i].code == 257)
            backlight = &keyTable()[i];
    ASSERT_NE(nullptr, backlight);
    const KeyEntry saved = *backlight;
    // 1000 - 5000 in unsigned 32-bit arithmetic is 4294963296 ticks. At two ticks a second that is
    // over 2000000000000 ms, which needs 64 bits.
    backlight->pressTick = 5000; // held (no release since), ahead of the tick
    backlight->releaseTick = 0;
    EXPECT_EQ(1, backlight->holdHandler(*backlight));
    EXPECT_TRUE(log.contains("backlight button short pressed (MUTE)"));
    *backlight = saved;
    c->muteButtonEnabled = 0;
}

// The power key likewise: pressed, then the microcontroller restarts its
// count. The hold turns covert mode on and the release asks nothing; 32-bit
// milliseconds would wrap this hold to 1796 ms, a short press.
TEST_F(Handlers, PowerHoldWithTheTickBehindItsPress)
{
    zeltest::ZlogCapture log(true);
    zel::ManualClock clock; // SysTick stands still between the steps
    zel::SetClock(&clock);
    const std::string systick = "/sys/bus/i2c/drivers/stm32/1-0042/systick";
    // The value is chosen so that a 32-bit product would look harmless: 1000 - 8590931 wraps to
    // 4286377365 ticks, and times 500 ms, cut to 32 bits, that leaves 1796.
    root.write(systick, "8590931"); // 8589931 ticks (about 50 days) past 1000
    configParams_t *c = uiConfig();
    const uint8_t covert = c->covertMode;
    c->covertMode = 0;
    KeyEntry *power = nullptr;
    for (int i = 0; i < kKeyCount; ++i)
        if (keyTable()[i].code == 256)
            power = &keyTable()[i];
    ASSERT_NE(nullptr, power);
    const KeyEntry saved = *power;

    processButtonEvent(KeyEvent{0, 0, 1, 256, 1}, false);
    ASSERT_EQ(8590931u, power->pressTick);
    // Rewriting the file between press and hold plays the restart. The press keeps its old tick,
    // so the hold is measured from a point ahead of the current count.
    root.write(systick, "1000");
    EXPECT_EQ(0, power->holdHandler(*power)) << "still held";
    EXPECT_TRUE(uiInCovertMode());
    EXPECT_EQ(1, power->holdCount);
    // The release is stamped 1000, still behind the press, so its length has the same wrap as the
    // hold. It must not count as a short press, which would ask the power-off question.
    processButtonEvent(KeyEvent{0, 0, 1, 256, 0}, false);
    EXPECT_EQ(1000u, power->releaseTick);
    EXPECT_FALSE(message_states.is_state_set(QUESTION_OFF));
    EXPECT_FALSE(log.contains("Power button pressed for msec"));

    *power = saved;
    c->covertMode = covert;
    // The clock is local to this test, so the global pointer to it has to go before the function
    // returns and TearDown runs.
    zel::SetClock(nullptr);
}

} // namespace
