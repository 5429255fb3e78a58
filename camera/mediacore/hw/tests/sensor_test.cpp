// LEDs, the LED driver's I2C set-up, FPGA register 4, sensor power and head
// programming, seen through the device journal. Nothing here sends a
// message (those paths run isolated in mediahw_link_test).
#include "hw_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using hwtest::HwTest;
using hwtest::SetHookResult;
using Lines = std::vector<std::string>;

// The prefix of the attribute paths as they appear in the journal, used to build the expected
// lines.
const std::string kFpga = SENSOR_FPGA_DIR;

// Hook calls only (journal lines of one word).
Lines calls(const Lines &journal)
{
    Lines out;
    for (const auto &l : journal)
        if (l.find(' ') == std::string::npos)
            out.push_back(l);
    return out;
}

class SensorTest : public HwTest {};

TEST_F(SensorTest, LedLevelsFollowBrightnessNightModeCovertAndSleep)
{
    // The level is the low byte of the brightness, halved at night but not below 1 unless it was
    // 0, and clamped to the last table entry. For example, 9 at night becomes 4, and 200 becomes
    // 10. Recording decides which of the two LEDs gets the value for that level; the other gets 0.
    static const struct Case {
        int kind;
        uint32_t brightness;
        int night;
        uint8_t covert;
        int16_t asleep;
        int16_t recording;
        int recordLed, powerLed; // -1: nothing driven
    } cases[] = {
        {0, 5, 0, 0, 0, 0, 0, 64},     // idle: the power LED shows the level
        {0, 5, 0, 0, 0, 1, 96, 0},     // recording: the record LED does
        {2, 9, 0, 0, 0, 1, 208, 0},    // any kind but 1 and 3 uses the head rows
        {0, 9, 1, 0, 0, 0, 0, 32},     // night halves 9 to 4
        {0, 1, 1, 0, 0, 0, 0, 2},      // half of 1 is raised back to 1
        {0, 1, 2, 0, 0, 1, 4, 0},      // any night value above 0
        {0, 6, -1, 0, 0, 0, 0, 80},    // a negative night value is day
        {3, 9, 0, 0, 0, 1, 192, 0},    // shirt head rows
        {3, 9, 1, 0, 0, 0, 0, 12},     // shirt head at night: level 4
        {3, 2, 0, 0, 0, 0, 0, 4},
        {0, 9, 0, 1, 0, 1, 0, 0},      // covert: both at level 0
        {0, 0, 0, 0, 0, 1, 0, 0},      // brightness 0
        {3, 9, 0, 0, 1, 1, 0, 0},      // asleep
        {0, 0x105, 0, 0, 0, 0, 0, 64}, // the low byte is the level
        {0, 0x100, 1, 0, 0, 1, 0, 0},  // low byte 0 stays 0 at night
        {0, 10, 0, 0, 0, 0, 0, 9},     // the table's last entry
        {0, 200, 0, 0, 0, 1, 9, 0},    // past the table: clamped to it
        {3, 255, 1, 0, 0, 0, 0, 9},    // 127 at night, clamped
        {1, 9, 0, 0, 0, 1, -1, -1},    // kind 1 drives no LEDs
    };
    for (const Case &c : cases) {
        // The kind is a global and not part of s_, so it has to be set for each row and keeps its
        // value after the loop.
        sensorType = c.kind;
        cfg_->sensorLedBrightness = c.brightness;
        cfg_->covertMode = c.covert;
        s_.nightTimeMode = c.night;
        s_.inSleepMode = c.asleep;
        s_.recStarted = c.recording;
        Mark();
        setLeds(s_);
        // Stays empty for a row marked -1, which turns the comparison into a check that no LED was
        // touched.
        Lines want;
        if (c.recordLed >= 0)
            want = {"setSensorRecordLed " + std::to_string(c.recordLed),
                    "setSensorPowerLed " + std::to_string(c.powerLed)};
        EXPECT_EQ(want, Journal()) << "kind " << c.kind << " brightness " << c.brightness << " night " << c.night
                                   << " covert " << int(c.covert) << " asleep " << c.asleep << " rec " << c.recording;
    }
    s_.cfg = nullptr;
    // The last row left kind 1, which drives no LEDs anyway. Kind 0 makes sure that the silence
    // below comes from the null configuration.
    sensorType = 0;
    Mark();
    setLeds(s_);
    EXPECT_TRUE(Journal().empty()) << "no configuration mapped";
}

