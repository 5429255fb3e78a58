// USB mode changes and directory look-ups (see camcore_tools.h).
#include "camcore_tools.h"

#include "camcore.h"
#include "zelsys/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Records USB mode changes and looks names up in directories. A mode change may update a one-line
// power fact under the root prefix, then returns the journal's result, so a failed store goes
// unreported.
constexpr const char *kPhyFact = "/run/camcore/board/usb_phy_power";

void storePhyPower(int on)
{
    std::string path = zel::RootPath(kPhyFact);
    // Creates each parent in turn, /run first when there is no prefix; mkdir failing on an
    // existing one is harmless.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    const char *text = on ? "1\n" : "0\n";
    ssize_t n = write(fd, text, 2);
    (void)n;
    close(fd);
}

} // namespace

extern "C" {

int usbChangeMode(int mode, int on)
{
    // Turning off any mode but 4 leaves the stored value unchanged.
    if (mode == 4 && !on)
        storePhyPower(0);
    else if (on)
        storePhyPower(1);
    return camcoreJournal("usbChangeMode %d %d", mode, on);
}

int findNameInDirectory(const char *directory, const char *name)
{
    if (!directory || !name || !*name)
        return 0;
    DIR *d = opendir(zel::RootPath(directory).c_str());
    if (!d)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, name) == 0) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

}
