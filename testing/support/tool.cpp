#include "zeltest/tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zeltest {

ToolResult RunTool(const std::string &path, const std::vector<std::string> &args, const std::string &stdinText,
                   bool withStderr)
{
    int in[2], out[2];
    if (pipe(in) != 0)
        return {};
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (withStderr)
            dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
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
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    feeder.join();
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    r.status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace zeltest
