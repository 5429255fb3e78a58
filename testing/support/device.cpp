/*
 * Builds a set of namespaces around a long-lived first process and runs test code inside them. The
 * constructor forks that process from a short-lived thread, waits for its one-byte report and
 * opens its namespace files under /proc. RunIn, Spawn and Run all go through enter(), which joins
 * those namespaces on a fresh thread so that the caller's thread stays where it was. The
 * destructor kills the first process, polls for its end and closes the descriptors.
 */
#include "zeltest/device.h"

#include "zelsys/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

namespace zeltest {

namespace {

// The link's text identifies the namespace, in the form "pid:[number]", so equal texts mean a
// shared namespace. An unreadable link gives an empty string.
std::string NsLink(pid_t pid, const char *kind)
{
    char buf[PATH_MAX];
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void Reap(int)
{
    // Pending SIGCHLD signals merge, so one delivery may stand for several ended children; the
    // loop collects them all.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The namespace's first process: private mounts of /proc and /dev/shm, the
// queue limit raised, then it waits (reaping orphans) until killed.
[[noreturn]] void Init(int netFd, int ready)
{
    const char *fail = nullptr;
    // Order matters: propagation is made private before the mounts, so they don't spread to the
    // host's tree, and the new /proc shows the PID namespace of this process.
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0)
        fail = "unshare";
    else if (setns(netFd, CLONE_NEWNET) != 0)
        fail = "setns";
    else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail = "private";
    else if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail = "proc";
    else if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        fail = "shm";
    if (!fail) {
        // These limits belong to the IPC and network namespaces, so they are written only after
        // both have been entered.
        int fd = open("/proc/sys/fs/mqueue/msg_max", O_WRONLY);
        if (fd < 0 || write(fd, "64", 2) != 2)
            fail = "msg_max";
        if (fd >= 0)
            close(fd);
        // a burst of log lines must not outrun the rooted system log's reader
        fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY);
        if (fd < 0 || write(fd, "1024", 4) != 4)
            fail = "max_dgram_qlen";
        if (fd >= 0)
            close(fd);
    }
    char byte = fail ? 'x' : 'y';
    if (write(ready, &byte, 1) != 1 || fail)
        _exit(1);
    close(ready);
    struct sigaction sa = {};
    sa.sa_handler = Reap;
    sigaction(SIGCHLD, &sa, nullptr);
    for (;;)
        pause();
}

} // namespace

Device::Device()
{
    if (!net_.Ok())
        return;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    int netFd = open(net_.Path().c_str(), O_RDONLY | O_CLOEXEC);
    pid_t child = -1;
    // the thread's own children start the new PID namespace
    std::thread maker([&] {
        // unshare() moves only later children of this thread into the new PID namespace, so the
        // fork that follows yields its process 1.
        if (netFd >= 0 && unshare(CLONE_NEWPID) == 0)
            child = fork();
        if (child == 0)
            Init(netFd, pipeFds[1]);
    });
    maker.join();
    // The parent's write end has to close before the read; otherwise a child that died without
    // reporting would leave read() waiting forever.
    close(pipeFds[1]);
    netFd_ = netFd;
    char byte = 0;
    bool ready = child > 0 && read(pipeFds[0], &byte, 1) == 1 && byte == 'y';
    close(pipeFds[0]);
    if (child > 0 && !ready) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    if (!ready)
        return;
    init_ = child;
    const std::string ns = "/proc/" + std::to_string(init_) + "/ns/";
    ipc_ = open((ns + "ipc").c_str(), O_RDONLY | O_CLOEXEC);
    mnt_ = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    // Run() enters through all four descriptors, so it comes after they are open. Loopback starts
    // out down in a new network namespace. On failure init_ returns to -1, which makes Ok() false.
    if (ipc_ < 0 || mnt_ < 0 || pid_ < 0 || !Run({"ip", "link", "set", "lo", "up"})) {
        kill(init_, SIGKILL);
        waitpid(init_, nullptr, 0);
        init_ = -1;
    }
}

void Device::Kill() const
{
    if (init_ > 0)
        kill(init_, SIGKILL);
}

Device::~Device()
{
    Kill();
    // the first process is gone once every other one inside was reaped by
    // its parent: never wait for that without end
    for (int i = 0; init_ > 0 && i < 2000; ++i) {
        // 0 means still running; a reaped process or an error ends the loop.
        if (waitpid(init_, nullptr, WNOHANG) != 0)
            break;
        usleep(5000);
    }
    for (int fd : {ipc_, mnt_, pid_, netFd_})
        if (fd >= 0)
            close(fd);
}

// If any step of joining fails, work is skipped without a report. Joining the PID namespace
// affects only processes forked later, which is why processes is a separate choice.
void Device::enter(const std::function<void()> &work, bool processes) const
{
    std::thread inside([&] {
        // a mount namespace needs a thread with its own file-system data
        if (unshare(CLONE_FS) == 0 && setns(ipc_, CLONE_NEWIPC) == 0 && setns(netFd_, CLONE_NEWNET) == 0 &&
            setns(mnt_, CLONE_NEWNS) == 0 && (!processes || setns(pid_, CLONE_NEWPID) == 0))
            work();
    });
    inside.join();
}

void Device::RunIn(const std::function<void()> &work) const
{
    enter(work, false);
}

void Device::Spawn(const std::function<void()> &work) const
{
    enter(work, true);
}

bool Device::Run(const std::vector<std::string> &argv) const
{
    // Stays false when enter() could not join the namespaces, so that counts as failure too.
    bool done = false;
    Spawn([&] { done = zel::RunProgram(argv) == 0; });
    return done;
}

bool Device::Busy() const
{
    if (init_ <= 0)
        return false;
    const std::string own = NsLink(init_, "pid");
    DIR *d = opendir("/proc");
    if (!d)
        return false;
    bool busy = false;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Skips entries whose names are not wholly numeric, such as "self", and the first process
        // itself.
        if (*end || pid <= 0 || pid == init_)
            continue;
        if (NsLink(static_cast<pid_t>(pid), "pid") == own)
            busy = true;
    }
    closedir(d);
    return busy;
}

} // namespace zeltest
