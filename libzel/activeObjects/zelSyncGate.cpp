#include "zelSyncGate.h"

namespace zel {

void SyncGate::Hold()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return open.load(); });
}

bool SyncGate::HoldUnless(const std::atomic<bool> &leave)
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return open.load() || leave.load(); });
    return open.load();
}

void SyncGate::Release()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    condition.notify_all();
}

void SyncGate::Wake()
{
    // Taking the mutex orders the caller's flag change before the holders'
    // next test of their predicate.
    { std::lock_guard<std::mutex> lock(mutex); }
    condition.notify_all();
}

} // namespace zel
