// Serial-number forms and package checks on real tar archives.
#include "camcore.h"
#include "zelsys/runner.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

namespace {

// Checks serial-number forms and the result codes of the upgrade package check. The package tests
// build real archives with the tar program in a temporary root, then pass their paths to
// IsUpgradePackageSuitable. Result 0 means accepted; the other codes tell which check failed.
// Codes can also be injected through a board fact, and the last test shows when that applies.
TEST(SerialNumber, Forms)
{
    static const struct {
        const char *serial;
        int valid;
        uint32_t code;
    } kCases[] = {
        {"AB12-12345", 1, 1},
        {"ZZZZ-123456", 1, 2},
        {"ab12-12345", 0, 0},
        {"AB12-1234", 0, 0},
        {"AB12-1234567", 0, 0},
        {"AB1212345", 0, 0},
        {"AB12_12345", 0, 0},
        {"AB12-1234a", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : kCases) {
        // A value no valid case produces, so the second check proves that a rejected serial leaves
        // the output untouched.
        uint32_t code = 99;
        EXPECT_EQ(c.valid, isSerialNumberFormatValid(c.serial, &code)) << c.serial;
        EXPECT_EQ(c.valid ? c.code : 99u, code) << c.serial;
    }
    EXPECT_EQ(0, isSerialNumberFormatValid(nullptr, nullptr));
    EXPECT_EQ(1, isSerialNumberFormatValid("AB12-12345", nullptr));
}

// Supplies a fresh temporary root for each test and a helper that packs a manifest and an image
// into a tar file.
class Package : public ::testing::Test {
protected:
    // A package holding the given members (empty text: member left out).
    std::string make(const std::string &manifest, const std::string &rootfs = "image bytes")
    {
        std::string dir = root.file("/build/");
        if (!manifest.empty())
            root.write("/build/manifest.xml", manifest);
        if (!rootfs.empty())
            root.write("/build/rootfs.tar", rootfs);
        // The path contains a space, a semicolon and a dollar sign on purpose: it works only if it
        // is passed on as one argument and not interpreted by a shell.
        std::vector<std::string> argv = {"tar", "cf", root.file("/pkg dir/pkg;$x.tar"), "-C", dir};
        if (!manifest.empty())
            argv.push_back("manifest.xml");
        if (!rootfs.empty())
            argv.push_back("rootfs.tar");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(0, zel::RunProgram(argv));
        return root.file("/pkg dir/pkg;$x.tar");
    }
    zeltest::TempRoot root;
};

TEST_F(Package, Results)
{
    char crc[16];
    const std::string image = "image bytes";
    // Computed from the same bytes that go into rootfs.tar, so the matching crc case does not
    // depend on a constant written by hand.
    snprintf(crc, sizeof crc, "%08lx", crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(image.data()),
                                              static_cast<uInt>(image.size())));
    static const struct {
        std::string manifest;
        bool rootfs;
        int result;
    } kCases[] = {
        {"<Packages version=\"3.1.2.40\"/>", true, 0},
        {"<Manifest><Packages version=\"3-1-2-40\"/></Manifest>", true, 0},
        {"<Packages version=\"3.1.2.40\" crc=\"" + std::string(crc) + "\"/>", true, 0},
        {"<Packages version=\"3.1.2.40\" crc=\"deadbeef\"/>", true, 8},
        {"<Packages version=\"3.1.2.40\"/>", false, 8},
        {"<Packages version=\"2.9.9.9\"/>", true, 7},
        {"<Packages version=\"3.1.2\"/>", true, 6},
        {"<Packages/>", true, 6},
        {"<Packages version=\"3.1.2.70000\"/>", true, 6},
        {"<Other version=\"3.1.2.4\"/>", true, 5},
        {"<Packages version=", true, 5},
        {"", true, 4},
    };
    for (const auto &c : kCases) {
        zeltest::RemoveTree(root.file("/build"));
        std::string pkg = make(c.manifest, c.rootfs ? image : "");
        uint32_t a = 0, b = 0, cc = 0, d = 0;
        EXPECT_EQ(c.result, IsUpgradePackageSuitable(pkg.c_str(), &a, &b, &cc, &d)) << c.manifest;
        if (c.result == 0) {
            EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 40}), (std::vector<uint32_t>{a, b, cc, d}));
        }
    }
    uint32_t a = 0;
    // A missing archive and a file that is no archive give the same code as a missing manifest.
    // Null is allowed for version parts the caller does not want.
    EXPECT_EQ(4, IsUpgradePackageSuitable(root.file("/missing.tar").c_str(), &a, nullptr, nullptr, nullptr));
    root.write("/not-a-tar", "plain text");
    EXPECT_EQ(4, IsUpgradePackageSuitable(root.file("/not-a-tar").c_str(), &a, nullptr, nullptr, nullptr));
}

TEST_F(Package, InjectedCodesOnlyAfterTheChecks)
{
    std::string pkg = make("<Packages version=\"3.1.2.40\"/>");
    for (int code : {1, 2, 3}) {
        root.write("/run/camcore/board/upgrade_check", std::to_string(code));
        EXPECT_EQ(code, IsUpgradePackageSuitable(pkg.c_str(), nullptr, nullptr, nullptr, nullptr));
    }
    // A value outside 1 to 3 is ignored, so the good package is accepted again.
    root.write("/run/camcore/board/upgrade_check", "9");
    EXPECT_EQ(0, IsUpgradePackageSuitable(pkg.c_str(), nullptr, nullptr, nullptr, nullptr));
    root.write("/run/camcore/board/upgrade_check", "2");
    // Code 2 is still being injected, yet the old version yields 7: a package that fails a real
    // check reports that failure first.
    pkg = make("<Packages version=\"2.0.0.0\"/>");
    EXPECT_EQ(7, IsUpgradePackageSuitable(pkg.c_str(), nullptr, nullptr, nullptr, nullptr));
}

} // namespace
