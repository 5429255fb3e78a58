// Periodic checks: record button, frame supervision with its errors and the
// forced link reset, and the performance report. Runs isolated: messages go
// to fixed queue names.
#include "peers.h"

#include <string>
#include <vector>

namespace {

using hwtest::PeerTest;
using hwtest::Received;
using Lines = std::vector<std::string>;

const std::string kCableInterrupt = "setStrValue " SENSOR_FPGA_DIR "cable_interrupt 0";

class ChecksTest : public PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        s_.twoPieceReady = 1;
        s_.prevSensorLockState = SENSOR_LOCK_CONNECTED;
        SetAttr("sensor_channel", "1");
        s_.recButtonPressed = 0;
    }
    // Runs one supervision block's frame check with the counters moved by
    // the given steps (0: stalled).
    void Block(uint32_t videoStep, uint32_t audioStep)
    {
        s_.videoCaptureCount += videoStep;
        s_.audioCaptureCount += audioStep;
        checkAvCapture(s_);
    }
    // Running pipeline of a recording.
    void Running()
    {
        s_.recStarted = 1;
        s_.encodersRunning = 1;
    }
};

TEST_F(ChecksTest, RecordButtonSendsOnePressPerPressEveryFifthPass)
{
    static const struct {
        uint32_t preEvent;
        uint8_t toStorage;
        int16_t asleep;
        size_t presses;
    } cases[] = {
        {0, 0, 0, 2}, // on demand
        {30, 0, 0, 0}, // pre-event: the button is the FPGA's
        {0, 1, 0, 0},  // record to storage
        {30, 0, 1, 2}, // asleep: the button wakes the camera
    };
    // button state per supervision block: held over three blocks, released,
    // pressed again
    static const char *const button[] = {"1", "1", "1", "0", "1", "0"};
    for (const auto &c : cases) {
        cfg_->preEventSetting = c.preEvent;
        cfg_->alwaysRecordToStorage = c.toStorage;
        s_.inSleepMode = c.asleep;
        s_.forceSensorDetect = 0;
        s_.recButtonPressed = 0;
        s_.passCounter = 0;
        size_t sent = 0;
        for (const char *b : button) {
            SetBoard("rec_button", b);
            for (int pass = 0; pass < SUPERVISION_PASSES - 1; ++pass)
                periodicChecks(s_);
            EXPECT_TRUE(Take(*life_).empty()) << "only every fifth pass";
            periodicChecks(s_);
            for (const auto &m : Take(*life_)) {
                EXPECT_EQ("MSG_REC_PRESSED", m);
                ++sent;
            }
        }
        EXPECT_EQ(c.presses, sent) << "pre-event " << c.preEvent << " storage " << int(c.toStorage) << " asleep "
                                   << c.asleep;
        EXPECT_EQ(c.presses, static_cast<size_t>(log_->count("Sensor record button pressed..."))) << c.preEvent;
        log_->clear();
    }

    // Without a two-piece head nothing is checked.
    s_.twoPieceReady = 0;
    s_.recButtonPressed = 0;
    cfg_->preEventSetting = 0;
    SetBoard("rec_button", "1");
    for (int pass = 0; pass < 3 * SUPERVISION_PASSES; ++pass)
        periodicChecks(s_);
    EXPECT_TRUE(Take(*life_).empty());
}

TEST_F(ChecksTest, StalledVideoRaisesAndClearsError302)
{
    Running();
    // Frames flowing: compared every fifth block, nothing raised.
    for (int i = 0; i < 10; ++i)
        Block(15, 7);
    EXPECT_TRUE(Take(*life_).empty());
    EXPECT_EQ(0u, s_.avCheckCount);

    // Video stalls: raised at the next comparison, once.
    for (int i = 0; i < 4; ++i)
        Block(0, 7);
    EXPECT_TRUE(Take(*life_).empty()) << "not compared before the fifth block";
    Block(0, 7);
    EXPECT_EQ(Received{"MSG_ERROR 302"}, Take(*life_));
    EXPECT_EQ(1, s_.videoFaultActive);
    EXPECT_TRUE(log_->contains("No video frame detected! 150 150"));
    Block(0, 7);
    Block(0, 7);
    EXPECT_TRUE(Take(*life_).empty());

    // With the fault active every block compares: cleared at once.
    Block(15, 7);
    EXPECT_EQ(Received{"MSG_ERROR_CLEARED 302"}, Take(*life_));
    EXPECT_EQ(0, s_.videoFaultActive);
    EXPECT_TRUE(log_->contains("No video frame error cleared!"));

    // Audio alike with 402, unless the microphone is known faulty.
    static const struct {
        int16_t micFault;
        Received raised, cleared;
    } audio[] = {
        {0, {"MSG_ERROR 402"}, {"MSG_ERROR_CLEARED 402"}},
        {1, {}, {}},
    };
    for (const auto &a : audio) {
        s_.micFault = a.micFault;
        s_.avCheckCount = 0;
        for (int i = 0; i < 5; ++i)
            Block(15, 0);
        EXPECT_EQ(a.raised, Take(*life_)) << "mic fault " << a.micFault;
        Block(15, 7);
        EXPECT_EQ(a.cleared, Take(*life_)) << "mic fault " << a.micFault;
        for (int i = 0; i < 5; ++i)
            Block(15, 7);
        EXPECT_TRUE(Take(*life_).empty());
    }
}

