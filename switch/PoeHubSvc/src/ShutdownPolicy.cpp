// The vehicle shutdown and suspend policy: departures and shutdown
// notifications start per-port clear countdowns; ignition and shutdown-state
// changes are applied at the end of a pass; the last countdown's expiry with
// every PoE port off suspends the switch through RailSvc.
#include "dcp/NameTables.h"
#include "poehub/DcpText.h"
#include "poehub/IpcMsgType.h"
#include "poehub/ProcessHelper.h"
#include "poehubsvc/PoeHub.h"
#include "poehubsvc/rkbaseWatchdog.h"
#include "zellib/LogClient.h"

#include <signal.h>

// Decides when ports lose or regain power around a vehicle shutdown and when the switch itself
// suspends. The message handlers store a requested shutdown state for later but release a
// departing device's port at once, with a countdown. ApplyPendingStates compares the pending
// states with the current ones and runs the change steps, which read the port table and the
// countdowns. clearPort finishes a port and, once the PoE ports are recorded as off and no
// recorder holds a fixed port, calls suspendSwitch.
#define LOG_CNF ZEL_LOC_LOG(SysLogMsg, LVL_CNF)
#define LOG_WRN ZEL_LOC_LOG(SysLogMsg, LVL_WRN)
#define LOG_ERR ZEL_LOC_LOG(SysLogMsg, LVL_ERR)

namespace {

constexpr uint8_t kPending = static_cast<uint8_t>(dcp::DppShutDownState::pending);
constexpr uint8_t kCancelled = static_cast<uint8_t>(dcp::DppShutDownState::cancelled);
constexpr uint8_t kNow = static_cast<uint8_t>(dcp::DppShutDownState::now);
constexpr uint8_t kUndefined = static_cast<uint8_t>(dcp::DppShutDownState::undefined);

} // namespace

// Message 17, and a recorder's port left: releases the recorder's port and
// starts its 30 s countdown.
void PoeHub::zr8Departed()
{
    std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
    // dvrPort survives the release, so it still indexes the countdown here. A second departure of
    // the same recorder returns false and leaves the running countdown alone.
    if (HandleZR8Shutdown(*rail)) {
        portClearCountdown_[static_cast<size_t>(run_.dvrPort)] = kZr8ClearS;
        DumpPortTable();
    }
}

void PoeHub::onShutdownZr8(const ZelMsgBase &msg)
{
    LOG_CNF << "Rcvd " << IpcMsgText(msg.type);
    zr8Departed();
}

void PoeHub::onShutdownState(const ZelMsgBase &msg)
{
    // Only the low byte counts, so a payload of 0x103 is taken as 3.
    uint8_t state = static_cast<uint8_t>(ZelMsgPayloadInt(msg, 0) & 0xFF);
    std::string mac = ZelMsgPayloadText(msg, 12, 18);
    if (state > kNow) {
        LOG_WRN << "Invalid shutdown state " << static_cast<unsigned>(state) << " from MAC = " << mac << "; ignored";
        return;
    }
    // Stored before the port lookup, so the state is applied at the next ApplyPendingStates even
    // when the device cannot be located.
    pendingShutdown_ = state;
    LOG_CNF << "Rcvd " << IpcMsgText(msg.type) << ": MAC = " << mac
            << ", type = " << DcpValueName(static_cast<dcp::DppShutDownState>(state));

    bool answered = false;
    int port = requestMacPort(mac, answered);
    if (!answered) {
        LOG_WRN << "Failed to determine port where device with MAC = " << mac << " is located";
        return;
    }
    if (port == kUnknownPort)
        return;
    if (!IsValidPort(port)) {
        LOG_ERR << "PortMapSvc reports MAC " << mac << " on invalid port " << port << "; ignored";
        return;
    }
    LOG_CNF << "MAC " << mac << " is found on port " << port;
    if (port == run_.dvrPort) {
        LOG_CNF << "Port " << port << " is connected to the ZR8";
        if (state == kNow) {
            // HandleZR8Shutdown asks shutdownActive whether to cut the port's power, so the state
            // is now for that call only. Restoring the old one keeps the difference from
            // pendingShutdown_ that makes ApplyPendingStates run the full change.
            dcp::DppShutDownState saved = run_.shutdownState;
            run_.shutdownState = dcp::DppShutDownState::now;
            zr8Departed();
            run_.shutdownState = saved;
        }
    } else if (IsPoePort(port) && state == kNow) {
        LOG_CNF << "Port " << port << " is connected to the KAVRO Wi-Fi base";
        ReleasePOE_Port(port, kBaseShutdownClearS);
        DumpPortTable();
    }
}

