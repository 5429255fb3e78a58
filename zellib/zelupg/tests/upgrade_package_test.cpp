// Upgrade packages on real archives made with zip, read through the real
// unzip; the upgrade script is a recording stub.
#include "archives.h"
#include "lib_lines.h"
#include "log_capture.h"

#include "zelupg/UpgradePackage.h"
#include "zellib/LogClient.h"

#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using upgtest::LibLines;
using upgtest::Manifest;
using Lines = std::vector<std::string>;

// Supplies a device root for the markers, a directory for archives and a fresh log client.
// Archives are real, and the real unzip reads them unless a test puts a stub in its place.
class UpgradePackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::DestroyInstance();
        LogClient::Instance()->ProcessName("StationSvc");
        // Markers are written under a temporary name in their own directory, so that directory
        // must exist first.
        ASSERT_TRUE(zeltest::MakeDirs(root_.path() + "/tmp"));
    }
    void TearDown() override { LogClient::DestroyInstance(); }

    // A package whose manifest names version, already validated.
    UpgradePackage validated(const std::string &version, const std::string &name = "pkg.zip")
    {
        UpgradePackage p(archives_.Zip(name, Manifest(version)));
        // EXPECT lets the helper still return a package after a failure; the caller then goes on
        // with whatever version was read.
        EXPECT_TRUE(p.isValid());
        return p;
    }

    // Names in the root's /tmp, to see that no temporary file stays behind.
    std::vector<std::string> tmpNames() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir((root_.path() + "/tmp").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    // While it is in force, marker paths such as /tmp/upgrade_pending lead below this root and not
    // to the machine's own /tmp.
    zeltest::TempRoot root_;
    upgtest::ArchiveDir archives_;
};

// Each manifest is zipped for real, so a row covers the whole way from unzip through the XML
// lookup to the version.
TEST_F(UpgradePackageTest, IsValidReadsTheManifestThroughUnzip)
{
    struct Row {
        const char *what;
        std::string manifest; // the archive's "manifest.xml"
        bool ok;
        // Also checked when isValid fails: it stays 0-0-0-0 if no version text was reached and
        // holds the parts read so far if parsing broke off.
        const char *version;
        Lines lines;
    };
    const Row kRows[] = {
        {"good manifest", Manifest("1-4-0-42"), true, "1-4-0-42", {}},
        {"normalised", Manifest("01-004-0-042"), true, "1-4-0-42", {}},
        {"first of two Packages", "<M><Packages version='2-0-0-1'/><Packages version='3-0-0-0'/></M>", true,
         "2-0-0-1", {}},
        {"root element is Packages", "<Packages version='1-4-0-42'/>", false, "0-0-0-0",
         {"ERR [isValid] Could not find Packages xml node"}},
        {"Packages not directly below the root", "<M><Group><Packages version='1-4-0-42'/></Group></M>", false,
         "0-0-0-0", {"ERR [isValid] Could not find Packages xml node"}},
        {"not XML", "version 1-4-0-42", false, "0-0-0-0", {"ERR [isValid] Could not find Packages xml node"}},
        {"empty manifest", "", false, "0-0-0-0", {"ERR [isValid] Could not find Packages xml node"}},
        {"no version attribute", "<Manifest><Packages Version='1-4-0-42'/></Manifest>", false, "0-0-0-0",
         {"ERR [isValid] Couldn't retrieve version attribute"}},
        {"bad version", Manifest("1.4.0.42"), false, "1-0-0-0",
         {"ERR [ParseVersion] Error in version parse: 1.4.0.42", "ERR [isValid] Error parsing the version number"}},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // Each row replaces pkg.zip, so the path stays the same while the content changes.
        UpgradePackage p(archives_.Zip("pkg.zip", row.manifest));
        SyslogCapture log;
        EXPECT_EQ(p.isValid(), row.ok);
        EXPECT_EQ(p.getVersionString(), row.version);
        EXPECT_EQ(LibLines(log), row.lines);
    }
}

