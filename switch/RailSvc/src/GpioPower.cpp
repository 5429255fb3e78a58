/*
 * Switches power lines by writing "1" or "0" to sysfs value files, and takes the switch through
 * standby until a reboot ends it. A suspend has PortMapSvc arm the chip first, then drops P12V_ON,
 * takes a baseline of the inputs and writes the power state. After each sleep it polls
 * VehicleIoSvc until the inputs have settled and compares them with the baseline to choose between
 * reboot and another sleep. The class holds no data of its own; the baseline lives in the suspend
 * call.
 */
#include "railsvc/GpioPower.h"

#include "poehub/IpcMsgType.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <stdio.h>

#include <chrono>
#include <fstream>

using namespace std::chrono_literals;

const std::string GpioPower::sysfsPathGPIO_Export = "/sys/class/gpio/export";
const std::string GpioPower::sysfsPathGPIO_GPIO = "/sys/class/gpio/gpio";
const std::string GpioPower::sysfsPathPowerState = "/sys/power/state";

namespace {

const char *const kPortManager = "PortMapSvc";
const char *const kVehicleIo = "VehicleIoSvc";
// One byte for each InputStates field; the count, the fields and the unpacking in getStates must
// change together.
constexpr size_t kStatesBytes = 7;

// The inputs of reply 45, in payload order.
struct InputStates {
    bool lights = false;
    bool siren = false;
    bool aux = false;
    bool brakes = false;
    bool ignition = false;
    bool trigger = false;
    // Not an input but a sign that the readings have settled, so neither comparison below looks at
    // it.
    bool debounced = false;
};

std::string valueFile(int gpio)
{
    return GpioPower::sysfsPathGPIO_GPIO + std::to_string(gpio) + "/value";
}

void reboot()
{
    zel::RunProgram({"reboot"});
}

void printLine(const std::string &text)
{
    // The flush makes the line appear at once even when standard output is a pipe or file.
    printf("%s\n", text.c_str());
    fflush(stdout);
}

// Request 45 to VehicleIoSvc (3 s); false when no answer came.
bool getStates(IPC_MessageQueue &vehicleIo, InputStates &s)
{
    ZelMsgBase req(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    // The length makes room for the seven state bytes; the reply comes back in the same message.
    req.length = static_cast<int32_t>(kZelMsgHeaderSize + kStatesBytes);
    timespec timeout{3, 0};
    int n = vehicleIo.Request(req, &timeout);
    if (n < 1)
        return false;
    // a short answer reads as inputs off
    bool v[kStatesBytes] = {};
    // n counts the header too, and the guard keeps the unsigned subtraction from wrapping. With
    // three payload bytes, lights, siren and aux are read and the rest stay false, debounced
    // included, so the caller polls again.
    size_t got = n > static_cast<int>(kZelMsgHeaderSize) ? static_cast<size_t>(n) - kZelMsgHeaderSize : 0;
    for (size_t i = 0; i < kStatesBytes && i < got; ++i)
        v[i] = req.payload[i] != 0;
    s.lights = v[0];
    s.siren = v[1];
    s.aux = v[2];
    s.brakes = v[3];
    s.ignition = v[4];
    s.trigger = v[5];
    s.debounced = v[6];
    return true;
}

const char *onOff(bool v)
{
    return v ? "on" : "off";
}

void logStates(const InputStates &was, const InputStates &now)
{
    struct Row {
        const char *label;
        bool was, now;
    };
    const Row rows[] = {{"Lights      = ", was.lights, now.lights},   {"Siren       = ", was.siren, now.siren},
                        {"Aux         = ", was.aux, now.aux},         {"Brakes      = ", was.brakes, now.brakes},
                        {"Ignition    = ", was.ignition, now.ignition}, {"ZR8 Trigger = ", was.trigger, now.trigger}};
    for (const Row &r : rows)
        ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << r.label << onOff(r.was) << " --> " << onOff(r.now);
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Debounced   = " << (now.debounced ? "yes" : "no");
}

bool anyDiffers(const InputStates &a, const InputStates &b)
{
    return a.lights != b.lights || a.siren != b.siren || a.aux != b.aux || a.brakes != b.brakes ||
           a.ignition != b.ignition || a.trigger != b.trigger;
}

// Leaves out ignition and trigger: the caller has already rebooted if either is on.
bool fourEqual(const InputStates &a, const InputStates &b)
{
    return a.lights == b.lights && a.siren == b.siren && a.aux == b.aux && a.brakes == b.brakes;
}

} // namespace

GpioPower::GpioPower()
{
    for (int gpio : {kP12vOnGpio, 34, 32, 33}) {
        std::string dir = sysfsPathGPIO_GPIO + std::to_string(gpio);
        // Opening the line's directory for reading tests whether it exists, which on Linux works
        // for directories.
        std::ifstream exported(zel::RootPath(dir));
        if (exported.is_open())
            continue;
        // Export comes first because the kernel creates the direction file only then.
        WriteSysfsFile(sysfsPathGPIO_Export, std::to_string(gpio));
        WriteSysfsFile(dir + "/direction", "out");
    }
}

void GpioPower::WriteSysfsFile(const std::string &path, const std::string &text)
{
    std::ofstream f(zel::RootPath(path), std::ios::out | std::ios::trunc);
    if (!f.is_open())
        return;
    f << text;
}

bool GpioPower::TurnPortPowerOn(POE_PortNum port)
{
    WriteSysfsFile(valueFile(port), "1");
    return true;
}

bool GpioPower::TurnPortPowerOff(POE_PortNum port)
{
    WriteSysfsFile(valueFile(port), "0");
    return true;
}

bool GpioPower::Enable_P12V_ON()
{
    WriteSysfsFile(valueFile(kP12vOnGpio), "1");
    return true;
}

bool GpioPower::Disable_P12V_ON()
{
    WriteSysfsFile(valueFile(kP12vOnGpio), "0");
    return true;
}

bool GpioPower::RequestEnergyDetectSwitchConfig(int port)
{
    IPC_MessageQueue portManager(kPortManager, true);
    ZelMsgInt req(MsgType(IpcMsgType::SETUP_LAN_WAKEUP_REQ), port);
    timespec timeout{300, 0};
    if (portManager.Request(req, &timeout) < 1) {
        printLine("Error sending SETUP_LAN_WAKEUP_REQ to PortMapSvc process");
        return false;
    }
    int code = ZelMsgPayloadInt(req, 0);
    printLine("SETUP_LAN_WAKEUP_REQ return code = " + std::to_string(code));
    return code == 0;
}

bool GpioPower::RequestOperationalSwitchConfig()
{
    IPC_MessageQueue portManager(kPortManager, true);
    ZelMsgBase req(MsgType(IpcMsgType::SETUP_LAN_OPERATE_REQ));
    timespec timeout{60, 0};
    if (portManager.Request(req, &timeout) < 1) {
        printLine("Error sending SETUP_LAN_OPERATE_REQ to PortMapSvc process");
        return false;
    }
    printLine("SETUP_LAN_OPERATE_REQ return code = " + std::to_string(ZelMsgPayloadInt(req, 0)));
    return true;
}

bool GpioPower::SuspendPOEHUB(int port)
{
    // The cast lets one comparison reject both ends: -1 becomes a huge unsigned number.
    if (static_cast<unsigned>(port) > 4)
        return false;
    // Without a confirmed energy-detect setup the switch does not sleep; it reboots with P12V_ON
    // untouched.
    if (!RequestEnergyDetectSwitchConfig(port)) {
        reboot();
        return true;
    }
    Disable_P12V_ON();
    IPC_MessageQueue vehicleIo(kVehicleIo, true);

    InputStates remembered;
    if (!getStates(vehicleIo, remembered)) {
        ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Failed to get external interface states prior to sleeping";
        // With no baseline, all inputs count as off, so one found on after the sleep is a
        // transition.
        remembered = InputStates();
    }
    zel::Clock &clock = zel::GetClock();
    for (;;) {
        // The kernel returns from this write only after resume, so the lines below run once the
        // switch is awake.
        WriteSysfsFile(sysfsPathPowerState, "standby");
        // the daemon rebuilds its input reader after the sleep
        vehicleIo.SendMsg(ZelMsgBase(MsgType(IpcMsgType::RESET_EXTERNAL_IF)), SEND_NONE);

        // Remembers a difference seen while settling, even if the input is back at its baseline by
        // the settled reading.
        bool changed = false;
        InputStates now;
        for (;;) {
            if (!getStates(vehicleIo, now)) {
                ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Failed to get external interface states; Wake Up!";
                reboot();
                return true;
            }
            logStates(remembered, now);
            if (now.debounced)
                break;
            if (!changed && anyDiffers(now, remembered))
                changed = true;
            clock.SleepFor(1000ms);
        }
        // The level counts here, not a change: an ignition that was already on before the sleep
        // also wakes the switch.
        if (now.ignition || now.trigger) {
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Ignition and/or ZR8 Trigger activated; Wake Up!";
            reboot();
            return true;
        }
        // Four equal inputs and no toggle mean no input explains the wake, so the switch stays up.
        // A toggle that returned, such as aux off, on, off, goes back to sleep without a decision
        // line.
        if (fourEqual(now, remembered)) {
            if (!changed) {
                ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "No external interfaces transitioned; Wake Up!";
                reboot();
                return true;
            }
        } else {
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "One of the external interfaces transitioned; Stay Asleep";
        }
        // Both are off in now as well, or the reboot above would have been taken.
        remembered.ignition = false;
        remembered.trigger = false;
        clock.SleepFor(500ms);
        // The settled state is the next baseline, so a change counts once: lights going on mean
        // another sleep, and lights still on after it mean wake up.
        remembered.lights = now.lights;
        remembered.siren = now.siren;
        remembered.aux = now.aux;
        remembered.brakes = now.brakes;
    }
}
