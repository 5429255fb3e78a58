/*
 * Gives a test a private directory tree that stands in for the device's root, announced through
 * ZEL_ROOT. Device paths are appended to the temporary directory, and writing creates the parent
 * directories on the way. Destruction restores the variable before removing the tree.
 */
#include "zeltest/temp_root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zeltest {

// Uses lstat, so a symbolic link is itself removed and its target left alone. Directories are
// emptied first because rmdir refuses a full one. Errors are ignored.
void RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    RemoveTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool MakeDirs(const std::string &path)
{
    if (path.empty())
        return true;
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (path[0] == '/')
        cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        // Grows the path one part at a time: "/a//b" makes "/a", then "/a/b". A part that exists
        // already counts as success.
        cur += "/" + part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

TempRoot::TempRoot()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelroot.XXXXXX";
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real name afterwards.
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    const char *old = getenv("ZEL_ROOT");
    hadSaved_ = old != nullptr;
    saved_ = old ? old : "";
    setenv("ZEL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (hadSaved_)
        setenv("ZEL_ROOT", saved_.c_str(), 1);
    else
        unsetenv("ZEL_ROOT");
    RemoveTree(path_);
}

// Creates the parents but not the file: "/etc/x.conf" makes "etc" under the root and returns the
// full path.
std::string TempRoot::file(const std::string &devicePath) const
{
    std::string full = path_ + devicePath;
    size_t slash = full.rfind('/');
    if (slash != std::string::npos)
        MakeDirs(full.substr(0, slash));
    return full;
}

void TempRoot::write(const std::string &devicePath, const std::string &content) const
{
    std::ofstream(file(devicePath), std::ios::binary | std::ios::trunc) << content;
}

// A missing file reads as an empty string; use exists to tell the two apart. Unlike file, this
// creates no directories.
std::string TempRoot::read(const std::string &devicePath) const
{
    std::ifstream in(path_ + devicePath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string &devicePath) const
{
    struct stat st;
    return stat((path_ + devicePath).c_str(), &st) == 0;
}

} // namespace zeltest
