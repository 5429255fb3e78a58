// PortGuard: the base's USB dock-line watchdog, a systemd service.
#include "portguard/PortGuard.h"

#include "basecommon/KavroBaseIpc.h"
#include "basecommon/UtilityFunctions.h"

#include <signal.h>
#include <unistd.h>

namespace {

// Runs the port watchdog: sets up signal handling and logging, then steps the state machine until
// it reaches ShuttingDown. SIGINT only raises this flag. The loop turns it into a TERMINATE
// message on the context's own queue, so the machine itself makes the move to ShuttingDown.
volatile sig_atomic_t interrupted = 0;

void onSigint(int)
{
    interrupted = 1;
}

} // namespace

int RunPortGuard()
{
    struct sigaction sa {};
    // The flags stay zero, so without SA_RESTART a blocking call can return early with EINTR and
    // the loop sees the flag sooner.
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    LogClient *log = LogClient::Instance();
    log->Level(log->Level() | LVL_INF);

    auto queue = std::make_shared<IPC_MessageQueue>(getpid());
    auto context = std::make_shared<PortGuardContext>();
    {
        PortGuardMachine machine(PortGuardState::Start, queue, context);
        RegisterPortGuard(machine);
        UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::READY);
        while (machine.CurrentState() != PortGuardState::ShuttingDown) {
            int r = machine.execute();
            if (interrupted) {
                interrupted = 0;
                context->ownQueue->SendMsg(ZelMsgBase(TERMINATE), 0);
            }
            if (r == 0)
                zel::GetClock().SleepFor(std::chrono::seconds(1));
            // Sent after every pass, idle ones included, so a pass that hangs stops the
            // keep-alives.
            UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::WATCHDOG);
        }
        PGRD_LOG(LVL_INF) << "Shutting down";
        UtilityFunctions::NotifySystemd(UtilityFunctions::SystemdStatus::STOPPING);
    }
    context.reset();
    return 0;
}

int main()
{
    return RunPortGuard();
}
