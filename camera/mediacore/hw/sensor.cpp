// Sensor head, LEDs and sensor FPGA control.
#include "mediahw/sensor.h"

#include "cam_common.h"
#include "internal.h"

#include "zelsys/clock.h"

#include <chrono>

extern "C" {
// Kind of the head last started. startUpSensor sets it and setLeds picks its table rows by it.
int sensorType = 0;
}

using mediahw::callHook;

namespace {

constexpr const char *kSensorConfig = SENSOR_FPGA_DIR "sensor_config";
constexpr const char *kSensorChannel = SENSOR_FPGA_DIR "sensor_channel";
constexpr const char *kGreenScreen = SENSOR_FPGA_DIR "green_screen";
constexpr const char *kLiveAudio = SENSOR_FPGA_DIR "live_audio";
constexpr const char *kCableInterrupt = SENSOR_FPGA_DIR "cable_interrupt";

constexpr std::chrono::milliseconds kResetPulse{100};
constexpr std::chrono::milliseconds kPowerSettle{100};

constexpr int kFpgaButtonReg = 4;
constexpr int kFpgaButtonBit = 0x80;

// One step of a register sequence; programI2c sends the steps in array order.
struct I2cWrite {
    bool wide; // 16-bit register write
    int reg;
    int value;
};

const I2cWrite kDeserializerSetup[] = {
    {false, 0x09, 0x88},
    {false, 0x11, 0x88},
};

// Some registers, such as 0x7E, are written several times with different values, so the entries
// must not be sorted or merged.
const I2cWrite kLedControllerSetup[] = {
    {false, 0x84, 0x01}, {false, 0x03, 0x00}, {true, 0x04, 0xFFFF}, {false, 0x8A, 0x05},
    {false, 0x61, 0x00}, {false, 0x7D, 0x20}, {true, 0x7E, 0x0040}, {true, 0x7E, 0x0000},
    {true, 0x7E, 0xA042}, {false, 0x7E, 0xC8}, {false, 0x7D, 0x40}, {true, 0x7E, 0x0040},
    {true, 0x7E, 0x0000}, {false, 0x7E, 0xC8}, {false, 0x7D, 0x00}, {true, 0x7E, 0x0040},
    {true, 0x7E, 0x0000}, {true, 0x7E, 0xA042}, {false, 0x7E, 0xC8}, {false, 0x03, 0x00},
    {true, 0x04, 0xFFFF}, {false, 0xA7, 0x11}, {true, 0xAE, 0x0000}, {false, 0xE4, 0x00},
    {true, 0xC4, 0x0F00}, {false, 0xC8, 0x0F}, {false, 0x71, 0x00}, {false, 0x70, 0x00},
    {false, 0x69, 0x00}, {false, 0x68, 0x01}, {false, 0x61, 0x00}, {false, 0x60, 0x01},
    {false, 0x08, 0x03}, {false, 0x09, 0x0F}, {true, 0xAA, 0x0000}, {true, 0xAC, 0x0000},
    {false, 0x8B, 0x00}, {false, 0x88, 0x01}, {false, 0xC6, 0x00}, {false, 0xC7, 0x00},
    {false, 0xC8, 0x08}, {false, 0xD2, 0x00}, {false, 0xD3, 0x00}, {false, 0xD4, 0x00},
    {false, 0x03, 0x50}, {false, 0x08, 0x03},
};

// Opens the device, runs the writes, closes it; false when it cannot open.
template <size_t N> bool programI2c(int address, const I2cWrite (&writes)[N])
{
    // The result tells only whether the device opened; the handle is closed here and does not
    // outlive the call.
    int h = i2cOpen(address);
    if (h == -1)
        return false;
    for (const I2cWrite &w : writes) {
        if (w.wide)
            i2cWrite16(h, w.reg, w.value);
        else
            i2cWrite8(h, w.reg, w.value);
    }
    i2cClose(h);
    return true;
}

// An FPGA attribute read as hexadecimal; an unreadable one reads 0.
long fpgaValue(const char *path)
{
    long v = getHexValue(path);
    // Callers test for non-zero, so an attribute that cannot be read counts as an inactive
    // channel, or as a head lost during configuration.
    return v < 0 ? 0 : v;
}

// Holds the reset line low for 100 ms, then releases it. The wait goes through the replaceable
// clock, so a test can record it.
void linkResetPulse()
{
    setStrValue(SENSOR_LINK_RESET_GPIO, "0");
    zel::GetClock().SleepFor(kResetPulse);
    setStrValue(SENSOR_LINK_RESET_GPIO, "1");
}

void publish(uint8_t id)
{
    send_int_msg_to_subsc(id, 0);
}

// Announces a head lost while it was programmed.
void announceLostDuringConfig(const MediaHwState &s)
{
    if (!s.isUnitDocked)
        publish(MSG_SENSOR_DISCONNECTED);
    else
        send_int_msg("panelctl", MSG_SENSOR_CONNECTED, 0);
}

// First head since daemon start: drivers, codecs and sensor registers.
bool firstHeadConfigure(MediaHwState &s)
{
    // The log lines carry the public entry point's name instead of this helper's, which is why
    // HW_LOG is used here.
    static const char fn[] = "configureTwoPieceSensor";
    HW_LOG(ZLOG_LEVEL_INFO, fn, "Configuring LEDs...");
    configureSensorLeds();
    HW_LOG(ZLOG_LEVEL_INFO, fn, "DRV_init...");
    if (callHook(s.ops.drvInit) != 0) {
        HW_LOG(ZLOG_LEVEL_ERROR, fn, "DRV_init()");
        if (s.ops.reportFatalInitError)
            s.ops.reportFatalInitError();
        return false;
    }
    HW_LOG(ZLOG_LEVEL_INFO, fn, "ALG_sysInit...");
    if (callHook(s.ops.algSysInit) != 0) {
        HW_LOG(ZLOG_LEVEL_ERROR, fn, "ALG_sysInit()");
        // The driver did come up, so it is shut down again; after a failed drvInit there is
        // nothing to undo.
        callHook(s.ops.drvExit);
        if (s.ops.reportFatalInitError)
            s.ops.reportFatalInitError();
        return false;
    }
    HW_LOG(ZLOG_LEVEL_INFO, fn, "Configuring sensor...");
    // A failure here is not reported as fatal. sensorConfigured stays unset on this path, so the
    // next start-up runs the whole sequence again from drvInit.
    if (callHook(s.ops.imgsRegSet) != 0) {
        HW_LOG(ZLOG_LEVEL_ERROR, fn, "DRV_imgsZelRegSet()");
        callHook(s.ops.drvExit);
        return false;
    }
    HW_LOG(ZLOG_LEVEL_INFO, fn, "Sensor configuration complete...");
    return true;
}

// Every head: LEDs and the sensor's registers again.
bool reConfigureTwoPieceSensor(MediaHwState &s)
{
    zlog_info(cat, "Configuring LEDs...");
    configureSensorLeds();
    zlog_info(cat, "Re-configuring sensor...");
    if (callHook(s.ops.imgsRegReset) != 0) {
        zlog_error(cat, "Sensor re-configuration failed - SERDES not found...");
        return false;
    }
    zlog_info(cat, "Sensor re-configuration complete...");
    return true;
}

// Returns 0 on success and 1 on failure. The 1 written to sensor_config acts as a marker: if it
// reads 0 after programming, the head went away meanwhile and the registers just written cannot be
// relied on.
int safeSensorConfigure(MediaHwState &s)
{
    setValue(kSensorConfig, 1);
    // The first head gets the full bring-up and then the re-configuration too; later heads skip
    // straight to the second step. A failed bring-up short-circuits the rest.
    if ((!s.sensorConfigured && !firstHeadConfigure(s)) || !reConfigureTwoPieceSensor(s)) {
        zlog_error(cat, "Failed to configure sensor. sensor disconnect!");
        return 1;
    }
    if (fpgaValue(kSensorConfig) != 0)
        return 0;
    zlog_error(cat, "Sensor disconnected during configuration!");
    announceLostDuringConfig(s);
    return 1;
}

} // namespace

