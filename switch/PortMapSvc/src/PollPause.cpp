// Pause between register polls: nanosleep unless a test installed its own.
#include "switchchip/PollPause.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

namespace switchchip {

namespace {

std::mutex g_lock;
PollPauseFn g_fn = nullptr;
void *g_ctx = nullptr;

// ZEL_POLL_PAUSE_US: the shortest plain pause, for a test whose simulated
// chip runs in another process (a loaded machine may not schedule it within
// the device's pauses). Unset on a device.
std::chrono::microseconds minimumPause()
{
    static const std::chrono::microseconds m = [] {
        const char *v = getenv("ZEL_POLL_PAUSE_US");
        long us = v ? atol(v) : 0;
        return std::chrono::microseconds(us > 0 ? us : 0);
    }();
    return m;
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
    if (d < minimumPause())
        d = minimumPause();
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
