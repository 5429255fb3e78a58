/*
 * Runs commands after a delay, once or repeatedly, on a single thread that the processor owns.
 * Schedule and Cancel change the queue under the mutex and then set a trigger; Dispatcher polls
 * the triggers until the soonest due time or a change, then DispatchDue takes out what is due and
 * runs it. The mutex is free while a command runs, so a command may itself call Schedule, Cancel
 * or Pending. Shutdown sets its flag, then its trigger, and joins the thread.
 */
#include "zelNotificationProcessor.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "zelLogger.h"

namespace zel {

namespace {

double MsBetween(SteadyTime_t from, SteadyTime_t to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Without a wake-up descriptor a change is only noticed when the wait ends:
// bound the wait so that shutdown is still seen.
constexpr std::chrono::milliseconds kFallbackWait{50};

} // namespace

Notification::Notification(NotificationId_t id_, uint32_t interval_, Command_t command_,
                           bool repeat_, int32_t repeatCount_, SteadyTime_t start_)
    : id(id_), interval(interval_), command(std::move(command_)), repeat(repeat_),
      repeatCount(repeatCount_), start(start_), due(start_ + std::chrono::milliseconds(interval_))
{
}

// Counts the interval from now, not from the old due time, so lateness is not caught up: a 100 ms
// notification due at 100 but restarted at 130 is next due at 230.
void Notification::Restart(SteadyTime_t now)
{
    start = now;
    due = now + std::chrono::milliseconds(interval);
}

void NotificationQueue::Pop()
{
    if (!set.empty())
        set.erase(set.begin());
}

// The queue must not be empty, since extracting end() is undefined. Elements of a set are const;
// the extracted node gives a mutable value that can be moved out.
Notification NotificationQueue::Take()
{
    auto node = set.extract(set.begin());
    return std::move(node.value());
}

void NotificationQueue::Emplace(NotificationId_t id, uint32_t interval, Command_t command,
                                bool repeat, int32_t repeatCount, SteadyTime_t start)
{
    set.emplace(id, interval, std::move(command), repeat, repeatCount, start);
}

void NotificationQueue::Insert(Notification n)
{
    set.insert(std::move(n));
}

// A linear search by id that ends at the first match. A notification that DispatchDue has taken
// out to run is not in the set and gives false.
bool NotificationQueue::Cancel(NotificationId_t id)
{
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (it->id == id) {
            set.erase(it);
            return true;
        }
    }
    return false;
}

// Dispatcher may start before the constructor returns, so the members it uses must be declared
// ahead of thread.
NotificationProcessor::NotificationProcessor() : thread(&NotificationProcessor::Dispatcher, this) {}

NotificationProcessor::~NotificationProcessor()
{
    shuttingDown = true;
    shutdownTrigger.Set();
    // Waits for the current DispatchDue pass, including its running command, before the members
    // are destroyed.
    if (thread.joinable())
        thread.join();
}

NotificationId_t NotificationProcessor::Schedule(uint32_t interval, Command_t command, bool repeat,
                                                 int32_t repeatCount)
{
    std::lock_guard<std::mutex> lock(mutex);
    NotificationId_t id = ++lastId;
    queue.Emplace(id, interval, std::move(command), repeat, repeatCount);
    ZEL_LOG(LogLevel::DEBUG) << "Scheduled nId '" << id << "' with " << interval
                             << "ms delay, repeat = " << (repeat ? "T" : "F")
                             << ", repeatCount = " << repeatCount;
    // The new entry may be due before the deadline Dispatcher is sleeping towards, so wake it to
    // compute a fresh one.
    scheduleTrigger.Set();
    return id;
}

bool NotificationProcessor::Cancel(NotificationId_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    bool removed = queue.Cancel(id);
    if (removed)
        ZEL_LOG(LogLevel::DEBUG) << "Canceled nId = " << id;
    else
        ZEL_LOG(LogLevel::DEBUG) << "Failed to cancel nId = " << id;
    cancelTrigger.Set();
    return removed;
}

size_t NotificationProcessor::Pending()
{
    std::lock_guard<std::mutex> lock(mutex);
    return queue.Size();
}

// The caller holds the mutex. due is left untouched when the queue is empty.
bool NotificationProcessor::NextDue(SteadyTime_t &due) const
{
    if (queue.Empty())
        return false;
    due = queue.Top().due;
    return true;
}

void NotificationProcessor::Reschedule(Notification n)
{
    ZEL_LOG(LogLevel::DEBUG) << "...Reschedule nId " << n.id;
    // Set the new due time before inserting, as the set places an element by its value on
    // insertion.
    n.Restart(GetClock().Now());
    queue.Insert(std::move(n));
}

void NotificationProcessor::DispatchDue()
{
    // One reading serves the whole pass, so a repeat with a non-zero interval falls due after it
    // and waits for a later pass.
    const SteadyTime_t now = GetClock().Now();
    for (;;) {
        std::optional<Notification> next;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.Empty())
                return;
            if (queue.Top().due > now) {
                ZEL_LOG(LogLevel::DEBUG) << "Not yet time to dispatch nId = " << queue.Top().id
                                         << ", resetting dispatch time.";
                return;
            }
            next.emplace(queue.Take());
        }
        Notification &n = *next;
        ZEL_LOG(LogLevel::DEBUG) << "Dispatching nId  : " << n.id << "\n"
                                 << "Scheduled for    : " << MsBetween(n.start, n.due)
                                 << "ms delay\n"
                                 << "Dispatched after : " << MsBetween(n.start, now) << "ms delay";
        if (n.command)
            n.command();
        ++n.runs;
        // With runs counted from 0, repeatCount 3 reschedules after runs 1 and 2 and stops after
        // 3. A count of 0 or below is not matched, so the notification repeats until cancelled or
        // shut down.
        if (n.repeat && n.runs != n.repeatCount && !shuttingDown) {
            ZEL_LOG(LogLevel::DEBUG) << "Rescheduling nId : " << n.id << " for " << n.interval
                                     << "ms from now";
            std::lock_guard<std::mutex> lock(mutex);
            Reschedule(std::move(n));
        }
    }
}

