// Recording program stubs: each stub appends one line per call (its
// arguments joined by '\x1f') to a log and exits with a chosen status.
// While the object lives ZEL_STUB_DIR names its directory, so the program
// runner starts stubs in place of the real programs.
#ifndef ZELTEST_STUBS_H
#define ZELTEST_STUBS_H

#include <string>
#include <vector>

namespace zeltest {

class StubDir {
public:
    StubDir();
    ~StubDir();
    StubDir(const StubDir &) = delete;
    StubDir &operator=(const StubDir &) = delete;

    // A stub named name that prints output on stdout and exits with status.
    void Add(const std::string &name, int status = 0, const std::string &output = "");
    // The argument lists of every call of name, oldest first; a call
    // whose line is still being written (no line end yet) is not there.
    std::vector<std::vector<std::string>> Calls(const std::string &name) const;
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string saved_;
    bool hadSaved_;
};

} // namespace zeltest

#endif