TEST_F(SensorTest, LedDriverSetUpWritesTheDeserializerThenTheController)
{
    configureSensorLeds();
    // Two writes go to 0x60 and the other 46 to 0x44. The list is compared as a whole, so the
    // order, the repeated writes to one register and the choice of 8 or 16 bits are all fixed by
    // it.
    const Lines want = {
        "i2cWrite8 0x60 0x09 0x88",     "i2cWrite8 0x60 0x11 0x88",     "i2cWrite8 0x44 0x84 0x01",
        "i2cWrite8 0x44 0x03 0x00",     "i2cWrite16 0x44 0x0004 0xffff", "i2cWrite8 0x44 0x8a 0x05",
        "i2cWrite8 0x44 0x61 0x00",     "i2cWrite8 0x44 0x7d 0x20",     "i2cWrite16 0x44 0x007e 0x0040",
        "i2cWrite16 0x44 0x007e 0x0000", "i2cWrite16 0x44 0x007e 0xa042", "i2cWrite8 0x44 0x7e 0xc8",
        "i2cWrite8 0x44 0x7d 0x40",     "i2cWrite16 0x44 0x007e 0x0040", "i2cWrite16 0x44 0x007e 0x0000",
        "i2cWrite8 0x44 0x7e 0xc8",     "i2cWrite8 0x44 0x7d 0x00",     "i2cWrite16 0x44 0x007e 0x0040",
        "i2cWrite16 0x44 0x007e 0x0000", "i2cWrite16 0x44 0x007e 0xa042", "i2cWrite8 0x44 0x7e 0xc8",
        "i2cWrite8 0x44 0x03 0x00",     "i2cWrite16 0x44 0x0004 0xffff", "i2cWrite8 0x44 0xa7 0x11",
        "i2cWrite16 0x44 0x00ae 0x0000", "i2cWrite8 0x44 0xe4 0x00",     "i2cWrite16 0x44 0x00c4 0x0f00",
        "i2cWrite8 0x44 0xc8 0x0f",     "i2cWrite8 0x44 0x71 0x00",     "i2cWrite8 0x44 0x70 0x00",
        "i2cWrite8 0x44 0x69 0x00",     "i2cWrite8 0x44 0x68 0x01",     "i2cWrite8 0x44 0x61 0x00",
        "i2cWrite8 0x44 0x60 0x01",     "i2cWrite8 0x44 0x08 0x03",     "i2cWrite8 0x44 0x09 0x0f",
        "i2cWrite16 0x44 0x00aa 0x0000", "i2cWrite16 0x44 0x00ac 0x0000", "i2cWrite8 0x44 0x8b 0x00",
        "i2cWrite8 0x44 0x88 0x01",     "i2cWrite8 0x44 0xc6 0x00",     "i2cWrite8 0x44 0xc7 0x00",
        "i2cWrite8 0x44 0xc8 0x08",     "i2cWrite8 0x44 0xd2 0x00",     "i2cWrite8 0x44 0xd3 0x00",
        "i2cWrite8 0x44 0xd4 0x00",     "i2cWrite8 0x44 0x03 0x50",     "i2cWrite8 0x44 0x08 0x03",
    };
    EXPECT_EQ(want, Journal());
    EXPECT_FALSE(log_->contains("Failed to open"));

    // With every I2C handle taken the first device cannot be opened: logged,
    // and nothing is written.
    std::vector<int> held;
    // Opens handles until i2cOpen returns a negative value, keeping each one so that it can be
    // given back below.
    for (int h; (h = i2cOpen(0x10)) >= 0;)
        held.push_back(h);
    Mark();
    configureSensorLeds();
    EXPECT_TRUE(Journal().empty());
    // The message names the deserializer because it is opened first; the absence of writes shows
    // that the controller is not programmed without it.
    EXPECT_TRUE(log_->contains("Failed to open DESERIALIZER_REMOTE_ADDRESS"));
    // Tests that share this process need the handles again, such as the head programming test,
    // which counts I2C writes.
    for (int h : held)
        i2cClose(h);
}

