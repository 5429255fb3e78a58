// Daemon launcher for process tests (see zeltest/daemon.h).
#include "zeltest/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeltest {

// The condition is tested before the clock, so even a timeout of 0 tests it once.
bool WaitUntil(int timeoutMs, const std::function<bool()> &ok)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// If the directory or link can't be made, pid_ stays -1, and signal(), wait() and the destructor
// then leave processes alone.
Daemon::Daemon(const std::string &program, const std::string &name, const std::vector<std::string> &args,
               const Env &env)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/daemon.XXXXXX";
    // mkdtemp() overwrites the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return;
    dir_ = buf.data();
    std::string link = dir_ + "/" + name;
    if (symlink(program.c_str(), link.c_str()) != 0)
        return;
    log_ = dir_ + "/log";
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // This runs in the child, so the test's own environment stays unchanged.
        for (const auto &e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(link.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(link.c_str(), argv.data());
        // _exit() skips the exit handlers and stdio buffers copied from the test process; a failed
        // start shows up as exit status 127.
        _exit(127);
    }
}

Daemon::~Daemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Reads the file afresh on each call; a log that can't be opened gives an empty string.
std::string Daemon::log() const
{
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Daemon::waitLog(const std::string &needle, int timeoutMs) const
{
    return WaitUntil(timeoutMs, [&] { return log().find(needle) != std::string::npos; });
}

void Daemon::signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int Daemon::wait(int timeoutMs)
{
    int ws = -1;
    if (pid_ <= 0 || !WaitUntil(timeoutMs, [&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }))
        return -1;
    // Once reaped, the process number can be reused, so it is forgotten here to keep signal() and
    // the destructor from hitting a stranger. The returned value is the raw wait status, to be
    // read with WIFEXITED and the like.
    pid_ = -1;
    return ws;
}

} // namespace zeltest
