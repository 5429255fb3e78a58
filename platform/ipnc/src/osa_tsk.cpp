// Task threads driven by queued 16-bit commands.
#include "internal.h"
#include "ipnc/osa.h"

#include "zelsys/clock.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace {

// A message with what a sender waiting for the acknowledgement needs. The
// public record comes first so that a message pointer is a box pointer.
struct MsgBox {
    OSA_Msg msg;
    std::mutex lock;
    std::condition_variable done;
    // Lets the sender tell a real acknowledgement from a stray wake-up, and see one that came
    // before it began to wait.
    bool acked = false;
};

// Holds only for messages made by OSA_tskSendMsg, which are always part of a MsgBox.
MsgBox *Box(OSA_Msg *msg) { return reinterpret_cast<MsgBox *>(msg); }

bool WantsAck(const OSA_Msg *msg) { return (msg->flags & OSA_MSG_WAIT_ACK) != 0; }

// Completes a message: wakes a waiting sender (who frees it) or frees it.
void Complete(OSA_Msg *msg, int status)
{
    MsgBox *box = Box(msg);
    if (WantsAck(msg)) {
        // The notify stays under the lock because the sender deletes the box as soon as it sees
        // acked; notifying after unlocking could touch freed memory.
        std::lock_guard<std::mutex> g(box->lock);
        box->msg.status = status;
        box->acked = true;
        box->done.notify_all();
        return;
    }
    delete box;
}

// Guards the impl pointer of every task record against a delete freeing it
// while another thread sends.
std::shared_mutex &Registry()
{
    static std::shared_mutex *m = new std::shared_mutex;
    return *m;
}

// Set only while TaskMain runs, so it is null on threads that are not tasks.
thread_local OSA_TaskImpl *tlsTask = nullptr;

} // namespace

struct OSA_TaskImpl {
    OSA_Task *tsk = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<OSA_Msg *> queue;
    // Messages taken from the queue and not yet acknowledged; DeleteTask fails whatever is left
    // here.
    std::set<OSA_Msg *> held;
    bool ending = false;
    uint32_t sequence = 0;
    pthread_t thread{};
};

namespace {

// Moves the oldest message from queue to held under one lock, so a delete finds it in one or the
// other. Once the task is ending this fails even with messages queued.
int TakeMsg(OSA_TaskImpl *impl, OSA_Msg **msg, bool wait)
{
    std::unique_lock<std::mutex> g(impl->lock);
    if (wait)
        impl->cv.wait(g, [&] { return impl->ending || !impl->queue.empty(); });
    if (impl->ending || impl->queue.empty())
        return OSA_FAIL;
    *msg = impl->queue.front();
    impl->queue.pop_front();
    impl->held.insert(*msg);
    return OSA_OK;
}

void *TaskMain(void *arg)
{
    OSA_TaskImpl *impl = static_cast<OSA_TaskImpl *>(arg);
    tlsTask = impl;
    // Read through impl, because the new thread can run before OSA_tskCreate has stored tsk->impl.
    OSA_Task *tsk = impl->tsk;
    for (;;) {
        OSA_Msg *msg = nullptr;
        if (TakeMsg(impl, &msg, true) != OSA_OK)
            break;
        // Returning from the body does not complete the message; it stays held until
        // OSA_tskAckOrFreeMsg or the delete.
        tsk->lastResult = tsk->body(tsk, msg);
    }
    tlsTask = nullptr;
    return nullptr;
}

int StartThread(OSA_TaskImpl *impl, int priority, uint32_t stackSize, bool realtime)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Zero keeps the system's default stack size; smaller requests are raised to the least
    // pthreads allows.
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    if (realtime) {
        int lo = sched_get_priority_min(SCHED_FIFO);
        int hi = sched_get_priority_max(SCHED_FIFO);
        sched_param sp{};
        // Clamped to the policy's range, 1 to 99 on Linux, so a priority of 120 runs as 99.
        sp.sched_priority = std::min(std::max(priority, lo), hi);
        // Without this the thread inherits its creator's scheduling and the two settings below
        // have no effect.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
    }
    int rc = pthread_create(&impl->thread, &attr, TaskMain, impl);
    pthread_attr_destroy(&attr);
    return rc;
}

} // namespace

namespace ipnc {

// Lets blocking calls such as the buffer waits notice that their own task is being deleted. False
// on threads that are not tasks.
bool CurrentTaskEnding()
{
    OSA_TaskImpl *impl = tlsTask;
    if (!impl)
        return false;
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->ending;
}

} // namespace ipnc

namespace {

// Ends and joins the task's thread; see OSA_tskDelete.
int DeleteTask(OSA_Task *tsk)
{
    if (!tsk)
        return OSA_FAIL;
    OSA_TaskImpl *impl;
    {
        std::shared_lock<std::shared_mutex> g(Registry());
        impl = tsk->impl;
    }
    // A task cannot delete itself, since joining its own thread would never finish.
    if (!impl || pthread_equal(impl->thread, pthread_self()))
        return OSA_FAIL;
    {
        std::lock_guard<std::mutex> g(impl->lock);
        if (impl->ending)
            return OSA_FAIL;  // another delete is under way
        // Never goes back to false, so one delete alone reaches the join, and new sends are
        // refused from here on.
        impl->ending = true;
        impl->cv.notify_all();
    }
    // Returns only when the body has returned. No lock is held, so a body that is still sending or
    // taking messages can finish.
    pthread_join(impl->thread, nullptr);
    {
        // The exclusive lock waits for senders already using impl; later ones read null and fail.
        std::unique_lock<std::shared_mutex> g(Registry());
        tsk->impl = nullptr;
    }
    // Senders blocked on an acknowledgement wake with OSA_FAIL; boxes nobody waits for are freed.
    for (OSA_Msg *m : impl->queue)
        Complete(m, OSA_FAIL);
    for (OSA_Msg *m : impl->held)
        Complete(m, OSA_FAIL);
    delete impl;
    return OSA_OK;
}

} // namespace

