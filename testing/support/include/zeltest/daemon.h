// A daemon under test as a separate process: started from a link named like
// the process (its queue is named after it) in a private directory, with
// its standard output and error in a log file there, and killed at the end
// unless it already ended.
#ifndef ZELTEST_DAEMON_H
#define ZELTEST_DAEMON_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

// Polls ok every 5 ms until it holds (true) or timeoutMs passed (false).
bool WaitUntil(int timeoutMs, const std::function<bool()> &ok);

class Daemon {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Starts program as name with args and the extra environment.
    Daemon(const std::string &program, const std::string &name, const std::vector<std::string> &args = {},
           const Env &env = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    std::string log() const;
    bool waitLog(const std::string &needle, int timeoutMs = 10000) const;
    void signal(int sig) const;
    // Waits for the process to end: its wait status, or -1 on a time-out.
    int wait(int timeoutMs = 20000);
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
};

} // namespace zeltest

#endif
