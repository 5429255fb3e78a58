// agekeeper: the device-status daemon.
#include "agekeeper.h"

#include "zelsys/clock.h"

#include <chrono>

int main(int argc, char **argv)
{
    if (ageStartUp(argc, argv) != 0)
        return -1;
    // Each pass takes at most one message, so a waiting power-down can sit for 500 ms.
    while (ageLoopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(500));
    return ageShutDown(argv[0]);
}
