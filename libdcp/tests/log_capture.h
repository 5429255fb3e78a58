// The test program's one library logger, with a sink that keeps every line
// so that tests can wait for and count log lines.
#ifndef DCP_TESTS_LOG_CAPTURE_H
#define DCP_TESTS_LOG_CAPTURE_H

#include "zelLogger.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dcptest {

struct LogLine {
    zel::LogLevel level;
    std::string message;
};

void ClearLog();
std::vector<LogLine> LogLines();
// Lines containing text (at level, unless level is OFF).
int CountLog(const std::string &text, zel::LogLevel level = zel::LogLevel::OFF);
// Waits until CountLog(text, level) >= count.
bool WaitForLog(const std::string &text, zel::LogLevel level = zel::LogLevel::OFF, int count = 1,
                int timeoutMs = 30000);

// Adds levels to the mask for one scope.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(zel::LogLevel bits) : saved(zel::Logger::GetLogLevel())
    {
        zel::Logger::SetLogLevel(bits);
    }
    ~ScopedLogLevel()
    {
        zel::Logger::ClrLogLevel(zel::LogLevel::ALL);
        zel::Logger::SetLogLevel(saved);
    }

private:
    zel::LogLevel saved;
};

// Polls pred every millisecond until it holds or timeoutMs passes.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 30000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace dcptest

#endif