void PoeHub::ApplyPendingStates()
{
    // Ignition goes first: its step judges by the old shutdown state, and the shutdown step then
    // sees the new ignition. If ignition off and pending arrive in the same pass,
    // applyShutdownChange already finds the ignition off and can power the ports down.
    if (pendingIgnition_ != ignitionState_)
        applyIgnitionChange();
    if (pendingShutdown_ != static_cast<uint8_t>(run_.shutdownState))
        applyShutdownChange();
}

void PoeHub::applyIgnitionChange()
{
    dcp::IgnitionState from = ignitionState_;
    dcp::IgnitionState to = pendingIgnition_;
    LOG_CNF << "Ignition State Changed: " << DcpValueName(static_cast<dcp::DppIgnitionState>(from)) << " to "
            << DcpValueName(static_cast<dcp::DppIgnitionState>(to));
    if (from == dcp::IgnitionState::on && to == dcp::IgnitionState::off && shutdownActive()) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        for (int port = 2; port <= 4; ++port) {
            POEPortInfo_t &r = portInfoMap_[port];
            // Ports with a running countdown are skipped, as their device may still be going down
            // and clearPort will finish them.
            if (r.powered != PortInfoState::Yes || r.occupied != PortInfoState::No ||
                portClearCountdown_[static_cast<size_t>(port)] != 0)
                continue;
            sendPower(*rail, port, 0);
            r.powered = PortInfoState::No;
        }
    } else if (from == dcp::IgnitionState::off && to == dcp::IgnitionState::on &&
               run_.shutdownState == dcp::DppShutDownState::cancelled) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        PowerOnPOE_Ports(*rail);
    }
    ignitionState_ = to;
}

// A recorder on port 0 or 1 whose record still shows it.
bool PoeHub::zr8HoldsFixedPort()
{
    int port = run_.dvrPort;
    if (port != 0 && port != 1)
        return false;
    // dvrPort keeps its value after a departure, so the record decides whether the recorder is
    // still there.
    const POEPortInfo_t &r = portInfoMap_[port];
    return r.occupied == PortInfoState::Yes && IsZr8Type(r.deviceType);
}

// Reads the table, so it tells what was requested, not what RailSvc confirmed; an Unknown port
// counts as not off.
bool PoeHub::allPoePortsOff()
{
    for (int port = 2; port <= 4; ++port)
        if (portInfoMap_[port].powered != PortInfoState::No)
            return false;
    return true;
}

void PoeHub::applyShutdownChange()
{
    uint8_t from = static_cast<uint8_t>(run_.shutdownState);
    uint8_t to = pendingShutdown_;
    LOG_CNF << "Shutdown State Changed: " << DcpValueName(run_.shutdownState) << " to "
            << DcpValueName(static_cast<dcp::DppShutDownState>(to));
    if (to == kPending || to == kNow) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        if (ignitionState_ == dcp::IgnitionState::off) {
            DumpPortTable();
            if (NoManagedDeviceConnected())
                PowerOffPOE_Ports(*rail);
            // With the PoE ports already off, there may be no departure left to start a countdown,
            // so port 2 gets one of 1 to bring about clearPort's suspend check.
            if (allPoePortsOff() && !zr8HoldsFixedPort())
                portClearCountdown_[2] = 1;
        }
        if (to == kNow) {
            LOG_CNF << "Shutdown initiated, stopping rkbase watchdog";
            rkbaseWatchdog::stop();
        }
    } else if (to == kCancelled && from != kUndefined && from != kCancelled) {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        if (from == kNow) {
            LOG_CNF << "Changing Now to Cancelled, check for base shutting down";
            // A running countdown marks a port whose device is going down. The port is switched
            // off and recorded as No, so PowerOnPOE_Ports below turns it on again and the device
            // restarts; zeroing the countdown ends the pending clear.
            for (int port = 2; port <= 4; ++port) {
                if (portClearCountdown_[static_cast<size_t>(port)] <= 0)
                    continue;
                sendPower(*rail, port, 0);
                portInfoMap_[port].powered = PortInfoState::No;
                portClearCountdown_[static_cast<size_t>(port)] = 0;
                rkbaseWatchdog::portPoweredDown(port);
            }
        }
        PowerOnPOE_Ports(*rail);
    }
    run_.shutdownState = static_cast<dcp::DppShutDownState>(to);
}

