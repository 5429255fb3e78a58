// The head's link as the control loop follows it, with real camera peers
// receiving the announcements. Runs isolated: fixed queue names.
#include "peers.h"

#include <string>
#include <vector>

namespace {

using hwtest::PeerTest;
using hwtest::Received;
using hwtest::SetHookResult;
using Lines = std::vector<std::string>;

const std::string kFpga = SENSOR_FPGA_DIR;
const std::string kGpio = SENSOR_LINK_RESET_GPIO;

// The link tests below start as a two-piece unit. The one-piece test at the end sets twoPieceReady
// back to 0 itself.
class LinkTest : public PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        s_.twoPieceReady = 1;
    }
};

TEST_F(LinkTest, HeadConnectsThenDisconnectsWithALinkReset)
{
    SetBoard("sensor_type", "2");
    SetAttr("sensor_channel", "1");
    // One check carries the whole connection: the channel reads 1 while the last known state is
    // not connected, so the head is programmed, the encoders are started and the peers are told.
    checkSensorLock(s_);
    EXPECT_EQ(SENSOR_LOCK_CONNECTED, s_.prevSensorLockState);
    EXPECT_EQ(0, s_.inSensorConfig);
    EXPECT_EQ(1, s_.sensorConfigured);
    // The board's sensor_type of 2 must reach both the mapped configuration and the global
    // sensorType, which is what the LED code goes by.
    EXPECT_EQ(2u, cfg_->sensorType);
    EXPECT_EQ(2, sensorType);
    EXPECT_EQ("0", Attr("green_screen"));
    EXPECT_EQ("1", Attr("live_audio"));
    EXPECT_TRUE(log_->contains("Sensor (HEAD) reconnected..."));
    EXPECT_EQ(1u, Journal("startEncoders").size());
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTED 0"}), Take(*panel_));
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTED 0"}), Take(*card_));
    // PeerTest does not subscribe lifecycled to MSG_SENSOR_CONNECTING, so its list is one message
    // shorter than the other two.
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTED 0"}), Take(*life_));

    // A link that stays up is left alone.
    Mark();
    checkSensorLock(s_);
    EXPECT_TRUE(Journal().empty());

    // Non-zero start values make the later check meaningful: the four counters add up to 12 here
    // and must add up to 0 after the disconnect.
    s_.lastVideoCount = s_.lastAudioCount = s_.avCheckCount = s_.avFaultCount = 3;
    SetAttr("sensor_channel", "0");
    Mark();
    checkSensorLock(s_);
    // The whole journal is compared, so the order counts: the picture is covered and the audio
    // silenced before the link is reset by a 0, 100 ms, 1 pulse on the GPIO. The pause is a
    // journal line because the clock is a JournalClock, so the test does not really wait.
    const Lines want = {
        "setStrValue " + kFpga + "sensor_channel 0",
        "setValue " + kFpga + "green_screen 1",
        "setValue " + kFpga + "live_audio 0",
        "setStrValue " + kGpio + " 0",
        "sleep 100",
        "setStrValue " + kGpio + " 1",
    };
    EXPECT_EQ(want, Journal());
    EXPECT_EQ(SENSOR_LOCK_DISCONNECTED, s_.prevSensorLockState);
    // Losing the head puts the configured type back from 2 to 1.
    EXPECT_EQ(1u, cfg_->sensorType);
    EXPECT_EQ(0u, s_.lastVideoCount + s_.lastAudioCount + s_.avCheckCount + s_.avFaultCount);
    EXPECT_EQ(Received({"MSG_SENSOR_DISCONNECTED 0"}), Take(*panel_));
    EXPECT_EQ(Received({"MSG_SENSOR_DISCONNECTED 0"}), Take(*card_));
    EXPECT_EQ(Received({"MSG_SENSOR_DISCONNECTED 0"}), Take(*life_));

    // Still down: only the channel is cleared again.
    Mark();
    checkSensorLock(s_);
    EXPECT_EQ(Lines{"setStrValue " + kFpga + "sensor_channel 0"}, Journal());
    EXPECT_TRUE(Take(*panel_).empty());
}

