// The two protocol managers peerlink hosts: DRP (group peers, in-car
// recorder, switch) and the companion app (DEP). Their protocol work comes
// with their own changes; here they keep what the loop and the shell hand
// them and report it.
#ifndef PEERLINK_MANAGERS_H
#define PEERLINK_MANAGERS_H

#include "cam_common.h"
#include "drp_mgr.h"
#include "dcp/MessageSetTypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class DepMgr {
public:
    using ReportStatus = dcp::RKDepReportStatus;

    bool init(configParams_t *cfg);
    void cleanup();
    void pairPhone();
    void sendEventStarted(ReportStatus status, const char *reid);
    void sendEventStopped(ReportStatus status);
    void sendStateCaptureStarted(ReportStatus status);
    void sendStateCaptureCompleted(dcp::ResultStatus status);
    void sendCovertEnabled(ReportStatus status);
    void sendCovertDisabled(ReportStatus status);
    void sendPoweringDown(ReportStatus status);
    void setStoragePercent(int percent) { storagePercent_.store(percent); }
    int storagePercent() const { return storagePercent_.load(); }
    void disablePlayback() { playback_.store(false); }
    void enablePlayback() { playback_.store(true); }
    bool playbackEnabled() const { return playback_.load(); }

    // Debug shell.
    void showStatus();
    void needKeepAlive(bool on) { keepAlive_.store(on); }
    void overridePairing(bool noPairing) { pairingOverridden_.store(noPairing); }
    void throttleEvent(unsigned throttleSize, unsigned throttleRate, unsigned transferSize);
    bool keepAliveNeeded() const { return keepAlive_.load(); }
    bool pairingOverridden() const { return pairingOverridden_.load(); }
    std::string throttleText();

private:
    std::atomic<bool> running_{false};
    std::atomic<int> storagePercent_{0};
    std::atomic<bool> playback_{true};
    std::atomic<bool> keepAlive_{true};
    std::atomic<bool> pairingOverridden_{false};
    std::mutex throttleLock_;
    unsigned throttleSize_ = 0, throttleRate_ = 0, transferSize_ = 0;
};

extern DepMgr depMgr;

#endif
