// State machine handlers and main loop of the shutdown and upgrade daemon.
#include "stationsvc/StationSvc.h"

#include "stationsvc/StationLog.h"

#include "basecommon/KavroBaseIpc.h"
#include "zellib/Process.h"
#include "zelsys/clock.h"

#include <utility>

namespace {

using S = StationSvcState;
using Result = std::pair<MsgState, StationSvcState>;

// Moves the daemon from running through a final countdown to shutting down, driven by messages on
// its own queue. Handlers turn a message into calls on the shared context and answer with a pair:
// whether the message was consumed, and the next state or NoChange. Entry callbacks start the
// context's clocks and send the shutdown message. Run drives the machine until ShuttingDown, and
// Finish must come after it because it destroys the machine and the context.
const Result kNotMine{MsgState::NotHandled, S::NoChange};
const Result kConsumed{MsgState::Handled, S::NoChange};

int32_t value(const ZelMsgBase *msg)
{
    return ZelMsgPayloadInt(*msg, 0);
}

Result handleDvrDiscovery(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != DISCOVERED_DVR)
        return kNotMine;
    ctx->handleDvrDiscovery(ZelMsgPayloadText(*msg, 0, 17));
    return kConsumed;
}

Result handleUpgrade(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != KAVRO_MASS_STORAGE_AVAIL)
        return kNotMine;
    // The scan runs inside this handler, so no further message is taken until it returns. The flag
    // stops a repeated scan and is cleared on undocking, which lets the next docking scan again.
    if (value(msg) != 0 && !ctx->processedUpgrade())
        scanKavroCard(ctx);
    return kConsumed;
}

Result handleShutdownPendingState(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != SHUTDOWN_PENDING_STATUS)
        return kNotMine;
    switch (value(msg)) {
    case 2:
        ctx->setShutdownPendingState(true);
        return kConsumed;
    case 3:
        // Value 3 goes straight to ShuttingDown without the final countdown that follows a pending
        // request (2).
        return {MsgState::Handled, S::ShuttingDown};
    case 1:
        ctx->setShutdownPendingState(false);
        return kConsumed;
    default:
        STATION_LOG(LVL_ERR) << "Received unexpected ShutdownType";
        return kConsumed;
    }
}

Result handleStatusMessages(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    switch (msg->type) {
    case KAVRO_DOCKED:
        ctx->setIsChargingKavro(true);
        return kConsumed;
    case KAVRO_UNDOCKED:
        ctx->setIsChargingKavro(false);
        ctx->clearProcessedUpgrade();
        return kConsumed;
    case KAVRO_UPLOAD_IN_PROGRESS:
        ctx->setIsUploading(value(msg) == 1);
        return kConsumed;
    case KAVRO_CHARGE_STATE:
        // Low counts as charging
        ctx->setIsChargingKavro(value(msg) != static_cast<int32_t>(KavroChargeState::Full));
        return kConsumed;
    default:
        return kNotMine;
    }
}

Result handleTimeouts(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != KRB_TIMEOUT)
        return kNotMine;
    // The two numbers are those timerHandler sends. Only flags are set here; the decision to leave
    // Running is taken in handleTransitionToShutdown.
    if (value(msg) == 1)
        ctx->setUploadTimeoutExpired();
    else if (value(msg) == 2)
        ctx->setChargeTimeoutExpired();
    return kConsumed;
}

// Does not look at the message, so it reports NotHandled even when it changes the state.
Result handleTransitionToShutdown(StationSvcContext *ctx, S, ZelMsgBase *)
{
    if (ctx->isReadyForShutdown()) {
        STATION_LOG(LVL_INF) << "Ready for shutdown";
        return {MsgState::NotHandled, S::FinalCountdown};
    }
    return kNotMine;
}

Result handleCliDebug(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != DEBUG_MESSAGE)
        return kNotMine;
    ctx->adjustTimeout(value(msg));
    return kConsumed;
}

Result handleWaitForShutdown(StationSvcContext *ctx, S, ZelMsgBase *msg)
{
    // Tested before the message type, so a docking or a cancellation that comes after the
    // countdown ran out no longer stops the shutdown.
    if (ctx->hasFinalCountdownExpired())
        return {MsgState::NotHandled, S::ShuttingDown};
    // Docking does not withdraw the shutdown request, unlike the cancellation below.
    if (msg->type == KAVRO_DOCKED)
        return {MsgState::Handled, S::Running};
    if (msg->type == SHUTDOWN_PENDING_STATUS && value(msg) == 1) {
        STATION_LOG(LVL_INF) << "Abandoning the countdown";
        // Otherwise the request would still be pending after the return to Running.
        ctx->setShutdownPendingState(false);
        return {MsgState::Handled, S::Running};
    }
    return kNotMine;
}

