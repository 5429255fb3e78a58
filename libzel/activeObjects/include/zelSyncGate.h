// Start barrier shared by command processors: they run nothing until the
// gate is released. Once open, the gate never closes again.
#ifndef ZEL_SYNC_GATE_H
#define ZEL_SYNC_GATE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zel {

class SyncGate {
public:
    SyncGate() = default;
    SyncGate(const SyncGate &) = delete;
    SyncGate &operator=(const SyncGate &) = delete;

    // Blocks until the gate is open; returns at once when it is.
    void Hold();
    // Blocks until the gate is open or leave is set (noticed on Wake).
    // Returns true when the gate is open.
    bool HoldUnless(const std::atomic<bool> &leave);
    // Opens the gate and wakes every holder. Opening twice changes nothing.
    void Release();
    // Wakes every holder so that HoldUnless re-reads its leave flag.
    void Wake();
    bool IsOpen() const { return open.load(); }

private:
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::condition_variable condition;
};

using SharedSyncGate_t = std::shared_ptr<SyncGate>;

} // namespace zel

#endif
