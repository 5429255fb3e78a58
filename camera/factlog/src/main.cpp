// factlog: the camera's metadata daemon.
#include "factlog.h"

#include "cam_fatal.h"

int main(int argc, char **argv)
{
    FactlogOptions opts;
    // A nonzero result ends the program here, before any signal handler is installed or startUp
    // runs.
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (loopPass()) {
    }
    return shutDown();
}
