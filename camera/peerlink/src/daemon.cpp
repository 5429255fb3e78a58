// peerlink's process: start-up, message loop, switch watchdog, executive
// event monitor, shutdown and the fatal-signal clean-up.
#include "daemon.h"

#include "cam_fatal.h"
#include "camcore_shell.h"
#include "dcp/NameTables.h"
#include "dcp/ProtocolExecutive.h"
#include "dep_mgr.h"
#include "managers.h"
#include "peerlink.h"
#include "pl_log.h"
#include "zelSelectTrigger.h"
#include "zelsys/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

extern "C" int _hierarchicalLevel;
int _hierarchicalLevel = 4;

namespace {

using dcp::DeviceType;
using dcp::Status;
using Report = dcp::RKDepReportStatus;

// Forwards the NetExec interface to the real protocol executive. PeerLink only sees NetExec and
// gets its instance from a factory, so another implementation can take this one's place.
class DcpExecutive : public NetExec {
public:
    Status SetSourceInfo(DeviceType type, uint64_t uid) override
    {
        // The protocol version is fixed to v1 here; callers choose only the type and the UID.
        return exec_.SetSourceInfo(type, uid, false, {}, {}, dcp::ProtocolVersion::v1);
    }
    Status SetEventTrigger(std::shared_ptr<zel::SelectTrigger> trigger) override
    {
        return exec_.SetEventTrigger(std::move(trigger));
    }
    Status GetExecutiveEvent(dcp::ExecutiveEvent &event) override { return exec_.GetExecutiveEvent(event); }
    Associates GetAssociates() override { return exec_.GetAssociates(); }
    void Attached() override { exec_.Attached(); }
    void Released() override { exec_.Released(); }
    void ShutdownNetwork() override { exec_.ShutdownNetwork(); }
    void RestartNetwork() override { exec_.RestartNetwork(); }
    void ShutdownUdpNetwork() override { exec_.ShutdownUdpNetwork(); }
    void RestartUdpNetwork() override { exec_.RestartUdpNetwork(); }

private:
    dcp::ProtocolExecutive exec_;
};

void sleepMs(int ms) { zel::GetClock().SleepFor(std::chrono::milliseconds(ms)); }

} // namespace

std::unique_ptr<NetExec> makeDcpExecutive() { return std::make_unique<DcpExecutive>(); }

PeerLink::~PeerLink()
{
    // Destroying a std::thread that is still joinable terminates the process, so a monitor that is
    // still running is stopped and joined first.
    if (monitor_.joinable())
        stopMonitor();
}

DeviceType PeerLink::announcedType(uint32_t configured)
{
    // Keeps only the low 16 bits of the configured value: 0x00012001 becomes 0x2001.
    auto type = static_cast<DeviceType>(static_cast<uint16_t>(configured));
    return type == DeviceType::Deprecated_2 ? DeviceType::OnePieceWKAVRO : type;
}

std::string PeerLink::lastZr8IpAddr()
{
    // The monitor thread writes this string, so the copy is made under the lock.
    std::lock_guard<std::mutex> g(zr8Lock_);
    return lastZr8IpAddr_;
}

// Creates the executive, starts both managers, then the monitor thread, and announces the device
// last. A failure in the first three steps ends the program. exec_ marks the link as running and
// stays set after powerDown, so a second power-up is ignored until cleanup has released it.
void PeerLink::powerUp()
{
    if (exec_) {
        PL_WARN("MSG_PWR_UP while running: ignored");
        return;
    }
    exec_ = factory_ ? factory_() : nullptr;
    if (!exec_) {
        PL_ERROR("Could not instantiate DCP protocol executive");
        exitProgram(-1);
    }
    if (!drpMgr.init(cfg_)) {
        PL_ERROR("Could not start DRP management thread");
        exitProgram(-1);
    }
    if (!depMgr.init(cfg_)) {
        PL_ERROR("Could not start DEP management thread");
        exitProgram(-1);
    }
    auto trigger = std::make_shared<zel::SelectTrigger>();
    // Created before the thread starts, because monitor polls this descriptor from its first pass.
    monitorStopFd_ = eventfd(0, EFD_CLOEXEC);
    exec_->SetEventTrigger(trigger);
    // The thread holds its own reference to the trigger, so the descriptor it polls lives as long
    // as the loop does.
    monitor_ = std::thread([this, trigger] { monitor(trigger); });

    uint64_t uid = mac2uint64(cfg_ ? cfg_->macAddressText : nullptr, cfg_ ? sizeof cfg_->macAddressText : 0);
    PL_NOTICE("device Uid: %llu", static_cast<unsigned long long>(uid));
    drpMgr.setDeviceUid(uid);
    exec_->SetSourceInfo(announcedType(cfg_ ? cfg_->deviceType : 0), drpMgr.getDeviceUid());
    // Set last: powerDown does nothing until the whole start-up has gone through.
    poweredUp_ = true;
}

