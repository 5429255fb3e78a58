// PoE port power actions and the shutdown handlers of the recorder, the
// wireless radio and the bases' ports. Power goes through message 2 to
// RailSvc; the port table records what was asked for, sent or not.
#include "poehub/IpcMsgType.h"
#include "poehubsvc/PoeHub.h"
#include "poehubsvc/rkbaseWatchdog.h"
#include "zellib/LogClient.h"

// Switches PoE ports by message to RailSvc and empties the records of devices that leave. The
// single-port and bulk switches write the powered field that later calls and the shutdown policy
// read back, so the table decides which ports still need a message. The shutdown handlers also
// clear a device's occupancy and type, and some of them start a per-port countdown. Callers pass
// in the open queue for the functions that send.
#define LOG_CNF ZEL_LOC_LOG(SysLogMsg, LVL_CNF)
#define LOG_ERR ZEL_LOC_LOG(SysLogMsg, LVL_ERR)

// Message 2 {port, on}; logs a failure.
bool PoeHub::sendPower(PeerQueue &rail, int port, int on)
{
    ZelMsgBase msg = MakePortPowerMsg(port, on);
    bool ok = rail.SendMsg(msg, 0);
    if (!ok)
        LOG_ERR << "Error sending " << IpcMsgText(msg.type) << " for Port " << port;
    return ok;
}

// Drops bit 1 before comparing, so raw values 1 and 3 count as active while 0 and 2 do not (3 & ~2
// = 1, 2 & ~2 = 0).
bool PoeHub::shutdownActive() const
{
    return (static_cast<uint8_t>(run_.shutdownState) & ~2u) == 1;
}

void PoeHub::SetPOE_PortPower(PeerQueue &rail, int port, int on)
{
    if (!IsPoePort(port))
        return;
    bool sent = sendPower(rail, port, on);
    if (on) {
        portInfoMap_[port].powered = PortInfoState::Yes;
    } else {
        // The watchdog hears of the power loss only when the message went out, whereas the table
        // takes the request either way.
        if (sent)
            rkbaseWatchdog::portPoweredDown(port);
        portInfoMap_[port].powered = PortInfoState::No;
    }
}

void PoeHub::PowerOffPOE_Ports(PeerQueue &rail)
{
    for (int port = 2; port <= 4; ++port) {
        if (portInfoMap_[port].powered != PortInfoState::Yes)
            continue;
        sendPower(rail, port, 0);
        portInfoMap_[port].powered = PortInfoState::No;
        rkbaseWatchdog::portPoweredDown(port);
        LOG_CNF << "POE port " << port << " powered down";
    }
}

void PoeHub::PowerOnPOE_Ports(PeerQueue &rail)
{
    for (int port = 2; port <= 4; ++port) {
        // Only ports recorded as No are switched, so a port already on gets no second message and
        // Unknown is left alone.
        if (portInfoMap_[port].powered != PortInfoState::No)
            continue;
        sendPower(rail, port, 1);
        portInfoMap_[port].powered = PortInfoState::Yes;
    }
}

bool PoeHub::HandleZR8Shutdown(PeerQueue &rail)
{
    LOG_CNF << "dvrPort = " << run_.dvrPort << ", shutdownState = " << DcpValueName(run_.shutdownState);
    // After a departure the record is unoccupied, so a repeated call ends here with false and
    // zr8Departed starts no new countdown.
    if (!IsValidPort(run_.dvrPort) || portInfoMap_[run_.dvrPort].occupied != PortInfoState::Yes)
        return false;
    int port = run_.dvrPort;
    if (IsPoePort(port) && shutdownActive()) {
        sendPower(rail, port, 0);
        portInfoMap_[port].powered = PortInfoState::No;
        rkbaseWatchdog::portPoweredDown(port);
    }
    POEPortInfo_t &r = portInfoMap_[port];
    r.occupied = PortInfoState::No;
    r.upload = PortUploadState::NotApplicable;
    r.deviceType = kNoDeviceType;
    // Must run before the address is overwritten below, since the address is the key of the
    // mapping to undo.
    ipPortMap_[r.ipAddress] = kUnknownPort;
    r.ipAddress = kNoIpAddress;
    return true;
}

void PoeHub::HandleWirelessRadioShutdown(PeerQueue &rail)
{
    LOG_CNF << "wirelessRadioPort = " << run_.wirelessRadioPort << ", shutdownState = " << DcpValueName(run_.shutdownState)
            << ", ignitionState = " << DcpValueName(static_cast<dcp::DppIgnitionState>(ignitionState_));
    int port = run_.wirelessRadioPort;
    if (!IsValidPort(port) || !shutdownActive() || ignitionState_ != dcp::IgnitionState::off)
        return;
    LOG_CNF << "Power off the Wireless Radio";
    POEPortInfo_t &r = portInfoMap_[port];
    // Ports 0 and 1 have no PoE power to switch.
    if (IsPoePort(port)) {
        sendPower(rail, port, 0);
        r.powered = PortInfoState::No;
    }
    r.occupied = PortInfoState::No;
    r.deviceType = kNoDeviceType;
    portClearCountdown_[static_cast<size_t>(port)] = 1;
    run_.wirelessRadioPort = kUnknownPort;
}

// Leaves the port's power on: the device gets the countdown to finish, and clearPort later decides
// between cutting and cycling the power.
void PoeHub::ReleasePOE_Port(int port, int countdown)
{
    if (!IsPoePort(port))
        return;
    POEPortInfo_t &r = portInfoMap_[port];
    r.occupied = PortInfoState::No;
    r.upload = PortUploadState::NotApplicable;
    r.deviceType = kNoDeviceType;
    ipPortMap_[r.ipAddress] = kUnknownPort;
    r.ipAddress = kNoIpAddress;
    portClearCountdown_[static_cast<size_t>(port)] = countdown;
    rkbaseWatchdog::shutdownToPoweroff(port);
    baseCameraMap_.erase(port);
}

bool PoeHub::AnyManagedDeviceConnected()
{
    for (int port = 0; port < kPortCount; ++port) {
        const POEPortInfo_t &r = portInfoMap_[port];
        if (r.occupied == PortInfoState::Yes && IsManagedType(r.deviceType))
            return true;
    }
    return false;
}
