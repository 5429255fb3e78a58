// PoeHubSvc: the switch manager daemon, supervised by runit. No options,
// no orderly exit: it runs until the switch reboots or suspends.
#include "poehubsvc/PoeHub.h"
#include "poehubsvc/Tunnel.h"
#include "zellib/LogClient.h"

#include <unistd.h>

int main()
{
    IPC_MessageQueue own(getpid());
    LogClient::Instance()->ProcessName("PoeHubSvc");
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << " started";
    CheckStunnelConfiguration();
    PoeHub hub(own);
    hub.Run();
}