// Waits without a timeout on the executive's trigger and the stop descriptor, taking one event per
// pass. The event only serves as a wake-up: its contents are not used, and the associates are read
// afresh to look for a ZR8 address that has changed.
void PeerLink::monitor(std::shared_ptr<zel::SelectTrigger> trigger)
{
    for (;;) {
        pollfd p[2] = {{trigger->GetFd(), POLLIN, 0}, {monitorStopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno != EINTR)
                PL_ERROR("Select: %s", strerror(errno));
            continue;
        }
        // Checked before the executive's queue, so a stop request wins even when events are still
        // waiting.
        if (p[1].revents)
            return;
        dcp::ExecutiveEvent event;
        Status st = exec_->GetExecutiveEvent(event);
        if (st != Status::Success) {
            PL_ERROR("error getting Exec event: %s", dcp::GetCharString(st));
            if (st == Status::E_Queue_Empty)
                trigger->Clear(); // nothing queued: stop the descriptor signalling
            continue;
        }
        for (const auto &a : exec_->GetAssociates()) {
            if (a.first != DeviceType::ZR8Core && a.first != DeviceType::ZR8Plus)
                continue;
            // Held across the comparison and the update, since docking clears the address from
            // another thread.
            std::lock_guard<std::mutex> g(zr8Lock_);
            if (a.second == lastZr8IpAddr_)
                continue;
            PL_NOTICE("New ZR8 IP addr: %s", a.second.c_str());
            lastZr8IpAddr_ = a.second;
            // The length includes the terminating NUL, so an 11-character address goes out as 12
            // bytes.
            send_msg_to_subsc(MSG_NTP_UPDATE, a.second.c_str(), static_cast<uint16_t>(a.second.size() + 1));
        }
    }
}

void PeerLink::stopMonitor()
{
    PL_NOTICE("execEvtMonitor_TID:%d", monitor_.joinable() ? 1 : 0);
    if (monitor_.joinable()) {
        PL_NOTICE("Exec evt monitor thread cancel...");
        uint64_t one = 1;
        // Writing to the eventfd makes it readable, which wakes the monitor from its endless poll.
        if (write(monitorStopFd_, &one, sizeof one) < 0)
            PL_ERROR("monitor stop: %s", strerror(errno));
        PL_NOTICE("Exec evt monitor thread join...");
        monitor_.join();
        PL_NOTICE("Exec evt monitor thread Done...");
    }
    if (monitorStopFd_ >= 0) {
        // Closed only after the join, because the thread polls this descriptor until it returns.
        // The -1 lets a later call skip the close.
        close(monitorStopFd_);
        monitorStopFd_ = -1;
    }
}

void PeerLink::hotspotClients(uint32_t count)
{
    // Restarts the network when the count changes to a non-zero value. For counts 0, 1, 1, 0, 1 it
    // restarts at the second and the last: the repeated 1 is no change, and the stored 0 is what
    // makes the returning client count as new.
    if (count != 0 && count != lastHotspotCount_ && exec_) {
        PL_NOTICE("Reconnected hotspot client, notify DCP executive");
        exec_->Released();
        exec_->ShutdownNetwork();
        exec_->RestartNetwork();
        exec_->Attached();
        // The restart begins a new discovery, so the wait for the hub starts over, but only while
        // Wi-Fi is attached.
        if (wifiAttached_)
            dcpAttachTick_ = getSysTick();
    }
    lastHotspotCount_ = count;
}

