// PeerBroker: the base's DCP manager, a systemd service with watchdog
// notifications. It runs the base's DCP executive (KAVROBase, identity the
// MAC of "br0") with the device-management, power and database engines,
// bridges DCP peers and the base daemons through its state machine, and at
// the end negotiates the power-off with the switch. No command-line
// arguments; SIGINT starts the vehicle shutdown.
#include "zelLogger.h"
#undef ZEL_LOG

#include "PeerBroker/KavroDB.h"
#include "PeerBroker/PeerBrokerContext.h"
#include "PeerBroker/PeerBrokerLog.h"
#include "PeerBroker/PowerProtocol.h"
#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "basecommon/StateMachine.h"
#include "basecommon/UtilityFunctions.h"
#include "dcp/NameTables.h"
#include "dcp/ProtocolExecutive.h"
#include "zelSelectTrigger.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/NetworkUtils.h"
#include "zellib/Process.h"
#include "zellib/StringTools.h"
#include "zelsys/clock.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using S = PeerBrokerState;
using Machine = StateMachine<PeerBrokerState, PeerBrokerContext>;
using Result = std::pair<MsgState, PeerBrokerState>;
using Systemd = UtilityFunctions::SystemdStatus;

// Becomes the base's identity when the interface's MAC cannot be read; acknowledgements are then
// compared with it too.
const char kDefaultMac[] = "11:22:33:44:55:66";
constexpr int kShutdownRetries = 4;
// Each of the four rounds waits this long, so poweroff follows after about 60 s without an
// acknowledgement.
constexpr std::chrono::seconds kShutdownWait(15);

// Written by the signal handler and polled in main's loop; volatile sig_atomic_t is the type the
// language lets a handler write.
volatile sig_atomic_t g_interrupted = 0;

void signal_handler(int sig)
{
    if (sig == SIGINT)
        g_interrupted = 1;
}

Result notHandled() { return {MsgState::NotHandled, S::NoChange}; }

Result configureDcpLibrary(PeerBrokerContext *, S, ZelMsgBase *)
{
    // BaseBench::Launch waits for this text as the sign that the run state is reached, so the two
    // must change together.
    PB_LOG(LVL_INF) << "Configuring DCP and transitioning to run state";
    return {MsgState::NotHandled, S::DcpRun};
}

Permission handleShutdown(PeerBrokerContext *, S) { return Permission::Allow; }

// Sends the DPP ShutDown (now) to the switch unless the test marker says not to.
void sendShutdown(const char *line)
{
    // The marker drops the send alone: callers go on to change state or count the retry as if it
    // had gone out.
    if (PeerBrokerContext::IsUsingDroppedShutdownReq()) {
        PB_LOG(LVL_INF) << "TEST FLAG !! DPP::shutDown send suppressed";
        return;
    }
    PB_LOG(LVL_INF) << line;
    PowerProtocol::shutDown(dcp::DppShutDownState::now);
}

// Sends the first ShutDown before it asks for ShuttingDown. That state ends main's loop, and
// shutdownHandshake then waits for the answer to this send.
Result shutdownHandler(PeerBrokerContext *, S, ZelMsgBase *msg)
{
    if (msg->type != SHUTTING_DOWN && msg->type != TERMINATE)
        return notHandled();
    sendShutdown("Switching to shutting down");
    return {MsgState::Handled, S::ShuttingDown};
}

void listAssociates(dcp::ProtocolExecutive &executive)
{
    for (const auto &associate : executive.GetAssociates())
        PB_LOG(LVL_CNF) << associate.second << "  -  " << dcp::GetCharString(associate.first);
}

struct SimulatedShutdown {
    int32_t command;
    dcp::DeviceType from;
    dcp::DppShutDownState state;
};

// Debug sub-commands 2 to 7: a DPP shutdown state as if from the recorder or the switch.
const SimulatedShutdown kSimulatedShutdowns[] = {
    {2, dcp::DeviceType::ZR8Core, dcp::DppShutDownState::pending},
    {3, dcp::DeviceType::ZR8Core, dcp::DppShutDownState::cancelled},
    {4, dcp::DeviceType::ZR8Core, dcp::DppShutDownState::now},
    {5, dcp::DeviceType::PoeHubUnit, dcp::DppShutDownState::pending},
    {6, dcp::DeviceType::PoeHubUnit, dcp::DppShutDownState::cancelled},
    {7, dcp::DeviceType::PoeHubUnit, dcp::DppShutDownState::now},
};

