// Injectable clock; see clock.h.
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <list>
#include <thread>

namespace zel {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr milliseconds kPollStep{10};

std::atomic<Clock *> installed{nullptr};

timespec ToTimespec(Clock::Steady::duration d)
{
    auto ns = duration_cast<nanoseconds>(d).count();
    if (ns < 0)
        ns = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

milliseconds CeilMs(Clock::Steady::duration d)
{
    return std::chrono::ceil<milliseconds>(d);
}

} // namespace

// ---- defaults, for clocks whose Now() follows real time ----

void Clock::SleepUntil(Steady::time_point t)
{
    auto left = t - Now();
    if (left > Steady::duration::zero())
        SleepFor(CeilMs(left));
}

void Clock::SleepUntilWall(Wall::time_point t)
{
    for (;;) {
        auto left = t - WallNow();
        if (left <= Wall::duration::zero())
            return;
        SleepFor(CeilMs(duration_cast<Steady::duration>(left)));
    }
}

std::cv_status Clock::WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                                Steady::time_point deadline)
{
    if (deadline == Steady::time_point::max()) {
        cv.wait(lk);
        return std::cv_status::no_timeout;
    }
    auto left = deadline - Now();
    if (left <= Steady::duration::zero())
        return std::cv_status::timeout;
    // the clock is not touched after the wait: a test may destroy it
    // meanwhile; the caller's next call sees the time-out
    cv.wait_for(lk, left);
    return std::cv_status::no_timeout;
}

int Clock::PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline)
{
    if (deadline == Steady::time_point::max())
        return ppoll(fds, n, nullptr, nullptr);
    timespec ts = ToTimespec(deadline - Now());
    return ppoll(fds, n, &ts, nullptr);
}

int Clock::Poll(pollfd *fds, nfds_t n, int timeoutMs)
{
    return PollUntil(fds, n, timeoutMs < 0 ? Steady::time_point::max() : Now() + milliseconds(timeoutMs));
}

// ---- SystemClock ----

SystemClock::SystemClock() : scale_(1), origin_(Steady::now()), wallOrigin_(Wall::now())
{
    const char *s = getenv("ZEL_TIME_SCALE");
    if (s && *s) {
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        if (end != s && *end == '\0' && v >= 1 && v <= 100000)
            scale_ = v;
    }
}

Clock::Steady::duration SystemClock::Real(Steady::duration d) const
{
    return scale_ == 1 ? d : d / scale_;
}

Clock::Steady::time_point SystemClock::Now()
{
    if (scale_ == 1)
        return Steady::now();
    return origin_ + (Steady::now() - origin_) * scale_;
}

Clock::Wall::time_point SystemClock::WallNow()
{
    if (scale_ == 1)
        return Wall::now();
    return wallOrigin_ + duration_cast<Wall::duration>((Steady::now() - origin_) * scale_);
}

void SystemClock::SleepFor(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        return;
    std::this_thread::sleep_for(Real(d));
}

void SystemClock::SleepUntil(Steady::time_point t)
{
    auto left = t - Now();
    if (left > Steady::duration::zero())
        std::this_thread::sleep_for(Real(left));
}

void SystemClock::SleepUntilWall(Wall::time_point t)
{
    // in slices, so that a wall clock set meanwhile is noticed
    for (;;) {
        auto left = duration_cast<Steady::duration>(t - WallNow());
        if (left <= Steady::duration::zero())
            return;
        std::this_thread::sleep_for(std::min<Steady::duration>(Real(left), std::chrono::seconds(1)));
    }
}

std::cv_status SystemClock::WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                                      Steady::time_point deadline)
{
    if (deadline == Steady::time_point::max()) {
        cv.wait(lk);
        return std::cv_status::no_timeout;
    }
    auto left = deadline - Now();
    if (left <= Steady::duration::zero())
        return std::cv_status::timeout;
    cv.wait_for(lk, Real(left));
    return Now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

int SystemClock::PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline)
{
    if (deadline == Steady::time_point::max())
        return ppoll(fds, n, nullptr, nullptr);
    timespec ts = ToTimespec(Real(deadline - Now()));
    return ppoll(fds, n, &ts, nullptr);
}