TEST_F(SensorTest, RemoteButtonBitIsBitSevenOfRegisterFour)
{
    // A non-zero ignore clears bit 7 and 0 sets it, while the other seven bits are kept: 42 is
    // 0x2a and becomes 0xaa, and 129 is 0x81 and becomes 0x1. A register never written counts as
    // 0.
    static const struct {
        const char *before; // register file content, nullptr: never written
        int ignore;
        const char *line;
    } cases[] = {
        {nullptr, 1, "writeFpgaRegister 0x4 0x0"},
        {nullptr, 0, "writeFpgaRegister 0x4 0x80"},
        {"255", 1, "writeFpgaRegister 0x4 0x7f"},
        {"127", 0, "writeFpgaRegister 0x4 0xff"},
        {"129", 5, "writeFpgaRegister 0x4 0x1"},
        {"42", 0, "writeFpgaRegister 0x4 0xaa"},
    };
    for (const auto &c : cases) {
        // The rows without a previous value need the file to be absent, so whatever an earlier
        // call left there is removed.
        if (c.before)
            root_->write("/run/camcore/fpga/4", c.before);
        else if (root_->exists("/run/camcore/fpga/4"))
            unlink(root_->file("/run/camcore/fpga/4").c_str());
        Mark();
        fpgaIgnoreRemoteButton(c.ignore);
        EXPECT_EQ(Lines{c.line}, Journal()) << (c.before ? c.before : "unwritten") << " ignore " << c.ignore;
    }
    EXPECT_TRUE(log_->contains("FPGA reg 4 rec: 0xaa"));
    // The log is not cleared in this test, so this has to be checked before the failing write
    // below.
    EXPECT_FALSE(log_->contains("FPGA write failed!!!"));

    // A register that cannot be written is logged.
    unlink(root_->file("/run/camcore/fpga/4").c_str());
    // A directory in place of the register file makes the write fail even for root, which removing
    // write permission would not do.
    ASSERT_EQ(0, mkdir(root_->file("/run/camcore/fpga/4").c_str(), 0755));
    fpgaIgnoreRemoteButton(0);
    EXPECT_TRUE(log_->contains("FPGA write failed!!!"));
}

TEST_F(SensorTest, SensorPowerKeepsTheGreenScreenOfATwoPieceHead)
{
    // For a two-piece head the power change is followed by a 100 ms pause, and then the green
    // screen is written again as it was before, with the live audio set to its opposite. A value
    // other than 1 counts as off, so 2 is written back as 0. Without a two-piece head only the
    // power hook runs. For the switch itself only 1 means on: 7 powers down.
    static const struct {
        int16_t twoPiece;
        const char *green;
        int on;
        Lines want;
    } cases[] = {
        {1, "1", 1,
         {"DRV_powerUp", "sleep 100", "setValue " + kFpga + "green_screen 1", "setValue " + kFpga + "live_audio 0"}},
        {1, "0", 0,
         {"DRV_powerDown", "sleep 100", "setValue " + kFpga + "green_screen 0", "setValue " + kFpga + "live_audio 1"}},
        {1, "2", 1,
         {"DRV_powerUp", "sleep 100", "setValue " + kFpga + "green_screen 0", "setValue " + kFpga + "live_audio 1"}},
        {0, "1", 1, {"DRV_powerUp"}},
        {0, "1", 0, {"DRV_powerDown"}},
        {0, "1", 7, {"DRV_powerDown"}},
    };
    for (const auto &c : cases) {
        s_.twoPieceReady = c.twoPiece;
        // Set before the call because setSensorPower takes the value to restore from this
        // attribute.
        SetAttr("green_screen", c.green);
        Mark();
        setSensorPower(s_, c.on);
        EXPECT_EQ(c.want, Journal()) << "two-piece " << c.twoPiece << " green " << c.green << " on " << c.on;
    }
}

TEST_F(SensorTest, GreenScreenLinkStateAndCableInterrupt)
{
    setGreenScreenAndSilence(1);
    EXPECT_EQ("1", Attr("green_screen"));
    EXPECT_EQ("0", Attr("live_audio"));
    // Only 1 turns the green screen on; 2 is treated like 0.
    setGreenScreenAndSilence(2);
    EXPECT_EQ("0", Attr("green_screen"));
    EXPECT_EQ("1", Attr("live_audio"));
    EXPECT_EQ(1u, log_->count("Turning ON Green Screen & Silence..."));
    EXPECT_EQ(1u, log_->count("Turning OFF Green Screen & Silence..."));

    // The text a followed by a newline counts as an active link, so the value is not read as a
    // plain decimal number. An empty or unreadable text means no link.
    static const struct {
        const char *channel;
        bool active;
    } channels[] = {{"0", false}, {"1", true}, {"a\n", true}, {"", false}, {"junk", false}};
    for (const auto &c : channels) {
        SetAttr("sensor_channel", c.channel);
        EXPECT_EQ(c.active, isSensorChannelActive()) << "'" << c.channel << "'";
    }
    unlink(root_->file(SENSOR_FPGA_DIR "sensor_channel").c_str());
    EXPECT_FALSE(isSensorChannelActive()) << "an unreadable attribute is no link";

    s_.prevSensorLockState = SENSOR_LOCK_CONNECTED;
    Mark();
    forceCableInterrupt(s_);
    // The stored state changes at once, without the channel being looked at, so a later link check
    // starts from disconnected.
    EXPECT_EQ(SENSOR_LOCK_DISCONNECTED, s_.prevSensorLockState);
    EXPECT_EQ(Lines{"setStrValue " + kFpga + "cable_interrupt 0"}, Journal());
}

