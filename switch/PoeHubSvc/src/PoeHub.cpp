// PoeHubSvc's main loop, its dispatch, the device mapping and the
// port-table dump.
#include "poehubsvc/PoeHub.h"

#include "dcp/NameTables.h"
#include "poehub/DcpText.h"
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "poehub/ProcessHelper.h"
#include "poehubsvc/Tunnel.h"
#include "poehubsvc/rkbaseWatchdog.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>

using namespace std::chrono_literals;

// Takes one message per pass, hands it to the handler for its type, then lets pending ignition and
// shutdown changes and the upgrade check run. Discovery ties addresses to ports by asking
// PortMapSvc; the answers fill ipPortMap_ and the port records, which the upload, unoccupied and
// remove handlers and the dump work on. Setting an address to kUnknownPort makes its next
// discovery ask again, which is how handlers force a fresh lookup. Age-out and port clearing count
// down in IdleSecond, after a pass that found no message.
#define LOG_CNF ZEL_LOC_LOG(SysLogMsg, LVL_CNF)
#define LOG_WRN ZEL_LOC_LOG(SysLogMsg, LVL_WRN)
#define LOG_ERR ZEL_LOC_LOG(SysLogMsg, LVL_ERR)

namespace {

constexpr uint16_t kKavroBase = static_cast<uint16_t>(dcp::DeviceType::KAVROBase);
constexpr uint16_t kOnePieceW = static_cast<uint16_t>(dcp::DeviceType::OnePieceWKAVRO);
constexpr uint16_t kTwoPieceW = static_cast<uint16_t>(dcp::DeviceType::TwoPieceWKAVRO);
constexpr uint16_t kUbiquiti = static_cast<uint16_t>(dcp::DeviceType::Ubiquiti);
constexpr uint16_t kMikrotik = static_cast<uint16_t>(dcp::DeviceType::Mikrotik);

// Where the MAC travels as text, three 4-byte integers come before it (3 * 4 = 12). Its 18 bytes
// leave one beyond the 17 characters of "aa:bb:cc:dd:ee:ff" and end at byte 30, inside the 32-byte
// record.
constexpr size_t kMacTextOffset = 12;
constexpr size_t kMacTextSize = 18;
// Where the MAC travels as six raw bytes, only two integers come before it, so it takes payload
// bytes 8 to 13.
constexpr size_t kMacRawOffset = 8;
constexpr size_t kDeviceRecordSize = 32;

// Vendor prefixes of the vehicle wireless radios.
const uint8_t kMikrotikOui[][3] = {
    {0xE4, 0x8D, 0x8C}, {0xD4, 0xCA, 0x6D}, {0x6C, 0x3B, 0x6B}, {0x4C, 0x5E, 0x0C}, {0x00, 0x0C, 0x42},
};
const uint8_t kUbiquitiOui[][3] = {
    {0xF0, 0x9F, 0xC2}, {0xDC, 0x9F, 0xDB}, {0x80, 0x2A, 0xA8}, {0x68, 0x72, 0x51}, {0x44, 0xD9, 0xE7},
    {0x24, 0xA4, 0x3C}, {0x04, 0x18, 0xD6}, {0x00, 0x27, 0x22}, {0x00, 0x15, 0x6D},
};

// The table length N is deduced, so tables of different lengths share this code without a size
// argument. Only the first three bytes of mac are read and compared.
template <size_t N>
bool ouiMatches(const uint8_t (&list)[N][3], const uint8_t *mac)
{
    for (const auto &oui : list)
        if (memcmp(oui, mac, 3) == 0)
            return true;
    return false;
}

const std::string &msgText(uint16_t type)
{
    return IpcMsgText(type);
}

std::string hexText(unsigned value)
{
    std::ostringstream os;
    os << std::hex << value;
    return os.str();
}


std::string padTo(const std::string &text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Shared and const, while Request takes a pointer to a mutable timespec, so each request passes
// its own copy.
const timespec kRequestTimeout{3, 0};

// The exit status of a wait status (the raw value when it did not exit).
int exitStatus(int status)
{
    // On Linux a program that exits with 1 has the wait status 256, which gives 1 here. The -1 of
    // a failed start does not pass the first test and comes back unchanged.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

// Replaces path's contents with text through a temporary file; false when
// it cannot be written.
bool replaceFile(const std::string &path, const std::string &text)
{
    // The temporary file sits beside the target, so both are in one directory and rename can
    // replace the target in one step; a reader sees the old text or the new one, not a
    // half-written file.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure, because the file would otherwise replace a good one with
    // cut text.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that it runs even after a failed write; the other
    // order would leak the descriptor.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

PoeHub::PoeHub(IPC_MessageQueue &ownQueue, Runner runner) : own_(ownQueue), runner_(std::move(runner))
{
    // An empty std::function would throw when called, so the default is put in place before any
    // handler can reach runProgram.
    if (!runner_)
        runner_ = [](const std::vector<std::string> &argv) { return zel::RunProgram(argv, nullptr); };
    InitPortInfoMap(portInfoMap_);
    portClearCountdown_.fill(0);
    discoveryAgeMap_.reserve(10);
}

PoeHub::~PoeHub()
{
    // Destroying a joinable std::thread ends the process, so the destructor waits here until a
    // running upgrade has finished.
    if (upgrade_.thread && upgrade_.thread->joinable())
        upgrade_.thread->join();
}

// The runner's wait status; -1 with errno set when the program could not be
// started (the runner's exit status 127 included).
int PoeHub::runProgram(const std::vector<std::string> &argv)
{
    int status = runner_(argv);
    // An exit with 127 arrives as wait status 32512 (127 * 256) and becomes -1 with ENOENT.
    // Callers can then test for -1 alone and read errno for the reason.
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        errno = ENOENT;
        return -1;
    }
    return status;
}

// --- the loop ---------------------------------------------------------------

bool PoeHub::Pass()
{
    ZelMsgBase msg;
    bool handled = own_.ReceiveMsg(msg) > 0;
    if (handled)
        Dispatch(msg);
    // Runs after Dispatch and also without a message, so an ignition value stored by onIgnition is
    // looked at in the same pass that received it.
    ApplyPendingStates();
    CheckUpgradeDone(upgrade_);
    return handled;
}

void PoeHub::IdleSecond()
{
    // Entries that reach 0 stay in the map: 0 marks a camera as aged out, and associateCamera
    // looks for exactly that value to start the count again. A camera set to 10 ages out in the
    // tenth idle second.
    for (auto &entry : discoveryAgeMap_) {
        if (entry.second <= 0)
            continue;
        if (--entry.second == 0) {
            LOG_CNF << "KAVRO Camera " << IpToString(entry.first) << " aged out of discovery map";
            // Without this the address would still count as known, and onDiscovery would return
            // early instead of reaching associateCamera, which renews the age.
            ipPortMap_[entry.first] = kUnknownPort;
        }
    }
    for (int port = 0; port < kPortCount; ++port) {
        // 0 means that no countdown runs for the port. A value of 1 drops to 0 in this step and
        // clears the port at once; clearPort runs only on the step from 1 to 0.
        if (portClearCountdown_[static_cast<size_t>(port)] == 0)
            continue;
        if (--portClearCountdown_[static_cast<size_t>(port)] == 0)
            clearPort(port);
    }
}

void PoeHub::Run()
{
    for (;;) {
        // Passes that handle a message skip both the sleep and the countdowns, so a busy queue is
        // drained without delay and a countdown of 30 can last longer than 30 seconds of real
        // time.
        if (!Pass()) {
            zel::GetClock().SleepFor(1s);
            IdleSecond();
        }
    }
}

void PoeHub::Dispatch(ZelMsgBase &msg)
{
    switch (static_cast<IpcMsgType>(msg.type)) {
    case IpcMsgType::UPGRADE_POEHUB:
        HandleUpgradeRequest(upgrade_, msg);
        break;
    case IpcMsgType::SHUTDOWN_KAVRO_BASE:
        onShutdownBase(msg);
        break;
    case IpcMsgType::REPORT_DISCOVERY_EVENT:
        onDiscovery(msg);
        break;
    case IpcMsgType::REPORT_IGNITION_STATE:
        onIgnition(msg);
        break;
    case IpcMsgType::SHUTDOWN_ZR8_DVR:
        onShutdownZr8(msg);
        break;
    case IpcMsgType::DUMP_DEVICE_MAP:
        DumpPortTable();
        rkbaseWatchdog::LogState();
        break;
    case IpcMsgType::NEW_DEVICE_DETECTED:
        onNewDevice(msg);
        break;
    case IpcMsgType::PORT_UNOCCUPIED:
        onPortUnoccupied(msg);
        break;
    case IpcMsgType::SHUTDOWN_STATE_NOTIFICATION:
        onShutdownState(msg);
        break;
    case IpcMsgType::REPORT_UPLOAD_STATE_CHANGE:
        onUploadState(msg);
        break;
    case IpcMsgType::REMOVE_DEVICE:
        onRemoveDevice(msg);
        break;
    case IpcMsgType::RESET_SYSTEM:
        runProgram({"reboot"});
        break;
    case IpcMsgType::BASE_DOCK_STATE:
        onDockState(msg);
        break;
    case IpcMsgType::LOG_LEVEL_REQ:
        ProcessLogLevelMessage(msg, own_);
        break;
    default:
        LOG_WRN << "Unexpected message rcvd: " << static_cast<unsigned>(msg.type);
        break;
    }
}

// --- discovery --------------------------------------------------------------

int PoeHub::requestDevicePort(uint32_t ip)
{
    std::unique_ptr<PeerQueue> portMap = OpenPeer(kPortMapSvc);
    ZelMsgInt req(MsgType(IpcMsgType::GET_DEVICE_PORT_REQ), static_cast<int32_t>(ip));
    timespec timeout = kRequestTimeout;
    // No answer gives the same result as a device that PortMapSvc does not know. An answered value
    // is passed on without a range check, so the caller must test it before using it as a port.
    if (portMap->Request(req, &timeout) <= 0)
        return kUnknownPort;
    return req.Data();
}

int PoeHub::requestMacPort(const std::string &mac, bool &answered)
{
    std::unique_ptr<PeerQueue> portMap = OpenPeer(kPortMapSvc);
    ZelMsgBase req(MsgType(IpcMsgType::FIND_MAC_PORT_REQ));
    // The three integers start as -1; in the answer, which overwrites req, the first one is the
    // port.
    ZelMsgSetPayloadInt(req, 0, -1);
    ZelMsgSetPayloadInt(req, 1, -1);
    ZelMsgSetPayloadInt(req, 2, -1);
    ZelMsgSetPayloadText(req, kMacTextOffset, kMacTextSize, mac);
    req.length = static_cast<int32_t>(kZelMsgHeaderSize + kDeviceRecordSize);
    timespec timeout = kRequestTimeout;
    // The flag tells a missing answer from an answered -1, since the return value is kUnknownPort
    // in both cases.
    answered = portMap->Request(req, &timeout) > 0;
    return answered ? ZelMsgPayloadInt(req, 0) : kUnknownPort;
}

int PoeHub::requestExternalPort()
{
    std::unique_ptr<PeerQueue> portMap = OpenPeer(kPortMapSvc);
    ZelMsgBase req(MsgType(IpcMsgType::EXTERNAL_PORT_REQ));
    timespec timeout = kRequestTimeout;
    if (portMap->Request(req, &timeout) <= 0)
        return kUnknownPort;
    return ZelMsgPayloadInt(req, 0);
}

void PoeHub::onDiscovery(const ZelMsgBase &msg)
{
    uint16_t deviceType = static_cast<uint16_t>(ZelMsgPayloadInt(msg, 0) & 0xFFFF);
    uint32_t ip = static_cast<uint32_t>(ZelMsgPayloadInt(msg, 1));
    std::string ipText = IpToString(ip);

    auto known = ipPortMap_.find(ip);
    // The fast path for a device already tied to a port: no request to PortMapSvc and no change to
    // the record. While the port is watched, the watchdog still has to hear that the base or a
    // camera has shown up. An entry holding -1 falls through to a full lookup.
    if (known != ipPortMap_.end() && known->second >= 0) {
        int port = known->second;
        if (rkbaseWatchdog::isActive(port)) {
            if (deviceType == kKavroBase)
                rkbaseWatchdog::needKavro(port, false);
            else if (deviceType == kOnePieceW || deviceType == kTwoPieceW)
                rkbaseWatchdog::kavroFound(port);
        }
        return;
    }

    LOG_CNF << "Rcvd Discovery: Type = " << hexText(deviceType) << ", IP = " << ipText;
    int port = requestDevicePort(ip);
    // A port such as 7 is turned into kUnknownPort before it is stored, so ipPortMap_ gets only 0
    // to 4 or -1 from here and the code below may index the port table with it.
    if (port != kUnknownPort && !IsValidPort(port)) {
        LOG_ERR << "PortMapSvc reports device at " << ipText << " on invalid port " << port << "; ignored";
        port = kUnknownPort;
    }
    // Stored before the device type is examined, so the branches below that reject a device must
    // set the entry back to kUnknownPort. A device of an unexpected type keeps its port, and its
    // later discoveries take the fast path.
    ipPortMap_[ip] = port;
    if (port == kUnknownPort) {
        LOG_CNF << "Device at " << ipText << " could not be found in PortMapSvc database";
        return;
    }
    LOG_CNF << "Device at " << ipText << " is found at Port " << port;

    if (IsZr8Type(deviceType)) {
        onRecorderDiscovered(port, deviceType, ip);
    } else if (deviceType == kKavroBase) {
        if (!IsPoePort(port)) {
            LOG_ERR << "Discovered KAVRO Wi-Fi base at " << "a non POE port = " << port;
            ipPortMap_[ip] = kUnknownPort;
            return;
        }
        // The record must carry the base type before any camera behind it is accepted, because the
        // camera branch below checks deviceType on the same port.
        POEPortInfo_t &r = portInfoMap_[port];
        r.occupied = PortInfoState::Yes;
        r.upload = PortUploadState::NotStarted;
        r.deviceType = kKavroBase;
        r.ipAddress = ip;
        rkbaseWatchdog::needKavro(port, false);
        sendShutdownStates();
    } else if (deviceType == kOnePieceW || deviceType == kTwoPieceW) {
        rkbaseWatchdog::kavroFound(port);
        if (portInfoMap_[port].deviceType != kKavroBase) {
            // Resetting the entry lets the camera's next discovery try again, so a camera that is
            // heard before its base gets associated once the base is in the port table.
            ipPortMap_[ip] = kUnknownPort;
            LOG_WRN << "KAVRO Wi-Fi camera discovered " << " at a port not connected to a KAVRO Wi-Fi base";
            return;
        }
        associateCamera(port, ip);
    } else {
        LOG_CNF << "Unexpected Device Type: " << hexText(deviceType);
    }
}

// Adds the camera to the port's list once and starts its 10 s age. A camera already listed is
// renewed only if its age has run down to 0; otherwise it just gives a warning. Whenever an age is
// started or renewed, the current states go to PeerBroker, so a returning camera triggers them as
// a new one does.
void PoeHub::associateCamera(int port, uint32_t ip)
{
    auto list = baseCameraMap_.find(port);
    if (list == baseCameraMap_.end()) {
        baseCameraMap_[port].push_back(ip);
        discoveryAgeMap_[ip] = kAgeOutS;
        sendShutdownStates();
        return;
    }
    if (std::find(list->second.begin(), list->second.end(), ip) == list->second.end()) {
        LOG_CNF << "Add this KAVRO Wi-Fi camera " << "to the base association list";
        discoveryAgeMap_[ip] = kAgeOutS;
        list->second.push_back(ip);
        sendShutdownStates();
        return;
    }
    LOG_WRN << "This KAVRO Wi-Fi camera " << "has already been discovered!";
    auto age = discoveryAgeMap_.find(ip);
    if (age != discoveryAgeMap_.end() && age->second == 0) {
        age->second = kAgeOutS;
        sendShutdownStates();
    }
}

void PoeHub::sendShutdownStates()
{
    std::unique_ptr<PeerQueue> broker = OpenPeer(kPeerBroker);
    ZelMsgBase msg(MsgType(IpcMsgType::UPDATE_SHUTDOWN_STATES));
    // The states in effect are sent, not the pending ones: a value that onIgnition has stored but
    // ApplyPendingStates has not yet taken over is not in this message.
    ZelMsgSetPayloadInt(msg, 0, static_cast<int32_t>(run_.shutdownState));
    ZelMsgSetPayloadInt(msg, 1, static_cast<int32_t>(ignitionState_));
    ZelMsgSetPayloadInt(msg, 2, -1);
    msg.length = static_cast<int32_t>(kZelMsgHeaderSize + kDeviceRecordSize);
    broker->SendMsg(msg, 0);
}

// --- port events ------------------------------------------------------------

void PoeHub::onShutdownBase(const ZelMsgBase &msg)
{
    int port = ZelMsgPayloadInt(msg, 0);
    LOG_CNF << "Rcvd " << msgText(msg.type) << ": Port = " << port;
    // The device was told to shut down, so the countdown is 1, against 30 when a base merely
    // vanishes from its port in onPortUnoccupied.
    ReleasePOE_Port(port, kBaseShutdownClearS);
    DumpPortTable();
}

void PoeHub::onIgnition(const ZelMsgBase &msg)
{
    int32_t value = ZelMsgPayloadInt(msg, 0);
    if (value == static_cast<int32_t>(dcp::IgnitionState::off) || value == static_cast<int32_t>(dcp::IgnitionState::on)) {
        // Only noted here; ApplyPendingStates acts on it at the end of the pass. An invalid value
        // is logged and leaves the earlier pending state as it was.
        pendingIgnition_ = static_cast<dcp::IgnitionState>(value);
        return;
    }
    // Values past one byte have no name either.
    std::string name = (value >= 0 && value <= 0xFF) ? DcpValueName(static_cast<dcp::IgnitionState>(value)) : "";
    LOG_WRN << "Invalid ignition switch state: " << name;
}

void PoeHub::onNewDevice(const ZelMsgBase &msg)
{
    int port = ZelMsgPayloadInt(msg, 0);
    const uint8_t *mac = msg.payload + kMacRawOffset;
    LOG_CNF << "Rcvd " << msgText(msg.type) << ": MAC ID = " << MacToString(mac) << ", Port = " << port;
    if (!IsValidPort(port)) {
        LOG_ERR << "Invalid port " << port << " in " << msgText(msg.type) << "; ignored";
        return;
    }
    // Any device marks the port as occupied, but only a radio gets its type here, from the MAC
    // prefix. The type of a recorder or base is filled in by its discovery message.
    portInfoMap_[port].occupied = PortInfoState::Yes;
    bool radio = false;
    if (ouiMatches(kMikrotikOui, mac)) {
        portInfoMap_[port].deviceType = kMikrotik;
        radio = true;
    } else if (ouiMatches(kUbiquitiOui, mac)) {
        portInfoMap_[port].deviceType = kUbiquiti;
        radio = true;
    }
    // A radio's port is remembered so that onUploadState and onRemoveDevice can shut it down
    // later. Everything else is reported to the base watchdog, which is not told about radios.
    if (radio)
        run_.wirelessRadioPort = port;
    else
        rkbaseWatchdog::macDetected(port);
    restartPeerBrokerIfPending();
}

void PoeHub::onPortUnoccupied(const ZelMsgBase &msg)
{
    int port = ZelMsgPayloadInt(msg, 0);
    LOG_CNF << "Rcvd " << msgText(msg.type) << ": Port = " << port;
    if (!IsValidPort(port)) {
        LOG_ERR << "Invalid port " << port << " in " << msgText(msg.type) << "; ignored";
        return;
    }
    POEPortInfo_t &r = portInfoMap_[port];
    // Done before the occupied check, so the departed device's address is looked up afresh at its
    // next discovery even when the port was already marked as unoccupied.
    ipPortMap_[r.ipAddress] = kUnknownPort;
    if (r.occupied != PortInfoState::Yes) {
        LOG_CNF << "Port " << port << " is already unoccupied; nothing to do";
        return;
    }
    if (IsZr8Type(r.deviceType)) {
        LOG_CNF << "Start ZR8 Shutdown";
        zr8Departed();
        // The restart itself waits for the next NEW_DEVICE_DETECTED with a valid port, which calls
        // restartPeerBrokerIfPending.
        restartPeerBrokerPending_ = true;
    } else if (r.deviceType == kKavroBase) {
        LOG_CNF << "Start KAVRO Wi-fi base shutdown";
        ReleasePOE_Port(port, kBaseLeftClearS);
        DumpPortTable();
    } else if (r.deviceType == kUbiquiti || r.deviceType == kMikrotik) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        HandleWirelessRadioShutdown(*rail);
        DumpPortTable();
    } else {
        LOG_CNF << "Device is not a managed type";
        r.occupied = PortInfoState::No;
    }
}

void PoeHub::onUploadState(const ZelMsgBase &msg)
{
    uint16_t deviceType = static_cast<uint16_t>(ZelMsgPayloadInt(msg, 0) & 0xFFFF);
    uint8_t state = static_cast<uint8_t>(ZelMsgPayloadInt(msg, 1) & 0xFF);
    uint32_t ip = static_cast<uint32_t>(ZelMsgPayloadInt(msg, 2));
    std::string mac = ZelMsgPayloadText(msg, kMacTextOffset, kMacTextSize);
    std::string ipText = ip == kNoIpAddress ? "Unknown" : IpToString(ip);
    LOG_CNF << "Rcvd " << msgText(msg.type) << ": device = " << DeviceTypeName(deviceType)
            << ", state = " << DcpValueName(static_cast<dcp::DppUploadState>(state)) << ", ipAddr = " << ipText
            << ", MAC = " << mac;

    using U = dcp::DppUploadState;
    if (state == static_cast<uint8_t>(U::setupEncryptionPath1) || state == static_cast<uint8_t>(U::setupEncryptionPath2)) {
        if (ipText == "0.0.0.0")
            ClearStunnelConfiguration();
        else if (ipText != "Unknown")
            SetupStunnelConfiguration(ipText, state);
        return;
    }
    if (state == static_cast<uint8_t>(U::defineZR8Gateway)) {
        if (ipText != "Unknown")
            defineGateway(ipText);
        return;
    }

    bool answered = false;
    int port = requestMacPort(mac, answered);
    if (!answered || port == kUnknownPort) {
        LOG_WRN << "Failed to find port number for device";
        return;
    }
    if (!IsValidPort(port)) {
        LOG_ERR << "PortMapSvc reports MAC " << mac << " on invalid port " << port << "; ignored";
        return;
    }
    POEPortInfo_t &r = portInfoMap_[port];
    bool uploading = state == static_cast<uint8_t>(U::uploading);
    bool idle = state == static_cast<uint8_t>(U::idle);
    // The steps allowed are NotStarted to Uploading, Uploading to Complete, and Complete back to
    // Uploading. Any other pair changes nothing: idle in NotStarted, for example, does not count
    // as a finished upload.
    if (r.upload == PortUploadState::NotStarted && uploading) {
        r.upload = PortUploadState::Uploading;
    } else if (r.upload == PortUploadState::Uploading && idle) {
        r.upload = PortUploadState::Complete;
        // The end of an upload may have been the last thing that needed the radio, so it is shut
        // down here if a radio port is known and no managed device remains connected.
        if (!AnyManagedDeviceConnected() && run_.wirelessRadioPort != kUnknownPort) {
            std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
            HandleWirelessRadioShutdown(*rail);
            DumpPortTable();
        }
    } else if (r.upload == PortUploadState::Complete && uploading) {
        r.upload = PortUploadState::Uploading;
    }
    // The watchdog gets the state of the record, not that of the message. If the record is Unknown
    // and "uploading" arrives, no step above applies and the watchdog is told false.
    rkbaseWatchdog::isUploading(port, portInfoMap_[port].upload == PortUploadState::Uploading);
}

void PoeHub::defineGateway(const std::string &ip)
{
    int status = runProgram({"/sbin/route", "del", "default"});
    // A failed delete does not stop the add, since there may simply have been no default route to
    // remove. The address is written to gateway.conf after both commands, whatever their results.
    if (status != 0)
        LOG_ERR << "main" << ": failed to delete existing Gateway: " << exitStatus(status);
    status = runProgram({"/sbin/route", "add", "default", "gw", ip});
    if (status != 0)
        LOG_ERR << "main" << ": failed to add new Gateway: " << exitStatus(status);
    replaceFile(zel::RootPath("/var/zel/persist/poehub_config/gateway.conf"), ip);
}

void PoeHub::onRemoveDevice(const ZelMsgBase &msg)
{
    int port = ZelMsgPayloadInt(msg, 0);
    uint32_t ip = static_cast<uint32_t>(ZelMsgPayloadInt(msg, 1));
    LOG_CNF << "Rcvd " << msgText(msg.type) << ": Port = " << port << ", IP Address = " << IpToString(ip)
            << ", MAC = " << MacToString(msg.payload + kMacRawOffset);
    // With no radio known, wirelessRadioPort is -1; the second test keeps a message with port -1
    // from matching it.
    if (port == run_.wirelessRadioPort && port != kUnknownPort) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        HandleWirelessRadioShutdown(*rail);
        DumpPortTable();
    }
    if (ip == 0)
        return;
    auto list = baseCameraMap_.find(port);
    if (list == baseCameraMap_.end())
        return;
    auto it = std::find(list->second.begin(), list->second.end(), ip);
    if (it == list->second.end())
        return;
    list->second.erase(it);
    if (list->second.empty()) {
        // An empty list is removed entirely, so a port in the map has at least one camera, and the
        // next camera takes the first branch of associateCamera. With its last camera gone, the
        // base needs one again, which the watchdog is told with force set.
        baseCameraMap_.erase(list);
        rkbaseWatchdog::needKavro(port, true);
    }
    ipPortMap_[ip] = kUnknownPort;
}

void PoeHub::onDockState(const ZelMsgBase &msg)
{
    // Any value other than 1 counts as undocked. The port is the third integer of the payload, not
    // the first as in most handlers here.
    bool docked = ZelMsgPayloadInt(msg, 0) == 1;
    int port = ZelMsgPayloadInt(msg, 2);
    LOG_CNF << "Kavro is " << (docked ? "Docked on" : "Undocked from") << " Port " << port;
    rkbaseWatchdog::updateDockState(port, docked);
}

// --- dump -------------------------------------------------------------------

void PoeHub::DumpPortTable()
{
    // Without an answer this is -1, which matches no port in the loop, so every row then shows its
    // own occupied state.
    int external = requestExternalPort();
    auto line = [](const std::string &content) { LOG_CNF << " " << content; };
    line("");
    line("Ignition State = " + DcpValueName(ignitionState_) + ", Shutdown State = " + DcpValueName(run_.shutdownState));
    line("Port   Powered   Occupied   Upload State   IP Address        Device Type");
    line("====   =======   ========   ============   ==========        ===========");
    for (int port = 0; port < kPortCount; ++port) {
        const POEPortInfo_t &r = portInfoMap_[port];
        std::string text = std::to_string(port) + "      ";
        text += PortInfoStateToStr(r.powered);
        text += "   ";
        // "External" is padded to 11 characters, the same as a 7-character state text plus 4
        // spaces, so the columns after it stay aligned.
        text += port == external ? std::string("External   ") : std::string(PortInfoStateToStr(r.occupied)) + "    ";
        text += PortUploadStateToStr(r.upload);
        text += "    ";
        text += r.ipAddress == kNoIpAddress ? std::string("---               ") : padTo(IpToString(r.ipAddress), 18);
        if (r.deviceType == kNoDeviceType) {
            text += "---";
        } else {
            std::string name = DeviceTypeName(r.deviceType);
            text += name + std::string(name.size() < 15 ? 15 - name.size() : 1, ' ');
            text += "(" + hexText(r.deviceType) + ")";
        }
        line(text);
        auto cams = baseCameraMap_.find(port);
        if (cams == baseCameraMap_.end())
            continue;
        // The port digit and 42 spaces put the camera's address at offset 43, under the address
        // column of the port rows: 1 + 6 + 7 + 3 + 11 + 11 + 4 = 43.
        for (uint32_t ip : cams->second)
            line(std::to_string(port) + std::string(42, ' ') + padTo(IpToString(ip), 18) + "Wi-fi KAVRO");
    }
    line("wirelessRadioPort: " + std::to_string(run_.wirelessRadioPort));
    line("");
}

// --- time source and DCP-manager restart -------------------------------------

void PoeHub::onRecorderDiscovered(int port, uint16_t deviceType, uint32_t ip)
{
    run_.dvrPort = port;
    POEPortInfo_t &r = portInfoMap_[port];
    r.occupied = PortInfoState::Yes;
    r.upload = PortUploadState::NotStarted;
    r.deviceType = deviceType;
    r.ipAddress = ip;
    // The order is stop, write, start, because ntpd reads its configuration when it starts. If the
    // stop could not be run, the file is left alone and no second daemon is started. Either way
    // the pending PeerBroker restart is dropped.
    if (!StopNTP_daemon()) {
        restartPeerBrokerPending_ = false;
        return;
    }
    std::string conf = "server " + IpToString(ip) + " iburst burst minpoll 3 maxpoll 3\n";
    replaceFile(zel::RootPath("/tmp/poehub_ntpZR8.conf"), conf);
    StartNTP_daemon();
    restartPeerBrokerPending_ = false;
}

bool PoeHub::StopNTP_daemon()
{
    // Only a program that could not be started counts as a failure. start-stop-daemon exits with a
    // non-zero status when no ntpd was running, and that must still let the new one start.
    if (runProgram({"/sbin/start-stop-daemon", "-K", "-q", "-n", "ntpd"}) == -1) {
        // errno is saved first, because the logging calls may overwrite it before it is printed.
        int err = errno;
        LOG_ERR << "Error stopping NTP daemon: (" << err << ") - " << strerror(err);
        return false;
    }
    return true;
}

void PoeHub::StartNTP_daemon()
{
    if (runProgram({"/sbin/start-stop-daemon", "-S", "-q", "-x", "/usr/sbin/ntpd", "--", "-g", "-c",
                    "/tmp/poehub_ntpZR8.conf"}) == -1) {
        int err = errno;
        LOG_ERR << "Error starting NTP daemon: (" << err << ") - " << strerror(err);
    }
}

void PoeHub::restartPeerBrokerIfPending()
{
    // The flag is not cleared here but in onRecorderDiscovered, so until a recorder is discovered
    // each further new device on a valid port restarts PeerBroker again.
    if (!restartPeerBrokerPending_)
        return;
    if (ProcessHelper::RestartProcess(kPeerBroker)) {
        // The endpoint is opened after the restart, and the start message is sent only when
        // RestartProcess reports success.
        std::unique_ptr<PeerQueue> broker = OpenPeer(kPeerBroker);
        broker->SendMsg(ZelMsgBase(MsgType(IpcMsgType::START_PEERBROKER_NOW)), 0);
    } else {
        LOG_CNF << "PeerBroker was inactive when we tried to restart";
    }
}
