// Bring-up of the transfer station's USB network adapter: dock and undock,
// device search, the station's configuration from its driver attributes,
// DHCP or static addressing, the link wait, restarts and recovery with
// errors 37, 502 and 503, and the soft re-dock on signal 44.
#include "offloadd.h"

#include "camcore.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kKernelSignal = 44;

// Bring-up state kept between loop passes and across undock and redock. Each counter lasts until
// the step that resets it: stationDock refills the search and DHCP budgets, and a successful
// stationSetupStep zeroes the restart counters.
struct Station {
    // While true, the next recovery() raises 502 and toggles USB. That call sets it false, so
    // later calls just refill the DHCP attempts.
    bool recoveryArmed = true;
    bool softRedockPending = false;
    int dhcpAttemptsLeft = 3;
    int dhcpTries = 0;
    int reenumerationsLeft = 3;
    int linkRestarts = 0;
    int txErrorRestarts = 0;
    // Error count at the last restart; stationConnectFailed acts again once the adapter's count
    // has risen above it.
    unsigned long lastTxErrors = 0;
    bool phyCheck = false;
    bool raised37 = false, raised502 = false, raised503 = false;
} st;

// One slot with zero for none, so several signals before the next pass count as one.
volatile sig_atomic_t g_kernelSignal; // set by the handler only

void processKernelSignal(int sig)
{
    // Recording the number is all the handler does, because logging and message sending are not
    // async-signal-safe. stationKernelSignalCheck acts on it later from the loop pass.
    g_kernelSignal = sig;
}

bool &raisedFlag(int code)
{
    // Codes other than 37 and 502 share the 503 flag, so a new error code needs its own flag and
    // branch here.
    return code == 37 ? st.raised37 : code == 502 ? st.raised502 : st.raised503;
}

// MSG_ERROR once per change of the raised flag.
void raiseError(int code)
{
    bool &f = raisedFlag(code);
    if (!f)
        send_int_msg("lifecycled", MSG_ERROR, code);
    f = true;
}

// Sends nothing unless the error is raised, so stationUndock and stationLinkStep can call it
// without checking first.
void clearError(int code)
{
    bool &f = raisedFlag(code);
    if (f)
        send_int_msg("lifecycled", MSG_ERROR_CLEARED, code);
    f = false;
}

std::string attrPath(const char *attr)
{
    // With eth0 found, "/zel/active" becomes /sys/class/net/eth0/zel/active. The result is a
    // device path, so code that opens it directly must root it, as setKernelSignalHandler does.
    return std::string(kNetDir) + "/" + netDeviceName + attr;
}

template <size_t N> void readAttr(const char *attr, char (&out)[N])
{
    memset(out, 0, N);
    getStringValue(attrPath(attr).c_str(), out, static_cast<int>(N));
}

void toggleUsb()
{
    // The order matters: the pair ends in mode 0, which is also where stationDock leaves the port.
    usbChangeMode(1, 1);
    usbChangeMode(0, 1);
}

// The device's IPv4 address or netmask as text ("0.0.0.0" when none).
std::string ifaceAddress(unsigned long request)
{
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", netDeviceName);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // This default also stands for a failed query, so stationSetupStep treats that the same as a
    // missing lease.
    std::string out = "0.0.0.0";
    if (fd >= 0 && ioctl(fd, request, &ifr) == 0) {
        char text[INET_ADDRSTRLEN];
        // Both requests fill a socket address in the same union, so the netmask can be read
        // through ifr_addr too.
        auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            out = text;
    }
    if (fd >= 0)
        close(fd);
    return out;
}

void setKernelSignalHandler()
{
    struct sigaction sa = {};
    sa.sa_handler = processKernelSignal;
    sigemptyset(&sa.sa_mask);
    // The handler goes in before the process id is published, because the default action of this
    // signal would end the daemon.
    sigaction(kKernelSignal, &sa, nullptr);
    std::string path = zel::RootPath(attrPath("/zel/offld_pid"));
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        zlog_error(cat, "could not open %d - %s", errno, strerror(errno));
        return;
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // The terminating NUL is written too: for process id 1234, n is 4 and five bytes go out.
    if (fwrite(text, 1, static_cast<size_t>(n) + 1, f) != static_cast<size_t>(n) + 1)
        zlog_error(cat, "write %d - %s", errno, strerror(errno));
    fclose(f);
}