// Covers the step before any parsing: when unzip fails, one line names the command and its output,
// and the version stays untouched.
TEST_F(UpgradePackageTest, IsValidReportsAFailingUnzipWithItsOutput)
{
    struct Row {
        const char *what;
        std::string path;
    };
    // The archives are made while the table is built, so they exist before the loop starts.
    const Row kRows[] = {
        {"no manifest member", archives_.Zip("other.zip", Manifest("1-4-0-42"), "other.xml")},
        {"not a zip", archives_.File("plain.zip", Manifest("1-4-0-42"))},
        {"no such file", archives_.dir() + "/missing.zip"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        UpgradePackage p(row.path);
        SyslogCapture log;
        EXPECT_FALSE(p.isValid());
        EXPECT_EQ(p.getVersionString(), "0-0-0-0");
        Lines lines = LibLines(log);
        ASSERT_EQ(lines.size(), 1u);
        // Only the start and the closing bracket are compared, because the text between them comes
        // from the installed unzip.
        const std::string head = "ERR [isValid] Execute: [unzip -p " + row.path + " manifest.xml] Error: [";
        EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
        EXPECT_EQ(lines[0].back(), ']') << lines[0];
    }

    // what unzip prints on its standard output is part of the line
    zeltest::StubDir stubs;
    // The stub exits with 9 and prints a fixed text, so here the whole line can be compared. x.zip
    // need not exist, as no real unzip opens it.
    stubs.Add("unzip", 9, "End-of-central-directory signature not found.");
    UpgradePackage p(archives_.dir() + "/x.zip");
    SyslogCapture log;
    EXPECT_FALSE(p.isValid());
    EXPECT_EQ(LibLines(log), Lines{"ERR [isValid] Execute: [unzip -p " + archives_.dir() +
                                   "/x.zip manifest.xml] Error: [End-of-central-directory signature not found.]"});
}

// The path must reach unzip and the upgrade script as a single argument with every character kept,
// which a command line put together for a shell would not ensure.
TEST_F(UpgradePackageTest, PathWithShellCharactersIsOneUnchangedArgument)
{
    const std::string name = "pkg with blanks; $HOME `id` 'q' \"d\" & |x.zip";
    const std::string path = archives_.Zip(name, Manifest("1-4-0-42"));

    // the real unzip finds the archive by that exact name
    UpgradePackage p(path);
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(p.getVersionString(), "1-4-0-42");

    // Created only now, since from here on the stub answers in place of the real unzip used above.
    zeltest::StubDir stubs;
    stubs.Add("unzip", 0, Manifest("1-4-0-43"));
    stubs.Add("upgrade.sh", 0, "ok");
    UpgradePackage q(path);
    EXPECT_TRUE(q.isValid());
    EXPECT_TRUE(q.performUpgrade());
    using Calls = std::vector<std::vector<std::string>>;
    // A recorded call holds the arguments without the program name, so the path has to appear as
    // one element between "-p" and "manifest.xml".
    EXPECT_EQ(stubs.Calls("unzip"), (Calls{{"-p", path, "manifest.xml"}}));
    EXPECT_EQ(stubs.Calls("upgrade.sh"), (Calls{{path}}));
}

// Both methods that start a program check the path themselves, so performUpgrade refuses it even
// though isValid has already failed.
TEST_F(UpgradePackageTest, PathStartingWithDashIsRefused)
{
    zeltest::StubDir stubs;
    // Both stubs would succeed if they were run, so a false result can only come from the path
    // check.
    stubs.Add("unzip", 0, Manifest("1-4-0-42"));
    stubs.Add("upgrade.sh", 0, "ok");
    for (const std::string path : {"-p", "-pkg.zip", "--help", "-"}) {
        SCOPED_TRACE(path);
        UpgradePackage p(path);
        SyslogCapture log;
        EXPECT_FALSE(p.isValid());
        EXPECT_FALSE(p.performUpgrade());
        EXPECT_EQ(LibLines(log), (Lines{"ERR [isValid] Refusing package path starting with '-' [" + path + "]",
                                        "ERR [performUpgrade] Refusing package path starting with '-' [" + path +
                                            "]"}));
    }
    // Looks at the calls of all four paths together: neither program was started for any of them.
    EXPECT_TRUE(stubs.Calls("unzip").empty());
    EXPECT_TRUE(stubs.Calls("upgrade.sh").empty());
    EXPECT_FALSE(root_.exists("/tmp/upgrade_pending"));

    // the same file named by a path that does not start with "-" is taken
    ASSERT_EQ(chdir(archives_.dir().c_str()), 0);
    // No such archive is made; the unzip stub supplies the manifest. What counts is that the
    // leading "./" gets the path past the check and reaches the script unchanged.
    UpgradePackage p("./-p");
    EXPECT_TRUE(p.isValid());
    EXPECT_TRUE(p.performUpgrade());
    EXPECT_EQ(stubs.Calls("upgrade.sh"), (std::vector<std::vector<std::string>>{{"./-p"}}));
}

// Checks the decision together with its log line, which shows both versions in normalised form.
TEST_F(UpgradePackageTest, ShouldUpgradeComparesWithTheRunningVersion)
{
    struct Row {
        const char *running;
        const char *package; // nullptr: isValid never called
        bool result;
        Lines lines;
    };
    // 1-4-9999-9999 has the code 1000499999999 and 1-5-0-0 has 1000500000000, exactly one more, so
    // this pair tests the carry between parts. The package that was never validated counts as
    // 0-0-0-0. For "1-4-0" the parser's line shows the unread rest "0", while the second line
    // shows the full text.
    const Row kRows[] = {
        {"1-4-0-37", "1-4-0-42", true, {"UPG [shouldUpgrade] 1-4-0-37 < 1-4-0-42 - will upgrade"}},
        {"1-4-0-42", "1-4-0-42", false, {"UPG [shouldUpgrade] 1-4-0-42 == 1-4-0-42 - will not reinstall"}},
        {"01-4-0-042", "1-04-0-42", false, {"UPG [shouldUpgrade] 1-4-0-42 == 1-4-0-42 - will not reinstall"}},
        {"1-4-0-43", "1-4-0-42", false, {"UPG [shouldUpgrade] 1-4-0-43 > 1-4-0-42 - will not downgrade"}},
        {"1-4-9999-9999", "1-5-0-0", true, {"UPG [shouldUpgrade] 1-4-9999-9999 < 1-5-0-0 - will upgrade"}},
        {"1-5-0-0", "1-4-9999-9999", false, {"UPG [shouldUpgrade] 1-5-0-0 > 1-4-9999-9999 - will not downgrade"}},
        {"1-4-0-37", nullptr, false, {"UPG [shouldUpgrade] 1-4-0-37 > 0-0-0-0 - will not downgrade"}},
        {"1-4-0", "1-4-0-42", false,
         {"ERR [ParseVersion] Error in version parse: 0", "ERR [shouldUpgrade] Unable to parse our current version [1-4-0]"}},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(std::string(row.running) + " vs " + (row.package ? row.package : "unvalidated"));
        // The path without a file does no harm, because shouldUpgrade compares the stored version
        // and does not open the archive.
        UpgradePackage p = row.package ? validated(row.package) : UpgradePackage(archives_.dir() + "/none.zip");
        // Started after validation, so only the lines of shouldUpgrade are captured.
        SyslogCapture log;
        EXPECT_EQ(p.shouldUpgrade(row.running), row.result);
        EXPECT_EQ(LibLines(log), row.lines);
    }
}

TEST_F(UpgradePackageTest, PendingMarkerRefusesWithoutComparing)
{
    // 9-0-0-0 is above the running version used below, so a refusal cannot come from the
    // comparison.
    UpgradePackage p = validated("9-0-0-0");
    // a staged marker alone refuses nothing
    root_.write("/tmp/upgrade_staged", "8-0-0-0");
    {
        SyslogCapture log;
        EXPECT_TRUE(p.shouldUpgrade("1-4-0-37"));
    }
    // any pending marker refuses, whatever it holds and whatever the running text
    for (const char *content : {"1-4-0-42", "", "garbage\n"}) {
        SCOPED_TRACE(content);
        root_.write("/tmp/upgrade_pending", content);
        // "1-4-0" would log a parse error if it were read; the single WRN line proves that the
        // marker is tested first.
        for (const char *running : {"1-4-0-37", "1-4-0"}) {
            SyslogCapture log;
            EXPECT_FALSE(p.shouldUpgrade(running));
            EXPECT_EQ(LibLines(log), Lines{"WRN [shouldUpgrade] Another upgrade is pending.  Rejecting upgrade"});
        }
    }
}

// The script's exit status alone decides the result. Its output only goes into the log line, and
// the pending marker appears only after status 0.
TEST_F(UpgradePackageTest, PerformUpgradeRunsTheScript)
{
    struct Row {
        int status;
        const char *output;
        bool result;
        Lines lines;
        const char *pending; // nullptr: no marker
    };
    const Row kRows[] = {
        {0, "installed rootfs\n", true, {"UPG [performUpgrade] Upgrade success [installed rootfs\n]"}, "1-4-0-42"},
        {0, "", true, {"UPG [performUpgrade] Upgrade success []"}, "1-4-0-42"},
        {1, "bad signature\n", false, {"ERR [performUpgrade] Error in upgrade [bad signature\n]"}, nullptr},
        {2, "", false, {"ERR [performUpgrade] Error in upgrade []"}, nullptr},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.status);
        // Takes the place of the fixture's root for this row, so a pending marker from an earlier
        // row cannot satisfy or break the checks.
        zeltest::TempRoot root;
        ASSERT_TRUE(zeltest::MakeDirs(root.path() + "/tmp"));
        zeltest::StubDir stubs;
        // Only the script is replaced; validated below still works through the real unzip.
        stubs.Add("upgrade.sh", row.status, row.output);
        // Leading zeros on purpose: the marker must hold 1-4-0-42, the text made from the parsed
        // numbers and not the manifest's own.
        UpgradePackage p = validated("01-4-0-042");
        SyslogCapture log;
        EXPECT_EQ(p.performUpgrade(), row.result);
        EXPECT_EQ(LibLines(log), row.lines);
        // The script runs exactly once, also when it fails, so there is no second attempt.
        EXPECT_EQ(stubs.Calls("upgrade.sh").size(), 1u);
        // Installing does not stage: the staged marker is written by stageUpgrade alone.
        EXPECT_FALSE(root.exists("/tmp/upgrade_staged"));
        if (row.pending)
            EXPECT_EQ(root.read("/tmp/upgrade_pending"), row.pending);
        else
            EXPECT_FALSE(root.exists("/tmp/upgrade_pending"));
    }
}

