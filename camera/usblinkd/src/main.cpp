// usblinkd: the camera's USB connection daemon.
#include "usblinkd.h"

#include "cam_fatal.h"

int main(int argc, char **argv)
{
    UsbLinkOptions opts;
    if (parseOptions(argc, argv, &opts) != 0)
        return -1;
    installFatalSignalHandlers(nullptr);
    startUp(opts);
    while (loopPass()) {
    }
    return shutDown();
}
