// Timer service: runs a command once after a delay, or repeatedly with that
// delay between the end of one run and the next, on one dispatcher thread.
// All timing follows the process clock (zel::GetClock()), so a scaled or a
// test's virtual clock drives it.
#ifndef ZEL_NOTIFICATION_PROCESSOR_H
#define ZEL_NOTIFICATION_PROCESSOR_H

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "zelCommandProcessor.h"
#include "zelSelectTrigger.h"
#include "zelsys/clock.h"

namespace zel {

using NotificationId_t = uint32_t;
using SteadyTime_t = std::chrono::steady_clock::time_point;

struct Notification {
    // start defaults to now; due is start plus interval.
    Notification(NotificationId_t id, uint32_t interval, Command_t command, bool repeat,
                 int32_t repeatCount, SteadyTime_t start = GetClock().Now());

    // Starts a new wait of interval at now.
    void Restart(SteadyTime_t now);

    NotificationId_t id;
    uint32_t interval;    // milliseconds
    Command_t command;
    bool repeat;
    int32_t repeatCount;  // runs after which a repeat stops; <= 0: until cancelled
    int32_t runs = 0;
    SteadyTime_t start;
    SteadyTime_t due;

    // Earliest due first; equal due times are ordered by id, so that no
    // notification is lost to another due at the same instant.
    bool operator<(const Notification &other) const
    {
        return due != other.due ? due < other.due : id < other.id;
    }
};

// Pending notifications, earliest due first. Not locked: its owner locks.
class NotificationQueue {
public:
    bool Empty() const { return set.empty(); }
    size_t Size() const { return set.size(); }
    // The earliest; the queue must not be empty.
    const Notification &Top() const { return *set.begin(); }
    // Removes the earliest; nothing when empty.
    void Pop();
    // Removes and returns the earliest; the queue must not be empty.
    Notification Take();
    void Emplace(NotificationId_t id, uint32_t interval, Command_t command, bool repeat,
                 int32_t repeatCount, SteadyTime_t start = GetClock().Now());
    void Insert(Notification n);
    // Removes the entry with id; true when one was removed.
    bool Cancel(NotificationId_t id);

private:
    std::set<Notification> set;
};

class NotificationProcessor {
public:
    NotificationProcessor();
    NotificationProcessor(const NotificationProcessor &) = delete;
    NotificationProcessor &operator=(const NotificationProcessor &) = delete;
    // Stops the dispatcher; queued notifications are destroyed unrun.
    ~NotificationProcessor();

    // Queues command to run interval ms from now, and with repeat set again
    // interval ms after each run ends, repeatCount runs in all (<= 0: until
    // cancelled). Ids are 1, 2, 3 ... and never reused.
    NotificationId_t Schedule(uint32_t interval, Command_t command, bool repeat,
                              int32_t repeatCount);
    // Removes a queued notification; false for an unknown id, one already
    // run, or one whose command runs at this moment (a repeating one is then
    // queued again after the run).
    bool Cancel(NotificationId_t id);
    // Queued notifications (one whose command runs is not counted).
    size_t Pending();

    // The dispatcher thread, for Logger::SetThreadName.
    std::thread::id GetThreadId() const { return thread.get_id(); }

private:
    void Dispatcher();
    void DispatchDue();
    void Reschedule(Notification n);
    // The earliest due time; false when the queue is empty. Called with
    // mutex held.
    bool NextDue(SteadyTime_t &due) const;

    NotificationId_t lastId = 0;
    SelectTrigger scheduleTrigger;
    SelectTrigger cancelTrigger;
    SelectTrigger shutdownTrigger;
    std::atomic<bool> shuttingDown{false};
    std::mutex mutex;
    NotificationQueue queue;
    std::thread thread;
};

} // namespace zel

#endif
