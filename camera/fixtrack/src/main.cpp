// fixtrack: the camera's GPS and time daemon.
#include "fixtrack.h"

#include "cam_fatal.h"

int main(int argc, char **argv)
{
    FixtrackOptions opts;
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (loopPass()) {
    }
    return shutDown();
}
