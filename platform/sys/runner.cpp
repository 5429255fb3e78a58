// fork/exec runner with an argument vector; see runner.h.
#include "zelsys/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zel {

namespace {

// Closes every descriptor from 3 up; only async-signal-safe calls.
void closeFrom3()
{
#ifdef SYS_close_range
    // Any failure, such as a kernel without this call, falls through to the loop.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 for an indeterminate limit; the cap bounds the loop at 65533 close calls.
    if (max < 0 || max > 65536)
        max = 65536;
    for (long fd = 3; fd < max; ++fd)
        close(static_cast<int>(fd));
}

} // namespace

std::string ResolveProgram(const std::string &program)
{
    const char *stubs = getenv("ZEL_STUB_DIR");
    if (stubs && *stubs && !program.empty()) {
        // With ZEL_STUB_DIR=/tmp/s, "/sbin/ip" looks for "/tmp/s/ip"; a name ending in '/' leaves
        // base empty and gets no stub.
        size_t slash = program.rfind('/');
        std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
        std::string stub = std::string(stubs) + "/" + base;
        struct stat st;
        // The regular-file test matters because a directory can pass X_OK as well.
        if (!base.empty() && stat(stub.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(stub.c_str(), X_OK) == 0)
            return stub;
    }
    return program;
}

pid_t StartProgram(const std::vector<std::string> &argv, int *stdoutFd)
{
    if (argv.empty() || argv[0].empty())
        return -1;

    // Everything the child needs is prepared before fork.
    std::string path = ResolveProgram(argv[0]);
    // These pointers borrow argv's strings, which the child still has in its copy of memory after
    // fork.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A stub path always holds a '/', so only an unstubbed bare name is searched for in PATH.
    bool search = path.find('/') == std::string::npos;

    int fds[2] = {-1, -1};
    if (stdoutFd && pipe2(fds, O_CLOEXEC) != 0)
        return -1;

    pid_t pid = fork();
    if (pid < 0) {
        if (stdoutFd) {
            close(fds[0]);
            close(fds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (stdoutFd) {
            if (dup2(fds[1], STDOUT_FILENO) < 0)
                _exit(127);
        }
        // Must follow dup2, as it closes both original pipe ends.
        closeFrom3();
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive exec, so the caller's settings would
        // otherwise reach the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (search)
            execvp(path.c_str(), args.data());
        else
            execv(path.c_str(), args.data());
        // Reached only when exec failed; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (stdoutFd) {
        // While the parent held this write end, its reads would never see end of file.
        close(fds[1]);
        *stdoutFd = fds[0];
    }
    return pid;
}

int WaitProgram(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid)
            return status;
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

int RunProgram(const std::vector<std::string> &argv, std::string *out)
{
    int fd = -1;
    pid_t pid = StartProgram(argv, out ? &fd : nullptr);
    if (pid < 0)
        return -1;
    if (out) {
        out->clear();
        char buf[4096];
        for (;;) {
            // Output is drained before waiting: a child blocked on a full pipe would never exit,
            // and WaitProgram would hang.
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out->append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        close(fd);
    }
    return WaitProgram(pid);
}

} // namespace zel
