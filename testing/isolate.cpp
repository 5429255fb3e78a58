// zelisolate: runs a command in its own IPC, network, mount and PID
// namespaces, so that tests using the fixed ports and queue names can run
// side by side. testing/isolate runs it from a build; ctest runs it directly.
//
//   zelisolate <command> [args...]
//
// Inside: /proc/sys/fs/mqueue/msg_max is 64, a datagram socket (the rooted
// system log) queues 1024 messages, lo is up with a default route
// (broadcasts to 255.255.255.255 need one), /dev/shm is a private tmpfs, and
// a private tmpfs scratch directory holds TMPDIR and a fresh ZEL_ROOT (unless
// the caller set ZEL_ROOT already). The command's exit status is returned
// (128 + the signal that ended it); the first process of the namespace stays
// there and reaps orphans, and everything inside ends with it.
//
// Queue bytes (RLIMIT_MSGQUEUE, 800 KiB) are counted per user across the
// whole machine, and the limit cannot be raised here: a few camera tests'
// queues at once would use it up. When the command can be run that way, the
// namespaces therefore belong to a user namespace of their own whose root is
// a distinct outside user (200000 + this process's id), which gets a budget
// of its own. Otherwise (a command, a file argument, the working directory
// or a root it cannot reach) it runs as plain root.
//
// Everything is done with system calls, no helper programs: a test run
// starts this hundreds of times.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;

pid_t g_child = -1;

void forward(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

void forwardSignals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
}

// The status a shell would report for it.
int exitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kSetupFailed;
}

// Waits for pid, reaping whatever else ends meanwhile.
int waitFor(pid_t pid)
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, 0);
        if (r == pid)
            return exitCode(status);
        if (r < 0 && errno != EINTR)
            return kSetupFailed;
    }
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "isolate: %s: %s\n", what, strerror(errno));
    _exit(kSetupFailed);
}

