// Pause between register polls: nanosleep unless a test installed its own.
#include "switchchip/PollPause.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

// ZEL_POLL_PASSES: the file shared with a simulated chip running in another
// process (see SimulatorWord). A pause asks it for passes and lasts until
// it has made a whole pass that began after the ask, so that a loaded
// machine stretches a wait instead of failing it. Unset on a device.
uint32_t *simulatorWords()
{
    static const char *const path = getenv("ZEL_POLL_PASSES");
    if (!path || !*path)
        return nullptr;
    static std::mutex lock;
    static uint32_t *words = nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (words)
        return words;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *p = mmap(nullptr, kSimWords * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
        words = static_cast<uint32_t *>(p);
    return words;
}

// A futex call on a word other processes share (no private flag).
long futex(uint32_t *word, int op, uint32_t value, const struct timespec *timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Waits for the simulator's next whole pass; false when there is none to
// wait for.
bool waitForSimulator()
{
    uint32_t *words = simulatorWords();
    if (!words)
        return false;
    // the register write before this pause is seen by every pass that
    // begins after it: wait for one whole such pass
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t start = __atomic_load_n(&words[kSimPasses], __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&words[kSimAsks], 1, __ATOMIC_SEQ_CST);
    futex(&words[kSimAsks], FUTEX_WAKE, 1, nullptr);
    // a simulator that makes no pass within a minute is gone: plain pauses
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        uint32_t now = __atomic_load_n(&words[kSimPasses], __ATOMIC_SEQ_CST);
        // pass start + 2 begins once start + 1 is whole (a fresh simulator
        // counts from 0 again)
        if (now - start >= 2)
            return true;
        if (__atomic_load_n(&words[kSimStopped], __ATOMIC_SEQ_CST) != 0 || std::chrono::steady_clock::now() > giveUp)
            return false;
        // until the count moves (the stop wakes without moving it)
        struct timespec ts = {0, 50 * 1000 * 1000};
        futex(&words[kSimPasses], FUTEX_WAIT, now, &ts);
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