bool createTransferDirectory()
{
    std::string dir = zel::RootPath(kTransferDir);
    struct stat sb;
    if (stat(dir.c_str(), &sb) == 0)
        return true;
    if (errno != ENOENT) {
        zlog_error(cat, "stat() Error: %d - %s", errno, strerror(errno));
    } else if (mkdir(dir.c_str(), 0777) == 0) {
        // mkdir's mode is reduced by the umask, so the full permissions are set again explicitly.
        chmod(dir.c_str(), 0777);
        return true;
    } else {
        zlog_error(cat, "Error creating transfer directory: %d - %s", errno, strerror(errno));
    }
    zlog_error(cat, "failed to create transfer directory");
    return false;
}

void recovery()
{
    // Refilled before the armed test, so DHCP retries go on without end: after three passes
    // without a lease the fourth lands here, and the next three run udhcpc again.
    st.dhcpAttemptsLeft = 3;
    if (!st.recoveryArmed)
        return;
    raiseError(502);
    st.softRedockPending = false;
    st.recoveryArmed = false;
    zlog_warn(cat, "USB net device recovery triggered... (will continue DHCP retries without logging)");
    toggleUsb();
    st.phyCheck = true;
}

void logStationParams()
{
    const struct xferStationCfg &c = xferStationCfg;
    zlog_info(cat, "=== Xfer station params ===");
    zlog_info(cat, "DHCP:           %s", c.dhcp ? "enabled" : "disabled");
    zlog_info(cat, "Kavro ip:       %s", c.cameraAddress);
    zlog_info(cat, "Netmask:        %s", c.netmask);
    zlog_info(cat, "Gateway:        %s", c.gateway);
    zlog_info(cat, "Server ip:      %s", c.serverAddress);
    zlog_info(cat, "Server port:    %d", c.serverPort);
    zlog_info(cat, "Slot id:        %d", c.slotId);
    zlog_info(cat, "Room id:        %s", c.roomNumber);
    zlog_info(cat, "Station id:     %s", c.stationNumber);
    zlog_info(cat, "===========================");
}

} // namespace

int runProgram(std::initializer_list<std::string> argv)
{
    int rc = zel::RunProgram(std::vector<std::string>(argv));
    if (rc != 0)
        zlog_warn(cat, "%s ended with status %d", argv.begin()->c_str(), rc);
    return rc;
}

void removeModuleIfLoaded(const char *module)
{
    std::ifstream in(zel::RootPath("/proc/modules"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(module) != std::string::npos) {
            runProgram({"rmmod", module});
            return;
        }
    }
}

int SetXferStationActivityLED(int value)
{
    setValue(attrPath("/zel/active").c_str(), value);
    return 0;
}

void SoftResetLan7500()
{
    zlog_warn(cat, "Reset LAN7500!");
    setValue(attrPath("/zel/softreset").c_str(), 1);
}

// The slot is the low four bits of the last MAC byte: an address ending in 2b gives 0x0B, slot 11.
// On failure *slot is left untouched.
int getSlotId(const char *device, uint8_t *slot)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        zlog_error(cat, "failed to open socket: %d - %s", errno, strerror(errno));
        return -1;
    }
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", device);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc != 0) {
        zlog_error(cat, "%s() - could not get mac address of %s!!!", __func__, device);
        return -1;
    }
    *slot = static_cast<uint8_t>(ifr.ifr_hwaddr.sa_data[5]) & 0x0F;
    return 0;
}

void stationDock()
{
    offload.metricsAccepted = true;
    usbChangeMode(4, 0);
    runProgram({"modprobe", "smsc75xx"});
    runProgram({"modprobe", "smsc95xx"});
    usbChangeMode(0, 1);
    // A dock message in another state reloads the drivers and sets the USB mode but leaves the
    // bring-up in progress alone.
    if (Txr_GetCurrentState() == TXR_IDLE) {
        // After a soft redock recovery stays disarmed, so failed DHCP attempts then neither raise
        // 502 nor toggle USB again.
        st.recoveryArmed = !st.softRedockPending;
        st.dhcpAttemptsLeft = 3;
        sync();
        Txr_ChangeState(TXR_WAIT_DEVICE);
        // stationWaitDeviceStep takes a non-empty name as "device found", so the name of the last
        // dock has to go.
        netDeviceName[0] = '\0';
        restartStateTimer();
        offload.exportFailures = 0;
        st.reenumerationsLeft = 3;
    }
    st.softRedockPending = false;
    st.phyCheck = true;
}

