// hostcmdd: the camera's command-file daemon.
#include "hostcmdd.h"

#include "cam_fatal.h"
#include "zelsys/clock.h"

#include <chrono>

// Parses the options before anything is started, then repeats the loop pass with a 500 ms sleep
// until it reports the end.
int main(int argc, char **argv)
{
    HostCmdOptions opts;
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (loopPass())
        zel::GetClock().SleepFor(std::chrono::milliseconds(500));
    return shutDown();
}
