// Buffer queues: a fixed set of buffers moving between an empty and a full
// FIFO, handed out by id.
#include "internal.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Tracks the one place an id can be: queued as empty, queued as full, or held by a caller. Get
// turns a queued id into Held and Put accepts only Held ids, so an id is never in the queues
// twice.
enum class Where { Empty, Full, Held };

// How often a waiter looks whether its task is being deleted.
const auto kEndingPoll = std::chrono::milliseconds(20);

} // namespace

struct OSA_BufQueueImpl {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<int> empty;
    std::deque<int> full;
    Where where[OSA_BUF_NUM_MAX];
    // Threads now inside Get, whether or not they block. OSA_bufDelete frees this object only once
    // the count is zero.
    int waiters = 0;
    bool deleting = false;
};

namespace {

// Takes the oldest id of one side. OSA_TIMEOUT_NONE looks once, a positive timeout is a limit in
// milliseconds, and other values wait without a deadline.
int Get(OSA_BufQueue *q, int *bufId, int timeout, bool fullSide)
{
    if (!q || !bufId || !q->impl)
        return OSA_FAIL;
    OSA_BufQueueImpl *impl = q->impl;
    std::unique_lock<std::mutex> g(impl->lock);
    std::deque<int> &side = fullSide ? impl->full : impl->empty;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    impl->waiters++;
    bool ok = false;
    for (;;) {
        if (impl->deleting)
            break;
        if (!side.empty()) {
            ok = true;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        if (timeout > 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        // Deleting a task signals the task's own condition variable, not this one, so the wait is
        // cut into slices. A timeout of 50 sleeps about 20, 20 and 10 ms.
        auto until = std::chrono::steady_clock::now() + kEndingPoll;
        if (timeout > 0 && deadline < until)
            until = deadline;
        impl->cv.wait_until(g, until);
        // An ending task gives up even if a buffer arrived during the sleep; that buffer stays
        // queued for others.
        if (ipnc::CurrentTaskEnding())
            break;
    }
    impl->waiters--;
    // Tells OSA_bufDelete that the count has dropped. The lock is still held, so the delete cannot
    // go on until this thread has let go of it.
    if (impl->deleting)
        impl->cv.notify_all();
    if (!ok)
        return OSA_FAIL;
    int id = side.front();
    side.pop_front();
    impl->where[id] = Where::Held;
    *bufId = id;
    return OSA_OK;
}

int Put(OSA_BufQueue *q, int bufId, bool fullSide)
{
    if (!q || !q->impl || bufId < 0 || bufId >= q->numBuf)
        return OSA_FAIL;
    OSA_BufQueueImpl *impl = q->impl;
    std::lock_guard<std::mutex> g(impl->lock);
    if (impl->deleting || impl->where[bufId] != Where::Held)
        return OSA_FAIL;
    impl->where[bufId] = fullSide ? Where::Full : Where::Empty;
    (fullSide ? impl->full : impl->empty).push_back(bufId);
    // Takers of both sides and a pending delete share one condition variable, so waking a single
    // thread could pick one that cannot use this buffer.
    impl->cv.notify_all();
    return OSA_OK;
}

} // namespace

int OSA_bufCreate(OSA_BufQueue *q, const OSA_BufCreate *prm)
{
    if (!q || !prm || q->impl || prm->numBuf < 1 || prm->numBuf > OSA_BUF_NUM_MAX)
        return OSA_FAIL;
    // Checked before anything is allocated or written, so a refused create leaves the record as it
    // was.
    for (int i = 0; i < prm->numBuf; i++)
        if (!prm->bufVirtAddr[i])
            return OSA_FAIL;
    IPNC_INJECT("OSA_bufCreate", OSA_FAIL);
    OSA_BufQueueImpl *impl = new OSA_BufQueueImpl;
    q->numBuf = prm->numBuf;
    // Slots past numBuf are cleared too, but their where entry stays unset; the range check in Put
    // keeps it from being read.
    for (int i = 0; i < OSA_BUF_NUM_MAX; i++) {
        q->bufInfo[i] = OSA_BufInfo{};
        if (i < prm->numBuf) {
            q->bufInfo[i].physAddr = prm->bufPhysAddr[i];
            q->bufInfo[i].virtAddr = prm->bufVirtAddr[i];
            impl->empty.push_back(i);
            impl->where[i] = Where::Empty;
        }
    }
    q->impl = impl;
    return OSA_OK;
}

int OSA_bufDelete(OSA_BufQueue *q)
{
    if (!q || !q->impl)
        return OSA_FAIL;
    IPNC_INJECT("OSA_bufDelete", OSA_FAIL);
    OSA_BufQueueImpl *impl = q->impl;
    {
        std::unique_lock<std::mutex> g(impl->lock);
        impl->deleting = true;
        impl->cv.notify_all();
        // Waiting releases the lock, so threads in Get can see deleting and leave. Buffers still
        // held by callers do not delay the delete.
        impl->cv.wait(g, [&] { return impl->waiters == 0; });
    }
    q->impl = nullptr;
    q->numBuf = 0;
    delete impl;
    return OSA_OK;
}

int OSA_bufGetEmpty(OSA_BufQueue *q, int *bufId, int timeout)
{
    IPNC_INJECT("OSA_bufGetEmpty", OSA_FAIL);
    return Get(q, bufId, timeout, false);
}

int OSA_bufGetFull(OSA_BufQueue *q, int *bufId, int timeout)
{
    IPNC_INJECT("OSA_bufGetFull", OSA_FAIL);
    return Get(q, bufId, timeout, true);
}

int OSA_bufPutFull(OSA_BufQueue *q, int bufId)
{
    IPNC_INJECT("OSA_bufPutFull", OSA_FAIL);
    return Put(q, bufId, true);
}

int OSA_bufPutEmpty(OSA_BufQueue *q, int bufId)
{
    IPNC_INJECT("OSA_bufPutEmpty", OSA_FAIL);
    return Put(q, bufId, false);
}

OSA_BufInfo *OSA_bufGetBufInfo(OSA_BufQueue *q, int bufId)
{
    if (!q || !q->impl || bufId < 0 || bufId >= q->numBuf)
        return nullptr;
    IPNC_INJECT_NULL("OSA_bufGetBufInfo");
    // Points into the caller's queue record, not into impl, so the next OSA_bufCreate on that
    // record overwrites what it shows.
    return &q->bufInfo[bufId];
}

int ipnc_buf_waiters(OSA_BufQueue *q)
{
    if (!q || !q->impl)
        return -1;
    std::lock_guard<std::mutex> g(q->impl->lock);
    return q->impl->waiters;
}
