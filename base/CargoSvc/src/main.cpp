// CargoSvc: the base's upload manager, a systemd service with watchdog
// notifications. One state machine over the own queue drives the docked
// camera's upload through CargoSvcContext. No command-line arguments;
// SIGINT ends it in order.
#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "basecommon/StateMachine.h"
#include "basecommon/UtilityFunctions.h"
#include "cargosvc/CargoLog.h"
#include "cargosvc/CargoSvcContext.h"
#include "cargosvc/ServerConfigManager.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <utility>

// NoChange is an answer of a handler and not a state to be in. logMsgHandler prints the states as
// numbers, so the values also show up in the log.
enum class CargoSvcState { Start = 0, Undocked = 1, Docked = 2, ShuttingDown = 3, NoChange = 4 };

namespace {

using Machine = StateMachine<CargoSvcState, CargoSvcContext>;
using Result = std::pair<MsgState, CargoSvcState>;

// volatile sig_atomic_t is a type that a signal handler may write while the main flow reads it.
volatile sig_atomic_t g_terminateRequested = 0;

void signal_handler(int sig)
{
    // Only sets the flag, as sending a message or logging is not allowed inside a signal handler.
    // The loop in main turns the flag into a TERMINATE message.
    if (sig == SIGINT)
        g_terminateRequested = 1;
}

// The two answers of a handler: not its message, or dealt with, optionally with the state to go
// to.
Result notHandled() { return {MsgState::NotHandled, CargoSvcState::NoChange}; }
Result handled(CargoSvcState next = CargoSvcState::NoChange) { return {MsgState::Handled, next}; }

int32_t intOf(const ZelMsgBase *msg) { return ZelMsgPayloadInt(*msg, 0); }
std::string textOf(const ZelMsgBase *msg) { return ZelMsgPayloadText(*msg); }

Result handleUndockToDockMessage(CargoSvcContext *, CargoSvcState, ZelMsgBase *msg)
{
    switch (msg->type) {
    case KAVRO_DOCKED:
        CARGO_LOG(LVL_INF) << "Docking";
        return handled(CargoSvcState::Docked);
    // A charge report implies a camera in the dock, so it moves the machine on even if the docked
    // message was missed. The reported value itself is not stored by this handler.
    case KAVRO_CHARGE_STATE:
        CARGO_LOG(LVL_WRN) << "System is docked. Transition there";
        return handled(CargoSvcState::Docked);
    case KAVRO_UNDOCKED:
        CARGO_LOG(LVL_DBG) << "Received UNDOCKED message while undocked.  Normal at startup.";
        return handled();
    default:
        return notHandled();
    }
}

Result handleDockToUndockMessage(CargoSvcContext *, CargoSvcState, ZelMsgBase *msg)
{
    if (msg->type != KAVRO_UNDOCKED)
        return notHandled();
    CARGO_LOG(LVL_INF) << "Undocking";
    return handled(CargoSvcState::Undocked);
}

Result kavroStatusHandler(CargoSvcContext *ctx, CargoSvcState, ZelMsgBase *msg)
{
    // Registered for Docked only, so these figures are taken over only while a camera is in the
    // dock. Together they supply the status that uploadHandler waits for.
    switch (msg->type) {
    case KAVRO_CHARGE_STATE:
        ctx->updateChargeState(static_cast<KavroChargeState>(intOf(msg)));
        return handled();
    case KAVRO_CHARGE_PERCENT:
        ctx->updateChargePercent(intOf(msg));
        return handled();
    case KAVRO_STORAGE_PERCENT:
        ctx->updateStoragePercent(intOf(msg));
        return handled();
    default:
        return notHandled();
    }
}

Result uploadHandler(CargoSvcContext *ctx, CargoSvcState, ZelMsgBase *msg)
{
    // done only tells whether the message was one of the server settings. The upload step below
    // runs for any message that reaches this handler, so unrelated traffic also moves the upload
    // on.
    bool done = true;
    switch (msg->type) {
    case UPLOAD_SERVER_ADDRESS:
        ctx->addServerIpAddress(textOf(msg));
        break;
    case UPLOAD_SERVER_ADDRESS_SECONDARY:
        ctx->addServerIpAddressSecondary(textOf(msg));
        break;
    case UPLOAD_SERVER_NAME:
        ctx->addServerHostName(textOf(msg));
        break;
    case UPLOAD_SERVER_NAME_SECONDARY:
        ctx->addServerHostNameSecondary(textOf(msg));
        break;
    case UPLOAD_SERVER_ENCRYPTION:
        ctx->setServerEncryptionMode(static_cast<ServerEncryptionMode>(intOf(msg)));
        break;
    default:
        done = false;
        break;
    }
    // Comes after the switch, so a setting that has just arrived is already stored when the upload
    // takes its next step. Without a full status the setting is kept and the upload waits.
    if (ctx->isKavroStatusValid())
        ctx->executeUploadStateMachine();
    else
        CARGO_LOG(LVL_TRC) << "Waiting for full KAVRO status";
    return done ? handled() : notHandled();
}

Permission exitDockHandler(CargoSvcContext *ctx, CargoSvcState)
{
    // Cleanup comes before the pause. The pause holds up the whole loop, watchdog notification
    // included, so it has to stay short.
    ctx->undockedCleanup();
    CARGO_LOG(LVL_INF) << "Shutting down upload ... ";
    zel::GetClock().SleepFor(std::chrono::seconds(1));
    CARGO_LOG(LVL_INF) << "Exiting dock state ";
    return Permission::Allow;
}

Result shutdownHandler(CargoSvcContext *, CargoSvcState, ZelMsgBase *msg)
{
    // TERMINATE is the message main sends after SIGINT; both kinds lead to the state that ends its
    // loop.
    if (msg->type != SHUTTING_DOWN && msg->type != TERMINATE)
        return notHandled();
    CARGO_LOG(LVL_INF) << "Switching to shutting down";
    return handled(CargoSvcState::ShuttingDown);
}

Result deviceDiscoveryHandler(CargoSvcContext *ctx, CargoSvcState, ZelMsgBase *msg)
{
    if (msg->type != DISCOVERED_POEHUB)
        return notHandled();
    // Works in one direction: availability is switched off here and not back on by a later
    // message. The test keeps repeated discoveries from logging again.
    if (ctx->isCheckoutAvailable()) {
        CARGO_LOG(LVL_INF) << "POEHUB Discovered.  Docked KAVROs will not be available for checkout";
        ctx->setCheckoutAvailable(false);
    }
    return handled();
}

Result massStorageHandler(CargoSvcContext *ctx, CargoSvcState, ZelMsgBase *msg)
{
    if (msg->type != KAVRO_MASS_STORAGE_AVAIL)
        return notHandled();
    ctx->setKavroMounted(static_cast<KavroMountState>(intOf(msg)));
    return handled();
}

Result logMsgHandler(CargoSvcContext *, CargoSvcState state, ZelMsgBase *msg)
{
    CARGO_LOG(LVL_ERR) << "[" << static_cast<int>(state) << "] Didn't handle msg of type "
                       << IpcMsgTypeToString(msg->type);
    // Only reports the message and so does not claim it. It is registered behind the other global
    // handlers for that reason.
    return notHandled();
}

void registerHandlers(Machine &machine)
{
    using S = CargoSvcState;
    // Start is left at once for Undocked, which is the assumption until a message shows that a
    // camera is in the dock.
    machine.AddHandler(S::Start, Machine::FixedTransition(S::Undocked));
    // The docked flag is set by the entry handlers alone, so it follows the state whichever
    // message caused the change.
    machine.SetEntryHandler(S::Undocked, [](CargoSvcContext *ctx, S) {
        ctx->setIsDocked(false);
        return Permission::Allow;
    });
    machine.AddHandler(S::Undocked, handleUndockToDockMessage);
    machine.SetEntryHandler(S::Docked, [](CargoSvcContext *ctx, S) {
        ctx->setIsDocked(true);
        return Permission::Allow;
    });
    machine.SetExitHandler(S::Docked, exitDockHandler);
    machine.AddHandler(S::Docked, handleDockToUndockMessage);
    machine.AddHandler(S::Docked, kavroStatusHandler);
    machine.AddHandler(S::Docked, uploadHandler);
    machine.AddGlobalHandler(shutdownHandler);
    machine.AddGlobalHandler(deviceDiscoveryHandler);
    machine.AddGlobalHandler(massStorageHandler);
    machine.AddGlobalHandler(logMsgHandler);
}

} // namespace

