/*
 * Checks how device paths are placed under the directory named by ZEL_ROOT, through the C++
 * function and its C counterpart, which must agree and which refuses buffers that are too small.
 */
#include "zelsys/root.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RootCase {
    const char *root; // nullptr: unset
    const char *path;
    const char *expected;
};

TEST(Root, PrefixesAbsoluteDevicePaths)
{
    // An unset or empty root leaves paths alone, trailing slashes of the root are dropped so that
    // none double up, and relative or empty paths stay as they are.
    static const RootCase cases[] = {
        {nullptr, "/var/zel/persist/kavro.db", "/var/zel/persist/kavro.db"},
        {"", "/tmp/loglevel", "/tmp/loglevel"},
        {"/t/r", "/tmp/loglevel", "/t/r/tmp/loglevel"},
        {"/t/r/", "/etc/stunnel/stunnel.conf", "/t/r/etc/stunnel/stunnel.conf"},
        {"/t/r//", "/a", "/t/r/a"},
        {"/t/r", "relative/file", "relative/file"},
        {"/t/r", "", ""},
    };
    const char *saved = getenv("ZEL_ROOT");
    // Copied, because the setenv calls below may invalidate the pointer getenv returned.
    std::string keep = saved ? saved : "";
    for (const auto &c : cases) {
        if (c.root)
            setenv("ZEL_ROOT", c.root, 1);
        else
            unsetenv("ZEL_ROOT");
        EXPECT_EQ(zel::RootPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
        char buf[128];
        ASSERT_NE(zel_root_path(c.path, buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.expected);
    }
    if (saved)
        setenv("ZEL_ROOT", keep.c_str(), 1);
    else
        unsetenv("ZEL_ROOT");
}

TEST(Root, CPathRefusesShortBuffer)
{
    zeltest::TempRoot root;
    char small[8];
    EXPECT_EQ(zel_root_path("/var/zel/metadata/metadata.mtd", small, sizeof small), nullptr);
    EXPECT_EQ(zel_root_path(nullptr, small, sizeof small), nullptr);
    std::string expected = root.path() + "/x";
    // An exact fit: the path plus one byte for its terminator must be accepted.
    std::string buf(expected.size() + 1, '\0');
    EXPECT_NE(zel_root_path("/x", &buf[0], buf.size()), nullptr);
    EXPECT_STREQ(buf.c_str(), expected.c_str());
}

} // namespace
