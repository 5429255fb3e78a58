// The base watchdog: per-port waits, recoveries by power-cycling through
// RailSvc, and the checking thread.
#include "poehubsvc/rkbaseWatchdog.h"

#include "poehub/IpcMsgType.h"
#include "poehubsvc/PeerQueue.h"
#include "zellib/LogClient.h"

#include <chrono>

using namespace std::chrono_literals;

// Indexed by the numeric state, so the order of the texts has to follow the state values 0 to 3.
const char *const wwdEntry::enum2str[4] = {
    "IDLE",
    "Waiting for Airstation Discovery",
    "Waiting for Kavro joining",
    "Waiting for power off",
};

const char *wwdEntry::state2str() const
{
    if (state < 0 || state >= 4)
        return "Unknown state";
    return enum2str[state];
}

// Also clears the trigger count, so checkPort works out the new count beforehand and puts it back
// afterwards.
void wwdEntry::reset()
{
    state = IDLE;
    thr = 0;
    cnt = 0;
    id = false;
    joined = false;
    time = zel::GetClock().Now();
}

// Indexed directly by port number, 0 to 4. Waits are only begun for the supervised ports 2 and 3,
// so the other entries stay IDLE.
std::vector<wwdEntry> rkbaseWatchdog::portMonitor(5);
// A set bit here or in kavroDockedOnPort holds off recovery of that port, see checkPort.
std::bitset<5> rkbaseWatchdog::portUploading;
std::bitset<5> rkbaseWatchdog::kavroDockedOnPort;
// One value shared by all ports: a join timeout on port 2 also lengthens the next join wait on
// port 3.
int32_t rkbaseWatchdog::needKavroTimeoutS = rkbaseWatchdog::kInitialJoinWaitS;
// wd set while running is false means that a stop is under way, and checkPort and CheckOnce end
// their pass on that combination.
std::atomic<bool> rkbaseWatchdog::running{false};
std::shared_ptr<std::thread> rkbaseWatchdog::wd;
// Guards the entries, both bitsets, the join timeout and wd. It is not recursive, so code that
// already holds it has to call the variants ending in Locked.
std::mutex rkbaseWatchdog::lock;
std::atomic<bool> rkbaseWatchdog::threadEnabled{true};

namespace {

bool supervised(int port)
{
    return port == 2 || port == 3;
}

// Wider than supervised(): port 4 can have its upload and dock bits set, though no wait is ever
// begun for it.
bool poe(int port)
{
    return port >= 2 && port <= 4;
}

// Message 2 {port, on} on the watchdog's own endpoint.
bool sendPortPower(PeerQueue &rail, int port, int on)
{
    return rail.SendMsg(MakePortPowerMsg(port, on), 0);
}

} // namespace

void rkbaseWatchdog::macDetected(int port)
{
    if (!supervised(port))
        return;
    std::lock_guard<std::mutex> g(lock);
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    // A repeated detection does not restart a running discovery wait. Once id is set by needKavro,
    // detections are ignored until portPoweredDown or a recovery clears it.
    if (e.id || e.state == wwdEntry::WAIT_DISCOVERY)
        return;
    e.id = false;
    e.joined = false;
    e.state = wwdEntry::WAIT_DISCOVERY;
    e.thr = kDiscoveryWaitS;
    start(port);
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "watchdog for airstation IP assignment";
    logStateLocked();
}

void rkbaseWatchdog::needKavro(int port, bool force)
{
    if (!supervised(port))
        return;
    std::lock_guard<std::mutex> g(lock);
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    // force overrides only the joined check. A join wait that is already running keeps its start
    // time and limit even when forced.
    if (e.state == wwdEntry::WAIT_JOIN || (!force && e.joined))
        return;
    e.joined = false;
    e.state = wwdEntry::WAIT_JOIN;
    e.id = true;
    // The limit is copied into the entry, so a later change of needKavroTimeoutS affects the next
    // wait and not this one.
    e.thr = needKavroTimeoutS;
    start(port);
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "watchdog for kavro joining, timeout = " << needKavroTimeoutS << " seconds";
    logStateLocked();
}

void rkbaseWatchdog::kavroFound(int port)
{
    if (!poe(port))
        return;
    std::unique_lock<std::mutex> g(lock);
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    if (e.state != wwdEntry::WAIT_JOIN)
        return;
    e.state = wwdEntry::IDLE;
    e.time = zel::GetClock().Now();
    e.joined = true;
    // A successful join ends the backoff that checkPort builds up.
    needKavroTimeoutS = kInitialJoinWaitS;
    ZEL_LOC_LOG(SysLogMsg, LVL_INF) << "kavro joined!";
    // May stop the thread and release the lock meanwhile, which is why this method needs a
    // unique_lock where others use lock_guard.
    stopIfIdleLocked(g);
    logStateLocked();
}

