// Interface facts from sysfs, the route table and the kernel.
#include "zellib/NetworkUtils.h"

#include "LibLog.h"
#include "zellib/StringTools.h"

#include "zelsys/root.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

std::string dotted(in_addr addr)
{
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf))
        return std::string();
    return buf;
}

} // namespace

bool NetworkUtils::GetMacAddressString(const std::string &iface, std::string &mac)
{
    std::ifstream in(zel::RootPath("/sys/class/net/" + iface + "/address"));
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    mac = line;
    return true;
}

bool NetworkUtils::GetDefaultGatewayString(const std::string &iface, std::string &gateway)
{
    std::ifstream in(zel::RootPath("/proc/net/route"));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = StringTools::tokenizer(line, '\t');
        if (fields.size() < 3)
            continue;
        // The fields used are interface, destination and gateway. An all-zero destination marks
        // the default route, and the test also passes over the heading line; the first match wins.
        if (fields[0] != iface || fields[1] != "00000000")
            continue;
        char *end = nullptr;
        errno = 0;
        unsigned long value = strtoul(fields[2].c_str(), &end, 16);
        // errno catches overflow where unsigned long has 32 bits, the range test where it has 64.
        if (errno != 0 || end == fields[2].c_str() || value > 0xFFFFFFFFul)
            continue;
        in_addr addr;
        // The kernel prints the network-order word as a host integer, so no htonl is applied: on a
        // little-endian machine a text ending in 0A gives an address beginning with 10.
        addr.s_addr = static_cast<in_addr_t>(value);
        gateway = dotted(addr);
        return true;
    }
    return false;
}

bool NetworkUtils::VerifyMacAddress(const std::string &text)
{
    // "[[:xdigit:]]{12}", or six pairs joined all by "-" or all by ":"
    if (text.size() == 12) {
        for (char c : text)
            if (!isxdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    }
    // text[2] fixes the separator that positions 5, 8, 11 and 14 must repeat, so a mix of "-" and
    // ":" is refused.
    if (text.size() != 17 || (text[2] != '-' && text[2] != ':'))
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool separator = i % 3 == 2;
        if (separator ? text[i] != text[2] : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

namespace {

// SIOCGIFADDR or SIOCGIFNETMASK of iface into out; ERR lines on failure.
bool interfaceAddress(const char *op, const std::string &iface, unsigned long request, std::string &out)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ZLIB_LOG_OP(LVL_ERR, op) << "failed to open socket! " << strerror(errno);
        return false;
    }
    struct ifreq req;
    memset(&req, 0, sizeof req);
    // The zeroed request and the IFNAMSIZ - 1 limit keep ifr_name terminated; a longer name is
    // cut.
    strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    req.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(sock, request, &req);
    close(sock);
    if (rc != 0) {
        ZLIB_LOG_OP(LVL_ERR, op) << "Error in ioctl " << rc;
        return false;
    }
    sockaddr_in sin;
    // Both requests return their result in the same union of ifreq, so one copy serves address and
    // netmask. memcpy avoids reading a sockaddr through another struct type.
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    out = dotted(sin.sin_addr);
    return true;
}

} // namespace

bool NetworkUtils::GetIpAddressString(const std::string &iface, std::string &address)
{
    // __func__ is passed down so that error lines name this method rather than the helper.
    return interfaceAddress(__func__, iface, SIOCGIFADDR, address);
}

bool NetworkUtils::GetNetMaskString(const std::string &iface, std::string &netmask)
{
    return interfaceAddress(__func__, iface, SIOCGIFNETMASK, netmask);
}

bool NetworkUtils::CheckInNetwork(const std::string &iface, const std::string &address)
{
    std::string own, mask;
    if (!GetIpAddressString(iface, own) || !GetNetMaskString(iface, mask))
        return false;
    in_addr ownAddr, maskAddr, given;
    if (!inet_aton(own.c_str(), &ownAddr) || !inet_aton(mask.c_str(), &maskAddr) || !inet_aton(address.c_str(), &given))
        return false;
    return (ownAddr.s_addr & maskAddr.s_addr) == (given.s_addr & maskAddr.s_addr);
}
