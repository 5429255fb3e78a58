// Starts a program (a daemon) as a child process for a test: under a process
// name of the test's choice (through a link of that name), with its output
// in a log file, in the test's root and stubs or others, optionally in a
// network namespace; waits for its log lines, signals it and collects its
// exit status. The child is killed and reaped when the object goes.
#ifndef ZELTEST_LAUNCHER_H
#define ZELTEST_LAUNCHER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

// Polls ok every few milliseconds until it holds or timeoutMs (real) passed.
bool WaitUntil(int timeoutMs, const std::function<bool()> &ok);
// The whole content of a file ("" when missing).
std::string ReadFile(const std::string &path);

struct LaunchOptions {
    using Env = std::vector<std::pair<std::string, std::string>>;
    std::string name;                    // process name; default: the program's
    std::vector<std::string> args;       // after argv[0]
    Env env;                             // set in the child (after the ones below)
    std::string root;                    // ZEL_ROOT; default: the test's
    std::string stubDir;                 // ZEL_STUB_DIR; default: the test's
    long timeScale = 0;                  // ZEL_TIME_SCALE when > 0
    std::string netns;                   // a network namespace path to run in
};

class Daemon {
public:
    Daemon(const std::string &program, LaunchOptions options = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The private directory holding the link and the log.
    const std::string &Dir() const { return dir_; }
    const std::string &LogPath() const { return log_; }
    // Everything the process wrote on stdout and stderr so far.
    std::string Log() const;
    bool LogHas(const std::string &needle) const;
    // Waits until the log holds needle (count times); false on a time-out.
    // The default wait is one a loaded machine does not reach.
    bool WaitLog(const std::string &needle, int timeoutMs = 30000, size_t count = 1) const;
    void Signal(int sig) const;
    // Waits for the process to end: its wait status, or -1 on a time-out.
    int Wait(int timeoutMs = 30000);
    // Whether it still runs (reaps it when it ended).
    bool Running();

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace zeltest

#endif
