// offloadd: the camera's transfer-station daemon.
#include "offloadd.h"

#include "cam_fatal.h"
#include "zelsys/clock.h"

#include <chrono>

// Parses the options, installs the fatal signal handlers before startup, then repeats loopPass
// every 100 ms or so until it returns false.
int main(int argc, char **argv)
{
    OffloadOptions opts;
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (loopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(100));
    return shutDown();
}
