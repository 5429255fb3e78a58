// AirLinkSvc: the base's access-point daemon. Takes no arguments; ends on
// SHUTTING_DOWN or TERMINATE (sent to itself after SIGINT).
#include "airlinksvc/AirLinkSvc.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// Runs the state machine until it reaches ShuttingDown. SIGINT only sets a flag; the loop turns it
// into a TERMINATE message on the daemon's own queue, so an interrupt takes the same way out as a
// requested shutdown.
volatile sig_atomic_t g_interrupted = 0;

void onInterrupt(int)
{
    g_interrupted = 1;
}

} // namespace

int main()
{
    using airlink::AirLinkSvcState;

    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so a blocking system call can return early on SIGINT
    // and let the loop see the flag.
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    auto queue = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
    LogClient::Instance()->ProcessName(kavro::kAirLinkSvc);
    LogClient::Instance()->Level(LogClient::Instance()->Level() | LVL_INF);

    auto context = std::make_shared<airlink::AirLinkSvcContext>();
    auto machine = std::make_unique<airlink::AirLinkStateMachine>(AirLinkSvcState::Start, queue, context);
    airlink::RegisterHandlers(*machine);

    while (machine->CurrentState() != AirLinkSvcState::ShuttingDown) {
        int result = machine->execute();
        if (g_interrupted) {
            // Cleared before sending, so a further SIGINT in between sets it again instead of
            // being lost.
            g_interrupted = 0;
            ZelMsgBase terminate(TERMINATE);
            context->ownQueue->SendMsg(terminate, SEND_NONE);
        }
        // The pause keeps repeated results of 0 from spinning the loop.
        if (result == 0)
            zel::GetClock().SleepFor(std::chrono::seconds(1));
    }

    printf("Shutting down\n");
    fflush(stdout);
    // The machine was given the context, so it goes first; the context's destructor then joins the
    // station monitor.
    machine.reset();
    context.reset();
    return 0;
}
