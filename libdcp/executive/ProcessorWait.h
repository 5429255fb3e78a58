// Running work on a command processor and waiting for it (private to the
// executive).
#ifndef DCP_EXECUTIVE_PROCESSORWAIT_H
#define DCP_EXECUTIVE_PROCESSORWAIT_H

#include "zelCommandProcessor.h"
#include "zelSyncGate.h"

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace dcp {
namespace detail {

// Runs job after the work queued on processor before it and waits for it;
// on the processor's own thread it runs at once.
inline void RunAndWait(zel::CommandProcessor &processor, std::function<void()> job)
{
    if (std::this_thread::get_id() == processor.GetThreadId()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    processor.Enqueue([job = std::move(job), done] {
        job();
        done->set_value();
    });
    finished.wait();
}

// Reads what only the processor's thread touches: through the processor
// once the gate is open, directly while it is held (nothing runs then).
inline void ReadOnProcessor(zel::CommandProcessor &processor, const zel::SyncGate &gate, std::function<void()> read)
{
    if (gate.IsOpen())
        RunAndWait(processor, std::move(read));
    else
        read();
}

} // namespace detail
} // namespace dcp

#endif
