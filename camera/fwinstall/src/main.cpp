// fwinstall: the boot-flash and firmware upgrade daemon.
#include "fwinstall.h"

#include "zelsys/clock.h"

#include <chrono>

int main(int argc, char **argv)
{
    if (fwStartUp(argc, argv) != 0)
        return -1;
    while (fwLoopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(500));
    return fwShutDown();
}
