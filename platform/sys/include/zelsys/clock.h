// Clock seam: monotonic time, wall time, sleeping, timed waits and setting
// the system clock go through one replaceable clock, so that long waits run
// in seconds (or at once) under test and tests never set the host's clock.
#ifndef ZELSYS_CLOCK_H
#define ZELSYS_CLOCK_H

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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

    // Sleeps until Now() reaches t.
    virtual void SleepUntil(Steady::time_point t);
    // Sleeps until WallNow() reaches t (a wall-clock wait: "at 02:00").
    virtual void SleepUntilWall(Wall::time_point t);
    // cv.wait_until on this clock: lk is held by the caller and released
    // while waiting. Like the standard call it may wake spuriously; it
    // returns timeout once Now() reached deadline.
    virtual std::cv_status WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                                     Steady::time_point deadline);
    // poll() with a deadline on this clock (Steady::time_point::max(): no
    // deadline). Returns poll's result: 0 when the deadline passed first.
    virtual int PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline);

    template <class Pred>
    bool WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                   Steady::time_point deadline, Pred pred)
    {
        while (!pred()) {
            if (WaitUntil(cv, lk, deadline) == std::cv_status::timeout)
                return pred();
        }
        return true;
    }
    template <class Rep, class Period, class Pred>
    bool WaitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                 std::chrono::duration<Rep, Period> d, Pred pred)
    {
        return WaitUntil(cv, lk, Now() + std::chrono::duration_cast<Steady::duration>(d), pred);
    }
    // poll() waiting at most timeoutMs on this clock (< 0: no limit).
    int Poll(pollfd *fds, nfds_t n, int timeoutMs);
};

// The device clock. ZEL_TIME_SCALE=N (N >= 1) makes time run N times
// faster: monotonic and wall time both advance N times as fast from the
// moment the clock was made, and every wait through the clock (sleeps,
// wall-clock waits, condition and poll deadlines) takes 1/N of its time,
// so a daemon run by a test waits 300 s in 300/N s. When ZEL_ROOT is set,
// SetWallTime does not touch the host clock: it appends the requested epoch
// second to "/run/zel-clock-set" under the root.
class SystemClock : public Clock {
public:
    SystemClock();
    Steady::time_point Now() override;
    Wall::time_point WallNow() override;
    void SleepFor(std::chrono::milliseconds d) override;
    int SetWallTime(Wall::time_point t) override;
    void SleepUntil(Steady::time_point t) override;
    void SleepUntilWall(Wall::time_point t) override;
    std::cv_status WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                             Steady::time_point deadline) override;
    int PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline) override;
    using Clock::WaitUntil;
    long scale() const { return scale_; }

private:
    // Real time a wait of clock time d takes.
    Steady::duration Real(Steady::duration d) const;

    long scale_;
    Steady::time_point origin_;
    Wall::time_point wallOrigin_;
};

// A clock for tests: time moves only through Advance, SleepFor and
// SetWallTime. SleepFor advances the clock at once; a timed wait waits a few
// real milliseconds at most (a poll may return 0 before its deadline), so
// callers loop until the clock passed their deadline.
class ManualClock : public Clock {
public:
    ManualClock();
    Steady::time_point Now() override;
    Wall::time_point WallNow() override;
    void SleepFor(std::chrono::milliseconds d) override;
    int SetWallTime(Wall::time_point t) override;
    std::cv_status WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                             Steady::time_point deadline) override;
    int PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline) override;
    using Clock::WaitUntil;
    void Advance(std::chrono::milliseconds d);
    int SetCount() const;

private:
    mutable std::mutex lock_;
    Steady::time_point steady_;
    Wall::time_point wall_;
    int setCount_ = 0;
};

// Virtual time for tests of threaded code. Every wait through the clock
// (SleepFor, SleepUntil, SleepUntilWall, WaitUntil, PollUntil) blocks until
// the test moves time past its deadline with Advance, which wakes the
// sleepers due one by one in deadline order (equal deadlines in the order
// they began to wait), setting the clock to each one's deadline, and lets
// each run until it waits on the clock again, ends its thread, or the
// settle time (real) passed. Wall and monotonic time move together;
// SetWallTime moves only wall time (wall-clock sleepers now due wake) and is
// recorded. Destroying the clock wakes every sleeper with a time-out.
class VirtualClock : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    Steady::time_point Now() override;
    Wall::time_point WallNow() override;
    void SleepFor(std::chrono::milliseconds d) override;
    int SetWallTime(Wall::time_point t) override;
    void SleepUntil(Steady::time_point t) override;
    void SleepUntilWall(Wall::time_point t) override;
    std::cv_status WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                             Steady::time_point deadline) override;
    int PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline) override;
    using Clock::WaitUntil;

    // Moves time forward by d, waking the sleepers due on the way.
    void Advance(std::chrono::milliseconds d);
    // Threads waiting on the clock now (with or without a deadline).
    size_t Sleepers() const;
    // Waits (real time, at most timeout) until at least n threads wait on the
    // clock and no wait began or ended for 20 ms; a test calls it before
    // Advance so that its threads are asleep.
    bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Real time Advance gives a woken thread to reach its next wait.
    void SetSettleTime(std::chrono::milliseconds d);
    // The wall times set through SetWallTime, oldest first.
    std::vector<Wall::time_point> WallTimesSet() const;
    int SetCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process's clock: the installed one, else a SystemClock.
Clock &GetClock();
// Installs clock (not owned); nullptr restores the SystemClock.
void SetClock(Clock *clock);

} // namespace zel

#endif