void NotificationProcessor::Dispatcher()
{
    const bool allTriggers = scheduleTrigger.GetFd() != -1 && cancelTrigger.GetFd() != -1 &&
                             shutdownTrigger.GetFd() != -1;
    while (!shuttingDown) {
        SteadyTime_t due;
        bool pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = NextDue(due);
        }
        if (!pending)
            ZEL_LOG(LogLevel::DEBUG) << "Empty queue... waiting for trigger.";
        else
            ZEL_LOG(LogLevel::DEBUG) << "Notification pending... waiting for timeout.";
        Clock &clock = GetClock();
        SteadyTime_t deadline = pending ? due : SteadyTime_t::max();
        if (!allTriggers)
            deadline = std::min(deadline, clock.Now() + kFallbackWait);

        pollfd fds[3] = {{scheduleTrigger.GetFd(), POLLIN, 0},
                         {cancelTrigger.GetFd(), POLLIN, 0},
                         {shutdownTrigger.GetFd(), POLLIN, 0}};
        int rc = clock.PollUntil(fds, 3, deadline);
        if (rc < 0) {
            // Saved before logging, which may change errno. The loop still goes on to DispatchDue,
            // so commands that are due run even after a failed wait.
            int err = errno;
            ZEL_LOG(LogLevel::ERROR) << "ppoll failed, Error:" << std::strerror(err);
        } else if (rc == 0) {
            ZEL_LOG(LogLevel::DEBUG) << "ppoll timeout";
        } else {
            // Cleared before the next look at the queue, so that a change
            // made after this point sets the trigger again.
            if (fds[0].revents & POLLIN) {
                ZEL_LOG(LogLevel::DEBUG) << "scheduleTrigger fired";
                scheduleTrigger.Clear();
            }
            if (fds[1].revents & POLLIN) {
                ZEL_LOG(LogLevel::DEBUG) << "cancelTrigger fired";
                cancelTrigger.Clear();
            }
            if (fds[2].revents & POLLIN) {
                ZEL_LOG(LogLevel::DEBUG) << "shutdownTrigger fired";
                return;
            }
        }
        DispatchDue();
    }
}

} // namespace zel
