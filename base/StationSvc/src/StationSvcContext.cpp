// Shutdown policy, timer thread, time source and camera configuration of
// the shutdown and upgrade daemon.
#include "stationsvc/StationSvcContext.h"

#include "stationsvc/KavroConfigParser.h"
#include "stationsvc/StationLog.h"

#include "basecommon/KavroBaseIpc.h"
#include "zellib/Process.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <limits>

using namespace station;

// Runs the shutdown policy on timestamps and flags compared against the clock. Entering the
// pending state records a start time and launches a thread that posts KRB_TIMEOUT to the daemon's
// own queue as the upload and charge allowances run out; isReadyForShutdown weighs the activity
// and expiry flags. Config parsing changes the allowances and adjustTimeout the start time, and a
// running thread picks either up at its next poll. Nothing counts as ready until this grace period
// after startRunningState has passed.
const int64_t TimeToAllowKavroBeforeShuttingDown = 20 * kNsPerSecond;

namespace station {

// Overflow needs both operands to have the same sign, so the sign of b alone tells which end to
// clamp to: max + 1 gives max, min + -1 gives min.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r))
        return r;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A minute is 60 * 10^9 ns, so the range ends near 153722867 minutes and 4294967295 minutes clamps
// to the maximum. Zero cannot overflow, so the fallback sees only nonzero counts.
int64_t MinutesToNs(int64_t minutes)
{
    int64_t r;
    if (!__builtin_mul_overflow(minutes, kNsPerMinute, &r))
        return r;
    return minutes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(zel::GetClock().Now().time_since_epoch()).count();
}

} // namespace station

StationSvcContext::StationSvcContext(const std::string &ownName)
    : ownQueue_(std::make_shared<IPC_MessageQueue>(ownName, true)),
      dockLinkQueue_(std::make_shared<IPC_MessageQueue>(kavro::kDockLinkSvc, true)),
      peerBrokerQueue_(std::make_shared<IPC_MessageQueue>(kavro::kPeerBroker, true))
{
}

// The timer thread uses this object's members, and destroying a joinable std::thread calls
// std::terminate, so it is joined first.
StationSvcContext::~StationSvcContext()
{
    stopTimer();
}

void StationSvcContext::startRunningState()
{
    runningStateStart_ = NowNs();
}

void StationSvcContext::startFinalCountdown()
{
    STATION_LOG(LVL_INF) << "Starting final countdown...";
    finalCountdownStart_ = NowNs();
}

bool StationSvcContext::hasFinalCountdownExpired() const
{
    // Zero stands for a countdown that was not started.
    if (finalCountdownStart_ == 0)
        return false;
    return NowNs() > SaturatingAdd(finalCountdownStart_, kFinalCountdownNs);
}

// Must not run on the timer thread, which would then join itself. The join is outside the lock
// because timerHandler needs timerLock_ to leave its wait. A thread that finished by itself is
// still joinable and is collected here too.
void StationSvcContext::stopTimer()
{
    if (!timerThread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(timerLock_);
        timerStop_ = true;
    }
    timerWake_.notify_all();
    timerThread_.join();
}

// Passing true again restarts the allowances from now on a new thread. The start time is stored
// before that thread exists, since its first pass computes deadlines from it. Passing false clears
// the expiry flags, so the next pending period begins without them.
void StationSvcContext::setShutdownPendingState(bool pending)
{
    shutdownPending_ = pending;
    if (pending) {
        shutdownPendingSince_ = NowNs();
        stopTimer();
        {
            std::lock_guard<std::mutex> g(timerLock_);
            // Both stopTimer and a finished timerHandler leave this true, and the new thread would
            // quit at once.
            timerStop_ = false;
        }
        timerThread_ = std::thread(&StationSvcContext::timerHandler, this);
    } else {
        stopTimer();
        uploadTimeoutExpired_ = false;
        chargeTimeoutExpired_ = false;
    }
}

int64_t StationSvcContext::deadline(int64_t minutes) const
{
    return SaturatingAdd(shutdownPendingSince_.load(), MinutesToNs(minutes));
}

bool StationSvcContext::sendOwn(const ZelMsgBase &msg)
{
    std::lock_guard<std::mutex> g(sendLock_);
    return ownQueue_->SendMsg(msg, SEND_NONE);
}

// Reports each allowance at most once per thread run, 1 for upload and 2 for charge, and ends
// after both. It sends while holding timerLock_, so the lock order is timerLock_, then sendLock_.
void StationSvcContext::timerHandler()
{
    bool uploadSent = false;
    bool chargeSent = false;
    std::unique_lock<std::mutex> lk(timerLock_);
    while (!timerStop_) {
        const int64_t uploadDeadline = deadline(uploadTimeout_.load());
        const int64_t chargeDeadline = deadline(chargeTimeout_.load());
        const int64_t now = NowNs();
        if (!uploadSent && uploadDeadline < now) {
            sendOwn(ZelMsgInt(KRB_TIMEOUT, 1));
            uploadSent = true;
        }
        if (!chargeSent && chargeDeadline < now) {
            sendOwn(ZelMsgInt(KRB_TIMEOUT, 2));
            chargeSent = true;
        }
        if (uploadSent && chargeSent) {
            timerStop_ = true;
            break;
        }
        const auto wake = zel::GetClock().Now() + std::chrono::nanoseconds(kTimerPollNs);
        // The predicate lets stopTimer end this wait early; otherwise the deadlines are checked
        // again after kTimerPollNs.
        zel::GetClock().WaitUntil(timerWake_, lk, wake, [this] { return timerStop_; });
    }
}