void rkbaseWatchdog::shutdownToPoweroff(int port)
{
    if (!supervised(port))
        return;
    std::lock_guard<std::mutex> g(lock);
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    // Replaces whatever wait was running, and each call starts the time anew. If portPoweredDown
    // does not come within the limit, checkPort power-cycles the port.
    e.state = wwdEntry::WAIT_POWEROFF;
    e.thr = kPowerOffWaitS;
    start(port);
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "watchdog for port " << port << " power down";
    logStateLocked();
}

void rkbaseWatchdog::portPoweredDown(int port)
{
    if (!supervised(port))
        return;
    std::unique_lock<std::mutex> g(lock);
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    // Forgets everything about the device, including id and the trigger count, so the next
    // macDetected begins a fresh discovery wait.
    e.state = wwdEntry::IDLE;
    e.cnt = 0;
    e.thr = 0;
    e.time = zel::GetClock().Now();
    e.id = false;
    e.joined = false;
    stopIfIdleLocked(g);
    logStateLocked();
}

void rkbaseWatchdog::updateDockState(int port, bool docked)
{
    if (!poe(port))
        return;
    std::lock_guard<std::mutex> g(lock);
    kavroDockedOnPort.set(static_cast<size_t>(port), docked);
}

void rkbaseWatchdog::isUploading(int port, bool uploading)
{
    if (!poe(port))
        return;
    std::lock_guard<std::mutex> g(lock);
    portUploading.set(static_cast<size_t>(port), uploading);
    logStateLocked();
}

bool rkbaseWatchdog::isActive(int port)
{
    if (!poe(port))
        return false;
    std::lock_guard<std::mutex> g(lock);
    return portMonitor[static_cast<size_t>(port)].state != wwdEntry::IDLE;
}

// Called with the lock held.
void rkbaseWatchdog::start(int index)
{
    // Restarts the time of the entry even when no thread is created, so with the thread disabled
    // the waits can still be checked by calling CheckOnce directly.
    if (index >= 0 && index < static_cast<int>(portMonitor.size()))
        portMonitor[static_cast<size_t>(index)].time = zel::GetClock().Now();
    // One thread serves all ports, so a second wait only joins the existing one.
    if (wd || !threadEnabled)
        return;
    running = true;
    wd = std::make_shared<std::thread>(run);
}

void rkbaseWatchdog::stop()
{
    std::unique_lock<std::mutex> g(lock);
    stopLocked(g);
}