bool writeFile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// The program execvp would run: a name with a slash as it is, else the
// first executable file of that name along PATH.
std::string resolve(const char *cmd)
{
    if (strchr(cmd, '/'))
        return access(cmd, X_OK) == 0 ? cmd : "";
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string full = (dir.empty() ? "." : dir) + "/" + cmd;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
            return full;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

// (a change of user leaves the process undumpable, its /proc files root's:
// the user namespace's maps could not be written)
bool becomeUser(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
           prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Root of a new user namespace: the outside user it was made by.
bool mapRoot(uid_t uid)
{
    std::string map = "0 " + std::to_string(uid) + " 1\n";
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", map) &&
           writeFile("/proc/self/gid_map", map);
}

// Whether uid can run the command on its arguments from here, reach the
// scratch directory and the root, and make a user namespace: tried in a child.
bool canRunAs(uid_t uid, char **argv, const std::string &scratch)
{
    if (getuid() != 0)
        return false;
    std::string cmd = resolve(argv[0]);
    if (cmd.empty())
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // the working directory and every argument that names a file (a
        // script, a build directory) must be within that user's reach too,
        // by their whole paths (a program may resolve them): which ones are
        // files is seen as root, where the user may not even see them
        std::vector<std::pair<std::string, bool>> files; // (path, directory)
        char *cwd = realpath(".", nullptr);
        if (!cwd)
            _exit(1);
        files.emplace_back(cwd, true);
        free(cwd);
        for (char **a = argv + 1; *a; ++a) {
            struct stat st;
            char *full = stat(*a, &st) == 0 ? realpath(*a, nullptr) : nullptr;
            if (full)
                files.emplace_back(full, S_ISDIR(st.st_mode));
            free(full);
        }
        if (!becomeUser(uid) || access(cmd.c_str(), X_OK | R_OK) != 0)
            _exit(1);
        for (const auto &f : files) {
            if (access(f.first.c_str(), R_OK) != 0 || (f.second && access(f.first.c_str(), X_OK) != 0))
                _exit(1);
        }
        if (access(scratch.c_str(), X_OK) != 0)
            _exit(1);
        const char *root = getenv("ZEL_ROOT");
        if (root && *root && access(root, W_OK) != 0)
            _exit(1);
        _exit(unshare(CLONE_NEWUSER) == 0 && mapRoot(uid) ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool linkUpWithDefaultRoute()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    // 0.0.0.0/0 on lo, no gateway: a link-scope route
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    char dev[] = "lo";
    auto *dst = reinterpret_cast<sockaddr_in *>(&rt.rt_dst);
    auto *mask = reinterpret_cast<sockaddr_in *>(&rt.rt_genmask);
    dst->sin_family = AF_INET;
    mask->sin_family = AF_INET;
    rt.rt_flags = RTF_UP;
    rt.rt_dev = dev;
    ok = ok && ioctl(s, SIOCADDRT, &rt) == 0;
    close(s);
    return ok;
}

// The first process of the namespace: sets it up, runs the command and
// reaps until the command ends.
[[noreturn]] void init(char **argv, const std::string &scratch)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail("prctl");
    if (mount("none", "/proc", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr) != 0)
        fail("mount /proc");
    if (!writeFile("/proc/sys/fs/mqueue/msg_max", "64"))
        fail("msg_max");
    if (!writeFile("/proc/sys/net/unix/max_dgram_qlen", "1024"))
        fail("max_dgram_qlen");
    if (!linkUpWithDefaultRoute())
        fail("lo");
    if (mount("zelshm", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
        fail("mount /dev/shm");
    if (mount("zelscratch", scratch.c_str(), "tmpfs", 0, "mode=1777") != 0)
        fail("mount scratch");
    std::string tmp = scratch + "/tmp", root = scratch + "/root";
    if (mkdir(tmp.c_str(), 0777) != 0 || mkdir(root.c_str(), 0777) != 0)
        fail("mkdir");
    setenv("ZEL_ISOLATED", "1", 1);
    setenv("ZEL_SCRATCH", scratch.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    const char *zelRoot = getenv("ZEL_ROOT");
    if (!zelRoot || !*zelRoot)
        setenv("ZEL_ROOT", root.c_str(), 1);

    forwardSignals();
    g_child = fork();
    if (g_child < 0)
        fail("fork");
    if (g_child == 0) {
        // (the forwarding handlers go with the exec)
        execvp(argv[0], argv);
        int err = errno;
        fprintf(stderr, "isolate: %s: %s\n", argv[0], strerror(err));
        _exit(err == ENOENT ? 127 : 126);
    }
    _exit(waitFor(g_child));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: isolate <command> [args...]\n");
        return 2;
    }
    char **cmd = argv + 1;
    const char *isolated = getenv("ZEL_ISOLATED");
    if (isolated && strcmp(isolated, "1") == 0) {
        execvp(cmd[0], cmd);
        fprintf(stderr, "isolate: %s: %s\n", cmd[0], strerror(errno));
        return errno == ENOENT ? 127 : 126;
    }

    const char *tmpdir = getenv("TMPDIR");
    std::string scratch = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zeliso.XXXXXX";
    if (!mkdtemp(&scratch[0]) || chmod(scratch.c_str(), 0755) != 0) {
        fprintf(stderr, "isolate: scratch directory %s: %s\n", scratch.c_str(), strerror(errno));
        return kSetupFailed;
    }

    uid_t uid = 200000 + static_cast<uid_t>(getpid() % 1000000);
    bool ownUser = canRunAs(uid, cmd, scratch);

    forwardSignals();
    g_child = fork();
    if (g_child < 0) {
        rmdir(scratch.c_str());
        fail("fork");
    }
    if (g_child == 0) {
        // (a change of user clears the parent-death signal: set it after)
        if (ownUser && !becomeUser(uid))
            fail("setresuid");
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail("prctl");
        if (getppid() == 1)
            _exit(kSetupFailed);
        int flags = CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | (ownUser ? CLONE_NEWUSER : 0);
        if (unshare(flags) != 0)
            fail("unshare");
        if (ownUser && !mapRoot(uid))
            fail("user namespace map");
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("private mounts");
        pid_t first = fork();
        if (first < 0)
            fail("fork");
        if (first == 0)
            init(cmd, scratch);
        g_child = first;
        _exit(waitFor(first));
    }
    int rc = waitFor(g_child);
    rmdir(scratch.c_str());
    return rc;
}
