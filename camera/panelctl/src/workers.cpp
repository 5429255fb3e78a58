// The worker slots (tids): one thread at most per slot, ended by asking it
// to stop (it ends at its next sleep) and joining it.
#include "panelctl.h"
#include "ui_log.h"

#include "zelsys/clock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> stopped; // the body saw the stop request
};

std::mutex g_slotLock; // guards g_slots; never held while joining
Worker g_slots[TID_COUNT];

thread_local std::atomic<bool> *t_stop = nullptr;
thread_local std::atomic<bool> *t_stopped = nullptr;

// Takes the worker of slot i out of the table (the slot becomes free).
Worker take(int i)
{
    std::lock_guard<std::mutex> g(g_slotLock);
    Worker w = std::move(g_slots[i]);
    g_slots[i] = Worker{};
    return w;
}

void endWorkers(unsigned mask, bool cancel)
{
    for (int i = 0; i < TID_COUNT; ++i) {
        if (!(mask & (1u << i)))
            continue;
        Worker w = take(i);
        if (!w.thread.joinable())
            continue;
        if (cancel)
            w.stop->store(true, std::memory_order_relaxed);
        if (w.thread.get_id() == std::this_thread::get_id()) {
            w.thread.detach(); // a worker ending its own slot: it returns by itself
            continue;
        }
        w.thread.join();
        if (cancel && !w.stopped->load(std::memory_order_relaxed))
            UI_ERROR("%s: pthread_join (thread-%d) did not result in cancel %d", "uiKillAndWaitForThreads", i, 0);
    }
}

} // namespace

void uiStartWorker(int slot, void (*body)(void *), void *arg)
{
    if (slot < 0 || slot >= TID_COUNT)
        return;
    Worker w;
    w.stop = std::make_shared<std::atomic<bool>>(false);
    w.stopped = std::make_shared<std::atomic<bool>>(false);
    auto stop = w.stop;
    auto stopped = w.stopped;
    std::lock_guard<std::mutex> g(g_slotLock);
    if (g_slots[slot].thread.joinable()) {
        UI_ERROR("worker slot %d is busy", slot);
        return;
    }
    w.thread = std::thread([body, arg, stop, stopped] {
        t_stop = stop.get();
        t_stopped = stopped.get();
        body(arg);
    });
    g_slots[slot] = std::move(w);
}

bool workerSleepMs(int ms)
{
    using std::chrono::milliseconds;
    for (int left = ms; left > 0;) {
        if (t_stop && t_stop->load(std::memory_order_relaxed))
            break;
        int step = left < 100 ? left : 100;
        zel::GetClock().SleepFor(milliseconds(step));
        left -= step;
    }
    if (t_stop && t_stop->load(std::memory_order_relaxed)) {
        t_stopped->store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void uiKillAndWaitForThreads(unsigned mask)
{
    endWorkers(mask, mask != 9);
}

void uiWaitForThreadsToFinish(unsigned mask)
{
    endWorkers(mask, false);
}

bool uiWorkerRunning(int slot)
{
    std::lock_guard<std::mutex> g(g_slotLock);
    return slot >= 0 && slot < TID_COUNT && g_slots[slot].thread.joinable();
}
