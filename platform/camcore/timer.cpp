// SysTick, tick arithmetic, timers on one library thread, detached threads.
//
// Timer deadlines follow zel::GetClock() and the thread waits for the next
// one through it, so a scaled clock or a test's virtual clock drives them.
#include "camcore.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Ms = std::chrono::milliseconds;
using TimePoint = zel::Clock::Steady::time_point;

struct Timer {
    camTimerCallback cb = nullptr;
    void *arg = nullptr;
    bool armed = false;
    bool periodic = false;
    Ms period{0};
    TimePoint due;
};

class TimerThread {
public:
    static TimerThread &get()
    {
        static TimerThread *t = make(); // lives until the process ends
        return *t;
    }

    camTimer_t create(camTimerCallback cb, void *arg)
    {
        if (!cb)
            return nullptr;
        std::lock_guard<std::mutex> g(lock_);
        ensureThread();
        uintptr_t id = nextId_++;
        Timer &t = timers_[id];
        t.cb = cb;
        t.arg = arg;
        return reinterpret_cast<camTimer_t>(id);
    }

    int arm(camTimer_t h, Ms period, bool periodic)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = timers_.find(reinterpret_cast<uintptr_t>(h));
        if (it == timers_.end())
            return -1;
        ensureThread();
        Timer &t = it->second;
        t.armed = true;
        t.periodic = periodic;
        t.period = period;
        t.due = zel::GetClock().Now() + period;
        wake_.notify_all();
        return 0;
    }

    int stop(camTimer_t h)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = timers_.find(reinterpret_cast<uintptr_t>(h));
        if (it == timers_.end())
            return -1;
        it->second.armed = false;
        return 0;
    }

    int remove(camTimer_t h)
    {
        uintptr_t id = reinterpret_cast<uintptr_t>(h);
        std::unique_lock<std::mutex> lk(lock_);
        if (timers_.erase(id) == 0)
            return -1;
        if (std::this_thread::get_id() != threadId_)
            done_.wait(lk, [&] { return running_ != id; });
        return 0;
    }

