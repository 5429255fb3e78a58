// The managers' state as the loop and the shell leave it (managers.h).
#include "managers.h"

#include "camcore_shell.h"
#include "pl_log.h"

// Defines the one DepMgr object and keeps the state that the daemon and the debug shell share
// through it. Single flags and the storage percentage are atomics, read and written without a
// lock, while the three throttle numbers form one setting guarded by throttleLock_. The send
// methods and pairPhone only write a log line and change no state.
DepMgr depMgr;

bool DepMgr::init(configParams_t *cfg)
{
    // The configuration is only tested for null, not kept. A null one also marks a manager that
    // was running as stopped.
    running_.store(cfg != nullptr);
    return cfg != nullptr;
}

// Only the running flag changes; the other settings keep their values for a later init.
void DepMgr::cleanup() { running_.store(false); }

void DepMgr::pairPhone() { PL_INFO("DEP pairing requested"); }

void DepMgr::sendEventStarted(ReportStatus status, const char *reid)
{
    // A null reid is logged as empty text, since passing null to "%s" is undefined.
    PL_INFO("DEP event started (%u) %s", static_cast<unsigned>(status), reid ? reid : "");
}

void DepMgr::sendEventStopped(ReportStatus status) { PL_INFO("DEP event stopped (%u)", static_cast<unsigned>(status)); }

void DepMgr::sendStateCaptureStarted(ReportStatus status)
{
    PL_INFO("DEP state capture started (%u)", static_cast<unsigned>(status));
}

void DepMgr::sendStateCaptureCompleted(dcp::ResultStatus status)
{
    PL_INFO("DEP state capture completed (%u)", static_cast<unsigned>(status));
}

void DepMgr::sendCovertEnabled(ReportStatus status) { PL_INFO("DEP covert on (%u)", static_cast<unsigned>(status)); }

void DepMgr::sendCovertDisabled(ReportStatus status) { PL_INFO("DEP covert off (%u)", static_cast<unsigned>(status)); }

void DepMgr::sendPoweringDown(ReportStatus status) { PL_INFO("DEP powering down (%u)", static_cast<unsigned>(status)); }

void DepMgr::throttleEvent(unsigned throttleSize, unsigned throttleRate, unsigned transferSize)
{
    // One lock covers all three stores, so a reader never sees numbers from two different
    // settings.
    std::lock_guard<std::mutex> g(throttleLock_);
    throttleSize_ = throttleSize;
    throttleRate_ = throttleRate;
    transferSize_ = transferSize;
}

void DepMgr::showStatus()
{
    unsigned size, rate, transfer;
    {
        // The numbers are copied in a scope of their own, so the lock is released before the shell
        // output, which may be slow.
        std::lock_guard<std::mutex> g(throttleLock_);
        size = throttleSize_;
        rate = throttleRate_;
        transfer = transferSize_;
    }
    pshell_printf("DEP manager: %s\n", running_.load() ? "running" : "stopped");
    pshell_printf("  keepAlive: %s\n", keepAlive_.load() ? "on" : "off");
    // The flag holds the override, so a true value prints as pairing "off".
    pshell_printf("  pairing: %s\n", pairingOverridden_.load() ? "off" : "on");
    pshell_printf("  playback: %s\n", playback_.load() ? "enabled" : "disabled");
    pshell_printf("  storage: %d%%\n", storagePercent_.load());
    pshell_printf("  throttle: %u %u %u\n", size, rate, transfer);
}

std::string DepMgr::throttleText()
{
    // Held until the text is complete; after throttleEvent(10, 5, 200) the result is "10 5 200".
    std::lock_guard<std::mutex> g(throttleLock_);
    return std::to_string(throttleSize_) + " " + std::to_string(throttleRate_) + " " + std::to_string(transferSize_);
}
