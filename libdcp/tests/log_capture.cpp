/*
 * Collects what the zel logger emits so that tests can count lines or wait for them. Sink stores
 * each record's level and text under gMutex, then wakes waiters through gAdded. The queries take
 * the same mutex, so they may run while other threads log.
 */
#include "log_capture.h"

#include <condition_variable>
#include <mutex>

namespace dcptest {
namespace {

std::mutex gMutex;
std::condition_variable gAdded;
std::vector<LogLine> gLines;

void Sink(std::unique_ptr<zel::LogData> data)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLines.push_back({data->level, data->message});
    }
    gAdded.notify_all();
}

// The caller must hold gMutex. Text matches as a substring, and OFF accepts lines of any level.
int CountLocked(const std::string &text, zel::LogLevel level)
{
    int n = 0;
    for (const auto &line : gLines)
        if ((level == zel::LogLevel::OFF || line.level == level) && line.message.find(text) != std::string::npos)
            ++n;
    return n;
}

// Built before main, as the library expects of its one logger.
zel::Logger gService(&Sink);

} // namespace

void ClearLog()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

std::vector<LogLine> LogLines()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gLines;
}

int CountLog(const std::string &text, zel::LogLevel level)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return CountLocked(text, level);
}

bool WaitForLog(const std::string &text, zel::LogLevel level, int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(gMutex);
    // Lines already stored count at once. On timeout the result is false unless enough have
    // arrived.
    return gAdded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return CountLocked(text, level) >= count; });
}

} // namespace dcptest
