// Driver start, the sensor's register model over I2C, sensor power, the
// 27 MHz clock and the capture padding rule.
#include "internal.h"
#include "ipnc/drv.h"
#include "ipnc/inject.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

// Models a camera sensor in memory: register writes land in a map, beside flags for driver start
// and power, all behind one mutex. The DRV_ calls consult the failure rules before they touch this
// state, and the register calls also return -1 until DRV_init has run. Those that succeed on the
// model drop the lock and then journal one line. The getters at the end read the same state
// without rules or journal, and the clock and padding calls do not use it.
struct Sensor {
    std::mutex lock;
    bool initialised = false;
    bool powered = false;
    std::map<uint32_t, uint16_t> regs;  // (device << 16) | register
};

Sensor &S()
{
    static Sensor *s = new Sensor;
    return *s;
}

// The device sits above the 16 register bits, so equal register numbers on two devices stay apart:
// device 0x10, register 0x0340 gives 0x00100340.
uint32_t Key(uint8_t dev, uint16_t reg) { return (static_cast<uint32_t>(dev) << 16) | reg; }

// Register set written when the sensor is programmed: (register, value).
struct RegValue {
    uint16_t reg;
    uint16_t value;
};
// Order matters: 0x0100 is listed twice and the later entry wins, so programming ends with it at
// 1.
const RegValue kSensorRegs[] = {
    {0x0100, 0x0000},  // standby while programming
    {0x0300, 0x0004},  // pixel clock divider
    {0x0302, 0x0001},  // system clock divider
    {0x0304, 0x0002},  // pre-PLL divider
    {0x0306, 0x0040},  // PLL multiplier
    {0x0340, 0x02EE},  // frame length: 750 lines
    {0x0342, 0x0672},  // line length
    {0x0344, 0x0000},  // x start
    {0x0346, 0x0000},  // y start
    {0x034C, 0x0500},  // output width 1280
    {0x034E, 0x02D0},  // output height 720
    {0x0100, 0x0001},  // streaming
};

std::string Hex(unsigned v, int digits)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

// Sensor programming, with the lock held.
void ProgramLocked(Sensor &s)
{
    // Overwrites just the listed registers; anything else poked earlier keeps its value, for this
    // device and others.
    for (const RegValue &rv : kSensorRegs)
        s.regs[Key(DRV_IMGS_I2C_ADDR, rv.reg)] = rv.value;
}

} // namespace

// Calling it again is harmless. It does not clear registers or power left from an earlier start.
int DRV_init(void)
{
    // An injected failure returns here, before the flag changes and before anything is journalled.
    IPNC_INJECT("DRV_init", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.initialised = true;
    }
    // Journal takes its own lock and may write a file, so the sensor lock is released first.
    ipnc::Journal("DRV_init");
    return 0;
}

int DRV_exit(void)
{
    IPNC_INJECT("DRV_exit", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // A second exit, or one without a start, fails. Registers and the power flag survive a
        // successful exit.
        if (!s.initialised)
            return -1;
        s.initialised = false;
    }
    ipnc::Journal("DRV_exit");
    return 0;
}

int DRV_imgsZelRegSet(void)
{
    IPNC_INJECT("DRV_imgsZelRegSet", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.initialised)
            return -1;
        ProgramLocked(s);
    }
    ipnc::Journal("DRV_imgsZelRegSet");
    return 0;
}

// Makes the same writes as DRV_imgsZelRegSet; the journal line is what tells the two apart.
int DRV_imgsZelRegReset(void)
{
    IPNC_INJECT("DRV_imgsZelRegReset", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.initialised)
            return -1;
        ProgramLocked(s);
    }
    ipnc::Journal("DRV_imgsZelRegReset");
    return 0;
}

