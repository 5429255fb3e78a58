// File and directory helpers on a temporary tree.
#include "basecommon/FilesystemUtils.h"

#include "zeltest/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// Runs the file helpers against real files in a temporary tree and checks both the returned bool
// and what is left on disk. Copying and the single-path calls are driven by tables of cases;
// listing and walking are checked step by step. Each test, and each copy case, makes its own tree,
// so cases cannot see each other's files. The order of directory entries is not fixed, so results
// are sorted or compared as sets.
std::string binaryContent(size_t n)
{
    std::string s(n, '\0');
    // Gives 0, 131, 11, ... with bytes above 127 and zeros among them, so text handling would
    // show. The pattern repeats every 251 bytes, which does not divide the 65536-byte copy buffer,
    // so a repeated or swapped block would show as well.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) % 251);
    return s;
}

TEST(FilesystemUtils, CopyFileReportsTheRealResult)
{
    // 300000 bytes take four full 65536-byte buffers and a rest of 37856, so the copy loop runs
    // several times.
    const std::string big = binaryContent(300000);
    struct Row {
        const char *what;
        std::string source;      // "-": none, "/dir": a directory
        std::string destination; // "/dev/full": the device; "(same)": the source itself
        bool destinationExists;
        bool result;
        std::string after; // destination content afterwards
    };
    // The missing source keeps "old" because the source is opened before the destination is
    // truncated. A directory can be opened for reading, but read on it fails. /dev/full refuses
    // every write for lack of space.
    const Row kRows[] = {
        {"binary file", big, "d", false, true, big},
        {"over an existing file", "new", "d", true, true, "new"},
        {"empty source", "", "d", true, true, ""},
        {"missing source", "-", "d", true, false, "old"},
        {"missing destination directory", "x", "nodir/d", false, false, ""},
        {"source is a directory", "/dir", "d", false, false, ""},
        {"destination cannot take the bytes", big, "/dev/full", false, false, ""},
        {"onto itself", "self", "(same)", true, true, "self"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        zeltest::TempRoot root;
        std::string src = root.path() + "/src";
        if (row.source == "/dir")
            mkdir(src.c_str(), 0755);
        else if (row.source != "-")
            root.write("/src", row.source);
        std::string dst = row.destination == "/dev/full" ? "/dev/full"
                          : row.destination == "(same)"  ? src
                                                         : root.path() + "/" + row.destination;
        if (row.destinationExists && row.destination == "d")
            root.write("/d", "old");
        EXPECT_EQ(FilesystemUtils::CopyFile(src, dst), row.result);
        // The content is checked only where the row defines it. After the failed copy of a
        // directory an empty destination may be left behind, and the row makes no claim about it.
        if (row.destination == "d" && (row.result || row.destinationExists)) {
            EXPECT_EQ(root.read("/d"), row.after);
        }
        if (row.destination == "(same)") {
            EXPECT_EQ(root.read("/src"), row.after);
        }
    }
}

TEST(FilesystemUtils, DeleteMakeAndRename)
{
    zeltest::TempRoot root;
    const std::string r = root.path();
    root.write("/file", "x");
    root.write("/full/inner", "x");
    mkdir((r + "/empty").c_str(), 0755);
    struct Row {
        const char *what;
        std::function<bool()> call;
        bool result;
    };
    // The rows run in order and build on each other: the second delete needs the first, and the
    // rename needs /full/inner to have survived the refused delete of /full.
    const Row kRows[] = {
        {"delete a file", [&] { return FilesystemUtils::DeleteFile(r + "/file"); }, true},
        {"delete it again", [&] { return FilesystemUtils::DeleteFile(r + "/file"); }, false},
        {"delete an empty directory", [&] { return FilesystemUtils::DeleteFile(r + "/empty"); }, true},
        {"delete a full directory", [&] { return FilesystemUtils::DeleteFile(r + "/full"); }, false},
        {"make a directory", [&] { return FilesystemUtils::MakeDirectory(r + "/made"); }, true},
        {"make it again", [&] { return FilesystemUtils::MakeDirectory(r + "/made"); }, true},
        {"make without parent", [&] { return FilesystemUtils::MakeDirectory(r + "/no/parent"); }, false},
        {"rename", [&] { return FilesystemUtils::Rename(r + "/full/inner", r + "/moved"); }, true},
        {"rename a missing file", [&] { return FilesystemUtils::Rename(r + "/nothing", r + "/other"); }, false},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(row.call(), row.result) << row.what;
    // MakeDirectory also reports success for a path that exists already, so its result alone does
    // not prove that a directory was made.
    struct stat st;
    EXPECT_EQ(stat((r + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(root.read("/moved"), "x");
}

TEST(FilesystemUtils, ListingAppendsEveryEntry)
{
    zeltest::TempRoot root;
    const std::string dir = root.path() + "/list";
    mkdir(dir.c_str(), 0755);
    // The entry put in beforehand shows that the listing appends and does not replace.
    std::vector<std::string> names{"kept"};
    ASSERT_TRUE(FilesystemUtils::ListFilesInDirectory(dir, names));
    // Sorting starts after "kept", so its place at the front is still checked.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", ".", ".."}));

    root.write("/list/a", "1");
    mkdir((dir + "/sub").c_str(), 0755);
    names.clear();
    ASSERT_TRUE(FilesystemUtils::ListFilesInDirectory(dir, names));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "a", "sub"}));

    // A directory that cannot be opened gives false and leaves the vector as it was.
    std::vector<std::string> untouched{"x"};
    EXPECT_FALSE(FilesystemUtils::ListFilesInDirectory(root.path() + "/missing", untouched));
    EXPECT_EQ(untouched, std::vector<std::string>{"x"});
}

TEST(FilesystemUtils, WalkVisitsEveryEntryCollectedBeforeTheFirstCall)
{
    zeltest::TempRoot root;
    const std::string dir = root.path() + "/walk";
    for (const char *n : {"/walk/a", "/walk/b", "/walk/c"})
        root.write(n, "x");

    int calls = 0;
    // The callback would turn the result to false, so true together with zero calls shows that a
    // missing directory counts as an empty walk.
    EXPECT_TRUE(FilesystemUtils::ForEachFileInDirectory(root.path() + "/missing", [&](std::string, std::string) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 0);

    // false for "." still visits the rest; removing entries does not disturb
    std::set<std::string> seen;
    bool all = FilesystemUtils::ForEachFileInDirectory(dir, [&](std::string d, std::string name) {
        EXPECT_EQ(d, dir);
        seen.insert(name);
        // Whichever of the three files comes first deletes all of them, yet the other two must
        // still be visited, since the names were collected earlier.
        if (name != "." && name != "..")
            for (const char *n : {"a", "b", "c"})
                unlink((d + "/" + n).c_str());
        return name != ".";
    });
    EXPECT_FALSE(all);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "a", "b", "c"}));

    // Only "." and ".." are left by now, and true from every call gives true.
    EXPECT_TRUE(FilesystemUtils::ForEachFileInDirectory(dir, [](std::string, std::string) { return true; }));
}

} // namespace
