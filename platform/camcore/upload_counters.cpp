// Counters of the "upload_status" segment (layout in camcore_upload.h and
// camcore_txr.h). The segment is mapped here a second time: both mappings
// share the same bytes.
#include "camcore.h"
#include "camcore_txr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kName = "/upload_status";
constexpr size_t kSize = 64;
// Byte offsets into the shared segment, which other mappings use too, so moving one breaks them.
// The 64-bit fields sit on multiples of 8 for atomic access, and the last field ends at byte 44 of
// the 64.
constexpr size_t kEventsAt = 4, kCriticalAt = 8, kXferedAt = 12, kBytesAt = 16, kCriticalBytesAt = 24,
                 kEventBytesAt = 32, kCriticalXferedAt = 40;

std::mutex g_lock;
// Separate from the pointer of the same name in upload_status.cpp: close_upload_status_shared_mem
// does not unmap this one.
void *g_base;

void *segment()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_base)
        return g_base;
    // This must come before shm_open, which has no O_CREAT here and would fail on a segment that
    // does not exist yet.
    if (open_upload_status_shared_mem() != 0) // creates and sizes it
        return nullptr;
    int fd = shm_open(kName, O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) {
        zlog_error(cat, "mapping %s: %s", kName, strerror(errno));
        return nullptr;
    }
    g_base = p;
    return p;
}

template <typename T> T *at(size_t offset)
{
    void *p = segment();
    return p ? reinterpret_cast<T *>(static_cast<uint8_t *>(p) + offset) : nullptr;
}

template <typename T> T load(size_t offset)
{
    T *f = at<T>(offset);
    // A segment that cannot be mapped reads as 0, so the getters cannot tell a failure from an
    // empty counter.
    return f ? __atomic_load_n(f, __ATOMIC_ACQUIRE) : 0;
}

template <typename T> void store(size_t offset, T v)
{
    if (T *f = at<T>(offset))
        __atomic_store_n(f, v, __ATOMIC_RELEASE);
}

template <typename T> void add(size_t offset, T v)
{
    // The atomic addition keeps counts from several processes, where a separate load and store
    // could lose one.
    if (T *f = at<T>(offset))
        __atomic_add_fetch(f, v, __ATOMIC_ACQ_REL);
}

// Subtracts v, stopping at 0.
void subtract(size_t offset, uint64_t v)
{
    uint64_t *f = at<uint64_t>(offset);
    if (!f)
        return;
    uint64_t old = __atomic_load_n(f, __ATOMIC_ACQUIRE);
    // A failed exchange puts the current value in old, so the next round computes from fresh data.
    // With 100 stored, subtracting 30 leaves 70 and subtracting 150 leaves 0 instead of wrapping
    // round.
    while (!__atomic_compare_exchange_n(f, &old, old > v ? old - v : 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

} // namespace

extern "C" {

int getUploadStatus(uploadStatus_t *out)
{
    if (!out)
        return -1;
    // Cleared before the mapping is tried, so the caller gets zeros even when -1 is returned.
    memset(out, 0, sizeof *out);
    if (!segment())
        return -1;
    out->eventsTransferred = static_cast<uint16_t>(load<uint32_t>(kXferedAt));
    out->eventsTotal = static_cast<uint16_t>(load<uint32_t>(kEventsAt));
    out->bytesTransferred = load<uint64_t>(kEventBytesAt);
    out->bytesTotal = load<uint64_t>(kBytesAt);
    return 0;
}

// Starts a new count: both transferred-event counters and the transferred bytes return to 0. The
// byte totals are left alone, as setTotalUploadBytesInfo sets those.
int setTotalUploadEvents(uint32_t total, uint32_t critical)
{
    if (!segment())
        return -1;
    store<uint32_t>(kEventsAt, total);
    store<uint32_t>(kCriticalAt, critical);
    store<uint32_t>(kXferedAt, 0);
    store<uint32_t>(kCriticalXferedAt, 0);
    store<uint64_t>(kEventBytesAt, 0);
    return 0;
}

uint32_t getTotalUploadEvents(void)
{
    return load<uint32_t>(kEventsAt);
}

uint32_t getTotalCriticalEvents(void)
{
    return load<uint32_t>(kCriticalAt);
}

void resetTotalCriticalEvents(void)
{
    store<uint32_t>(kCriticalAt, 0);
    store<uint32_t>(kCriticalXferedAt, 0);
}

uint32_t getUploadEventXfered(void)
{
    return load<uint32_t>(kXferedAt);
}

uint32_t getUploadCriticalXfered(void)
{
    return load<uint32_t>(kCriticalXferedAt);
}

void incUploadEventsXfered(int critical)
{
    add<uint32_t>(kXferedAt, 1);
    // A critical event counts in both counters, so the critical count is a part of the overall
    // one.
    if (critical)
        add<uint32_t>(kCriticalXferedAt, 1);
}

void incUploadEventBytesXfered(uint64_t bytes)
{
    add<uint64_t>(kEventBytesAt, bytes);
}

void resetUploadEventBytesXfered(void)
{
    store<uint64_t>(kEventBytesAt, 0);
}

void decUploadStatusTotalBytes(uint64_t size, int critical)
{
    // The size of a critical event is contained in both totals, so it is taken from both, each
    // stopping at 0 on its own.
    subtract(kBytesAt, size);
    if (critical)
        subtract(kCriticalBytesAt, size);
}

} // extern "C"