// Returns the first register's value; the rest of the range shows up in the journal line alone.
// Values fit in 16 bits, so a reading cannot be mistaken for the default failure result of -1.
int DRV_i2cPeek(uint16_t reg, uint8_t devAddr, uint8_t valueBytes, uint8_t count)
{
    IPNC_INJECT("DRV_i2cPeek", -1);
    // The range must end within 16 bits or the register number below would wrap to 0: from 0xFFF8
    // a count of 8 ends at 0xFFFF and passes, 9 is refused.
    if (devAddr == 0 || devAddr > 0x7f || (valueBytes != 1 && valueBytes != 2) || count < 1 || count > 16 ||
        static_cast<uint32_t>(reg) + count - 1 > 0xFFFF)
        return -1;
    Sensor &s = S();
    std::string line = "DRV_i2cPeek dev=" + Hex(devAddr, 2);
    int first = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.initialised)
            return -1;
        for (unsigned i = 0; i < count; i++) {
            uint16_t r = static_cast<uint16_t>(reg + i);
            auto it = s.regs.find(Key(devAddr, r));
            // A register never written reads as 0 and is not added to the map.
            uint16_t v = it == s.regs.end() ? 0 : it->second;
            if (valueBytes == 1)
                v &= 0xFF;
            if (i == 0)
                first = v;
            line += " " + Hex(r, 4) + "=" + Hex(v, valueBytes * 2);
        }
    }
    ipnc::Journal(line);
    return first;
}

int DRV_i2cPoke(uint16_t reg, uint16_t value, uint8_t devAddr, uint8_t valueBytes)
{
    IPNC_INJECT("DRV_i2cPoke", -1);
    if (devAddr == 0 || devAddr > 0x7f || (valueBytes != 1 && valueBytes != 2))
        return -1;
    // A one-byte write replaces the whole stored value: 0x1234 is kept as 0x0034, with no old high
    // byte left.
    if (valueBytes == 1)
        value &= 0xFF;
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.initialised)
            return -1;
        s.regs[Key(devAddr, reg)] = value;
    }
    ipnc::Journal("DRV_i2cPoke dev=" + Hex(devAddr, 2) + " " + Hex(reg, 4) + "=" + Hex(value, valueBytes * 2));
    return 0;
}

// Needs no DRV_init, and the register calls do not look at the power flag.
int DRV_powerUp(void)
{
    IPNC_INJECT("DRV_powerUp", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.powered = true;
    }
    ipnc::Journal("DRV_powerUp");
    return 0;
}

int DRV_powerDown(void)
{
    IPNC_INJECT("DRV_powerDown", -1);
    Sensor &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.powered = false;
    }
    ipnc::Journal("DRV_powerDown");
    return 0;
}

int DRV_clkGetTicks(uint64_t *ticks)
{
    if (!ticks)
        return -1;
    IPNC_INJECT("DRV_clkGetTicks", -1);
    using namespace std::chrono;
    // Example: 1234567 ns gives 1234 * 27 = 33318 plus 567 * 27 / 1000 = 15, so 33333 ticks.
    uint64_t ns = static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
    // 27 ticks a microsecond, without overflowing the product
    *ticks = ns / 1000 * 27 + (ns % 1000) * 27 / 1000;
    return 0;
}

int DRV_imgWidthHeightPad(int mode, uint16_t *width, uint16_t *height)
{
    // Indexed by mode. Modes 0 and 4 add no margin, but odd sizes are still rounded up.
    static const struct {
        uint16_t h, v;
    } kMargins[] = {{0, 0}, {32, 32}, {32, 16}, {64, 32}, {0, 0}};
    // Checked before the failure rules, so a call with bad arguments does not use up a rule.
    if (!width || !height || mode < 0 || mode >= static_cast<int>(sizeof kMargins / sizeof kMargins[0]))
        return -1;
    IPNC_INJECT("DRV_imgWidthHeightPad", -1);
    // Summed in 32 bits so that a result too large for the outputs is caught below, with both left
    // unchanged: 65504 + 32 = 65536 fails.
    uint32_t w = *width + kMargins[mode].h;
    uint32_t h = *height + kMargins[mode].v;
    // Rounds up to even: mode 1 turns a width of 1279 into 1311 and then 1312.
    w = (w + 1) & ~1u;
    h = (h + 1) & ~1u;
    if (w > 0xFFFF || h > 0xFFFF)
        return -1;
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
    return 0;
}

namespace ipnc {

// A snapshot: the lock is gone on return, so another thread may stop the driver right after.
bool DrvInitialised()
{
    Sensor &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.initialised;
}

} // namespace ipnc

int ipnc_drv_initialised(void) { return ipnc::DrvInitialised() ? 1 : 0; }

int ipnc_sensor_powered(void)
{
    Sensor &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.powered ? 1 : 0;
}

// Returns -1 for a register never written, where DRV_i2cPeek reads 0, and works before DRV_init.
int ipnc_i2c_value(uint8_t devAddr, uint16_t reg)
{
    Sensor &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.regs.find(Key(devAddr, reg));
    return it == s.regs.end() ? -1 : it->second;
}
