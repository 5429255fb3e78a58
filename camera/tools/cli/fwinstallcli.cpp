// fwinstallcli: starts a software upgrade in the upgrade daemon.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        printf("Usage: %s \"full path to upgrade file\"", argv[0]);
        return 0;
    }
    printf("Upgrading system with %s\n", argv[1]);
    camtool::SendText("fwinstall", MSG_KAVRO_UPGRADE, argv[1]);
    return 0;
}
