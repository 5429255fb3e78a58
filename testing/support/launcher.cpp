/*
 * Links the program into a fresh directory, forks, and executes it through that link with its
 * output going to a log file beside it. Arguments and variables are put together before the fork,
 * so the child only redirects, enters the namespace, sets them and execs. pid_ is positive while a
 * started child is unreaped and -1 once Wait or Running has collected it. Log queries reread the
 * file on each call.
 */
#include "zeltest/launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "zeltest/temp_root.h"

namespace zeltest {

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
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

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string Basename(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches do not overlap, as each search resumes past the last one: "aa" counts twice in "aaaa"
// and once in "aaa".
size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

} // namespace

Daemon::Daemon(const std::string &program, LaunchOptions o)
{
    std::string name = o.name.empty() ? Basename(program) : o.name;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name.substr(0, 32) + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "no directory for " << name;
        return;
    }
    dir_ = buf.data();
    std::string link = dir_ + "/" + name;
    // The link stores program as given, so a relative path would be looked up from dir_, not from
    // the test's working directory.
    if (symlink(program.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << program;
        return;
    }
    log_ = dir_ + "/log";
    int nsFd = -1;
    if (!o.netns.empty()) {
        nsFd = open(o.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            ADD_FAILURE() << "no namespace " << o.netns;
            return;
        }
    }
    std::vector<std::string> args{link};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    LaunchOptions::Env env;
    if (!o.root.empty())
        env.emplace_back("ZEL_ROOT", o.root);
    if (!o.stubDir.empty())
        env.emplace_back("ZEL_STUB_DIR", o.stubDir);
    if (o.timeScale > 0)
        env.emplace_back("ZEL_TIME_SCALE", std::to_string(o.timeScale));
    // Later entries overwrite earlier ones in the child, so o.env wins over the three fields
    // above. A field left unset adds nothing and the child inherits the test's value.
    env.insert(env.end(), o.env.begin(), o.env.end());

    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // The child ends with 126 when it cannot enter the namespace and 127 when exec fails;
        // _exit skips the exit handlers inherited from the test.
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0)
            _exit(126);
        for (const auto &e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        execv(link.c_str(), argv.data());
        _exit(127);
    }
    if (nsFd >= 0)
        close(nsFd);
    if (pid_ < 0)
        ADD_FAILURE() << "cannot fork for " << name;
}

Daemon::~Daemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
        RemoveTree(dir_);
}

std::string Daemon::Log() const
{
    return ReadFile(log_);
}

bool Daemon::LogHas(const std::string &needle) const
{
    return Log().find(needle) != std::string::npos;
}

bool Daemon::WaitLog(const std::string &needle, int timeoutMs, size_t count) const
{
    return WaitUntil(timeoutMs, [&] { return Count(Log(), needle) >= count; });
}

void Daemon::Signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int Daemon::Wait(int timeoutMs)
{
    if (pid_ <= 0)
        return status_;
    int ws = -1;
    if (!WaitUntil(timeoutMs, [&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }))
        return -1;
    // A reaped pid may be reused by another process, so it is cleared to keep Signal and the
    // destructor off it; later calls return status_.
    pid_ = -1;
    status_ = ws;
    return ws;
}

bool Daemon::Running()
{
    if (pid_ <= 0)
        return false;
    int ws;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = ws;
        return false;
    }
    return true;
}

} // namespace zeltest
