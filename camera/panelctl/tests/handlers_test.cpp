// panelctl's message handlers and event processors in process (isolated:
// the upload-status segment has a fixed name; the device journal and board
// facts live under the test's root).
#include "fresh_states.h"
#include "keys.h"
#include "panelctl.h"

#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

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
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    return message(id, b, 4);
}

class Handlers : public FreshStates {
protected:
    void TearDown() override { uiKillAndWaitForThreads(kAllThreads); }

    // The device commands journalled so far, "<command> <value>".
    std::vector<std::string> commands() const
    {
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

    zeltest::TempRoot root;
};

TEST_F(Handlers, UnhandledIdsAreLoggedByName)
{
    zeltest::ZlogCapture log(true);
    EXPECT_FALSE(uiHandleMessage(message(MSG_STO_PARAMS)));
    EXPECT_FALSE(uiHandleMessage(message(MSG_METADATA_SIM_BATT_ABNORMAL)));
    EXPECT_FALSE(uiHandleMessage(message(200)));
    EXPECT_TRUE(log.contains("IPC message 'MSG_STO_PARAMS' not supported "));
    EXPECT_TRUE(log.contains("IPC message 'MSG_METADATA_SIM_BATT_ABNORMAL' not supported "));
    EXPECT_TRUE(log.contains("IPC message 'unknown id 200' not supported "));
}

TEST_F(Handlers, UploadInfoWithNothingToUploadDividesByNothing)
{
    ASSERT_EQ(0, setTotalUploadBytesInfo(0, 5000));
    uploadStatus.bytesTransferred.store(123);
    criticalComplete.store(true);
    uiHandleMessage(message(MSG_EVENT_UPLOAD_INFO));
    EXPECT_EQ(0u, uploadStatus.criticalPercent.load());
    EXPECT_EQ(0u, uploadStatus.bytesTransferred.load());
    EXPECT_FALSE(criticalComplete.load());
    EXPECT_EQ(0u, totalEvtBytes.load());

    ASSERT_EQ(0, setTotalUploadBytesInfo(8000000000ULL, 2000000000ULL)); // beyond 32 bits
    uiHandleMessage(message(MSG_EVENT_UPLOAD_INFO));
    EXPECT_EQ(25u, uploadStatus.criticalPercent.load());
    EXPECT_EQ(8000000000ULL, totalEvtBytes.load());

    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, 1000));
    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, -10));
    EXPECT_EQ(990u, uploadStatus.bytesTransferred.load()) << "values add sign-extended";
    uiHandleMessage(intMessage(MSG_EVENT_UPLOAD_STATUS, -1));
    EXPECT_EQ(~0ULL, uploadStatus.bytesTransferred.load()) << "-1 marks the count as unavailable";
}

TEST_F(Handlers, RemoteTagIsCutAndTerminated)
{
    remoteEvtTag_t tag;
    memset(&tag, 'T', sizeof tag); // the 256-byte text has no terminator at all
    zeltest::ZlogCapture log(true);
    run_states.assign({RUNNING, RECORDING});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    EXPECT_TRUE(log.contains("IPC message 'MSG_REMOTE_EVT_TAG' not supported unless in ui selection"));
    EXPECT_EQ("", uiRemoteEventTag());

    run_states.assign({RUNNING, SELECTION});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    EXPECT_EQ(std::string(127, 'T'), uiRemoteEventTag());
    EXPECT_EQ(POST_SELECTION_GROUP, run_states.get());

    strcpy(tag.tag, "Traffic stop");
    run_states.assign({RUNNING, SELECTION_RESTART});
    uiHandleMessage(message(MSG_REMOTE_EVT_TAG, &tag, sizeof tag));
    EXPECT_EQ("Traffic stop", uiRemoteEventTag());
}

TEST_F(Handlers, StoragePercentWithoutACapacityIsNotDivided)
{
    uiConfig()->maxTsFiles = 0;
    zeltest::ZlogCapture log(true);
    uiHandleMessage(intMessage(MSG_STORAGE, 5));
    uiHandleMessage(intMessage(MSG_STORAGE, 6));
    EXPECT_EQ(0, sdPercent.load());
    EXPECT_EQ(6 * 94, sdUsed.load());
    EXPECT_EQ(1u, log.count("maxTsFiles is 0")) << "said once";

    uiConfig()->maxTsFiles = 100;
    uiHandleMessage(intMessage(MSG_STORAGE, 50000000)); // 32-bit count x 100 would wrap
    EXPECT_EQ(100, sdPercent.load());
    EXPECT_TRUE(log.contains("Limiting sdPercent to 100%. calculated 50000000"));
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
    clearErrorState();
    EXPECT_EQ(NO_ERROR, error_states.get());
    EXPECT_FALSE(ledBlinkReasons[LED_REASON_ERROR].load());
    EXPECT_EQ(0u, inError.load());
}

TEST_F(Handlers, RunRequestsFollowTheDock)
{
    uiConfig()->displayBrightness = 7;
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
    std::vector<std::string> c = commands();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ("4 0", c[c.size() - 2]);
    EXPECT_EQ("18 5", c.back());
    EXPECT_TRUE(chargeStartRecorded.load());
    EXPECT_EQ(5000u, chargeStartTick.load());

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
    backlight->pressTick = 5000; // held (no release since), ahead of the tick
    backlight->releaseTick = 0;
    EXPECT_EQ(1, backlight->holdHandler(*backlight));
    EXPECT_TRUE(log.contains("backlight button short pressed (MUTE)"));
    *backlight = saved;
    c->muteButtonEnabled = 0;
}

} // namespace
