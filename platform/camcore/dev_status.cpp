// The device-status segment "/dev_status" (see camcore_tools.h).
#include "camcore_tools.h"

#include "camcore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Publishes two 32-bit ages in a shared mapping that other processes can open by name: word 0 for
// the SD age, word 1 for the battery age. Until the segment is opened, setters return -1 and
// getters return 0, which looks the same as a stored age of 0. g_lock guards the mapping pointer,
// while the words rely on atomic stores and loads.
constexpr size_t kBytes = 64;
std::mutex g_lock;
uint32_t *g_words;

uint32_t *word(size_t at)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_words ? g_words + at : nullptr;
}

int setWord(size_t at, uint32_t value)
{
    uint32_t *w = word(at);
    if (!w)
        return -1;
    __atomic_store_n(w, value, __ATOMIC_RELEASE);
    return 0;
}

uint32_t getWord(size_t at)
{
    uint32_t *w = word(at);
    return w ? __atomic_load_n(w, __ATOMIC_ACQUIRE) : 0;
}

} // namespace

extern "C" {

void *open_dev_status_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Repeated opens share one mapping without a count, so a single close ends it for the whole
    // process.
    if (g_words)
        return g_words;
    int fd = shm_open("/dev_status", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "shm_open /dev_status: %s", strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Only a segment that is too short is grown, so values already stored by another process
    // survive.
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < kBytes && ftruncate(fd, kBytes) != 0)) {
        zlog_error(cat, "size /dev_status: %s", strerror(errno));
        close(fd);
        return nullptr;
    }
    void *base = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED)
        return nullptr;
    g_words = static_cast<uint32_t *>(base);
    return base;
}

// Unmaps without unlinking, so the ages remain for the next open.
void close_dev_status_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_words)
        munmap(g_words, kBytes);
    g_words = nullptr;
}

int setSdAgeShm(uint32_t age)
{
    camcoreJournal("setSdAgeShm %u", age);
    return setWord(0, age);
}

int setBatteryAgeShm(uint32_t age)
{
    camcoreJournal("setBatteryAgeShm %u", age);
    return setWord(1, age);
}

uint32_t getSdAgeShm(void) { return getWord(0); }
uint32_t getBatteryAgeShm(void) { return getWord(1); }

}
