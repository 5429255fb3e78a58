// A daemon run by a test as a process: started under a chosen name (through
// a link of that name, so its queue and log category carry it), with extra
// environment, its standard output and error in a file the test reads.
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

    // Starts program as name with args; env is set on top of the test's.
    Daemon(const std::string &program, const std::string &name, const std::vector<std::string> &args = {},
           const Env &env = {});
    // Kills the process (SIGKILL) if it still runs and reaps it.
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Whether the process could be started.
    bool started() const { return pid_ > 0 || reaped_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // Lines of the log holding needle.
    size_t countLog(const std::string &needle) const;
    void signal(int sig) const;
    bool waitLog(const std::string &needle, int timeoutMs = 10000) const;
    // Waits for the process to end: its wait status, or -1 on a time-out.
    int wait(int timeoutMs = 20000);

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace zeltest

#endif
