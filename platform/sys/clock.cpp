// Injectable clock; see clock.h.
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zel {

SystemClock::SystemClock() : scale_(1), origin_(Steady::now())
{
    const char *s = getenv("ZEL_TIME_SCALE");
    if (s && *s) {
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        if (end != s && *end == '\0' && v >= 1 && v <= 100000)
            scale_ = v;
    }
}

Clock::Steady::time_point SystemClock::Now()
{
    if (scale_ == 1)
        return Steady::now();
    return origin_ + (Steady::now() - origin_) * scale_;
}

Clock::Wall::time_point SystemClock::WallNow()
{
    return Wall::now();
}

void SystemClock::SleepFor(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        return;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d) / scale_);
}

int SystemClock::SetWallTime(Wall::time_point t)
{
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    std::string root = RootDir();
    if (!root.empty()) {
        mkdir(RootPath("/run").c_str(), 0755);
        std::ofstream f(RootPath("/run/zel-clock-set"), std::ios::app);
        if (!f)
            return -EIO;
        f << secs << "\n";
        return f ? 0 : -EIO;
    }
    struct timespec ts;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return -errno;
    return 0;
}

ManualClock::ManualClock() : steady_(Steady::time_point{} + std::chrono::hours(1)), wall_(Wall::now()) {}

Clock::Steady::time_point ManualClock::Now()
{
    std::lock_guard<std::mutex> g(lock_);
    return steady_;
}

Clock::Wall::time_point ManualClock::WallNow()
{
    std::lock_guard<std::mutex> g(lock_);
    return wall_;
}

void ManualClock::SleepFor(std::chrono::milliseconds d)
{
    Advance(d);
}

int ManualClock::SetWallTime(Wall::time_point t)
{
    std::lock_guard<std::mutex> g(lock_);
    wall_ = t;
    ++setCount_;
    return 0;
}

void ManualClock::Advance(std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> g(lock_);
    steady_ += d;
    wall_ += d;
}

int ManualClock::SetCount() const
{
    std::lock_guard<std::mutex> g(lock_);
    return setCount_;
}

namespace {
std::atomic<Clock *> installed{nullptr};
}

Clock &GetClock()
{
    Clock *c = installed.load(std::memory_order_acquire);
    if (c)
        return *c;
    static SystemClock *system = new SystemClock; // lives for the process
    return *system;
}

void SetClock(Clock *clock)
{
    installed.store(clock, std::memory_order_release);
}

} // namespace zel