Result signalHandler(StationSvcContext *, S, ZelMsgBase *msg)
{
    if (msg->type != TERMINATE)
        return kNotMine;
    STATION_LOG(LVL_INF) << "Switching to shutting down";
    return {MsgState::Handled, S::ShuttingDown};
}

Result logMsgHandler(StationSvcContext *, S state, ZelMsgBase *msg)
{
    STATION_LOG(LVL_ERR) << "[" << static_cast<int>(state) << "] Didn't handle msg of type "
                         << IpcMsgTypeToString(msg->type);
    return kNotMine;
}

Permission startRunningState(StationSvcContext *ctx, S)
{
    ctx->startRunningState();
    return Permission::Allow;
}

Permission startFinalCountdown(StationSvcContext *ctx, S)
{
    ctx->startFinalCountdown();
    return Permission::Allow;
}

// Sending on entry covers all the ways into ShuttingDown: an expired countdown, shutdown status 3
// and TERMINATE.
Permission handleShutdown(StationSvcContext *ctx, S)
{
    ctx->sendShutdownMessageToEveryone();
    return Permission::Allow;
}

} // namespace

void RegisterStationSvcHandlers(StationSvcMachine &m)
{
    // Start does no work of its own; leaving it through a transition lets Running's entry callback
    // set the start of the grace time.
    m.AddHandler(S::Start, StationSvcMachine::FixedTransition(S::Running));

    m.SetEntryHandler(S::Running, startRunningState);
    m.AddHandler(S::Running, handleDvrDiscovery);
    m.AddHandler(S::Running, handleUpgrade);
    m.AddHandler(S::Running, handleShutdownPendingState);
    m.AddHandler(S::Running, handleStatusMessages);
    m.AddHandler(S::Running, handleTimeouts);
    m.AddHandler(S::Running, handleTransitionToShutdown);
    m.AddHandler(S::Running, handleCliDebug);

    m.SetEntryHandler(S::FinalCountdown, startFinalCountdown);
    // The status handler is not registered for this state, so upload and charge messages do not
    // update the context during the countdown.
    m.AddHandler(S::FinalCountdown, handleWaitForShutdown);
    m.AddHandler(S::FinalCountdown, handleCliDebug);

    m.SetEntryHandler(S::ShuttingDown, handleShutdown);

    // Added ahead of logMsgHandler, which accepts no message and logs whatever type it is given.
    m.AddGlobalHandler(signalHandler);
    m.AddGlobalHandler(logMsgHandler);
}

StationSvc::StationSvc(std::shared_ptr<IPC_MessageQueue> ownQueue, const std::string &ownName)
    : queue_(std::move(ownQueue)), context_(std::make_shared<StationSvcContext>(ownName))
{
    // Uses queue_ because ownQueue has been moved from. The machine shares ownership of the queue
    // and the context.
    machine_ = std::make_unique<StationSvcMachine>(S::Start, queue_, context_);
    RegisterStationSvcHandlers(*machine_);
}

StationSvc::~StationSvc() = default;

void StationSvc::Run(std::atomic<bool> &sigint)
{
    while (machine_->CurrentState() != S::ShuttingDown) {
        int result = machine_->execute();
        // Published after each pass because State() may be called from another thread.
        state_ = machine_->CurrentState();
        // Reading and clearing in one step means that a signal arriving in between is not lost.
        // TERMINATE goes through the queue, so it takes effect in a later pass.
        if (sigint.exchange(false))
            context_->sendTerminateMessageToOurselves();
        // Only an idle pass sleeps; waiting messages are worked off without a pause.
        if (result == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(1));
    }
}

void StationSvc::Finish()
{
    std::string output;
    // A failed start is logged and the shutdown goes on.
    if (Process::SpawnProcess({"/bin/systemctl", "start", "haltguard.service"}, output) != 0)
        STATION_LOG(LVL_ERR) << "Error starting power off watchdog";
    STATION_LOG(LVL_INF) << "Shutting down";
    // The machine holds a share of the context, so it has to go first for the reset of context_ to
    // destroy the context and join its timer thread.
    machine_.reset();
    context_.reset();
}
