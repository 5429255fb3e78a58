// Dock and USB facts, sysfs texts and the network calls on the station's
// interface (see camcore_txr.h).
#include "camcore.h"
#include "camcore_txr.h"

#include "board.h"
#include "zelsys/root.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A datagram socket for the interface requests; -1 on failure.
int controlSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        zlog_error(cat, "socket: %s", strerror(errno));
    return fd;
}

bool fillName(struct ifreq &ifr, const char *device)
{
    // The zeroed structure supplies the NUL after the name, which is copied without one.
    memset(&ifr, 0, sizeof ifr);
    // IFNAMSIZ counts the terminating NUL, so a name of exactly that length is refused as well.
    if (!device || strlen(device) >= IFNAMSIZ)
        return false;
    memcpy(ifr.ifr_name, device, strlen(device));
    return true;
}

// One interface request with an IPv4 address (SIOCSIFADDR, SIOCSIFNETMASK).
int setAddress(unsigned long request, const char *text, const char *device)
{
    struct ifreq ifr;
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    // The name and the address are both checked before a socket is opened, so these failures need
    // no cleanup.
    if (!text || !fillName(ifr, device) || inet_pton(AF_INET, text, &sin.sin_addr) != 1)
        return -1;
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    int fd = controlSocket();
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, request, &ifr);
    if (rc != 0)
        zlog_error(cat, "setting %s on %s: %s", text, device, strerror(errno));
    close(fd);
    return rc == 0 ? 0 : -1;
}

// Reads the current flags and writes them back with only the requested bits changed. A bit given
// in both set and clear ends up cleared.
int changeFlags(const char *device, short set, short clear)
{
    struct ifreq ifr;
    if (!fillName(ifr, device))
        return -1;
    int fd = controlSocket();
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | set) & ~clear);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    if (rc != 0)
        zlog_error(cat, "interface flags of %s: %s", device, strerror(errno));
    close(fd);
    return rc == 0 ? 0 : -1;
}

} // namespace

extern "C" {

// The displayed percentage is its own board fact, and the measured battery percentage is passed as
// its default.
int getDispBatteryPercent(void)
{
    return static_cast<int>(camcoreBoardValue("disp_battery_percent", getBatteryPercent()));
}

// Looks for an exact, case-sensitive entry name. A directory that cannot be opened gives 0, the
// same as a missing name.
int findNameInDirectory(const char *directory, const char *name)
{
    if (!directory || !name)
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

// Copies the first line of the file, cut to len - 1 characters and always terminated on success:
// with len 4, "12345" becomes "123". An empty file gives -1, while an empty first line gives an
// empty string and 0.
int getStringValue(const char *path, char *buf, int len)
{
    if (!path || !buf || len <= 0)
        return -1;
    std::ifstream in(zel::RootPath(path));
    std::string line;
    if (!in || !std::getline(in, line))
        return -1;
    // getline has removed the newline already; this drops carriage returns and NUL bytes left at
    // the end of the text.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0'))
        line.pop_back();
    size_t n = line.size() < static_cast<size_t>(len - 1) ? line.size() : static_cast<size_t>(len - 1);
    memcpy(buf, line.data(), n);
    buf[n] = '\0';
    return 0;
}

// Returns a connected socket that the caller must close, or -1. The socket stays non-blocking
// after the connection is made.
int connectWithTimeout(const char *address, int port, int timeoutSec)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (!address || port <= 0 || port > 65535 || inet_pton(AF_INET, address, &sin.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // A non-blocking connect normally reports EINPROGRESS, and the outcome has to be waited for.
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // The socket also becomes ready when the connection fails, so SO_ERROR decides. A timeout
        // of zero or less checks once without waiting.
        rc = poll(&p, 1, timeoutSec > 0 ? timeoutSec * 1000 : 0) == 1 &&
                     getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int isLinkUp(const char *device)
{
    struct ifreq ifr;
    if (!fillName(ifr, device))
        return 0;
    int fd = controlSocket();
    if (fd < 0)
        return 0;
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    close(fd);
    // IFF_UP says the interface is enabled and IFF_RUNNING that it is operational, for example
    // with a cable plugged in. Both are needed for 1.
    return rc == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

// Takes the interface down and up again. If taking it down fails, the second step is skipped.
int restartIface(const char *device)
{
    camcoreJournal("restartIface %s", device ? device : "");
    if (changeFlags(device, 0, IFF_UP) != 0)
        return -1;
    return changeFlags(device, IFF_UP, 0);
}

// Enables the interface once the address is set, so callers need no separate step for that.
int setIpAddr(const char *address, const char *device)
{
    if (setAddress(SIOCSIFADDR, address, device) != 0)
        return -1;
    return changeFlags(device, IFF_UP, 0);
}

int setNetMask(const char *netmask, const char *device)
{
    return setAddress(SIOCSIFNETMASK, netmask, device);
}

int setDefaultGateway(const char *gateway)
{
    struct rtentry rt = {};
    struct sockaddr_in *gw = reinterpret_cast<sockaddr_in *>(&rt.rt_gateway);
    struct sockaddr_in *dst = reinterpret_cast<sockaddr_in *>(&rt.rt_dst);
    struct sockaddr_in *mask = reinterpret_cast<sockaddr_in *>(&rt.rt_genmask);
    gw->sin_family = dst->sin_family = mask->sin_family = AF_INET;
    if (!gateway || inet_pton(AF_INET, gateway, &gw->sin_addr) != 1)
        return -1;
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    int fd = controlSocket();
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, SIOCADDRT, &rt);
    // A route that exists already counts as success, so the call can be repeated.
    if (rc != 0 && errno == EEXIST)
        rc = 0;
    if (rc != 0)
        zlog_error(cat, "default gateway %s: %s", gateway, strerror(errno));
    close(fd);
    return rc == 0 ? 0 : -1;
}

int setMaxMTU(const char *device)
{
    struct ifreq ifr;
    if (!fillName(ifr, device))
        return -1;
    // 1500 bytes is the standard Ethernet payload size.
    ifr.ifr_mtu = 1500;
    int fd = controlSocket();
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, SIOCSIFMTU, &ifr);
    if (rc != 0)
        zlog_error(cat, "MTU of %s: %s", device, strerror(errno));
    close(fd);
    return rc == 0 ? 0 : -1;
}

// Returns 0 when the counter cannot be read, so callers cannot tell that from an interface without
// errors.
unsigned long getTxErrorCnt(const char *device)
{
    if (!device)
        return 0;
    std::ifstream in(zel::RootPath(std::string("/sys/class/net/") + device + "/statistics/tx_errors"));
    unsigned long count = 0;
    if (in >> count)
        return count;
    return 0;
}

} // extern "C"