// Rows come in pairs, record LED then power LED: 0 and 1 by default, 2 and 3 for the shirt sensor.
// Columns are brightness levels, so row 0 at level 3 drives 26.
const int32_t ledLevels[4][LED_LEVEL_COUNT] = {
    {0, 4, 12, 26, 48, 96, 112, 128, 192, 208, 9},
    {0, 2, 6, 20, 32, 64, 80, 96, 128, 192, 9},
    {0, 2, 4, 12, 24, 48, 64, 80, 128, 192, 9},
    {0, 2, 4, 6, 12, 20, 26, 32, 64, 96, 9},
};

// Levels past the end use the last column. The row is not checked, so callers must pass 0 to 3.
int32_t ledDriveValue(int row, unsigned level)
{
    if (level >= LED_LEVEL_COUNT)
        level = LED_LEVEL_COUNT - 1;
    return ledLevels[row][level];
}

bool isSensorChannelActive(void)
{
    return fpgaValue(kSensorChannel) != 0;
}

// The two attributes always move in opposite directions: a green picture goes with muted audio.
// Any value other than 1 means off.
void setGreenScreenAndSilence(int on)
{
    if (on == 1) {
        zlog_info(cat, "Turning ON Green Screen & Silence...");
        setValue(kGreenScreen, 1);
        setValue(kLiveAudio, 0);
    } else {
        zlog_info(cat, "Turning OFF Green Screen & Silence...");
        setValue(kGreenScreen, 0);
        setValue(kLiveAudio, 1);
    }
}