void stationUndock()
{
    removeModuleIfLoaded("smsc75xx");
    removeModuleIfLoaded("smsc95xx");
    offload.chargedState = 1;
    offload.downloadedVersion[0] = '\0';
    metricsQueueFlush();
    // During a soft redock with recovery already used up, 502 stays raised, so the error does not
    // flicker off and on. Otherwise the undock clears it.
    if (st.raised502 && (st.recoveryArmed || !st.softRedockPending))
        clearError(502);
    clearError(37);
    clearError(503);
    if (Txr_GetCurrentState() != TXR_STAGING) {
        closeBackendSocket();
        cancelTxrThreads();
    }
    Txr_ChangeState(TXR_IDLE);
    offload.announced = false;
}

void stationKernelSignalCheck()
{
    int sig = g_kernelSignal;
    if (!sig)
        return;
    g_kernelSignal = 0;
    zlog_info(cat, "%s: %d", "processKernelSignal", sig);
    // A signal seen before the station is configured, or on another dock type, is dropped: it was
    // already cleared above.
    if (Txr_GetCurrentState() < TXR_READY_TO_STAGE || getDockType() != 'T')
        return;
    st.softRedockPending = true;
    zlog_warn(cat, "!! LAN7500 driver unbound, soft redocking !!");
    const char *self = getProcessName();
    // The undock must come first, since stationDock restarts the device search only from TXR_IDLE.
    // The pending flag is already set, so both handlers can tell this from a real undocking.
    send_msg(self, MSG_UNDOCKED, nullptr, 0);
    send_msg(self, MSG_TXR_STATION_DOCK, nullptr, 0);
}

void stationIdleStep()
{
    // Mode 4 is requested again on each idle pass until checkUsbPhyPower returns zero, which ends
    // the check.
    if (!st.phyCheck)
        return;
    if (checkUsbPhyPower())
        usbChangeMode(4, 0);
    else
        st.phyCheck = false;
}

void stationWaitDeviceStep()
{
    if (findNameInDirectory(kNetDir, "eth0")) {
        zlog_info(cat, "Official Transfer Station");
        snprintf(netDeviceName, sizeof netDeviceName, "eth0");
    } else if (findNameInDirectory(kNetDir, "usb0")) {
        zlog_info(cat, "LAN7500 USB module");
        snprintf(netDeviceName, sizeof netDeviceName, "usb0");
    } else if (stateTimerSeconds() > 24) {
        // Each round lasts about 25 seconds. Three rounds toggle USB, so error 37 comes after
        // about 100 seconds without a device, and the search still goes on.
        if (st.reenumerationsLeft > 0) {
            zlog_warn(cat, "Docked on a Transfer Station but no USB net device yet");
            toggleUsb();
            --st.reenumerationsLeft;
        } else if (!st.raised37) {
            zlog_error(cat, "Docked on a Transfer Station but no USB net device, waiting for device...");
            raiseError(37);
        }
        // Without a fresh timer, the following passes would use up the remaining rounds at once.
        restartStateTimer();
    }
    if (netDeviceName[0]) {
        clearError(37);
        send_msg_to_subsc(MSG_TXR_DEVICE_FOUND, nullptr, 0);
    }
}

void stationDeviceFound()
{
    struct xferStationCfg &c = xferStationCfg;
    memset(&c, 0, sizeof c);
    // A positive value selects static addressing; zero or a negative result selects DHCP.
    long staticIp = getHexValue(attrPath("/zel/static_ip_hex").c_str());
    if (staticIp > 0) {
        c.dhcp = 0;
        readAttr("/zel/static_ip", c.cameraAddress);
        readAttr("/zel/netmask", c.netmask);
        readAttr("/zel/gateway", c.gateway);
    } else {
        zlog_info(cat, "No static IP address, using dhcp");
        c.dhcp = 1;
    }
    readAttr("/zel/server_ip", c.serverAddress);
    char port[16] = "";
    readAttr("/zel/server_port", port);
    c.serverPort = atoi(port);
    uint8_t slot = 0;
    // Without a hardware address the slot stays 0 from the memset.
    if (getSlotId(netDeviceName, &slot) == 0)
        c.slotId = slot;
    readAttr("/zel/room_number", c.roomNumber);
    readAttr("/zel/station_number", c.stationNumber);
    // The state is left as it was, so bring-up does not advance without the directory that holds
    // the message files.
    if (!createTransferDirectory())
        return;
    Txr_ChangeState(TXR_READY_TO_STAGE);
    setKernelSignalHandler();
    send_msg_to_subsc(MSG_READY_TO_STAGE, nullptr, 0);
}

