// Clock seam: monotonic time, wall time, sleeping and setting the system
// clock go through one replaceable clock, so that long waits run in seconds
// under test and tests never set the host's clock.
#ifndef ZELSYS_CLOCK_H
#define ZELSYS_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel {

class Clock {
public:
    using Steady = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    virtual ~Clock() = default;
    virtual Steady::time_point Now() = 0;
    virtual Wall::time_point WallNow() = 0;
    virtual void SleepFor(std::chrono::milliseconds d) = 0;
    // Sets the system (wall) clock. Returns 0, or a negative errno.
    virtual int SetWallTime(Wall::time_point t) = 0;
};

// The device clock. ZEL_TIME_SCALE=N (N >= 1) makes monotonic time run N
// times faster: SleepFor sleeps d/N and Now() advances N times as fast, so
// a daemon run by a test waits 300 s in 300/N s. When ZEL_ROOT is set,
// SetWallTime does not touch the host clock: it appends the requested epoch
// second to "/run/zel-clock-set" under the root.
class SystemClock : public Clock {
public:
    SystemClock();
    Steady::time_point Now() override;
    Wall::time_point WallNow() override;
    void SleepFor(std::chrono::milliseconds d) override;
    int SetWallTime(Wall::time_point t) override;

private:
    long scale_;
    Steady::time_point origin_;
};

// A clock for tests: time moves only through Advance, SleepFor and
// SetWallTime. SleepFor advances the clock at once.
class ManualClock : public Clock {
public:
    ManualClock();
    Steady::time_point Now() override;
    Wall::time_point WallNow() override;
    void SleepFor(std::chrono::milliseconds d) override;
    int SetWallTime(Wall::time_point t) override;
    void Advance(std::chrono::milliseconds d);
    int SetCount() const;

private:
    mutable std::mutex lock_;
    Steady::time_point steady_;
    Wall::time_point wall_;
    int setCount_ = 0;
};

// The process's clock: the installed one, else a SystemClock.
Clock &GetClock();
// Installs clock (not owned); nullptr restores the SystemClock.
void SetClock(Clock *clock);

} // namespace zel

#endif
