// Pause between register polls: nanosleep unless a test installed its own.
#include "switchchip/PollPause.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace switchchip {

namespace {

std::mutex g_lock;
PollPauseFn g_fn = nullptr;
void *g_ctx = nullptr;

// ZEL_POLL_PASSES: a file whose first word counts the passes of a simulated
// chip running in another process, and whose second word it sets when it
// stops. A pause then lasts until the simulator has begun a fresh pass over
// its registers, so that a loaded machine stretches a wait instead of
// failing it. Unset on a device.
const volatile uint64_t *simulatorPasses()
{
    static const char *const path = getenv("ZEL_POLL_PASSES");
    if (!path || !*path)
        return nullptr;
    static std::mutex lock;
    static const volatile uint64_t *words = nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (words)
        return words;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *p = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
        words = static_cast<const volatile uint64_t *>(p);
    return words;
}

// Waits for the simulator's next whole pass; false when there is none to
// wait for.
bool waitForSimulator()
{
    const volatile uint64_t *words = simulatorPasses();
    if (!words)
        return false;
    // the register write before this pause is seen by every pass that
    // begins after it: wait for one whole such pass
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint64_t start = __atomic_load_n(&words[0], __ATOMIC_SEQ_CST);
    // a simulator that stopped moving for a minute is gone: plain pauses
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        uint64_t now = __atomic_load_n(&words[0], __ATOMIC_SEQ_CST);
        if (now >= start + 2 || now < start) // (a fresh simulator counts from 0)
            return true;
        if (__atomic_load_n(&words[1], __ATOMIC_SEQ_CST) != 0 || std::chrono::steady_clock::now() > giveUp)
            return false;
        // a short sleep, not a yield: on a busy machine a yield hands the
        // rest of a time slice to others at every look
        struct timespec ts = {0, 20000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

void PollPause(std::chrono::microseconds d)
{
    PollPauseFn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_lock);
        fn = g_fn;
        ctx = g_ctx;
    }
    if (fn) {
        fn(d, ctx);
        return;
    }
    if (waitForSimulator())
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(d.count() / 1000000);
    ts.tv_nsec = static_cast<long>(d.count() % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SetPollPause(PollPauseFn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fn = fn;
    g_ctx = ctx;
}

} // namespace switchchip