TEST_F(LinkTest, LinkChangesAreSilentWhileDocked)
{
    static const struct {
        int16_t docked;
        Received panel, card, life;
    } cases[] = {
        {0, {"MSG_SENSOR_DISCONNECTED 0"}, {"MSG_SENSOR_DISCONNECTED 0"}, {"MSG_SENSOR_DISCONNECTED 0"}},
        {1, {}, {}, {}},
    };
    for (const auto &c : cases) {
        s_.isUnitDocked = c.docked;
        // The state is forced back to connected so that each row sees a fresh disconnect. Without
        // this the docked row would start from the state the first row left, take the still-down
        // path and find no link reset in the journal.
        s_.prevSensorLockState = SENSOR_LOCK_CONNECTED;
        SetAttr("sensor_channel", "0");
        Mark();
        checkSensorLock(s_);
        EXPECT_EQ(SENSOR_LOCK_DISCONNECTED, s_.prevSensorLockState);
        const Lines reset = {"setStrValue " + kGpio + " 0", "sleep 100", "setStrValue " + kGpio + " 1"};
        Lines j = Journal();
        // This must be an ASSERT, because stepping back three lines from the end is only valid
        // when there are at least three.
        ASSERT_GE(j.size(), 3u);
        // Being docked silences the messages but not the hardware work: the reset pulse still ends
        // the journal in both rows.
        EXPECT_EQ(reset, Lines(j.end() - 3, j.end())) << "docked " << c.docked;
        EXPECT_EQ(c.panel, Take(*panel_)) << "docked " << c.docked;
        EXPECT_EQ(c.card, Take(*card_)) << "docked " << c.docked;
        EXPECT_EQ(c.life, Take(*life_)) << "docked " << c.docked;
    }
}

TEST_F(LinkTest, HeadLostDuringProgrammingIsAnnouncedOrToldToThePanelWhenDocked)
{
    // Undocked, the loss reaches the three peers as MSG_SENSOR_DISCONNECTED. Docked, only the
    // panel gets a second message, and that one is MSG_SENSOR_CONNECTED; the card peer stays at
    // connecting and lifecycled hears nothing.
    static const struct {
        int16_t docked;
        Received panel, card, life;
    } cases[] = {
        {0,
         {"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_DISCONNECTED 0"},
         {"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_DISCONNECTED 0"},
         {"MSG_SENSOR_DISCONNECTED 0"}},
        {1, {"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTED 0"}, {"MSG_SENSOR_CONNECTING 0"}, {}},
    };
    for (const auto &c : cases) {
        s_.isUnitDocked = c.docked;
        s_.prevSensorLockState = SENSOR_LOCK_DISCONNECTED;
        // the head drops while its registers are set: sensor_config reads 0
        SetHookResult("DRV_imgsZelRegReset", 0);
        log_->clear();
        SetAttr("sensor_channel", "1");
        root_->write("/run/camcore/board/sensor_type", "3");
        // startUpSensor directly: a check would retry at once
        struct Lost {
            // The hook reports success and only clears the attribute, so the loss can be noticed
            // only by reading sensor_config back after the registers are set. It is a static
            // member so that it can be assigned as a plain function without an object.
            static int reset()
            {
                setValue(SENSOR_FPGA_DIR "sensor_config", 0);
                return 0;
            }
        };
        s_.ops.imgsRegReset = Lost::reset;
        startUpSensor(s_);
        // The state becomes unknown, not disconnected. Together with inSensorConfig still at 1
        // this marks a start-up that is pending.
        EXPECT_EQ(SENSOR_LOCK_UNKNOWN, s_.prevSensorLockState);
        EXPECT_EQ(1, s_.inSensorConfig) << "kept for the retry";
        EXPECT_TRUE(log_->contains("Sensor disconnected during configuration!"));
        EXPECT_TRUE(log_->contains("safeSensorConfigure"));
        EXPECT_EQ(c.panel, Take(*panel_)) << "docked " << c.docked;
        EXPECT_EQ(c.card, Take(*card_)) << "docked " << c.docked;
        EXPECT_EQ(c.life, Take(*life_)) << "docked " << c.docked;
        // Puts the journalling fake back in place of Lost::reset, so the replacement does not
        // outlive its row.
        hwtest::WireHooks(s_.ops);
    }
}

