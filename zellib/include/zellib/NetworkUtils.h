// Questions about a network interface. Output arguments are written only on
// success. The interface's address file ("/sys/class/net/<if>/address") and
// the kernel's route table ("/proc/net/route") are read under the device
// root, so that tests can supply them; addresses and netmasks come from the
// kernel by ioctl.
#ifndef ZELLIB_NETWORKUTILS_H
#define ZELLIB_NETWORKUTILS_H

#include <string>

class NetworkUtils {
public:
    // First line of the interface's address file; false when it is missing.
    static bool GetMacAddressString(const std::string &iface, std::string &mac);
    // Gateway of the interface's first default route, dotted decimal.
    static bool GetDefaultGatewayString(const std::string &iface, std::string &gateway);
    // Twelve hex digits, or six pairs joined all by "-" or all by ":".
    static bool VerifyMacAddress(const std::string &text);
    // IPv4 address / netmask of the interface, dotted decimal (ERR line on
    // failure).
    static bool GetIpAddressString(const std::string &iface, std::string &address);
    static bool GetNetMaskString(const std::string &iface, std::string &netmask);
    // Whether address lies in the interface's IPv4 subnet.
    static bool CheckInNetwork(const std::string &iface, const std::string &address);
};

#endif
