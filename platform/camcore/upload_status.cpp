// The "upload_status" segment (layout in camcore_upload.h).
#include "camcore.h"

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
constexpr uint32_t kMagic = 0x54535055; // "UPST"
// These offsets must agree with kBytesAt and kCriticalBytesAt in upload_counters.cpp, which reads
// and lowers the same two fields.
constexpr size_t kMagicAt = 0, kTotalBytesAt = 16, kCriticalBytesAt = 24;

std::mutex g_lock;
void *g_base;

template <typename T> T *at(void *base, size_t offset)
{
    return reinterpret_cast<T *>(static_cast<uint8_t *>(base) + offset);
}

// The mapped segment, mapping (and creating) it on first use; NULL on failure.
void *segment()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_base)
        return g_base;
    int fd = shm_open(kName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "shm_open %s: %s", kName, strerror(errno));
        return nullptr;
    }
    struct stat st;
    // The segment is only ever grown, so one already in use keeps its contents. Touching a mapped
    // page beyond the end of the object would raise SIGBUS, so without a proper size nothing is
    // mapped.
    bool sized = fstat(fd, &st) == 0 && (static_cast<size_t>(st.st_size) >= kSize || ftruncate(fd, kSize) == 0);
    void *p = sized ? mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) {
        zlog_error(cat, "mapping %s: %s", kName, strerror(errno));
        return nullptr;
    }
    uint32_t zero = 0;
    // The marker is written only where the field is still 0. When two processes open a new segment
    // together, one exchange succeeds and the other changes nothing.
    __atomic_compare_exchange_n(at<uint32_t>(p, kMagicAt), &zero, kMagic, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    g_base = p;
    return p;
}

uint64_t load64(size_t offset)
{
    void *p = segment();
    return p ? __atomic_load_n(at<uint64_t>(p, offset), __ATOMIC_ACQUIRE) : 0;
}

} // namespace

extern "C" {

int open_upload_status_shared_mem(void)
{
    return segment() ? 0 : -1;
}

// Only this file's mapping goes away. The name and the values stay, and the next call that needs
// the segment maps it again. Closing twice does nothing.
void close_upload_status_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_base) {
        munmap(g_base, kSize);
        g_base = nullptr;
    }
}

uint64_t getTotalUploadEventBytes(void)
{
    return load64(kTotalBytesAt);
}

uint64_t getTotalCriticalEventBytes(void)
{
    return load64(kCriticalBytesAt);
}

int setTotalUploadBytesInfo(uint64_t totalBytes, uint64_t criticalBytes)
{
    void *p = segment();
    if (!p)
        return -1;
    // The critical bytes go first. A reader that loads the new total and then the critical bytes
    // cannot get the older critical value, because the release store pairs with the acquire in
    // load64.
    __atomic_store_n(at<uint64_t>(p, kCriticalBytesAt), criticalBytes, __ATOMIC_RELEASE);
    __atomic_store_n(at<uint64_t>(p, kTotalBytesAt), totalBytes, __ATOMIC_RELEASE);
    return 0;
}

} // extern "C"