// Releases the lock while joining; holds it again on return.
void rkbaseWatchdog::stopLocked(std::unique_lock<std::mutex> &g)
{
    if (!wd)
        return;
    // Set before the lock is released, so the thread sees it at its next check. Joining with the
    // lock held would deadlock, since the thread needs the lock to finish its pass. The thread
    // must not get here itself, as it would join itself.
    running = false;
    std::shared_ptr<std::thread> t = wd;
    g.unlock();
    t->join();
    g.lock();
    wd.reset();
    // Ends the waits and trigger counts of all ports, while id, joined and thr keep their values.
    for (auto &e : portMonitor) {
        e.state = wwdEntry::IDLE;
        e.cnt = 0;
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "rkbaseWatchdog stopped";
}

void rkbaseWatchdog::stopIfNotActive()
{
    std::unique_lock<std::mutex> g(lock);
    stopIfIdleLocked(g);
}

void rkbaseWatchdog::stopIfIdleLocked(std::unique_lock<std::mutex> &g)
{
    // A single waiting port is enough to keep the thread.
    for (const auto &e : portMonitor)
        if (e.state != wwdEntry::IDLE)
            return;
    stopLocked(g);
}

void rkbaseWatchdog::LogState()
{
    std::lock_guard<std::mutex> g(lock);
    logStateLocked();
}

void rkbaseWatchdog::logStateLocked()
{
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "===== AirStation Watchdog State =====";
    std::ostringstream bits;
    bits << "Global U: [";
    for (size_t i = 0; i < 5; ++i)
        bits << (portUploading[i] ? "1" : "0") << " ";
    bits << "] D: [";
    for (size_t i = 0; i < 5; ++i)
        bits << (kavroDockedOnPort[i] ? "1" : "0") << " ";
    bits << "]";
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << bits.str();
    for (size_t i = 0; i < portMonitor.size(); ++i) {
        const wwdEntry &e = portMonitor[i];
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Watchdog Port " << i << " " << "S: " << e.state2str() << " "
                                        << "ID: " << (e.id ? 1 : 0) << " " << "V: " << (e.joined ? 1 : 0) << " "
                                        << "CNT: " << e.cnt << " " << "THR: " << e.thr << "sec";
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "==========";
}

// One port step under the lock. The lock is released for the 1 s pause
// between the off and on messages. Returns false when the pass must end.
bool rkbaseWatchdog::checkPort(int port, std::unique_lock<std::mutex> &g)
{
    wwdEntry &e = portMonitor[static_cast<size_t>(port)];
    zel::Clock &clock = zel::GetClock();
    if (portUploading[static_cast<size_t>(port)] || kavroDockedOnPort[static_cast<size_t>(port)]) {
        // Moving the start time along gives the port its full limit again once the upload or
        // docking ends. With a limit of 60 s and an upload that ends after 50 s, the recovery
        // comes about 61 s after the upload's end.
        e.time = clock.Now();
        return true;
    }
    if (e.state == wwdEntry::IDLE)
        return true;
    // Cut to whole seconds and compared with <=, so a limit of 60 still waits at 60.9 s and fires
    // at 61 s.
    int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - e.time).count() / 1000000000;
    if (elapsed <= e.thr)
        return true;

    // Kept because needKavro, kavroFound or portPoweredDown can change the entry while the lock is
    // released, and the timeout below depends on which wait expired.
    int32_t stateAtTrigger = e.state;
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": ATTN!! Trigger airstation auto-recovery for port " << port << ", "
                                    << e.state2str();
    g.unlock();
    {
        std::unique_ptr<PeerQueue> rail = OpenPeer(kRailSvc);
        // A failed off message is only logged. The on message is still sent, so the port is not
        // left without power.
        if (!sendPortPower(*rail, port, 0))
            ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": Error sending POE Port Power OFF message to RailSvc process";
        clock.SleepFor(1s);
        if (!sendPortPower(*rail, port, 1))
            ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": Error sending POE Port Power ON message to RailSvc process";
    }
    g.lock();

    // The entry may have been changed by the main thread meanwhile; the
    // recovery still counts from the entry as it is now.
    int32_t n = e.cnt + 1;
    // Each expired join wait triples the next one: two in a row give nine times the initial wait.
    // An expiry of any other wait goes back to the initial value.
    if (stateAtTrigger == wwdEntry::WAIT_JOIN)
        needKavroTimeoutS *= 3;
    else
        needKavroTimeoutS = kInitialJoinWaitS;
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "kavro join timeout updated to " << needKavroTimeoutS << " seconds"
                                    << ", trigger count = " << n;
    e.reset();
    e.cnt = n;
    // The recovery with n = kMaxTriggers + 1 has already cycled the power, but leaves the entry
    // IDLE as reset() set it, so no further recovery follows until a new wait is begun. The count
    // stays, so the next expiry lands here again unless something clears it first.
    if (n > kMaxTriggers) {
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": Max trigger per recovery exceeded for port " << port;
    } else {
        e.state = wwdEntry::WAIT_DISCOVERY;
        e.thr = kRediscoveryWaitS;
    }
    logStateLocked();
    // With a thread, a stop during the pause ends the pass. Without one, wd is null and the pass
    // goes on to the next port.
    return running || !wd;
}

void rkbaseWatchdog::CheckOnce()
{
    std::unique_lock<std::mutex> g(lock);
    for (int port = 0; port < static_cast<int>(portMonitor.size()); ++port) {
        if (wd && !running)
            return;
        if (!checkPort(port, g))
            return;
    }
}

void rkbaseWatchdog::run()
{
    // running was set by start(), before the thread existed, so that a stop
    // that comes first is not undone here.
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": rkbaseWatchdog thread started";
    while (running) {
        CheckOnce();
        // Leaves without the pause when the stop came during the pass, so the join in stopLocked
        // need not wait another second.
        if (!running)
            break;
        zel::GetClock().SleepFor(1s);
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "run" << ": rkbaseWatchdog thread stopped!";
}

void rkbaseWatchdog::SetThreadEnabled(bool enabled)
{
    threadEnabled = enabled;
}

void rkbaseWatchdog::ResetForTest()
{
    // Has to come before the lock is taken, because stop() takes the same mutex.
    stop();
    std::lock_guard<std::mutex> g(lock);
    for (auto &e : portMonitor)
        e = wwdEntry{};
    portUploading.reset();
    kavroDockedOnPort.reset();
    needKavroTimeoutS = kInitialJoinWaitS;
}

wwdEntry rkbaseWatchdog::Entry(int port)
{
    std::lock_guard<std::mutex> g(lock);
    // A port out of range gives a default entry. Callers get a copy, so they can read it without
    // the lock.
    if (port < 0 || port >= static_cast<int>(portMonitor.size()))
        return wwdEntry{};
    return portMonitor[static_cast<size_t>(port)];
}

int32_t rkbaseWatchdog::NeedKavroTimeout()
{
    std::lock_guard<std::mutex> g(lock);
    return needKavroTimeoutS;
}

bool rkbaseWatchdog::ThreadRunning()
{
    std::lock_guard<std::mutex> g(lock);
    return wd != nullptr;
}
