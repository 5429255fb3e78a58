// PoeHubSvc, the switch manager: its main loop serves the own queue, keeps
// the port table of ports 0 to 4, maps discovered devices to ports through
// PortMapSvc, follows the bases' upload and dock states, points the NTP
// daemon at the in-car recorder, switches PoE port power through RailSvc and
// runs the vehicle shutdown and suspend policy.
//
// One thread (the loop's) runs every handler and owns every member. The
// base watchdog (rkbaseWatchdog) and the upgrade thread run beside it and
// share only what their own units hold. Peers are reached through
// OpenPeer; programs (route, start-stop-daemon, reboot) through the runner
// given at construction; waits run on the clock seam.
#ifndef POEHUBSVC_POEHUB_H
#define POEHUBSVC_POEHUB_H

#include "dcp/MessageSetTypes.h"
#include "poehubsvc/PeerQueue.h"
#include "poehubsvc/PortTable.h"
#include "poehubsvc/Upgrade.h"
#include "zellib/IPC_MessageQueue.h"

#include <stdint.h>

#include <array>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

struct SwitchRunState {
    dcp::DppShutDownState shutdownState = dcp::DppShutDownState::cancelled;
    int dvrPort = kUnknownPort;
    int wirelessRadioPort = kUnknownPort;
};

class PoeHub {
public:
    // Runs an argument vector without a shell; the wait status, or -1 (with
    // errno set) when it could not be started.
    using Runner = std::function<int(const std::vector<std::string> &argv)>;

    static constexpr int kAgeOutS = 10;
    static constexpr int kZr8ClearS = 30;
    static constexpr int kBaseLeftClearS = 30;
    static constexpr int kBaseShutdownClearS = 1;

    // Fills the initial port records. ownQueue answers message 44; runner
    // defaults to the program runner.
    PoeHub(IPC_MessageQueue &ownQueue, Runner runner = {});
    ~PoeHub();
    PoeHub(const PoeHub &) = delete;
    PoeHub &operator=(const PoeHub &) = delete;

    // One pass: at most one message, the pending ignition and shutdown
    // changes, the upgrade completion check. True when a message was handled.
    bool Pass();
    // The idle second's work after the 1 s sleep: age-out and countdowns.
    void IdleSecond();
    // Passes for ever, sleeping 1 s (clock seam) after a pass without a message.
    [[noreturn]] void Run();

    // Handles one received message (the dispatch table).
    void Dispatch(ZelMsgBase &msg);
    // The end-of-pass checks: ignition change, then shutdown-state change.
    void ApplyPendingStates();
    void DumpPortTable();

    // PoE port power actions and shutdown handlers; rail is the caller's
    // endpoint to RailSvc.
    void SetPOE_PortPower(PeerQueue &rail, int port, int on);
    void PowerOffPOE_Ports(PeerQueue &rail);
    void PowerOnPOE_Ports(PeerQueue &rail);
    bool HandleZR8Shutdown(PeerQueue &rail);
    void HandleWirelessRadioShutdown(PeerQueue &rail);
    void ReleasePOE_Port(int port, int countdown);
    bool AnyManagedDeviceConnected();
    bool NoManagedDeviceConnected() { return !AnyManagedDeviceConnected(); }

    // What tests read back.
    PortInfoMap &PortInfo() { return portInfoMap_; }
    const SwitchRunState &RunState() const { return run_; }
    dcp::IgnitionState Ignition() const { return ignitionState_; }
    int Countdown(int port) const { return IsValidPort(port) ? portClearCountdown_[port] : 0; }
    const std::unordered_map<uint32_t, int> &IpPortMap() const { return ipPortMap_; }
    const std::unordered_map<int, std::list<uint32_t>> &BaseCameraMap() const { return baseCameraMap_; }
    const std::unordered_map<uint32_t, int> &DiscoveryAgeMap() const { return discoveryAgeMap_; }
    bool RestartPeerBrokerPending() const { return restartPeerBrokerPending_; }

private:
    // message handlers
    void onShutdownBase(const ZelMsgBase &msg);
    void onDiscovery(const ZelMsgBase &msg);
    void onIgnition(const ZelMsgBase &msg);
    void onShutdownZr8(const ZelMsgBase &msg);
    void onNewDevice(const ZelMsgBase &msg);
    void onPortUnoccupied(const ZelMsgBase &msg);
    void onShutdownState(const ZelMsgBase &msg);
    void onUploadState(const ZelMsgBase &msg);
    void onRemoveDevice(const ZelMsgBase &msg);
    void onDockState(const ZelMsgBase &msg);

    // discovery
    void associateCamera(int port, uint32_t ip);
    void sendShutdownStates();
    int requestDevicePort(uint32_t ip);
    int requestMacPort(const std::string &mac, bool &answered);
    int requestExternalPort();

    // time source and DCP-manager restart
    void onRecorderDiscovered(int port, uint16_t deviceType, uint32_t ip);
    bool StopNTP_daemon();
    void StartNTP_daemon();
    void restartPeerBrokerIfPending();

    // default gateway and tunnel slot
    void defineGateway(const std::string &ip);

    // shutdown policy
    void zr8Departed();
    void applyIgnitionChange();
    void applyShutdownChange();
    void clearPort(int port);
    bool shutdownActive() const;
    bool zr8HoldsFixedPort();
    bool allPoePortsOff();
    void suspendSwitch(PeerQueue &rail);
    bool sendPower(PeerQueue &rail, int port, int on);

    int runProgram(const std::vector<std::string> &argv);

    IPC_MessageQueue &own_;
    Runner runner_;

    PortInfoMap portInfoMap_;
    SwitchRunState run_;
    dcp::IgnitionState ignitionState_ = dcp::IgnitionState::undefined;
    dcp::IgnitionState pendingIgnition_ = dcp::IgnitionState::undefined;
    uint8_t pendingShutdown_ = static_cast<uint8_t>(dcp::DppShutDownState::cancelled);

    std::unordered_map<uint32_t, int> ipPortMap_;
    std::unordered_map<int, std::list<uint32_t>> baseCameraMap_;
    std::unordered_map<uint32_t, int> discoveryAgeMap_;
    std::array<int, kPortCount> portClearCountdown_{};
    bool restartPeerBrokerPending_ = false;

    UpgradeState upgrade_;
};

// The running version packages are compared with.
constexpr const char *kRunningVersion = "1-4-0-42";

#endif
