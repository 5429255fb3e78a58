// A private tmpfs over a directory the machine shares (/tmp, /run) for the
// test's own mount namespace, so that what programs put there by fixed names
// stays the test's. What of the test's own tree lies below it (the source
// and build trees, the test program, TMPDIR, ZEL_ROOT, ZEL_STUB_DIR) is
// bound back at its place: a checkout under /tmp still finds its programs.
// Isolated tests only (root of the mount namespace).
#ifndef ZELTEST_MOUNTS_H
#define ZELTEST_MOUNTS_H

#include <string>
#include <vector>

namespace zeltest {

class PrivateMount {
public:
    // mode: the tmpfs root's; keep: more paths to keep visible, beside the
    // test's own tree.
    explicit PrivateMount(const std::string &dir, const std::string &mode = "1777",
                          const std::vector<std::string> &keep = {});
    // Unmounts the tmpfs and what was bound below it.
    ~PrivateMount();
    PrivateMount(const PrivateMount &) = delete;
    PrivateMount &operator=(const PrivateMount &) = delete;

    bool Ok() const { return ok_; }
    // Why it failed ("" when Ok()).
    const std::string &Error() const { return error_; }

private:
    std::string dir_;
    bool mounted_ = false;
    bool ok_ = false;
    std::string error_;
};

} // namespace zeltest

#endif
