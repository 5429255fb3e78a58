// PortGuard: watches the base's dock-detect line (GPIO 97) and reloads the
// USB stack when a camera put on the dock is not reported docked in time.
//
// Threads: the main thread owns the state machine, the context's time
// points, the entry callbacks (which start and join the poll thread), the
// script runs and the error messages. The poll thread only reads the line
// and sends DEVICE_CHANGE through ownQueue; it ends on stopRequested.
#ifndef PORTGUARD_PORTGUARD_H
#define PORTGUARD_PORTGUARD_H

#include "basecommon/StateMachine.h"
#include "zellib/IPC_MessageQueue.h"
#include "zelsys/clock.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

// "PGRD: <line> [<function>]  : " in place of the source file and line.
#define PGRD_LOG(level) ZEL_LOG(SystemdLogMsg, level) << "PGRD: " << __LINE__ << " [" << __func__ << "]  : "

enum class PortGuardState {
    Start = 0,
    ConfigureGpio = 1,
    Undocked = 2,
    InterruptWatchdog = 3,
    Docked = 4,
    ShuttingDown = 5,
    NoChange = 6,
};

namespace portguard {

constexpr const char *kProcessName = "PortGuard";
constexpr const char *kGpioNumber = "97";
constexpr const char *kGpioRoot = "/sys/class/gpio/";
constexpr const char *kReloadScript = "/var/zel/scripts/reload_usb.sh";
constexpr int kPollTimeoutMs = 1000;
constexpr int kTimeoutsBeforeLevelRead = 5;
constexpr double kWorkaroundMs = 21000;
constexpr double kErrorAfterSeconds = 180.0;

// "/sys/class/gpio/gpio97/" under the device root.
std::string GpioDirectory();

// Where the line's edges come from. On the device: POLLPRI on the sysfs
// value file. Under test, ZEL_GPIO_EDGES names a FIFO: every byte written
// to it is one edge (the test writes the value file first), since a regular
// file never signals one.
class EdgeSource {
public:
    explicit EdgeSource(int valueFd);
    ~EdgeSource();
    EdgeSource(const EdgeSource &) = delete;
    EdgeSource &operator=(const EdgeSource &) = delete;

    enum class Result { Edge, Timeout, Error };
    // Waits at most timeoutMs on the clock seam.
    Result Wait(int timeoutMs);

private:
    int valueFd_;
    int fakeFd_ = -1;
};

} // namespace portguard

class PortGuardContext {
public:
    PortGuardContext();
    ~PortGuardContext();
    PortGuardContext(const PortGuardContext &) = delete;
    PortGuardContext &operator=(const PortGuardContext &) = delete;

    // Stops and joins the poll thread when it runs.
    void stopPollThread();

    std::shared_ptr<IPC_MessageQueue> ownQueue;
    std::thread pollThread;
    std::atomic<bool> stopRequested{false};
    zel::Clock::Steady::time_point workaroundStamp{};
    zel::Clock::Steady::time_point watchdogStart{};
};

using PortGuardMachine = StateMachine<PortGuardState, PortGuardContext>;
using PortGuardAnswer = std::pair<MsgState, PortGuardState>;

// Handlers and entry callbacks of the state machine.
PortGuardAnswer configureGpioInterrupt(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
PortGuardAnswer undockedStateHandler(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
PortGuardAnswer interruptWatchdogState(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
PortGuardAnswer dockedStateHandler(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
PortGuardAnswer shutdownHandler(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
PortGuardAnswer logMsgHandler(PortGuardContext *ctx, PortGuardState state, ZelMsgBase *msg);
Permission startPollingThread(PortGuardContext *ctx, PortGuardState previous);
Permission stopPollingThread(PortGuardContext *ctx, PortGuardState previous);

// Registers every state's handlers and callbacks.
void RegisterPortGuard(PortGuardMachine &machine);

// The poll thread's body: watches directory + "value" until stopRequested.
void usbPollThread(PortGuardContext *ctx, std::string directory);
// The level from the start of the value file: high only for "1\n".
bool isGpioValueHigh(char *buffer, int fd);
// Clears error kind 2 at DockLinkSvc.
void clearUsbErrors(PortGuardContext *ctx);

// The daemon: start-up, loop until ShuttingDown, end. Returns the exit status.
int RunPortGuard();

#endif
