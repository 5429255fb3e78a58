// mediacore: the camera's capture and recording daemon.
#include "mediacore.h"

#include "cam_fatal.h"

int main(int argc, char **argv)
{
    DaemonOptions opts;
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (!loopPass()) {
    }
    return shutDown(argv[0]);
}