TEST_F(LinkTest, FailedStartUpIsRetriedWhileTheLinkStaysUp)
{
    SetHookResult("DRV_imgsZelRegReset", -1);
    SetAttr("sensor_channel", "1");
    checkSensorLock(s_);
    EXPECT_EQ(1u, Journal("DRV_imgsZelRegReset").size());
    EXPECT_EQ(SENSOR_LOCK_UNKNOWN, s_.prevSensorLockState);
    EXPECT_EQ(1, s_.inSensorConfig);
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTING 0"}), Take(*panel_));
    // a start-up left pending is retried, and the same check tries once more
    Mark();
    checkSensorLock(s_);
    // Two attempts in one check: the pending start-up is retried first, and as that leaves the
    // state unknown while the channel still reads 1, the ordinary link handling tries again. Each
    // attempt announces MSG_SENSOR_CONNECTING, hence two messages below.
    EXPECT_EQ(2u, Journal("DRV_imgsZelRegReset").size());
    EXPECT_EQ(SENSOR_LOCK_UNKNOWN, s_.prevSensorLockState);
    // The encoders are not started until the head's registers have been set successfully.
    EXPECT_TRUE(Journal("startEncoders").empty());
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTING 0"}), Take(*panel_));

    SetHookResult("DRV_imgsZelRegReset", 0);
    Mark();
    checkSensorLock(s_);
    // Now the pending retry succeeds and leaves the state connected, so the second attempt of the
    // same check is not made.
    EXPECT_EQ(1u, Journal("DRV_imgsZelRegReset").size());
    EXPECT_EQ(SENSOR_LOCK_CONNECTED, s_.prevSensorLockState);
    EXPECT_EQ(0, s_.inSensorConfig);
    EXPECT_EQ(Received({"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTED 0"}), Take(*panel_));

    // a refused pipeline start is no failure; a failed one keeps the head
    // unannounced
    static const struct {
        int startResult;
        Received panel;
    } starts[] = {
        {1, {"MSG_SENSOR_CONNECTING 0", "MSG_SENSOR_CONNECTED 0"}},
        {-1, {"MSG_SENSOR_CONNECTING 0"}},
    };
    for (const auto &st : starts) {
        SetHookResult("startEncoders", st.startResult);
        // A connected state would make the check leave the link alone, so each row pretends the
        // head has just appeared. The channel still reads 1 from the start of the test.
        s_.prevSensorLockState = SENSOR_LOCK_DISCONNECTED;
        checkSensorLock(s_);
        // The lock state follows the head, not the pipeline: it is connected even when
        // startEncoders returns -1 and MSG_SENSOR_CONNECTED is held back.
        EXPECT_EQ(SENSOR_LOCK_CONNECTED, s_.prevSensorLockState);
        EXPECT_EQ(st.panel, Take(*panel_)) << "start result " << st.startResult;
    }
}

TEST_F(LinkTest, OnePieceSensorSetUpReportsEachFailureAndGoesOn)
{
    // Each row makes one hook fail and lists the complete call order. A failed ALG_sysInit or
    // DRV_imgsZelRegSet is followed by DRV_exit, and the later steps still run. Only the register
    // and audio failures set a flag and send lifecycled an error, 35 and 36. Board type 4 skips
    // the whole sequence.
    static const struct {
        const char *failing; // nullptr: nothing fails
        int boardType;
        Lines calls;
        Received life;
        int16_t cfgFailed, micFault;
    } cases[] = {
        {nullptr, 0, {"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "checkAudioInput", "DRV_powerDown"}, {}, 0, 0},
        {"DRV_init",
         0,
         {"DRV_init", "reportFatalInitError", "ALG_sysInit", "DRV_imgsZelRegSet", "checkAudioInput", "DRV_powerDown"},
         {},
         0,
         0},
        {"ALG_sysInit",
         0,
         {"DRV_init", "ALG_sysInit", "DRV_exit", "reportFatalInitError", "DRV_imgsZelRegSet", "checkAudioInput",
          "DRV_powerDown"},
         {},
         0,
         0},
        {"DRV_imgsZelRegSet",
         0,
         {"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "DRV_exit", "checkAudioInput", "DRV_powerDown"},
         {"MSG_ERROR 35"},
         1,
         0},
        {"checkAudioInput",
         0,
         {"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "checkAudioInput", "DRV_powerDown"},
         {"MSG_ERROR 36"},
         0,
         1},
        {nullptr, 4, {}, {}, 0, 0},
    };
    for (const auto &c : cases) {
        // Clears the failure injected by the row before, so that just one hook fails at a time.
        hwtest::ResetHooks();
        // checkAudioInput reports success as 1, so its failure is injected as 0, while the other
        // hooks fail with -1.
        if (c.failing)
            SetHookResult(c.failing, std::string(c.failing) == "checkAudioInput" ? 0 : -1);
        SetBoard("type", std::to_string(c.boardType));
        s_.sensorCfgFailed = s_.micFault = s_.sensorConfigured = s_.twoPieceReady = 0;
        Mark();
        configureSensor(s_);
        const std::string what = c.failing ? c.failing : "none";
        EXPECT_EQ(c.calls, Journal()) << what << " board " << c.boardType;
        EXPECT_EQ(c.life, Take(*life_)) << what;
        EXPECT_EQ(c.cfgFailed, s_.sensorCfgFailed) << what;
        EXPECT_EQ(c.micFault, s_.micFault) << what;
        // The sensor counts as configured even after a failed step; only board type 4 leaves the
        // flag at 0.
        EXPECT_EQ(c.boardType == 4 ? 0 : 1, s_.sensorConfigured) << what;
    }
}

} // namespace
