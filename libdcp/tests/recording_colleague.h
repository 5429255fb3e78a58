// A colleague that keeps every package it is handed, for tests of the
// mediator and of the colleagues that forward to it.
#ifndef DCP_TESTS_RECORDING_COLLEAGUE_H
#define DCP_TESTS_RECORDING_COLLEAGUE_H

#include "dcp/MessagePackage.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dcptest {

class RecordingColleague : public dcp::ExecutiveColleague {
public:
    explicit RecordingColleague(dcp::ExecutiveComponent component) : ExecutiveColleague(component) {}

    dcp::Status Accept(dcp::MessagePackage_t package) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            packages.push_back(std::move(package));
            threads.push_back(std::this_thread::get_id());
        }
        added.notify_all();
        return dcp::Status::Success;
    }

    // Waits until count packages have arrived; a copy of them.
    std::vector<dcp::MessagePackage_t> WaitFor(size_t count, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        added.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return packages.size() >= count; });
        return packages;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packages.size();
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    std::mutex mutex;
    std::condition_variable added;
    std::vector<dcp::MessagePackage_t> packages;
    std::vector<std::thread::id> threads;
};

} // namespace dcptest

#endif
