// Active-object command processor: one thread runs queued commands one at a
// time in the order they were enqueued. A component's public operations and
// the callbacks of other threads only Enqueue work, so the component's state
// is touched by this one thread.
#ifndef ZEL_COMMAND_PROCESSOR_H
#define ZEL_COMMAND_PROCESSOR_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "zelSyncGate.h"

namespace zel {

using Command_t = std::function<void()>;

class CommandProcessor {
public:
    // Runs commands at once.
    CommandProcessor();
    // Holds at gate before running anything; commands queue up meanwhile.
    explicit CommandProcessor(SharedSyncGate_t gate);
    CommandProcessor(const CommandProcessor &) = delete;
    CommandProcessor &operator=(const CommandProcessor &) = delete;

    // Runs every command queued so far, then ends the thread. A processor
    // still held at a gate that was never released leaves the gate at once
    // and drops its queued commands unrun: its component never started.
    ~CommandProcessor();

    // Appends a command (never empty) and wakes the thread. Any thread may
    // call it, the processor's own included (the command then runs after the
    // current one).
    void Enqueue(Command_t command);

    // The processor's thread, for Logger::SetThreadName.
    std::thread::id GetThreadId() const { return thread.get_id(); }

private:
    void Execute();

    SharedSyncGate_t gate;
    std::atomic<bool> done{false};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<Command_t> queue;
    std::thread thread;
};

} // namespace zel

#endif
