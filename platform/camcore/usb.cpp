// USB port calls and the kernel module list (see camcore_usb.h).
#include "camcore_usb.h"

#include "board.h"
#include "camcore.h"
#include "zelsys/root.h"

#include <cstring>
#include <fstream>
#include <string>

extern "C" {

int usbChangeMode(int mode, int arg)
{
    return camcoreJournal("usbChangeMode %d %d", mode, arg);
}

int checkUsbPhyPower(void)
{
    return camcoreBoardValue("usb_phy_power", 0) != 0;
}

int isModuleLoaded(const char *name)
{
    if (!name || !*name)
        return 0;
    std::ifstream in(zel::RootPath("/proc/modules"));
    if (!in)
        return -1;
    std::string line;
    while (std::getline(in, line)) {
        // "<name> <size> <refs> ..." : the first field is the module name
        // the kernel lists modules with '_' where their file names have '-'
        std::string first = line.substr(0, line.find(' '));
        std::string want = name;
        for (auto &c : want)
            if (c == '-')
                c = '_';
        if (first == want)
            return 1;
    }
    return 0;
}

} // extern "C"
