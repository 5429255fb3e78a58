#include "zeltest/tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zeltest {

namespace {

using Steady = std::chrono::steady_clock;

int msLeft(Steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reaps pid by the deadline; false when it still runs then.
bool reapBy(pid_t pid, Steady::time_point deadline, int &status)
{
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (msLeft(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

ToolResult RunTool(const std::string &path, const std::vector<std::string> &args, const std::string &stdinText,
                   bool withStderr, int timeoutMs)
{
    // close-on-exec: a process another thread starts meanwhile must not
    // keep the tool's output open
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return {};
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    pid_t pid = fork();
    if (pid == 0) {
        // the copies on 0, 1 and 2 stay open across exec
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (withStderr)
            dup2(out[1], 2);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return {};
    }
    // feed the input beside the reading, so a large text cannot block both
    std::thread feeder([fd = in[1], &stdinText] {
        signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < stdinText.size()) {
            ssize_t n = write(fd, stdinText.data() + done, stdinText.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    ToolResult r;
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int ready = poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            r.timedOut = true;
            break;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    int st = -1; // stays so (not an exit) when the tool cannot be reaped
    // the output closed: the tool ends now, unless it closed it early
    if (r.timedOut || !reapBy(pid, deadline, st)) {
        r.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(out[0]);
    feeder.join();
    if (r.timedOut) {
        r.status = -1;
        r.out += "\n[" + path + " still ran after " + std::to_string(timeoutMs) + " ms: killed]\n";
    } else {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

} // namespace zeltest