// Covers the replaced content, the clean directory and the file mode of a marker that existed
// before.
TEST_F(UpgradePackageTest, StageUpgradeReplacesTheStagedMarker)
{
    UpgradePackage p = validated("1-4-0-42");
    // Longer than the new text, so an overwrite in place without truncation would leave "00000"
    // and a line end behind.
    root_.write("/tmp/upgrade_staged", "1-4-0-4200000\n");
    SyslogCapture log;
    p.stageUpgrade();
    EXPECT_EQ(root_.read("/tmp/upgrade_staged"), "1-4-0-42");
    EXPECT_FALSE(root_.exists("/tmp/upgrade_pending"));
    EXPECT_TRUE(LibLines(log).empty());
    // The marker is the only name left, so the temporary file was renamed and not copied.
    EXPECT_EQ(tmpNames(), std::vector<std::string>{"upgrade_staged"});
    struct stat st;
    ASSERT_EQ(stat((root_.path() + "/tmp/upgrade_staged").c_str(), &st), 0);
    // Other users must be able to read the marker, and only its owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Both marker names start as links to a file outside the root. Opening them for writing would
// change that file, while renaming over them replaces the link itself.
TEST_F(UpgradePackageTest, MarkersReplaceALinkInsteadOfFollowingIt)
{
    const std::string victim = archives_.File("victim", "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (root_.path() + "/tmp/upgrade_staged").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (root_.path() + "/tmp/upgrade_pending").c_str()), 0);
    zeltest::StubDir stubs;
    stubs.Add("upgrade.sh", 0, "ok");
    // The stub directory holds no unzip, so the archive is still validated by the real one.
    UpgradePackage p = validated("1-4-0-42");
    p.stageUpgrade();
    EXPECT_TRUE(p.performUpgrade());
    for (const char *marker : {"/tmp/upgrade_staged", "/tmp/upgrade_pending"}) {
        struct stat st;
        // lstat describes the name itself; stat would follow a link that was left in place and
        // report a regular file either way.
        ASSERT_EQ(lstat(root_.file(marker).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << marker;
        EXPECT_EQ(root_.read(marker), "1-4-0-42");
    }
    EXPECT_EQ(root_.read("/tmp/upgrade_staged"), "1-4-0-42");
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file the links pointed to must keep its content.
    EXPECT_EQ(text, "keep me");
}

// A marker failure is logged in both methods but does not change the result of performUpgrade,
// since the script has already done its work.
TEST_F(UpgradePackageTest, MarkerThatCannotBeWrittenIsLogged)
{
    UpgradePackage p = validated("1-4-0-42");
    zeltest::StubDir stubs;
    stubs.Add("upgrade.sh", 0, "ok");

    // the marker's name is taken by a directory
    ASSERT_TRUE(zeltest::MakeDirs(root_.path() + "/tmp/upgrade_staged"));
    {
        // A file cannot be renamed over a directory, so the write fails at its last step, after
        // the temporary file was made.
        SyslogCapture log;
        p.stageUpgrade();
        Lines lines = LibLines(log);
        ASSERT_EQ(lines.size(), 1u);
        // The system's error text follows the colon and is left out of the comparison.
        const std::string head = "ERR [stageUpgrade] Could not write " + root_.path() + "/tmp/upgrade_staged: ";
        EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
        // The one name expected is the directory itself; the temporary file has to be removed when
        // the rename fails.
        EXPECT_EQ(tmpNames(), std::vector<std::string>{"upgrade_staged"}) << "temporary file left behind";
    }

    // no directory for the markers at all: the upgrade itself still succeeded
    zeltest::TempRoot bare;
    SyslogCapture log;
    EXPECT_TRUE(p.performUpgrade());
    Lines lines = LibLines(log);
    // Two lines in this order: the success is logged before the marker is tried, and the failed
    // write comes after it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "UPG [performUpgrade] Upgrade success [ok]");
    const std::string head = "ERR [performUpgrade] Could not write " + bare.path() + "/tmp/upgrade_pending: ";
    EXPECT_EQ(lines[1].compare(0, head.size(), head), 0) << lines[1];
}

} // namespace
