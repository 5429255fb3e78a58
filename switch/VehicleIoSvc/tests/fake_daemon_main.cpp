// VehicleIoSvc with its input device played through a FIFO, for the tests
// that run the daemon as a process.
#include "fake_input.h"
#include "vehicleio/VehicleIoDaemon.h"
#include "zellib/LogClient.h"

#include <unistd.h>

int main()
{
    IPC_MessageQueue own(getpid());
    LogClient::Instance()->ProcessName("VehicleIoSvc");
    VehicleIoDaemon daemon(own, [] { return OpenFifoSource(); });
    daemon.Run();
}
