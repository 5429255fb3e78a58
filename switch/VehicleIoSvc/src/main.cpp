// VehicleIoSvc: debounces the vehicle inputs and reports them to the
// switch DCP manager. Supervised by runit; no options, no orderly exit.
#include "vehicleio/VehicleIoDaemon.h"
#include "zellib/LogClient.h"

#include <unistd.h>

int main()
{
    IPC_MessageQueue own(getpid());
    LogClient::Instance()->ProcessName("VehicleIoSvc");
    VehicleIoDaemon daemon(own);
    daemon.Run();
}