// An expired upload allowance lifts only the upload hold: a charging camera still blocks shutdown
// until its own allowance expires.
bool StationSvcContext::isReadyForShutdown()
{
    if (NowNs() < SaturatingAdd(runningStateStart_, TimeToAllowKavroBeforeShuttingDown))
        return false;
    if (!shutdownPending_)
        return false;
    if (isUploading_ && !uploadTimeoutExpired_) {
        STATION_LOG(LVL_INF) << "Shutdown pending, still uploading";
        return false;
    }
    if (!isChargingKavro_)
        return true;
    if (chargeTimeoutExpired_)
        return true;
    STATION_LOG(LVL_INF) << "Shutdown pending, done uploading, still charging";
    return false;
}

// Positive minutes shorten both allowances by moving their common start back: with 30 allowed, an
// adjustment of 10 right after the start leaves 20. Widening before the negation keeps the lowest
// int32_t value representable.
void StationSvcContext::adjustTimeout(int32_t minutes)
{
    if (!shutdownPending_) {
        STATION_LOG(LVL_INF) << "Shutdown is not pending. Adjustment ignored";
        return;
    }
    STATION_LOG(LVL_INF) << "Adjusting timeouts by " << minutes;
    // a value from the command line: saturate rather than overflow
    shutdownPendingSince_ = SaturatingAdd(shutdownPendingSince_.load(), MinutesToNs(-static_cast<int64_t>(minutes)));
    const int64_t now = NowNs();
    if (isUploading_ && !uploadTimeoutExpired_) {
        const int64_t left = SaturatingAdd(deadline(uploadTimeout_.load()), -now) / kNsPerMinute;
        STATION_LOG(LVL_INF) << " Uploading active: " << left << " minutes left";
    } else {
        STATION_LOG(LVL_INF) << " Uploading complete.";
    }
    if (isChargingKavro_ && !chargeTimeoutExpired_) {
        const int64_t left = SaturatingAdd(deadline(chargeTimeout_.load()), -now) / kNsPerMinute;
        STATION_LOG(LVL_INF) << " Charging active: " << left << " minutes left";
    } else {
        STATION_LOG(LVL_INF) << " Charging complete";
    }
}

void StationSvcContext::sendShutdownMessageToEveryone()
{
    ZelMsgInt msg(SHUTTING_DOWN, 1);
    KavroBaseCommon::SendMsgToAllProcesses(msg);
}

void StationSvcContext::sendTerminateMessageToOurselves()
{
    sendOwn(ZelMsgBase(TERMINATE));
}

void StationSvcContext::handleDvrDiscovery(const std::string &address)
{
    if (address == lastDvrAddress_) {
        STATION_LOG(LVL_DBG) << "Rediscovered a DVR at " << address;
        return;
    }
    STATION_LOG(LVL_INF) << "Discovered a DVR at " << address;
    // Stored before the script runs, so a failed run is not repeated until a different address has
    // come in between.
    lastDvrAddress_ = address;
    std::string output;
    int rc = Process::SpawnProcess({kTimeServerScript, address}, output);
    if (rc != 0)
        STATION_LOG(LVL_ERR) << "Time config returned " << rc << " [" << output << "]";
}

// A zero value or a failed parse leaves the current allowance as it is, including one set by an
// earlier call.
void StationSvcContext::parseKavroConfig()
{
    KavroConfig config;
    KavroConfigParser parser;
    if (!parser.ParseKavroConfig(zel::RootPath(kavro::kKavroConfig), config)) {
        STATION_LOG(LVL_ERR) << "Unable to parse KAVRO config";
        return;
    }
    // a negative value reads as a huge count of minutes: that allowance
    // never expires (deadlines saturate)
    if (config.maxBatteryChargeTime != 0) {
        STATION_LOG(LVL_DBG) << "KAVRO requests battery charge time of " << config.maxBatteryChargeTime << " minutes";
        // Going through uint32_t turns -1 into 4294967295; a direct widening would keep it at -1
        // and put the deadline before the start.
        chargeTimeout_ = static_cast<int64_t>(static_cast<uint32_t>(config.maxBatteryChargeTime));
    }
    if (config.wirelessBeforeShutdown != 0) {
        STATION_LOG(LVL_DBG) << "KAVRO requests wireless upload time of " << config.wirelessBeforeShutdown
                             << " minutes";
        uploadTimeout_ = static_cast<int64_t>(static_cast<uint32_t>(config.wirelessBeforeShutdown));
    }
}

void StationSvcContext::sendMassStorageRequest()
{
    dockLinkQueue_->SendMsg(ZelMsgInt(KAVRO_MASS_STORAGE_REQ, 1), SEND_REOPEN | SEND_CLOSE);
}

void StationSvcContext::sendMassStorageDone()
{
    dockLinkQueue_->SendMsg(ZelMsgInt(KAVRO_MASS_STORAGE_REQ, 0), SEND_REOPEN | SEND_CLOSE);
}

void StationSvcContext::sendPoeHubUpgradeMsg(const std::string &path, const std::string &version)
{
    STATION_LOG(LVL_INF) << "Sending msg with [" << path << "] [" << version << "]";
    ZelMsgTwoString<POEHUB_UPGRADE_AVAILABLE, 96, 18> msg(path, version);
    peerBrokerQueue_->SendMsg(msg, SEND_REOPEN | SEND_CLOSE);
}