void setSensorPower(MediaHwState &s, int on)
{
    // The green screen state is read before the power change and written back after the settling
    // time, so switching power does not alter what the viewer sees. Without a two-piece head these
    // attributes are left alone.
    long green = s.twoPieceReady ? getHexValue(kGreenScreen) : 0;
    callHook(on == 1 ? s.ops.powerUp : s.ops.powerDown);
    if (!s.twoPieceReady)
        return;
    zel::GetClock().SleepFor(kPowerSettle);
    setGreenScreenAndSilence(green == 1 ? 1 : 0);
}

// Pretends the link was already down. If the channel is active at the next checkSensorLock, that
// looks like a new connection and startUpSensor runs; if it is inactive, no second disconnect is
// announced.
void forceCableInterrupt(MediaHwState &s)
{
    s.prevSensorLockState = SENSOR_LOCK_DISCONNECTED;
    setStrValue(kCableInterrupt, "0");
}

void fpgaIgnoreRemoteButton(int ignore)
{
    // Keeps the low seven bits and clears bit 7, which is set again only when the button is to be
    // honoured: 0x85 is written as 0x05 to ignore it and as 0x85 to obey it.
    int reg = readFpgaRegisterVal(kFpgaButtonReg) & (kFpgaButtonBit - 1);
    if (!ignore)
        reg |= kFpgaButtonBit;
    zlog_info(cat, "FPGA reg 4 rec: 0x%x", static_cast<unsigned>(reg));
    if (writeFpgaRegister(kFpgaButtonReg, reg) == 0)
        zlog_error(cat, "FPGA write failed!!!");
}

// At most one of the two LEDs is lit: record while recording, power otherwise. Covert mode, zero
// brightness and sleep turn both off, and both are written each time so that no earlier state
// lingers.
void setLeds(MediaHwState &s)
{
    if (sensorType == SENSOR_KIND_NONE || !s.cfg)
        return;
    const int row = sensorType == SENSOR_KIND_SHIRT ? 2 : 0;
    const int32_t off = ledDriveValue(row, 0);
    const configParams_t &cfg = *s.cfg;
    if (cfg.covertMode || cfg.sensorLedBrightness == 0 || s.inSleepMode) {
        setSensorRecordLed(off);
        setSensorPowerLed(ledDriveValue(row + 1, 0));
        return;
    }
    unsigned level = cfg.sensorLedBrightness & 0xff;
    // Night time halves the level but never down to off: 5 becomes 2, while 1 would become 0 and
    // is held at 1.
    if (s.nightTimeMode > 0 && level != 0) {
        level /= 2;
        if (level == 0)
            level = 1;
    }
    if (s.recStarted.load(std::memory_order_relaxed)) {
        setSensorRecordLed(ledDriveValue(row, level));
        setSensorPowerLed(ledDriveValue(row + 1, 0));
    } else {
        setSensorRecordLed(off);
        setSensorPowerLed(ledDriveValue(row + 1, level));
    }
}

// The deserializer is programmed first, and if it cannot be opened the LED controller is not
// attempted. Failures are only logged, so sensor configuration goes on without LEDs.
void configureSensorLeds(void)
{
    if (!programI2c(DESERIALIZER_REMOTE_ADDRESS, kDeserializerSetup)) {
        zlog_error(cat, "Failed to open DESERIALIZER_REMOTE_ADDRESS");
        return;
    }
    if (!programI2c(LM8330_ADDRESS, kLedControllerSetup))
        zlog_error(cat, "Failed to open LM8330_ADDRESS");
}

int configureTwoPieceSensor(MediaHwState &s)
{
    return safeSensorConfigure(s);
}