TEST_F(ChecksTest, PersistentFaultForcesTheLinkResetAndRepeats)
{
    Running();
    // The fault counter starts at the last fault-free block: the reset comes
    // with the fifth count, the fourth block with the error raised.
    for (int i = 0; i < 4; ++i)
        Block(0, 7);
    Mark();
    Block(0, 7); // raises 302
    EXPECT_EQ(Received{"MSG_ERROR 302"}, Take(*life_));
    Block(0, 7);
    Block(0, 7);
    EXPECT_TRUE(Journal().empty());
    Block(0, 7);
    EXPECT_EQ(Lines{kCableInterrupt}, Journal());
    EXPECT_EQ(SENSOR_LOCK_DISCONNECTED, s_.prevSensorLockState);
    EXPECT_TRUE(log_->contains("Forcing cable interrupt to reconfigure sensor due to no audio or video."));
    EXPECT_EQ(0u, s_.avFaultCount);

    // Still stalled: every fifth block forces it again, without a new 302.
    Mark();
    for (int i = 0; i < 4; ++i)
        Block(0, 7);
    EXPECT_TRUE(Journal().empty());
    Block(0, 7);
    EXPECT_EQ(Lines{kCableInterrupt}, Journal());
    EXPECT_TRUE(Take(*life_).empty());

    // Without a two-piece head the counter runs but nothing is forced.
    s_.twoPieceReady = 0;
    Mark();
    for (int i = 0; i < 10; ++i)
        Block(0, 7);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(ChecksTest, StartGraceRestartsTheFaultCounterOnce)
{
    Running();
    s_.avStartGrace = 1;
    // Both stalled right after the start: raised, but the counter restarts.
    for (int i = 0; i < 5; ++i)
        Block(0, 0);
    EXPECT_EQ(Received({"MSG_ERROR 302", "MSG_ERROR 402"}), Take(*life_));
    EXPECT_EQ(0, s_.avStartGrace);
    Mark();
    for (int i = 0; i < 3; ++i)
        Block(0, 0);
    EXPECT_TRUE(Journal().empty()) << "one block later than without grace";
    Block(0, 0);
    EXPECT_EQ(Lines{kCableInterrupt}, Journal());
}

TEST_F(ChecksTest, DebugBitsSimulateStalls)
{
    Running();
    static const struct {
        const char *what;
        uint8_t video, audio, grace, persist;
        Received first, second; // the two comparisons after the bits are set
    } cases[] = {
        {"video once", 1, 0, 0, 0, {"MSG_ERROR 302"}, {"MSG_ERROR_CLEARED 302"}},
        {"audio once", 0, 1, 0, 0, {"MSG_ERROR 402"}, {"MSG_ERROR_CLEARED 402"}},
        // persistence reloads both stall bits: audio follows at once
        {"video persistent", 1, 0, 0, 1, {"MSG_ERROR 302"}, {"MSG_ERROR 402"}},
    };
    for (const auto &c : cases) {
        s_.simVideoStall = c.video;
        s_.simAudioStall = c.audio;
        s_.simStartGrace = c.grace;
        s_.simPersist = c.persist;
        s_.avCheckCount = 0;
        for (int i = 0; i < 5; ++i)
            Block(15, 7);
        EXPECT_EQ(c.first, Take(*life_)) << c.what;
        Block(15, 7);
        EXPECT_EQ(c.second, Take(*life_)) << c.what;
    }
    // The persistent stall forces the reset; clearing the bits clears both.
    Mark();
    for (int i = 0; i < 3; ++i)
        Block(15, 7);
    EXPECT_EQ(Lines{kCableInterrupt}, Journal());
    s_.simVideoStall = s_.simPersist = 0;
    Block(15, 7);
    Block(15, 7);
    EXPECT_EQ(Received({"MSG_ERROR_CLEARED 302", "MSG_ERROR_CLEARED 402"}), Take(*life_));
}

TEST_F(ChecksTest, FaultsAreDroppedSilentlyWhenThePipelineStops)
{
    Running();
    for (int i = 0; i < 5; ++i)
        Block(0, 0);
    EXPECT_EQ(Received({"MSG_ERROR 302", "MSG_ERROR 402"}), Take(*life_));

    // Paused checks leave everything as it is.
    static const struct {
        int16_t inConfig, storage;
    } paused[] = {{1, 0}, {0, 1}};
    for (const auto &p : paused) {
        s_.inSensorConfig = p.inConfig;
        s_.storageError = p.storage;
        Block(15, 7);
        EXPECT_EQ(1, s_.videoFaultActive);
    }
    s_.inSensorConfig = s_.storageError = 0;

    s_.encodersRunning = 0;
    Block(0, 0);
    EXPECT_EQ(0, s_.videoFaultActive);
    EXPECT_EQ(0, s_.audioFaultActive);
    EXPECT_EQ(0u, s_.lastVideoCount + s_.avCheckCount + s_.avFaultCount);
    EXPECT_TRUE(Take(*life_).empty());

    // On demand without a recording the frames are not expected at all.
    s_.encodersRunning = 1;
    s_.recStarted = 0;
    for (int i = 0; i < 10; ++i)
        Block(0, 0);
    EXPECT_TRUE(Take(*life_).empty());
}

TEST_F(ChecksTest, SleepChecksTheLinkOnlyWhenForced)
{
    s_.inSleepMode = 1;
    SetAttr("sensor_channel", "0");
    Mark();
    supervisionBlock(s_);
    EXPECT_TRUE(Journal("setStrValue").empty()) << "asleep: link not checked";

    s_.forceSensorDetect = 1;
    s_.prevSensorLockState = SENSOR_LOCK_DISCONNECTED;
    SetAttr("sensor_channel", "1");
    supervisionBlock(s_);
    EXPECT_EQ(SENSOR_LOCK_CONNECTED, s_.prevSensorLockState);
    EXPECT_EQ(0, s_.forceSensorDetect);
    EXPECT_TRUE(log_->contains("Force sensor check flag cleared"));
}

TEST_F(ChecksTest, PerformanceReportEveryPeriodWithoutAHead)
{
    uint32_t rec[PRF_COUNT][3] = {
        {1000, 40, 30}, // capture: total, max, count
        {500, 20, 30},  // encode
        {0, 0, 0},      // resizer: nothing ran
        {90, 90, 1},    // JPEG
        {0, 0, 5},      // live view: count without time
        {2000, 30, 47}, // audio
        {300, 25, 60},  // mux
    };
    for (int i = 0; i < PRF_COUNT; ++i)
        s_.profiles[i] = {&rec[i][0], &rec[i][1], &rec[i][2]};
    s_.twoPieceReady = 0;
    s_.perfEnabled = 1;
    s_.perfPeriod = 2;
    periodicChecks(s_);
    periodicChecks(s_);
    EXPECT_FALSE(log_->contains("Module"));
    periodicChecks(s_);
    const Lines want = {
        " Module   | Avg Time/Frame | Frame-rate | Total time | Total Frames |",
        " CAPTURE  |          33.33 |      30.00 |       1000 |           30 |",
        " ENCODE   |          16.67 |      60.00 |        500 |           30 |",
        " JPEG     |          90.00 |      11.11 |         90 |            1 |",
        " AUDIO    |          42.55 |      23.50 |       2000 |           47 |",
        " TS MUX   |           5.00 |     200.00 |        300 |           60 |         25\n",
    };
    EXPECT_EQ(want, log_->texts());
    for (int i : {PRF_CAPTURE, PRF_ENCODE, PRF_JPEG, PRF_AUDIO, PRF_TSMUX}) {
        EXPECT_EQ(0u, rec[i][0]) << i;
        EXPECT_EQ(0u, rec[i][2]) << i;
    }
    EXPECT_EQ(40u, rec[PRF_CAPTURE][1]) << "only the mux's longest run is reset";
    EXPECT_EQ(0u, rec[PRF_TSMUX][1]);
    EXPECT_EQ(5u, rec[PRF_LVS][2]) << "not reported, not cleared";
    EXPECT_EQ(0, s_.perfCounter);

    log_->clear();
    s_.perfEnabled = 0;
    for (int i = 0; i < 10; ++i)
        periodicChecks(s_);
    EXPECT_TRUE(log_->texts().empty());
}

} // namespace
