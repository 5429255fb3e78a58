// One worker thread of PeerBroker and the flag that keeps it looping. The
// owner serialises start and stop with its own lock.
#ifndef PEERBROKER_WORKERTHREAD_H
#define PEERBROKER_WORKERTHREAD_H

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace peerbroker {

class WorkerThread {
public:
    // Whether a thread is held (started and not yet stopped).
    bool active() const { return thread_ != nullptr; }
    // The worker's loop condition.
    bool running() const { return running_; }
    // Sets the flag, then starts body on a new thread, so that a stop that
    // follows at once always ends it.
    void start(std::function<void()> body)
    {
        running_ = true;
        thread_ = std::make_shared<std::thread>(std::move(body));
    }
    // Clears the flag, joins and drops the thread; false when none was held.
    bool stop()
    {
        if (!thread_)
            return false;
        running_ = false;
        if (thread_->joinable())
            thread_->join();
        thread_.reset();
        return true;
    }

private:
    std::shared_ptr<std::thread> thread_;
    std::atomic<bool> running_{false};
};

} // namespace peerbroker

#endif