int OSA_tskDelete(OSA_Task *tsk)
{
    if (!tsk)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskDelete", OSA_FAIL);
    return DeleteTask(tsk);
}

int OSA_tskCreate(OSA_Task *tsk, OSA_TaskBody body, int priority, uint32_t stackSize, uint32_t initState)
{
    if (!tsk || !body)
        return OSA_FAIL;
    // A live task in the record is ended first. This calls DeleteTask directly, so a failure
    // injected into OSA_tskDelete does not reach it.
    if (tsk->impl && DeleteTask(tsk) != OSA_OK)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskCreate", OSA_FAIL);
    OSA_TaskImpl *impl = new OSA_TaskImpl;
    impl->tsk = tsk;
    // The record is filled before the thread starts, because TaskMain reads the body from it.
    tsk->body = body;
    tsk->priority = priority;
    tsk->lastResult = 0;
    tsk->state.store(initState);
    // Any non-zero value will do: it sends a task without realtime priority straight to the second
    // start below.
    int rc = EPERM;
    bool realtime = priority > 0;
    if (realtime)
        rc = StartThread(impl, priority, stackSize, true);
    if (rc != 0) {
        // SCHED_FIFO refused (or not asked for): default policy
        realtime = false;
        rc = StartThread(impl, priority, stackSize, false);
    }
    if (rc != 0) {
        delete impl;
        return OSA_FAIL;
    }
    tsk->realtime = realtime ? 1 : 0;
    // Published last, so sends to this task fail until its thread exists.
    std::unique_lock<std::shared_mutex> g(Registry());
    tsk->impl = impl;
    return OSA_OK;
}

int OSA_tskSendMsg(OSA_Task *to, OSA_Task *from, uint16_t cmd, void *prm, uint32_t flags)
{
    if (!to)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskSendMsg", OSA_FAIL);
    MsgBox *box = new MsgBox;
    box->msg = OSA_Msg{};
    box->msg.flags = flags;
    box->msg.cmd = cmd;
    box->msg.prm = prm;
    box->msg.from = from;
    box->msg.to = to;
    {
        // Held until the message is queued, which keeps DeleteTask from freeing impl meanwhile.
        // The order is registry lock first, then the task's lock.
        std::shared_lock<std::shared_mutex> r(Registry());
        OSA_TaskImpl *impl = to->impl;
        if (!impl) {
            delete box;
            return OSA_FAIL;
        }
        std::lock_guard<std::mutex> g(impl->lock);
        if (impl->ending || impl->queue.size() >= OSA_TSK_QUEUE_MAX) {
            delete box;
            return OSA_FAIL;
        }
        box->msg.sequence = ++impl->sequence;
        impl->queue.push_back(&box->msg);
        impl->cv.notify_all();
    }
    // Tests the argument and not the box, which the receiver may already have freed when no
    // acknowledgement was asked for.
    if (!(flags & OSA_MSG_WAIT_ACK))
        return OSA_OK;
    int status;
    {
        std::unique_lock<std::mutex> g(box->lock);
        box->done.wait(g, [&] { return box->acked; });
        status = box->msg.status;
    }
    // With an acknowledgement the box belongs to the sender, and the result is the status the
    // receiver gave.
    delete box;
    return status;
}

int OSA_tskWaitMsg(OSA_Task *tsk, OSA_Msg **msg)
{
    if (!tsk || !msg || !tsk->impl)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskWaitMsg", OSA_FAIL);
    return TakeMsg(tsk->impl, msg, true);
}

int OSA_tskCheckMsg(OSA_Task *tsk, OSA_Msg **msg)
{
    if (!tsk || !msg || !tsk->impl)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskCheckMsg", OSA_FAIL);
    return TakeMsg(tsk->impl, msg, false);
}

int OSA_tskAckOrFreeMsg(OSA_Msg *msg, int status)
{
    if (!msg)
        return OSA_FAIL;
    IPNC_INJECT("OSA_tskAckOrFreeMsg", OSA_FAIL);
    OSA_TaskImpl *impl = msg->to ? msg->to->impl : nullptr;
    if (impl) {
        std::lock_guard<std::mutex> g(impl->lock);
        if (impl->held.erase(msg) == 0)
            return OSA_FAIL;  // not a message this task holds
    }
    // The message has left held by now, so DeleteTask cannot complete it a second time.
    Complete(msg, status);
    return OSA_OK;
}

uint16_t OSA_msgGetCmd(const OSA_Msg *msg) { return msg ? msg->cmd : 0; }

void *OSA_msgGetPrm(const OSA_Msg *msg) { return msg ? msg->prm : nullptr; }

void OSA_waitMsecs(uint32_t ms) { zel::GetClock().SleepFor(std::chrono::milliseconds(ms)); }

// Wraps to 0 after 2^32 milliseconds, about 49.7 days, so compare times by unsigned difference.
uint32_t OSA_getCurTimeInMsec(void) { return static_cast<uint32_t>(ipnc::NowUs() / 1000); }
