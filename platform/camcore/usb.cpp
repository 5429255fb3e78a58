// USB port calls and the kernel module list (see camcore_usb.h).
#include "camcore_usb.h"

#include "board.h"
#include "camcore.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

extern "C" {

int usbChangeMode(int mode, int arg)
{
    // switching a mode on powers the PHY; turning it off (mode 4) takes
    // effect when the board says so, as the PHY drops its power late
    if (arg) {
        std::string path = zel::RootPath("/run/camcore/board/usb_phy_power");
        for (size_t i = 1; i < path.size(); ++i)
            if (path[i] == '/')
                mkdir(path.substr(0, i).c_str(), 0755);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, "1\n", 2);
            (void)n;
            close(fd);
        }
    }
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