// The first payload integer picks the action: 0 lists associates, 1 prints the topology, 2 to 7
// replay a table row and any other number logs a warning. An invalid command still counts as
// handled.
Result debugHandler(PeerBrokerContext *ctx, S, ZelMsgBase *msg)
{
    if (msg->type != DEBUG_MESSAGE)
        return notHandled();
    const Result handled{MsgState::Handled, S::NoChange};
    auto executive = ctx->getExecutive().lock();
    if (!executive) {
        PB_LOG(LVL_WRN) << "Executive un-configured or destroyed, CLI debug unavailable";
        return handled;
    }
    const int32_t command = ZelMsgPayloadInt(*msg, 0);
    if (command == 0) {
        listAssociates(*executive);
        return handled;
    }
    if (command == 1) {
        PB_LOG(LVL_CNF) << "Topology: \n" << executive->GetNetworkTopologyInfo();
        return handled;
    }
    for (const SimulatedShutdown &s : kSimulatedShutdowns) {
        if (s.command == command) {
            PeerBrokerContext::handleShutdownState(s.from, s.state);
            return handled;
        }
    }
    PB_LOG(LVL_WRN) << "Invalid debug message";
    return handled;
}

Result logMsgHandler(PeerBrokerContext *, S state, ZelMsgBase *msg)
{
    PB_LOG(LVL_ERR) << "[" << static_cast<int>(state) << "] Didn't handle msg of type "
                    << IpcMsgTypeToString(msg->type);
    return notHandled();
}

// The executive event handler of DcpRun: one association event per turn.
Machine::Handler executiveEventHandler(std::shared_ptr<dcp::ProtocolExecutive> executive,
                                       std::shared_ptr<zel::SelectTrigger> trigger)
{
    // The lambda shares ownership of both objects, so they live as long as the machine keeps this
    // handler, even after main has reset its own pointers.
    return [executive, trigger](PeerBrokerContext *ctx, S, ZelMsgBase *) {
        pollfd pfd{trigger->GetFd(), POLLIN, 0};
        // Zero timeout: the turn must not block. revents has to be exactly POLLIN, so an error
        // flag next to it skips the turn as well.
        if (::poll(&pfd, 1, 0) != 1 || pfd.revents != POLLIN)
            return notHandled();
        dcp::ExecutiveEventInfo info;
        // The trigger is cleared only when no event could be read, not after each event, as
        // several may wait behind one signal.
        if (executive->GetExecutiveEvent(info) != dcp::Status::Success) {
            trigger->Clear();
            return notHandled();
        }
        if (info.event != dcp::ExecutiveEvent::DeviceAssociation)
            return notHandled();
        ctx->parseAssociates(executive->GetAssociates(), info);
        if (static_cast<dcp::DeviceType>(info.deviceType) == dcp::DeviceType::OnePieceWKAVRO)
            KavroDB::UpdateKavroUsingMac(StringTools::mac2str(info.deviceUid), dcp::RKBDepKavroStatus::Connected,
                                         StringTools::BuildUTCTimestamp());
        return notHandled();
    };
}

// Waits for the switch's acknowledgement, resending the ShutDown; powers
// the base off when none came.
void shutdownHandshake(const std::atomic<bool> &acknowledged)
{
    zel::Clock &clock = zel::GetClock();
    // Without an answer retriesLeft runs 4, 3, 2, 1. Each round waits up to 15 s and then resends,
    // so four resends follow the send in shutdownHandler before the base gives up.
    for (int retriesLeft = kShutdownRetries; retriesLeft >= 1; --retriesLeft) {
        const auto began = clock.Now();
        // Checked once a second, so an acknowledgement ends the wait soon after it comes. The
        // systemd notification is needed here because main's loop, which sent it until now, has
        // ended.
        while (!acknowledged.load() && clock.Now() - began < kShutdownWait) {
            PB_LOG(LVL_DBG) << "Waiting for shutdown acknowledgement";
            clock.SleepFor(std::chrono::seconds(1));
            UtilityFunctions::NotifySystemd(Systemd::WATCHDOG);
        }
        // Read once, so the log line and the decision agree even if the acknowledgement arrives
        // between them.
        const bool acked = acknowledged.load();
        PB_LOG(LVL_INF) << "Waited "
                        << std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - began).count()
                        << " seconds for POEHUB, ACKed: " << (acked ? 1 : 0) << ", RetriesLeft: " << retriesLeft;
        if (acked) {
            PB_LOG(LVL_INF) << "POEHUB acknowledged the Shutdown";
            return;
        }
        sendShutdown("Retrying sending DPP Shutdown again... ");
        if (retriesLeft == 1) {
            PB_LOG(LVL_INF) << "Exhausted all retries, forcing power off, POEHUB should power us off";
            std::string output;
            Process::SpawnProcess({"poweroff"}, output);
        }
    }
}