TEST_F(SensorTest, HeadProgrammingRunsDriversOnlyForTheFirstHead)
{
    // First head: LEDs, drivers, codecs and sensor, then LEDs and the re-set.
    EXPECT_EQ(0, configureTwoPieceSensor(s_));
    Lines j = Journal();
    ASSERT_FALSE(j.empty());
    // sensor_config is set before anything else. The link test for a head lost during programming
    // relies on this, as it clears the attribute half-way through.
    EXPECT_EQ("setValue " + kFpga + "sensor_config 1", j.front());
    EXPECT_EQ(Lines({"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "DRV_imgsZelRegReset"}), calls(j));
    // One LED driver set-up makes 48 writes, so 96 means two: one before the drivers are started
    // and one with the re-set.
    EXPECT_EQ(96u, Journal("i2cWrite").size()) << "the LED driver set-up runs twice";

    // Later heads: only the re-set.
    s_.sensorConfigured = 1;
    Mark();
    EXPECT_EQ(0, configureTwoPieceSensor(s_));
    // The drivers, codecs and sensor registers are left as they are, and the LED set-up runs once,
    // giving 48 writes instead of 96.
    EXPECT_EQ(Lines{"DRV_imgsZelRegReset"}, calls(Journal()));
    EXPECT_EQ(48u, Journal("i2cWrite").size());

    // The log lines carry the names of the three stages.
    static const struct {
        const char *text, *func;
    } names[] = {
        {"DRV_init...", "configureTwoPieceSensor"},
        {"Sensor configuration complete...", "configureTwoPieceSensor"},
        {"Re-configuring sensor...", "reConfigureTwoPieceSensor"},
        {"Sensor re-configuration complete...", "reConfigureTwoPieceSensor"},
    };
    for (const auto &n : names) {
        // Without this flag a message that was never logged would pass, because the function name
        // is compared only when the text is found.
        bool found = false;
        for (const auto &r : log_->records())
            if (r.text == n.text) {
                found = true;
                EXPECT_EQ(n.func, r.func) << n.text;
            }
        EXPECT_TRUE(found) << n.text;
    }
}

TEST_F(SensorTest, HeadProgrammingFailuresStopAtTheFailingStep)
{
    // Unlike the one-piece set-up, no later step runs after a failure. DRV_exit follows a failed
    // ALG_sysInit or DRV_imgsZelRegSet, but not a failed DRV_init, nor a failed re-set. Only the
    // first two rows report a fatal init error.
    static const struct {
        const char *failing;
        Lines calls;
    } cases[] = {
        {"DRV_init", {"DRV_init", "reportFatalInitError"}},
        {"ALG_sysInit", {"DRV_init", "ALG_sysInit", "DRV_exit", "reportFatalInitError"}},
        {"DRV_imgsZelRegSet", {"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "DRV_exit"}},
        {"DRV_imgsZelRegReset", {"DRV_init", "ALG_sysInit", "DRV_imgsZelRegSet", "DRV_imgsZelRegReset"}},
    };
    for (const auto &c : cases) {
        // Without this the failure of an earlier step would stay injected and the later rows would
        // stop there.
        hwtest::ResetHooks();
        SetHookResult(c.failing, -1);
        log_->clear();
        Mark();
        // Any failing step gives the same result, 1, and the same single log line, so a caller
        // cannot tell from the result which one failed.
        EXPECT_EQ(1, configureTwoPieceSensor(s_)) << c.failing;
        EXPECT_EQ(c.calls, calls(Journal())) << c.failing;
        EXPECT_EQ(1u, log_->count("Failed to configure sensor. sensor disconnect!")) << c.failing;
        // The flag stays 0 after a failure, so the next row again takes the full first-head path.
        EXPECT_EQ(0, s_.sensorConfigured);
    }
    // The log was last cleared at the start of the final row, so this message belongs to the
    // failed DRV_imgsZelRegReset.
    EXPECT_TRUE(log_->contains("Sensor re-configuration failed - SERDES not found..."));
}

} // namespace
