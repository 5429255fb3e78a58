// The switch's power driver: PoE port power and the P12V_ON supply line
// through sysfs GPIOs (under the device root), the switch chip's
// energy-detect and operational modes through requests to PortMapSvc, and
// suspend to RAM with a wake decision on the vehicle inputs VehicleIoSvc
// reports. Leaving suspend is always a reboot (through the program runner).
//
// GPIO and power-state writes that fail go unnoticed. Request failures are
// printed on standard output; the wake-up story is logged (WRN) to the
// system log. Runs in the caller's thread; SuspendPOEHUB blocks it until the
// reboot. Its waits go through the clock seam.
#ifndef RAILSVC_GPIOPOWER_H
#define RAILSVC_GPIOPOWER_H

#include <string>

// PoE port power switches, by their GPIO numbers.
enum POE_PortNum : int {
    POE_GPIO_32 = 32,
    POE_GPIO_33 = 33,
    POE_GPIO_34 = 34,
};

class GpioPower {
public:
    static const std::string sysfsPathGPIO_Export;
    static const std::string sysfsPathGPIO_GPIO;
    static const std::string sysfsPathPowerState;
    static constexpr int kP12vOnGpio = 44;

    // Exports GPIOs 44, 34, 32 and 33, in this order, as outputs; one that
    // is already exported is left alone.
    GpioPower();

    bool TurnPortPowerOn(POE_PortNum port);
    bool TurnPortPowerOff(POE_PortNum port);
    bool Enable_P12V_ON();
    bool Disable_P12V_ON();

    // Request 40 to PortMapSvc (300 s): true when answered with code 0.
    bool RequestEnergyDetectSwitchConfig(int port);
    // Request 41 to PortMapSvc (60 s): true when answered at all.
    bool RequestOperationalSwitchConfig();

    // Suspends the switch, the chip watching switch port 0-4 for energy,
    // until a vehicle input wakes it, then reboots. False only for a port
    // outside 0-4.
    bool SuspendPOEHUB(int port);

    // Truncates path and writes text; a path that cannot be opened is
    // skipped silently. The path is a device path (rooted here).
    static void WriteSysfsFile(const std::string &path, const std::string &text);
};

#endif