// The handler for executive events in DcpRun is not among these: main adds it later, because it
// needs the executive and its trigger, which do not exist yet.
void registerHandlers(Machine &machine)
{
    machine.AddHandler(S::Init, Machine::FixedTransition(S::ConfigureDcp));
    machine.AddHandler(S::ConfigureDcp, configureDcpLibrary);
    machine.AddStateImpl(S::DcpRun, std::make_shared<DcpRunStateImpl>());
    machine.SetEntryHandler(S::ShuttingDown, handleShutdown);
    machine.AddGlobalHandler(shutdownHandler);
    machine.AddGlobalHandler(debugHandler);
    machine.AddGlobalHandler(logMsgHandler);
}

} // namespace

int main()
{
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    auto own = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
    // The loop posts TERMINATE through this handle, so an interrupt takes the same path through
    // shutdownHandler as a message from outside.
    IPC_MessageQueue self(kavro::kPeerBroker, true);
    LogClient::Instance()->Level(LogClient::Instance()->Level() | LVL_INF);

    auto context = std::make_shared<PeerBrokerContext>();
    auto machine = std::make_unique<Machine>(S::Init, own, context);
    registerHandlers(*machine);

    zel::Logger::ClrLogLevel(zel::LogLevel::ALL);
    auto executive = std::make_shared<dcp::ProtocolExecutive>();
    context->setExecutive(executive);
    auto trigger = std::make_shared<zel::SelectTrigger>();
    executive->SetEventTrigger(trigger);
    machine->AddHandler(S::DcpRun, executiveEventHandler(executive, trigger));

    std::string ownMac = kDefaultMac;
    if (!NetworkUtils::GetMacAddressString(kavro::kBaseInterface, ownMac)) {
        PB_LOG(LVL_ERR) << "Unable to retrieve mac address";
        ownMac = kDefaultMac;
    }
    executive->SetSourceInfo(dcp::DeviceType::KAVROBase, StringTools::mac2uint64(ownMac), false, {}, {},
                             dcp::ProtocolVersion::v1);

    // Shared with the callback, which may outlive this scope, and atomic because it may run on
    // another thread than the one waiting in shutdownHandshake.
    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<PeerBrokerContext> weakContext = context;
    PowerProtocol::setShutdownCallback([weakContext](dcp::DeviceType type, std::string, dcp::DppShutDownState state) {
        if (auto ctx = weakContext.lock())
            ctx->handleShutdownState(type, state);
    });
    PowerProtocol::setShutdownAckCallback([acknowledged, ownMac](std::string text) {
        // Only the base's own MAC counts as an acknowledgement; the comparison is exact, down to
        // letter case.
        if (text != ownMac)
            return;
        PB_LOG(LVL_INF) << "Received shutdown ack from POEHUB " << text;
        acknowledged->store(true);
    });
    context.reset(); // the machine keeps it
    UtilityFunctions::NotifySystemd(Systemd::READY);

    while (machine->CurrentState() != S::ShuttingDown) {
        const int r = machine->execute();
        // The message is sent here and not in the signal handler, where POSIX allows only a
        // limited set of calls.
        if (g_interrupted) {
            g_interrupted = 0;
            self.SendMsg(ZelMsgBase(TERMINATE), 0);
        }
        UtilityFunctions::NotifySystemd(Systemd::WATCHDOG);
        // A turn that returns 0 is followed by a pause of one second; any other result starts the
        // next turn at once.
        if (r == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(1));
    }

    zel::Logger::Shutdown();
    shutdownHandshake(*acknowledged);

    PB_LOG(LVL_CRI) << "Shutting down";
    UtilityFunctions::NotifySystemd(Systemd::STOPPING);
    // These drop main's references only; the DcpRun handler still holds both objects until the
    // machine is destroyed.
    executive.reset();
    trigger.reset();
    machine.reset();
    return 0;
}