int SystemClock::SetWallTime(Wall::time_point t)
{
    long long secs = duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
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
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return -errno;
    return 0;
}

// ---- ManualClock ----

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

std::cv_status ManualClock::WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                                      Steady::time_point deadline)
{
    if (deadline == Steady::time_point::max()) {
        cv.wait(lk);
        return std::cv_status::no_timeout;
    }
    if (Now() >= deadline)
        return std::cv_status::timeout;
    // one short real wait, the clock untouched after it (a test may destroy
    // it meanwhile): the caller looks again
    cv.wait_for(lk, kPollStep);
    return std::cv_status::no_timeout;
}

int ManualClock::PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline)
{
    // like WaitUntil: one short real wait; 0 may come before the deadline
    bool passed = deadline != Steady::time_point::max() && Now() >= deadline;
    return poll(fds, n, passed ? 0 : static_cast<int>(kPollStep.count()));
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

// ---- VirtualClock ----

namespace {

enum class WaitKind { Sleep, Cond, Poll };

struct Waiter {
    WaitKind kind;
    uint64_t seq = 0;
    bool onWall = false;     // deadline is a wall time
    bool bounded = true;     // has a deadline at all
    Clock::Steady::time_point deadline{};
    Clock::Wall::time_point wallDeadline{};
    bool due = false;
    bool kicking = false;    // Advance is waking it outside the state lock
    std::condition_variable *cv = nullptr;
    std::mutex *mutex = nullptr;
    int eventFd = -1;
};

} // namespace

struct VirtualClock::State {
    std::mutex m;
    std::condition_variable changed;
    std::mutex advancing;
    Steady::time_point steady{Steady::time_point{} + std::chrono::hours(1)};
    Wall::time_point wall{Wall::now()};
    std::list<Waiter *> waiters;
    uint64_t nextSeq = 0;
    uint64_t moves = 0;      // waits begun or ended
    int running = 0;         // woken threads not yet at their next wait
    uint64_t epoch = 0;      // bumped when Advance stops waiting for them
    bool closed = false;
    milliseconds settle{250};
    std::vector<Wall::time_point> sets;

    // The clock time at which w is due.
    Steady::time_point Due(const Waiter &w) const
    {
        if (!w.onWall)
            return w.deadline;
        return steady + duration_cast<Steady::duration>(w.wallDeadline - wall);
    }
};

namespace {

using State = VirtualClock::State;

// A thread woken by Advance holds a token until it waits on the clock again
// or ends; Advance waits for the tokens it handed out.
struct Token {
    std::shared_ptr<State> state;
    uint64_t epoch = 0;

    void ReleaseLocked()
    {
        if (state->epoch == epoch && state->running > 0) {
            --state->running;
            state->changed.notify_all();
        }
        state.reset();
    }
    void Release()
    {
        if (!state)
            return;
        auto s = state;
        std::lock_guard<std::mutex> g(s->m);
        ReleaseLocked();
    }
    ~Token() { Release(); }
};

thread_local Token token;

// Called before taking st's lock at the start of a wait: a token of another
// clock goes now; one of st is released under st's lock by Register.
void ReleaseForeign(const std::shared_ptr<State> &st)
{
    if (token.state && token.state != st)
        token.Release();
}

// With st->m held: gives back this thread's token and enters w in the list.
void Register(State &st, Waiter &w)
{
    if (token.state.get() == &st)
        token.ReleaseLocked();
    w.seq = st.nextSeq++;
    ++st.moves;
    st.waiters.push_back(&w);
    st.changed.notify_all();
}

// With st->m held (g): leaves the list; once Advance is done waking w, and
// when w was woken by time, takes a token. user is the caller's lock, let go
// while Advance may still need it.
void Unregister(const std::shared_ptr<State> &st, std::unique_lock<std::mutex> &g, Waiter &w,
                std::unique_lock<std::mutex> *user)
{
    st->waiters.remove(&w);
    ++st->moves;
    if (w.kicking) {
        if (user)
            user->unlock();
        st->changed.wait(g, [&] { return !w.kicking; });
        if (user) {
            g.unlock();
            user->lock();
            g.lock();
        }
    }
    if (w.due) {
        token.state = st;
        token.epoch = st->epoch;
    }
    st->changed.notify_all();
}

void Kick(Waiter &w)
{
    switch (w.kind) {
    case WaitKind::Sleep:
        break; // woken by the state's condition
    case WaitKind::Cond:
        // taking the caller's lock: the waiter is then inside cv.wait
        { std::lock_guard<std::mutex> g(*w.mutex); }
        w.cv->notify_all();
        break;
    case WaitKind::Poll: {
        uint64_t one = 1;
        ssize_t r = write(w.eventFd, &one, sizeof one);
        (void)r;
        break;
    }
    }
}

// With g held: marks w due and wakes it (letting go of g meanwhile).
void WakeDue(State &st, std::unique_lock<std::mutex> &g, Waiter &w, bool counted)
{
    w.due = true;
    if (counted)
        ++st.running;
    if (w.kind != WaitKind::Sleep) {
        w.kicking = true;
        g.unlock();
        Kick(w);
        g.lock();
        w.kicking = false;
    }
    st.changed.notify_all();
}

// Waits (real time) until every woken thread reached its next wait.
void Settle(State &st, std::unique_lock<std::mutex> &g)
{
    if (!st.changed.wait_for(g, st.settle, [&] { return st.running == 0; })) {
        st.running = 0; // forgive the late ones
        ++st.epoch;
    }
}

} // namespace

VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {}

VirtualClock::~VirtualClock()
{
    Clock *self = this;
    installed.compare_exchange_strong(self, nullptr); // no dangling process clock
    std::unique_lock<std::mutex> g(state_->m);
    state_->closed = true;
    for (;;) {
        Waiter *next = nullptr;
        for (Waiter *w : state_->waiters)
            if (!w->due) {
                next = w;
                break;
            }
        if (!next)
            break;
        WakeDue(*state_, g, *next, false);
    }
}

Clock::Steady::time_point VirtualClock::Now()
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->steady;
}

