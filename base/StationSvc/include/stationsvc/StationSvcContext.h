// The shutdown and upgrade daemon's context: when the base may power down
// after a vehicle shutdown request (allowances for the docked camera's
// upload and charge, a final countdown), the in-car recorder as time
// source, the docked camera's configuration and the upgrade packages on its
// card.
//
// Everything runs on the main thread except timerHandler, which runs on the
// timer thread while a shutdown is pending and only reads the allowances,
// the pending time and its stop flag (all atomic) and sends on the own
// queue (under a lock). Times are monotonic nanoseconds from the clock seam
// (zel::GetClock()); deadlines saturate instead of overflowing, so a huge
// allowance simply never expires.
#ifndef STATIONSVC_STATIONSVCCONTEXT_H
#define STATIONSVC_STATIONSVCCONTEXT_H

#include "basecommon/CommonConstants.h"
#include "zellib/IPC_MessageQueue.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum class StationSvcState { Start = 0, Running = 1, FinalCountdown = 2, ShuttingDown = 3, NoChange = 4 };

namespace station {

constexpr const char kRunningVersion[] = "1-4-0-37";
constexpr const char kTimeServerScript[] = "/var/zel/scripts/cfg_timeserver.sh";
constexpr const char kCardUpgradeDir[] = "/var/zel/kavro/zel/upgrade";
constexpr const char kUpgradeRejectFile[] = "/var/zel/persist/UpgradeReject";
constexpr const char kSwitchStageDir[] = "/tmp";
constexpr int64_t kDefaultUploadMinutes = 30;
constexpr int64_t kDefaultChargeMinutes = 300;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
constexpr int64_t kFinalCountdownNs = 300 * kNsPerSecond;
constexpr int64_t kTimerPollNs = 10 * kNsPerSecond;

// a + b, clamped to the int64 range.
int64_t SaturatingAdd(int64_t a, int64_t b);
// minutes * 60 s in nanoseconds, clamped to the int64 range.
int64_t MinutesToNs(int64_t minutes);
// Monotonic now of the clock seam, in nanoseconds.
int64_t NowNs();

} // namespace station

// Grace after entering Running during which the base is never ready.
extern const int64_t TimeToAllowKavroBeforeShuttingDown; // nanoseconds (20 s)

class StationSvcContext {
public:
    // Opens the write sides of ownName's (the daemon's own), DockLinkSvc's
    // and PeerBroker's queues.
    explicit StationSvcContext(const std::string &ownName = kavro::kStationSvc);
    // Stops and joins the timer thread.
    ~StationSvcContext();
    StationSvcContext(const StationSvcContext &) = delete;
    StationSvcContext &operator=(const StationSvcContext &) = delete;

    void startRunningState();
    void startFinalCountdown();
    // True once more than 300 s passed since startFinalCountdown.
    bool hasFinalCountdownExpired() const;

    // true: (re)starts both allowances from now; false: stops them and
    // clears the expired flags.
    void setShutdownPendingState(bool pending);
    bool isReadyForShutdown();
    // Moves the pending time back by minutes (deadlines come closer).
    void adjustTimeout(int32_t minutes);
    // Body of the timer thread: KRB_TIMEOUT 1 and 2 to the own queue once
    // each deadline passed, polled every 10 s.
    void timerHandler();

    void setIsChargingKavro(bool charging) { isChargingKavro_ = charging; }
    void setIsUploading(bool uploading) { isUploading_ = uploading; }
    void setUploadTimeoutExpired() { uploadTimeoutExpired_ = true; }
    void setChargeTimeoutExpired() { chargeTimeoutExpired_ = true; }
    void clearProcessedUpgrade() { processedUpgrade_ = false; }
    void setProcessedUpgrade() { processedUpgrade_ = true; }
    bool processedUpgrade() const { return processedUpgrade_; }

    void sendShutdownMessageToEveryone();
    void sendTerminateMessageToOurselves();

    // In-car recorder at address: runs the time-server script once per new
    // address.
    void handleDvrDiscovery(const std::string &address);
    // Takes the allowances from the docked camera's configuration.
    void parseKavroConfig();

    void sendMassStorageRequest();
    void sendMassStorageDone();
    void sendPoeHubUpgradeMsg(const std::string &path, const std::string &version);

    int64_t uploadTimeout() const { return uploadTimeout_.load(); }
    int64_t chargeTimeout() const { return chargeTimeout_.load(); }
    bool shutdownPending() const { return shutdownPending_; }

private:
    bool sendOwn(const ZelMsgBase &msg);
    void stopTimer();
    // pendingSince + minutes, saturated.
    int64_t deadline(int64_t minutes) const;

    std::shared_ptr<IPC_MessageQueue> ownQueue_;
    std::shared_ptr<IPC_MessageQueue> dockLinkQueue_;
    std::shared_ptr<IPC_MessageQueue> peerBrokerQueue_;
    bool isChargingKavro_ = false;
    bool shutdownPending_ = false;
    bool isUploading_ = false;
    bool timerStop_ = false; // under timerLock_
    bool uploadTimeoutExpired_ = false;
    bool chargeTimeoutExpired_ = false;
    bool processedUpgrade_ = false;
    std::string lastDvrAddress_;
    std::thread timerThread_;
    std::atomic<int64_t> uploadTimeout_{station::kDefaultUploadMinutes};
    std::atomic<int64_t> chargeTimeout_{station::kDefaultChargeMinutes};
    std::atomic<int64_t> shutdownPendingSince_{0};
    int64_t finalCountdownStart_ = 0;
    int64_t runningStateStart_ = 0;

    std::mutex timerLock_;
    std::condition_variable timerWake_;
    std::mutex sendLock_;
};

// Card scan pieces (all on the main thread).
// Installs the base package name from the card directory.
void handleOurUpgrade(const std::string &name);
// Copies the switch package name to "/tmp" and offers it to PeerBroker.
void handlePoeHubUpgrade(StationSvcContext *ctx, const std::string &name);
// Whether the reject marker can be opened.
bool shouldRejectUpgrade();
// The whole scan of one docking: mount request, configuration, packages,
// release.
void scanKavroCard(StationSvcContext *ctx);

#endif