void startUpSensor(MediaHwState &s)
{
    // Stays set when configuration fails, which makes checkSensorLock try again as long as the
    // channel is active.
    s.inSensorConfig = 1;
    publish(MSG_SENSOR_CONNECTING);
    if (configureTwoPieceSensor(s) != 0) {
        s.prevSensorLockState = SENSOR_LOCK_UNKNOWN;
        zlog_error(cat, "safeSensorConfigure");
        return;
    }
    // The kind must be stored before setLeds runs, since that function reads the global to choose
    // its rows.
    const int kind = twoPieceSensorType();
    sensorType = kind;
    if (s.cfg)
        s.cfg->sensorType = static_cast<uint32_t>(kind);
    setLeds(s);
    s.prevSensorLockState = SENSOR_LOCK_CONNECTED;
    zlog_info(cat, "Sensor (%s) reconnected...", kind == SENSOR_KIND_SHIRT ? "SHIRT" : "HEAD");
    s.inSensorConfig = 0;
    // From now on a new head needs only re-configuration, not driver and codec initialization.
    s.sensorConfigured = 1;
    setGreenScreenAndSilence(0);
    // Subscribers hear of the connection only once the encoders have started; an unwired hook
    // returns -1 and so sends nothing.
    if (callHook(s.ops.startEncoders) >= 0)
        publish(MSG_SENSOR_CONNECTED);
}

void resetFrameCheckCounters(MediaHwState &s)
{
    s.lastAudioCount = 0;
    s.lastVideoCount = 0;
    s.avCheckCount = 0;
    s.avFaultCount = 0;
}

// Acts on changes of the link by comparing the channel with prevSensorLockState. A steady link
// costs only the reads, while a start-up left unfinished is repeated.
void checkSensorLock(MediaHwState &s)
{
    if (s.inSensorConfig && isSensorChannelActive())
        startUpSensor(s);
    // Read afresh, because the head may have been lost during the start-up just above.
    if (isSensorChannelActive()) {
        if (s.prevSensorLockState != SENSOR_LOCK_CONNECTED)
            startUpSensor(s);
        return;
    }
    setStrValue(kSensorChannel, "0");
    // The steps below run once per loss. The unknown state left by a failed start-up also counts
    // as a change and passes through them.
    if (s.prevSensorLockState == SENSOR_LOCK_DISCONNECTED)
        return;
    setGreenScreenAndSilence(1);
    if (!s.isUnitDocked)
        publish(MSG_SENSOR_DISCONNECTED);
    if (s.cfg)
        s.cfg->sensorType = SENSOR_KIND_NONE;
    s.prevSensorLockState = SENSOR_LOCK_DISCONNECTED;
    zlog_info(cat, "Sensor disconnected...");
    linkResetPulse();
    // Frame counts from before the loss must not be compared with those of the next head.
    resetFrameCheckCounters(s);
}

void configureSensor(MediaHwState &s)
{
    if (getBoardType() == 4)
        return;
    zlog_info(cat, "DRV_init...");
    if (callHook(s.ops.drvInit) != 0) {
        zlog_error(cat, "DRV_init()");
        if (s.ops.reportFatalInitError)
            s.ops.reportFatalInitError();
    }
    zlog_info(cat, "ALG_sysInit...");
    if (callHook(s.ops.algSysInit) != 0) {
        zlog_error(cat, "ALG_sysInit()");
        callHook(s.ops.drvExit);
        if (s.ops.reportFatalInitError)
            s.ops.reportFatalInitError();
    }
    zlog_info(cat, "Configuring sensor...");
    // Cleared before the attempt, so the flag describes this run only.
    s.sensorCfgFailed = 0;
    if (callHook(s.ops.imgsRegSet) != 0) {
        zlog_error(cat, "DRV_imgsZelRegSet()");
        callHook(s.ops.drvExit);
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_SENSOR_CONFIG);
        s.sensorCfgFailed = 1;
    } else {
        zlog_info(cat, "Sensor configuration complete...");
    }
    s.sensorConfigured = 1;
    zlog_info(cat, "Checking audio input...");
    int mic = callHook(s.ops.checkAudioInput);
    // An unwired hook returns -1 and is treated as a missing microphone. With micFault set, the
    // frame check raises no error 402 for stalled audio.
    if (mic < 1) {
        zlog_error(cat, "checkAudioInput() %d", mic);
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_NO_MIC_INPUT);
        s.micFault = 1;
    }
    setSensorPower(s, 0);
}