void PoeHub::suspendSwitch(PeerQueue &rail)
{
    LOG_CNF << "Entering syspend mode...";
    rkbaseWatchdog::stop();
    // udhcpd writes its lease file on SIGUSR1, so this goes out before the suspend request.
    ProcessHelper::SendProcessSignal("udhcpd", SIGUSR1);
    // An unknown recorder port is sent as 1.
    ZelMsgInt msg(MsgType(IpcMsgType::SUSPEND_POEHUB), run_.dvrPort == kUnknownPort ? 1 : run_.dvrPort);
    if (!rail.SendMsg(msg, 0))
        LOG_ERR << "Error sending SUSPEND_POEHUB message to RailSvc process";
}

void PoeHub::clearPort(int k)
{
    LOG_CNF << "Clear Port " << k;
    std::unique_ptr<PeerQueue> portMap = OpenPeer(kPortMapSvc);
    std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
    ZelMsgInt clear(MsgType(IpcMsgType::CLEAR_PORT_CONNECTIONS), k);
    if (!portMap->SendMsg(clear, 0))
        LOG_ERR << "Failed to send " << IpcMsgText(clear.type) << " to PortMapSvc for Port " << k;

    // The shutdown ended while the countdown ran, so a device that has already halted is brought
    // back by switching its port off and on. Ports 0 and 1 have no power to cycle and are only
    // cleared.
    if (!shutdownActive()) {
        if (IsPoePort(k)) {
            LOG_CNF << "Port " << k << " cleared but shutdown has been cancelled, power cycling port...";
            SetPOE_PortPower(*rail, k, 0);
            SetPOE_PortPower(*rail, k, 1);
        }
        return;
    }

    LOG_CNF << "Process system suspend check...";
    // The radio stays up while a managed device is connected. Its handler also requires ignition
    // off, and sets a countdown of 1 for the radio's own port.
    if (!AnyManagedDeviceConnected() && run_.wirelessRadioPort != kUnknownPort) {
        HandleWirelessRadioShutdown(*rail);
        DumpPortTable();
    }
    if (IsPoePort(k))
        SetPOE_PortPower(*rail, k, 0);
    if (NoManagedDeviceConnected()) {
        rkbaseWatchdog::stop();
        PowerOffPOE_Ports(*rail);
        LOG_CNF << "All POE ports powered down...";
    }
    // Only a call that finds ports 2 to 4 all recorded as off goes on towards the suspend.
    if (!allPoePortsOff())
        return;
    if (zr8HoldsFixedPort()) {
        // The recorder's power cannot be cut on a fixed port, so a running countdown merely holds
        // back the suspend. At 0 with the recorder still present, the shutdown is dropped and the
        // PoE ports come back on.
        if (portClearCountdown_[static_cast<size_t>(run_.dvrPort)] == 0) {
            run_.shutdownState = dcp::DppShutDownState::cancelled;
            PowerOffPOE_Ports(*rail);
            PowerOnPOE_Ports(*rail);
            LOG_CNF << "ZR8 should already be down but is still up, restart POE ports...";
        }
        return;
    }
    suspendSwitch(*rail);
}
