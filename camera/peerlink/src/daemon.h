// The peerlink process around its managers: message loop, switch
// watchdog, executive event monitor and shutdown. The executive is reached
// through NetExec so that the loop can run over a stand-in.
#ifndef PEERLINK_DAEMON_H
#define PEERLINK_DAEMON_H

#include "cam_common.h"
#include "dcp/DcpTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel {
class SelectTrigger;
}

class NetExec {
public:
    using Associates = std::vector<std::pair<dcp::DeviceType, std::string>>;
    virtual ~NetExec() = default;
    virtual dcp::Status SetSourceInfo(dcp::DeviceType type, uint64_t uid) = 0;
    virtual dcp::Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger) = 0;
    virtual dcp::Status GetExecutiveEvent(dcp::ExecutiveEvent &event) = 0;
    virtual Associates GetAssociates() = 0;
    virtual void Attached() = 0;
    virtual void Released() = 0;
    virtual void ShutdownNetwork() = 0;
    virtual void RestartNetwork() = 0;
    virtual void ShutdownUdpNetwork() = 0;
    virtual void RestartUdpNetwork() = 0;
};

// The real executive (dcpexec_camera).
std::unique_ptr<NetExec> makeDcpExecutive();

class PeerLink {
public:
    using ExecFactory = std::function<std::unique_ptr<NetExec>()>;

    PeerLink(configParams_t *cfg, ExecFactory factory) : cfg_(cfg), factory_(std::move(factory)) {}
    ~PeerLink();

    // Handles one received message; false once the loop is to end.
    bool handle(const CamIpcMsg &msg, int length);
    // Switch watchdog, after every pass.
    void checkAndTriggerDCPDiscovery();
    // Power-down steps up to leaving the loop.
    void powerDown();
    // Clean-up after the loop: managers, then the executive.
    void cleanup();

    NetExec *exec() { return exec_.get(); }
    uint32_t attachTick() const { return dcpAttachTick_; }
    bool poweredUp() const { return poweredUp_; }
    std::string lastZr8IpAddr();
    // The device type announced for a configured one (17 is announced as 4).
    static dcp::DeviceType announcedType(uint32_t configured);

private:
    void powerUp();
    void hotspotClients(uint32_t count);
    void monitor(std::shared_ptr<zel::SelectTrigger> trigger);
    void stopMonitor();

    configParams_t *cfg_;
    ExecFactory factory_;
    std::unique_ptr<NetExec> exec_;
    bool poweredUp_ = false;
    bool wifiAttached_ = false;
    uint32_t lastHotspotCount_ = 0xFFFFFFFF;
    uint32_t dcpAttachTick_ = 0;
    std::mutex zr8Lock_;
    std::string lastZr8IpAddr_;
    std::thread monitor_;
    int monitorStopFd_ = -1;
};

#endif
