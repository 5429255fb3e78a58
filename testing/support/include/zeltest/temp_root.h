// A temporary device root: a fresh directory that ZEL_ROOT names while the
// object lives (the previous value comes back afterwards), removed at the end.
#ifndef ZELTEST_TEMP_ROOT_H
#define ZELTEST_TEMP_ROOT_H

#include <string>

namespace zeltest {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // path() + devicePath, creating the parent directories.
    std::string file(const std::string &devicePath) const;
    void write(const std::string &devicePath, const std::string &content) const;
    std::string read(const std::string &devicePath) const;
    bool exists(const std::string &devicePath) const;

private:
    std::string path_;
    std::string saved_;
    bool hadSaved_;
};

// Removes a directory tree (no error when it is missing).
void RemoveTree(const std::string &path);
// Creates a directory and its parents.
bool MakeDirs(const std::string &path);

} // namespace zeltest

#endif
