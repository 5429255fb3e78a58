// mcuflash: the power microcontroller update daemon.
#include "mcuflash.h"

#include "zelsys/clock.h"

#include <chrono>

int main(int argc, char **argv)
{
    if (mcuStartUp(argc, argv) != 0)
        return -1;
    while (mcuLoopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(500));
    return mcuShutDown();
}
