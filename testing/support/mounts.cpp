/*
 * Hides a directory under a tmpfs and brings chosen subdirectories back by bind mounts. The
 * constructor first opens each needed directory, then mounts the tmpfs, then binds through the
 * open descriptors, and this order is essential because the paths are hidden after the mount. The
 * first failure is kept in error_ and decides ok_.
 */
#include "zeltest/mounts.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace zeltest {

namespace {

std::string RealPath(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The directory right below dir on the way to path ("" when path is not
// below dir).
std::string FirstBelow(const std::string &dir, const std::string &path)
{
    // With dir "/tmp", "/tmp/a/b" gives "/tmp/a", while "/tmpx/a" and "/tmp" itself give "". Both
    // paths must be resolved, as this compares text only.
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
        return "";
    size_t end = path.find('/', dir.size() + 1);
    return path.substr(0, end);
}

} // namespace

PrivateMount::PrivateMount(const std::string &dir, const std::string &mode, const std::vector<std::string> &keep)
    : dir_(RealPath(dir))
{
    if (dir_.empty()) {
        error_ = dir + ": " + strerror(errno);
        return;
    }
    std::vector<std::string> wanted = keep;
    wanted.push_back(ZELTEST_SOURCE_DIR);
    wanted.push_back(ZELTEST_BINARY_DIR);
    wanted.push_back("/proc/self/exe");
    for (const char *var : {"TMPDIR", "ZEL_ROOT", "ZEL_STUB_DIR"})
        if (const char *v = getenv(var))
            if (*v)
                wanted.push_back(v);

    // the directories below dir to bind back, opened before the tmpfs hides them
    std::map<std::string, int> held;
    for (const std::string &w : wanted) {
        std::string top = FirstBelow(dir_, RealPath(w));
        struct stat st;
        // Several wanted paths can share one top directory, which is held once and comes back
        // whole. Paths that do not resolve yield "" and are skipped.
        if (top.empty() || held.count(top) || stat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error_ = top + ": " + strerror(errno);
            break;
        }
        held[top] = fd;
    }
    if (error_.empty()) {
        if (mount("zelprivate", dir_.c_str(), "tmpfs", 0, ("mode=" + mode).c_str()) != 0) {
            error_ = "tmpfs on " + dir_ + ": " + strerror(errno);
        } else {
            mounted_ = true;
            for (const auto &h : held) {
                // The descriptor still refers to the directory under the tmpfs, so its /proc entry
                // serves as the bind source where the path no longer would.
                std::string from = "/proc/self/fd/" + std::to_string(h.second);
                if (mkdir(h.first.c_str(), 0755) != 0 ||
                    mount(from.c_str(), h.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    error_ = "binding " + h.first + ": " + strerror(errno);
                    break;
                }
            }
        }
    }
    for (const auto &h : held)
        close(h.second);
    ok_ = error_.empty();
}

PrivateMount::~PrivateMount()
{
    // Also runs after a failed bind, when mounted_ is set but ok_ is not. A plain unmount would be
    // refused as busy while binds remain below; MNT_DETACH takes the whole tree.
    if (mounted_)
        umount2(dir_.c_str(), MNT_DETACH);
}

} // namespace zeltest
