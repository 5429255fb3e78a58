// panelctl, the camera's user interface daemon.
#include "panelctl.h"

int main(int argc, char **argv)
{
    return panelctlMain(argc, argv);
}
