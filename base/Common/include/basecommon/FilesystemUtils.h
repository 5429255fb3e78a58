// Copy, delete, rename, make directories, list and walk directories. Paths
// are used as given (callers pass device paths through zel::RootPath).
#ifndef BASECOMMON_FILESYSTEMUTILS_H
#define BASECOMMON_FILESYSTEMUTILS_H

#include <functional>
#include <string>
#include <vector>

class FilesystemUtils {
public:
    // Copies every byte of source over destination (created or truncated).
    // False when either cannot be opened or a read or write fails; a missing
    // source leaves the destination untouched.
    static bool CopyFile(const std::string &source, const std::string &destination);
    // remove(3): a file or an empty directory.
    static bool DeleteFile(const std::string &path);
    // mkdir with mode 0777 less the umask; true when made or already there.
    static bool MakeDirectory(const std::string &path);
    static bool Rename(const std::string &oldPath, const std::string &newPath);
    // Appends the name of every entry ("." and ".." included) in the
    // system's order; false, names untouched, when it cannot be opened.
    static bool ListFilesInDirectory(const std::string &directory, std::vector<std::string> &names);
    // Calls fn(directory, name) for every entry, collected before the first
    // call; true when every call returned true (or there were none).
    static bool ForEachFileInDirectory(const std::string &directory,
                                       const std::function<bool(std::string, std::string)> &fn);
};

#endif
