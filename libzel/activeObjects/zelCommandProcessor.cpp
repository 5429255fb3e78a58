/*
 * Runs queued commands one at a time, in the order they were enqueued, on a thread of its own.
 * Enqueue appends under the mutex and wakes Execute, which takes one command out and runs it with
 * the mutex released, so a command may itself enqueue more. An optional gate can hold the thread
 * back before its first command.
 */
#include "zelCommandProcessor.h"

#include <utility>

namespace zel {

CommandProcessor::CommandProcessor() : thread(&CommandProcessor::Execute, this) {}

CommandProcessor::CommandProcessor(SharedSyncGate_t gate_)
    : gate(std::move(gate_)), thread(&CommandProcessor::Execute, this)
{
}

CommandProcessor::~CommandProcessor()
{
    // Set before the gate is woken, so that a thread held there finds the flag when it looks
    // again.
    stopping = true;
    if (gate)
        gate->Wake();
    // The stop command goes through the queue, so commands enqueued earlier still run, and done is
    // changed on the worker's own thread.
    Enqueue([this] { done = true; });
    if (thread.joinable())
        thread.join();
    // Commands enqueued behind the stop command are destroyed unrun with
    // the queue.
}

void CommandProcessor::Enqueue(Command_t command)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(command));
    }
    condition.notify_all();
}

void CommandProcessor::Execute()
{
    // Leaving here runs nothing, not even the stop command; the destructor's join still returns
    // because the thread has ended.
    if (gate && !gate->HoldUnless(stopping))
        return;
    while (!done) {
        Command_t command;
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return !queue.empty(); });
            command = std::move(queue.front());
            queue.pop_front();
        }
        if (command)
            command();
    }
}

} // namespace zel
