// File and directory helpers on the POSIX calls.
#include "basecommon/FilesystemUtils.h"
#include "zelsys/fdio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps POSIX file and directory calls so that callers get a bool in place of errno. Copying
// streams the content through a fixed buffer. Walking a directory first collects its names through
// the listing function and then hands them one by one to a callback. Nothing is kept between
// calls.
bool FilesystemUtils::CopyFile(const std::string &source, const std::string &destination)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // copying a file onto itself would truncate it first
    struct stat src, dst;
    // Device and inode together identify a file, so a hard or symbolic link to the source is
    // caught too. A missing destination fails stat and is created below.
    if (fstat(in, &src) == 0 && stat(destination.c_str(), &dst) == 0 && src.st_dev == dst.st_dev &&
        src.st_ino == dst.st_ino) {
        close(in);
        return true;
    }
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!zel::WriteAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    // close can report a write error that came late, so its result counts.
    if (close(out) != 0)
        ok = false;
    return ok;
}

bool FilesystemUtils::DeleteFile(const std::string &path)
{
    // remove also deletes an empty directory, but not a full one.
    return remove(path.c_str()) == 0;
}

bool FilesystemUtils::MakeDirectory(const std::string &path)
{
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool FilesystemUtils::Rename(const std::string &oldPath, const std::string &newPath)
{
    return rename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool FilesystemUtils::ListFilesInDirectory(const std::string &directory, std::vector<std::string> &names)
{
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        return false;
    // Appends without clearing names; "." and ".." are included.
    while (struct dirent *e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    return true;
}

bool FilesystemUtils::ForEachFileInDirectory(const std::string &directory,
                                             const std::function<bool(std::string, std::string)> &fn)
{
    std::vector<std::string> names;
    ListFilesInDirectory(directory, names);
    bool all = true;
    // A false result is remembered but does not stop the walk.
    for (const auto &name : names)
        if (!fn(directory, name))
            all = false;
    return all;
}
