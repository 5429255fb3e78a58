// sensorfab: the sensor FPGA daemon.
#include "sensorfab.h"

#include "cam_fatal.h"
#include "zelsys/clock.h"

#include <chrono>

// Installs the fatal-signal handlers first, then runs loop passes 100 ms apart until power-down.
int main()
{
    installFatalSignalHandlers(nullptr);
    fabStartUp();
    while (fabLoopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(100));
    fabShutDown();
}
