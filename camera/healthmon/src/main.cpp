// healthmon: the diagnostics daemon.
#include "healthmon.h"

#include "cam_fatal.h"
#include "zelsys/clock.h"

#include <chrono>

// Runs the daemon: installs the fatal signal handlers before start-up, then alternates one loop
// pass with a 500 ms sleep until power-down.
int main()
{
    installFatalSignalHandlers(nullptr);
    healthStartUp();
    while (healthLoopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(500));
    return healthShutDown();
}
