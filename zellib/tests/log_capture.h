// Records the lines the logging client sends to the system log while in
// scope, with their priorities.
#ifndef ZELLIB_TESTS_LOG_CAPTURE_H
#define ZELLIB_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    std::vector<std::pair<int, std::string>> lines() const;
    std::vector<std::string> texts() const;
    // Number of lines containing needle.
    size_t count(const std::string &needle) const;
    void clear();

private:
    static void record(int priority, const std::string &line, void *ctx);
    mutable std::mutex lock_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Redirects standard output into a temporary file while in scope.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Everything written so far.
    std::string text();

private:
    int saved_;
    int fd_;
};

#endif