Clock::Wall::time_point VirtualClock::WallNow()
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->wall;
}

void VirtualClock::SleepFor(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        return;
    SleepUntil(Now() + d);
}

void VirtualClock::SleepUntil(Steady::time_point t)
{
    auto st = state_;
    ReleaseForeign(st);
    std::unique_lock<std::mutex> g(st->m);
    if (st->closed || t <= st->steady)
        return;
    Waiter w{WaitKind::Sleep};
    w.deadline = t;
    Register(*st, w);
    st->changed.wait(g, [&] { return w.due; });
    Unregister(st, g, w, nullptr);
}

void VirtualClock::SleepUntilWall(Wall::time_point t)
{
    auto st = state_;
    ReleaseForeign(st);
    std::unique_lock<std::mutex> g(st->m);
    if (st->closed || t <= st->wall)
        return;
    Waiter w{WaitKind::Sleep};
    w.onWall = true;
    w.wallDeadline = t;
    Register(*st, w);
    st->changed.wait(g, [&] { return w.due; });
    Unregister(st, g, w, nullptr);
}

std::cv_status VirtualClock::WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lk,
                                       Steady::time_point deadline)
{
    auto st = state_;
    ReleaseForeign(st);
    Waiter w{WaitKind::Cond};
    {
        std::unique_lock<std::mutex> g(st->m);
        if (st->closed || deadline <= st->steady)
            return std::cv_status::timeout;
        w.deadline = deadline;
        w.bounded = deadline != Steady::time_point::max();
        w.cv = &cv;
        w.mutex = lk.mutex();
        Register(*st, w);
    }
    // lk is held from before Register until wait lets it go, and Advance
    // takes it before notifying: no wake-up is lost
    cv.wait(lk);
    std::unique_lock<std::mutex> g(st->m);
    Unregister(st, g, w, &lk);
    return w.due ? std::cv_status::timeout : std::cv_status::no_timeout;
}