private:
    static TimerThread *make()
    {
        auto *t = new TimerThread;
        // a forked child (a daemon detaching) has no timer thread: its next
        // create or arm starts one, and timers made before keep running
        pthread_atfork([] { get().lock_.lock(); }, [] { get().lock_.unlock(); },
                       [] {
                           TimerThread &me = get();
                           me.started_ = false;
                           me.running_ = 0;
                           me.threadId_ = std::thread::id();
                           me.lock_.unlock();
                       });
        return t;
    }

    // Starts the thread when there is none (lock_ held).
    void ensureThread()
    {
        if (!started_) {
            std::thread(&TimerThread::run, this).detach();
            started_ = true;
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> lk(lock_);
        threadId_ = std::this_thread::get_id();
        for (;;) {
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.armed && (next == timers_.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == timers_.end()) {
                wake_.wait(lk);
                continue;
            }
            zel::Clock &clock = zel::GetClock();
            TimePoint now = clock.Now();
            if (next->second.due > now) {
                clock.WaitUntil(wake_, lk, next->second.due);
                continue;
            }
            Timer &t = next->second;
            if (t.periodic && t.period.count() > 0) {
                t.due += t.period;
                if (t.due <= now) // fell behind: no burst of catch-up calls
                    t.due = now + t.period;
            } else {
                t.armed = false;
            }
            camTimerCallback cb = t.cb;
            void *arg = t.arg;
            running_ = next->first;
            lk.unlock();
            cb(arg);
            lk.lock();
            running_ = 0;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::map<uintptr_t, Timer> timers_;
    uintptr_t nextId_ = 1;
    uintptr_t running_ = 0;
    bool started_ = false;
    std::thread::id threadId_;
};

// The power microcontroller keeps the SysTick running at two a second. The
// stand-in runs it on the clock seam from the last value written to the
// sysfs file (a test sets it by writing the file): a new write, seen by its
// value, inode, size or time, restarts the count from the written value.
// Without a file the tick runs from 0 at the first read.
class SysTickSource {
public:
    static SysTickSource &get()
    {
        static SysTickSource *s = new SysTickSource; // lives until the process ends
        return *s;
    }

    uint32_t read()
    {
        const std::string path = zel::RootPath("/sys/bus/i2c/drivers/stm32/1-0042/systick");
        Written w;
        w.path = path;
        const bool exists = readFile(path, &w);
        const bool present = exists && w.size > 0;
        const TimePoint now = zel::GetClock().Now();
        std::lock_guard<std::mutex> g(lock_);
        // an empty file is one being rewritten (truncated, not yet written):
        // the count goes on from the last value
        const bool rewriting = exists && !present && started_;
        if (!rewriting && (!started_ || (present && !(w == last_)) || (!present && last_.path != path))) {
            last_ = w;
            base_ = present ? w.value : 0;
            since_ = now;
            started_ = true;
        }
        const auto ms = std::chrono::duration_cast<Ms>(now - since_).count();
        return base_ + static_cast<uint32_t>(ms > 0 ? static_cast<uint64_t>(ms) * 2 / 1000 : 0);
    }

private:
    struct Written {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime = {0, 0};
        uint32_t value = 0;
        bool operator==(const Written &o) const
        {
            return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && value == o.value;
        }
    };

    static bool readFile(const std::string &path, Written *w)
    {
        FILE *f = fopen(path.c_str(), "re");
        if (!f)
            return false;
        struct stat st;
        if (fstat(fileno(f), &st) == 0) {
            w->dev = st.st_dev;
            w->ino = st.st_ino;
            w->size = st.st_size;
            w->mtime = st.st_mtim;
        }
        char buf[32] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        w->value = static_cast<uint32_t>(strtoul(buf, nullptr, 10));
        return true;
    }

    std::mutex lock_;
    bool started_ = false;
    Written last_;
    uint32_t base_ = 0;
    TimePoint since_;
};

} // namespace

extern "C" {

uint32_t getSysTick(void)
{
    return SysTickSource::get().read();
}

uint32_t toSysTicks(uint32_t seconds)
{
    return seconds * 2;
}

uint32_t toSeconds(uint32_t ticks)
{
    return ticks / 2;
}

uint32_t diffSysTick(uint32_t later, uint32_t earlier)
{
    return later - earlier;
}

uint32_t diffSysTickInSec(uint32_t later, uint32_t earlier)
{
    return toSeconds(later - earlier);
}

uint32_t getPreEvtDuration(uint32_t setting)
{
    return setting >= 1 && setting <= 3600 ? setting : 0;
}

camTimer_t createTimer(camTimerCallback cb)
{
    return TimerThread::get().create(cb, nullptr);
}

camTimer_t createTimerWithParms(camTimerCallback cb, void *arg)
{
    return TimerThread::get().create(cb, arg);
}

int startTimer(camTimer_t t, uint32_t seconds)
{
    return TimerThread::get().arm(t, Ms(static_cast<int64_t>(seconds) * 1000), false);
}

int startTimerMs(camTimer_t t, uint32_t milliseconds)
{
    return TimerThread::get().arm(t, Ms(milliseconds), false);
}

int startPersistentTimer(camTimer_t t, uint32_t seconds)
{
    return TimerThread::get().arm(t, Ms(static_cast<int64_t>(seconds) * 1000), true);
}

int startPersistentTimerMs(camTimer_t t, uint32_t milliseconds)
{
    return TimerThread::get().arm(t, Ms(milliseconds), true);
}

int stopTimer(camTimer_t t)
{
    return TimerThread::get().stop(t);
}

int deleteTimer(camTimer_t t)
{
    return TimerThread::get().remove(t);
}

int startDetachedThread(void *(*fn)(void *), void *arg)
{
    if (!fn)
        return EINVAL;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

} // extern "C"
