#include "hup_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace airlinktest {

namespace {

// Writes "r" once its handler is in place, then "h" for every SIGHUP. A
// program of its own: a forked copy of a sanitized test would handle
// signals through the sanitizer's runtime.
const char kWatcher[] = "import os, signal\n"
                        "signal.signal(signal.SIGHUP, lambda *a: os.write(1, b'h'))\n"
                        "os.write(1, b'r')\n"
                        "while True:\n"
                        "    signal.pause()\n";

} // namespace

HupWatcher::HupWatcher()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/usr/bin/python3", "python3", "-c", kWatcher, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    char c = 0;
    pollfd p{fd_, POLLIN, 0};
    if (pid_ < 0 || poll(&p, 1, 10000) <= 0 || read(fd_, &c, 1) != 1 || c != 'r') {
        close(fd_);
        fd_ = -1;
    }
}

HupWatcher::~HupWatcher()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        close(fd_);
}

int HupWatcher::Count()
{
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && poll(&p, 1, 200) > 0) {
        char buf[64];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        count_ += static_cast<int>(n);
    }
    return count_;
}

} // namespace airlinktest