// Returns false only for MSG_PWR_DOWN, which tells the caller to leave its message loop;
// unsupported messages are logged and the loop goes on.
bool PeerLink::handle(const CamIpcMsg &msg, int length)
{
    const uint8_t *payload = msg.payload;
    // What remains for the payload: a length of 16 gives 10, and a length below 6 gives a negative
    // number, which the log level case treats as an empty text.
    int payloadLen = length - 6;
    switch (msg.id) {
    case MSG_EVT_CAT_NAME:
    case MSG_EVT_DONE:
        depMgr.sendEventStopped(Report::UserInitiated);
        break;
    case MSG_PWR_UP:
        powerUp();
        break;
    case MSG_PWR_DOWN:
        powerDown();
        return false;
    case MSG_BACKLIGHT_RELEASED:
        depMgr.pairPhone();
        break;
    case MSG_REC_START:
    case MSG_REC_STOP: {
        // Zeroed first, so any part of the record that the copy below does not reach reads as 0.
        grpMemberEventInfo_t info{};
        memcpy(&info, payload, std::min(sizeof info, sizeof msg.payload));
        if (msg.id == MSG_REC_START) {
            drpMgr.sendRecStart(&info);
            // the REID field ends at its first NUL or after its 32 bytes
            depMgr.sendEventStarted(Report::UserInitiated,
                                    std::string(info.reid, strnlen(info.reid, sizeof info.reid)).c_str());
        } else {
            drpMgr.sendRecStop(&info);
            depMgr.sendEventStopped(Report::UserInitiated);
        }
        break;
    }
    case MSG_STORAGE: {
        uint32_t count = static_cast<uint32_t>(camMsgIntValue(&msg));
        // The percentage is an integer division that drops the fraction: 1 file of 3 gives 33.
        uint32_t max = cfg_ ? cfg_->maxTsFiles : 0;
        if (max == 0)
            PL_WARN("storage count %u with no file limit: percent not updated", count);
        else
            depMgr.setStoragePercent(static_cast<int>(count * 100u / max));
        break;
    }
    case MSG_STATE_CAPTURE:
        depMgr.sendStateCaptureStarted(Report::UserInitiated);
        break;
    case MSG_STATE_CAPTURE_DONE:
        depMgr.sendStateCaptureCompleted(dcp::ResultStatus::Success);
        break;
    case MSG_DOCKED:
    case MSG_TXR_STATION_DOCK:
        depMgr.disablePlayback();
        {
            std::lock_guard<std::mutex> g(zr8Lock_);
            // Forgetting the address makes the monitor announce it again after undocking, even if
            // the ZR8 comes back with the same one.
            lastZr8IpAddr_.clear();
        }
        if (exec_) {
            exec_->Released();
            exec_->ShutdownNetwork();
        }
        // Zero disarms the discovery watchdog, as no hub is expected while the network is down.
        dcpAttachTick_ = 0;
        break;
    case MSG_UNDOCKED:
    case MSG_PARSE_CMD_FILE_DONE:
        depMgr.enablePlayback();
        if (exec_)
            exec_->RestartNetwork();
        // The watchdog stays off after undocking until the next MSG_WIFI_CONNECTED sets the tick
        // again.
        wifiAttached_ = false;
        dcpAttachTick_ = 0;
        break;
    case MSG_COVERT_ON:
        depMgr.sendCovertEnabled(Report::UserInitiated);
        break;
    case MSG_COVERT_OFF:
        depMgr.sendCovertDisabled(Report::UserInitiated);
        break;
    case MSG_TZ_SET:
        tzset();
        break;
    case MSG_PING:
        send_ping_resp_msg();
        break;
    case MSG_LOG_LEVEL: {
        // Bounded by the payload length, so a text sent without a terminating NUL still ends where
        // the message does.
        size_t n = payloadLen > 0 ? strnlen(reinterpret_cast<const char *>(payload), static_cast<size_t>(payloadLen)) : 0;
        setLogLevel(std::string(reinterpret_cast<const char *>(payload), n));
        break;
    }
    case MSG_WIFI_CONNECTED:
        if (exec_) {
            exec_->Attached();
            // Arms the watchdog: from here the hub has a limited time to appear among the
            // associates.
            dcpAttachTick_ = getSysTick();
        }
        wifiAttached_ = true;
        break;
    case MSG_WIFI_NOT_CONNECTED:
        if (exec_)
            exec_->Released();
        wifiAttached_ = false;
        dcpAttachTick_ = 0;
        break;
    case MSG_HOTSPOT_CLIENTS_ACTIVE:
        hotspotClients(static_cast<uint32_t>(camMsgIntValue(&msg)));
        break;
    default:
        PL_ERROR("IPC message '%s' not supported ", camMsgName(msg.id));
        break;
    }
    return true;
}

// Watches for a PoeHubUnit after an attach. A zero tick means nothing is awaited; finding the hub
// sets it to zero, and running out of time restarts only the UDP side of the network.
void PeerLink::checkAndTriggerDCPDiscovery()
{
    if (dcpAttachTick_ == 0 || !exec_)
        return;
    for (const auto &a : exec_->GetAssociates()) {
        if (a.first == DeviceType::PoeHubUnit) {
            PL_NOTICE("DCP firewall discovered at %s", a.second.c_str());
            dcpAttachTick_ = 0;
            return;
        }
    }
    if (diffSysTick(getSysTick(), dcpAttachTick_) > toSysTicks(60)) {
        PL_NOTICE("ATTN! POEHUB not associated. Triggering DCP re-discovery!");
        exec_->Released();
        exec_->ShutdownUdpNetwork();
        // The caller is held for these 250 ms, so the loop that runs this check handles nothing
        // else meanwhile.
        sleepMs(250);
        exec_->RestartUdpNetwork();
        exec_->Attached();
        // Counting starts again, so re-discovery repeats after each full period until the hub
        // shows up or the watchdog is disarmed.
        dcpAttachTick_ = getSysTick();
    }
}

void PeerLink::powerDown()
{
    if (!poweredUp_)
        return;
    // The phone hears of the end of a running transfer and of the
    // power-down before the release drops the network: the run ends first,
    // and the release waits until the executive has sent both on.
    depMgr.endPlayback();
    depMgr.sendPoweringDown(Report::UserInitiated);
    depMgr.flushSent();
    if (exec_)
        exec_->Released();
    // Disarmed so that a later check does not attach the released executive again.
    dcpAttachTick_ = 0;
    stopMonitor();
}

void PeerLink::cleanup()
{
    // The monitor calls into the executive, so it has to be gone before the reset below. After a
    // normal powerDown it is already joined and this is skipped.
    if (monitor_.joinable())
        stopMonitor();
    // Both managers are cleaned up while the executive still exists; it is released last.
    depMgr.cleanup();
    drpMgr.cleanup();
    if (exec_)
        exec_.reset();
    else
        PL_ERROR("DCP protocol executive was not initialized.");
}