void stationSetupStep()
{
    struct xferStationCfg &c = xferStationCfg;
    bool ok = false;
    if (c.dhcp) {
        if (st.dhcpAttemptsLeft <= 0) {
            if (st.recoveryArmed)
                zlog_warn(cat, "Initial DHCP attempts were not successful...");
            recovery();
            return;
        }
        --st.dhcpAttemptsLeft;
        // -n makes udhcpc give up without a lease and -q makes it exit once it has one. Success is
        // judged by the address read back, not by the exit status.
        runProgram({"udhcpc", "-n", "-q", "-i", netDeviceName});
        ++st.dhcpTries;
        std::string address = ifaceAddress(SIOCGIFADDR);
        snprintf(c.cameraAddress, sizeof c.cameraAddress, "%s", address.c_str());
        if (address == "0.0.0.0") {
            if (st.recoveryArmed)
                zlog_warn(cat, "No DHCP lease obtained...retrying");
            return;
        }
        snprintf(c.netmask, sizeof c.netmask, "%s", ifaceAddress(SIOCGIFNETMASK).c_str());
        zlog_info(cat, "DHCP success after %d tries...", st.dhcpTries);
        st.dhcpTries = 0;
        ok = true;
    } else {
        ok = setIpAddr(c.cameraAddress, netDeviceName) >= 0;
        // The call stands before "&& ok" so that the netmask is set even when setting the address
        // failed.
        ok = setNetMask(c.netmask, netDeviceName) >= 0 && ok;
        if (setDefaultGateway(c.gateway) < 0)
            zlog_warn(cat, "Could not set the default gateway!");
    }
    if (setMaxMTU(netDeviceName) < 0)
        ok = false;
    logStationParams();
    // Sent before ok is tested, so factlog also gets the configuration of a failed setup.
    send_msg("factlog", MSG_XFR_CONFIG_COMPLETE, &c, sizeof c);
    if (!ok) {
        recovery();
        return;
    }
    if (st.raised502) {
        // Success after a recovery arms it again, so a later failure gets the full treatment.
        clearError(502);
        st.recoveryArmed = true;
    }
    zlog_info(cat, "backend server can be found here: ipAddr = %s, portNum = %d", c.serverAddress, c.serverPort);
    Txr_ChangeState(TXR_WAIT_LINK_UP);
    restartStateTimer();
    runProgram({"/etc/start_sshd", "start"});
    st.txErrorRestarts = 0;
    st.linkRestarts = 0;
    st.lastTxErrors = 0;
}

void stationLinkStep()
{
    if (isLinkUp(netDeviceName)) {
        Txr_ChangeState(TXR_READY_TO_CONNECT);
        restartStateTimer();
        return;
    }
    if (stateTimerSeconds() < 5 || getDockType() != 'T')
        return;
    zlog_warn(cat, "Link did not come within %u secs restarting %s", 5u, netDeviceName);
    if (restartIface(netDeviceName) < 0) {
        raiseError(502);
        Txr_ChangeState(TXR_IDLE);
        return;
    }
    clearError(502);
    // With five seconds a round, the tenth restart comes after about 50 seconds and gives up with
    // 503. The link coming up does not reset the count.
    if (++st.linkRestarts >= 10) {
        raiseError(503);
        Txr_ChangeState(TXR_IDLE);
    }
    restartStateTimer();
}

void stationConnectFailed()
{
    unsigned long count = getTxErrorCnt(netDeviceName);
    // With a last count of 0, a count of 5 restarts the interface; 5 again does nothing, and 7
    // restarts it once more.
    if (count <= st.lastTxErrors || getDockType() != 'T')
        return;
    zlog_warn(cat, "%lu TX errors detected, restarting %s", count, netDeviceName);
    bool failed = restartIface(netDeviceName) < 0;
    if (failed)
        raiseError(502);
    else
        clearError(502);
    ++st.txErrorRestarts;
    st.lastTxErrors = count;
    // Tested before the plain failure, so a tenth restart that also failed raises both 502 and
    // 503.
    if (st.txErrorRestarts >= 10) {
        raiseError(503);
        Txr_ChangeState(TXR_IDLE);
    } else if (failed) {
        Txr_ChangeState(TXR_IDLE);
    } else {
        Txr_ChangeState(TXR_WAIT_LINK_UP);
        restartStateTimer();
        st.linkRestarts = 0;
    }
}