int main()
{
    struct sigaction sa {};
    // The structure is zeroed, so SA_RESTART is not set and a blocking system call can return
    // early with EINTR on the signal.
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    LogClient::Instance()->ProcessName(kavro::kCargoSvc);
    // own is the queue the state machine works on; self addresses the service by its name and
    // serves only to send TERMINATE.
    auto own = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
    IPC_MessageQueue self(kavro::kCargoSvc, true);
    // Adds the info level to the levels already set and does not replace them.
    LogClient::Instance()->Level(LogClient::Instance()->Level() | LVL_INF);
    // Leaves before READY is sent, so systemd sees a failed start and not a running service.
    if (!own->IsOpen())
        return 1;
    // a tunnel file of older firmware: its services check their server
    // before anything goes through it
    ServerConfigManager::StunnelManager().addMissingChecks();

    auto context = std::make_shared<CargoSvcContext>();
    Machine machine(CargoSvcState::Start, own, context);
    registerHandlers(machine);
    // Sent only after the handlers are in place, so the service is not reported as ready before it
    // can process a message.
    UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::READY);

    while (machine.CurrentState() != CargoSvcState::ShuttingDown) {
        int r = machine.execute();
        // The stop request goes through the queue, so the machine changes state by its own rules.
        // Clearing the flag first gives one message per request and keeps a SIGINT that arrives
        // during the send for the next pass.
        if (g_terminateRequested) {
            g_terminateRequested = 0;
            self.SendMsg(ZelMsgBase(TERMINATE), 0);
        }
        // Sent once per pass and from the loop itself, so a handler that hangs also stops the
        // notifications and lets the watchdog notice.
        UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::WATCHDOG);
        // Keeps the loop from spinning when execute returns 0; any other result goes straight into
        // the next pass.
        if (r == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(1));
    }

    UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::STOPPING);
    CARGO_LOG(LVL_INF) << "Shutting down";
    return 0;
}