int VirtualClock::PollUntil(pollfd *fds, nfds_t n, Steady::time_point deadline)
{
    auto st = state_;
    {
        std::lock_guard<std::mutex> g(st->m);
        if (st->closed || deadline <= st->steady)
            return poll(fds, n, 0);
    }
    int rc = poll(fds, n, 0);
    if (rc != 0)
        return rc;
    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0)
        return -1;
    std::vector<pollfd> all(fds, fds + n);
    all.push_back({efd, POLLIN, 0});
    ReleaseForeign(st);
    Waiter w{WaitKind::Poll};
    {
        std::unique_lock<std::mutex> g(st->m);
        w.deadline = deadline;
        w.bounded = deadline != Steady::time_point::max();
        w.eventFd = efd;
        Register(*st, w);
    }
    do {
        rc = poll(all.data(), all.size(), -1);
    } while (rc < 0 && errno == EINTR);
    int err = errno;
    {
        std::unique_lock<std::mutex> g(st->m);
        Unregister(st, g, w, nullptr);
    }
    close(efd);
    if (rc < 0) {
        errno = err;
        return rc;
    }
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = all[i].revents;
        if (fds[i].revents)
            ++ready;
    }
    return ready;
}

int VirtualClock::SetWallTime(Wall::time_point t)
{
    auto &st = *state_;
    std::unique_lock<std::mutex> g(st.m);
    st.wall = t;
    st.sets.push_back(t);
    for (;;) {
        Waiter *next = nullptr;
        for (Waiter *w : st.waiters)
            if (!w->due && w->onWall && w->wallDeadline <= st.wall) {
                next = w;
                break;
            }
        if (!next)
            break;
        WakeDue(st, g, *next, true);
    }
    return 0;
}

void VirtualClock::Advance(std::chrono::milliseconds d)
{
    auto st = state_;
    std::lock_guard<std::mutex> serial(st->advancing);
    std::unique_lock<std::mutex> g(st->m);
    Settle(*st, g);
    const Steady::time_point target = st->steady + d;
    for (;;) {
        Waiter *next = nullptr;
        Steady::time_point at{};
        for (Waiter *w : st->waiters) {
            if (w->due || !w->bounded)
                continue;
            Steady::time_point due = st->Due(*w);
            if (due > target)
                continue;
            if (!next || due < at || (due == at && w->seq < next->seq)) {
                next = w;
                at = due;
            }
        }
        if (!next)
            break;
        if (at > st->steady) {
            st->wall += duration_cast<Wall::duration>(at - st->steady);
            st->steady = at;
        }
        WakeDue(*st, g, *next, true);
        Settle(*st, g);
    }
    if (target > st->steady) {
        st->wall += duration_cast<Wall::duration>(target - st->steady);
        st->steady = target;
    }
    st->changed.notify_all();
}

size_t VirtualClock::Sleepers() const
{
    std::lock_guard<std::mutex> g(state_->m);
    size_t n = 0;
    for (Waiter *w : state_->waiters)
        n += w->due ? 0 : 1;
    return n;
}

bool VirtualClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const
{
    auto &st = *state_;
    auto end = Steady::now() + timeout;
    std::unique_lock<std::mutex> g(st.m);
    auto enough = [&] {
        size_t k = 0;
        for (Waiter *w : st.waiters)
            k += w->due ? 0 : 1;
        return k >= n;
    };
    // enough sleepers, and none came or went for a little while: a thread
    // woken by a notify between two waits is not missed by Advance
    for (;;) {
        if (!st.changed.wait_until(g, end, enough))
            return false;
        uint64_t seen = st.moves;
        st.changed.wait_for(g, milliseconds(20), [&] { return st.moves != seen; });
        if (st.moves == seen && enough())
            return true;
        if (Steady::now() >= end)
            return false;
    }
}

void VirtualClock::SetSettleTime(std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->settle = d;
}

std::vector<Clock::Wall::time_point> VirtualClock::WallTimesSet() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->sets;
}

int VirtualClock::SetCount() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return static_cast<int>(state_->sets.size());
}

// ---- the process's clock ----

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
