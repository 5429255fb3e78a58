#include "hup_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace airlinktest {

namespace {

int g_pipe = -1;

void onHup(int)
{
    char c = 'h';
    (void)!write(g_pipe, &c, 1);
}

} // namespace

HupWatcher::HupWatcher()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // the child must have its handler before the test can signal it
    int ready[2];
    if (pipe(ready) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        close(ready[0]);
        g_pipe = fds[1];
        struct sigaction sa {};
        sa.sa_handler = onHup;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(fds[1]);
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    fd_ = fds[0];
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
