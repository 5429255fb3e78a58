// poehubctl as a process against a PoeHubSvc stand-in: what each option
// sends, prints and returns.
#include "fakeproc/fakeproc.h"
#include "poehub/IpcMsgType.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zeltest::RunTool;

// Compared byte for byte through usage(), tabs and line ends included, so an option added or
// reworded in poehubctl needs the same change here.
const std::string kUsageBody = "{\n\t{-u | --upgrade} <upgrade-file-path> |\n\t{-v | --version} |\n\t{-d | --dump} |\n"
                               "\t{-i | --ignition} {-s | --state} {0 | 1} |\n\t{-r | --reset-config} |\n"
                               "\t{-l | --loglevel} |\n\t{-R | --Reset} |\n\t{-S | --sim-ipc-error}\n}\n";

// An empty reason adds no blank line: usage("") begins directly with "Usage: ". The tool's name is
// expected exactly as RunTool started it, so the path comes from the same POEHUBCTL macro.
std::string usage(const std::string &reason)
{
    return (reason.empty() ? "" : reason + "\n") + "Usage: " + POEHUBCTL + "\n" + kUsageBody;
}

// Reads the leading integer in host byte order, as both ends run on the same machine. A payload
// under 4 bytes gives 0, which fails a comparison with a nonzero expected value instead of reading
// past the end.
int32_t intOf(const zeltest::FakeProc::Message &m)
{
    int32_t v = 0;
    if (m.payload.size() >= 4)
        memcpy(&v, m.payload.data(), 4);
    return v;
}

class Poehubctl : public ::testing::Test {
protected:
    zeltest::TempRoot root;
    zeltest::ZelProc hub{"PoeHubSvc"};
};

// Rows that combine options fix which one wins. "-d -R" sends 20 and "-R -d" sends 28, so the
// first of those two counts, while "-d" after "-u" replaces the upgrade and "-i" after "-u" does
// not. State "1" travels as 2; "0" and even "yes" travel as 1.
TEST_F(Poehubctl, OptionsTable)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<int> sent; // message types, in order
        // 0 means not checked, so a row that expects a real 0 here would pass without a
        // comparison.
        int32_t value;         // the int payload of the last one, when it carries one
        std::string out;       // exact output ("" : not checked)
    } cases[] = {
        {{"-i", "-s", "1"}, 0, {16}, 2, ""},
        {{"-i", "-s", "0"}, 0, {16}, 1, ""},
        {{"--ignition", "--state", "yes"}, 0, {16}, 1, ""},
        {{"-d", "-R"}, 0, {20}, 0, ""},
        {{"-R", "-d"}, 0, {28}, 0, ""},
        {{"-u", "/tmp/p.zip", "-d"}, 0, {20}, 0, ""},
        {{"-u", "/tmp/p.zip", "-i", "-s", "1"}, 0, {4}, 0, ""},
        {{"-v", "-d"}, 0, {}, 0, "Version = 1-4-0-39\n"},
        {{"-i"}, 1, {}, 0, usage("Ignition Switch state argument was not specified")},
        {{"stray"}, 1, {}, 0, usage("Unsupported CLI command")},
        {{}, 1, {}, 0, usage("")},
        {{"-x"}, 1, {}, 0, usage("Unexpected argument")},
        {{"-u"}, 1, {}, 0, usage("Unexpected argument")},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        auto r = RunTool(POEHUBCTL, c.args);
        EXPECT_EQ(c.status, r.status) << label;
        if (!c.out.empty()) {
            EXPECT_EQ(c.out, r.out) << label;
        }
        // Delivery is asynchronous, hence the wait before comparing. It has to be an ASSERT:
        // got.back() below needs at least one message.
        if (!c.sent.empty()) {
            ASSERT_TRUE(hub.WaitReceived(seen + c.sent.size())) << label;
        }
        auto got = hub.Received();
        std::vector<int> types;
        for (size_t i = seen; i < got.size(); ++i)
            types.push_back(got[i].id);
        EXPECT_EQ(c.sent, types) << label;
        if (c.value) {
            EXPECT_EQ(c.value, intOf(got.back())) << label;
        }
        // Taken from what really arrived, not from c.sent.size(), so one surplus message does not
        // shift the rows that follow.
        seen = got.size();
    }
}

TEST_F(Poehubctl, UpgradePathFillsItsFieldAtMost)
{
    // 201 characters against a field of 127 bytes: the slash and the first 126 letters are
    // expected to survive.
    std::string longPath = "/" + std::string(200, 'p');
    ASSERT_EQ(0, RunTool(POEHUBCTL, {"-u", "/tmp/a b.zip"}).status);
    ASSERT_EQ(0, RunTool(POEHUBCTL, {"--upgrade", longPath}).status);
    ASSERT_TRUE(hub.WaitReceived(2));
    auto got = hub.Received();
    // A short path still sends the full field, and the text ends at its first zero byte.
    ASSERT_EQ(127u, got[0].payload.size());
    EXPECT_EQ("/tmp/a b.zip", std::string(reinterpret_cast<const char *>(got[0].payload.data())));
    // The cut path fills the field and leaves no terminator, so it is read by range and not as a C
    // string.
    EXPECT_EQ(longPath.substr(0, 127), std::string(got[1].payload.begin(), got[1].payload.end()));
}

TEST_F(Poehubctl, ResetConfigKeepsDotFilesAndReportsFailures)
{
    // Messages name the path without the test root, while root.write() and root.exists() place the
    // same path below it.
    const std::string dir = "/var/zel/persist/poehub_config/";
    auto r = RunTool(POEHUBCTL, {"-r"});
    EXPECT_EQ(0, r.status);
    // Error 2 is ENOENT, as the directory does not exist yet. The prefix match leaves out the
    // system's error text, and the missing directory still ends in status 0.
    EXPECT_EQ(0u, r.out.rfind("Failed to access directory " + dir + " : (2) - ", 0)) << r.out;

    root.write(dir + "ports.cfg", "1");
    root.write(dir + ".keep", "k");
    root.write(dir + ".hidden", "h");
    zeltest::MakeDirs(root.file(dir + "sub"));
    r = RunTool(POEHUBCTL, {"--reset-config"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Delete " + dir + "ports.cfg\n")) << r.out;
    // Error 21 is EISDIR: a subdirectory is tried like a file, reported and left in place, and the
    // status stays 0.
    EXPECT_NE(std::string::npos, r.out.find("Delete " + dir + "sub\nFailed to delete " + dir + "sub : (21) - "))
        << r.out;
    EXPECT_FALSE(root.exists(dir + "ports.cfg"));
    EXPECT_TRUE(root.exists(dir + ".keep"));
    EXPECT_TRUE(root.exists(dir + ".hidden"));

    // With sub removed as well, just dot files remain, and these are skipped without any output.
    root.write(dir + ".only", "");
    ::rmdir(root.file(dir + "sub").c_str());
    r = RunTool(POEHUBCTL, {"-r"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(hub.Received().empty());
}

TEST_F(Poehubctl, FailedSendsWithoutTheDaemon)
{
    hub.Stop();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {{"-d"}, 1, "Failed to send Dump Device Map message to PoeHubSvc\n"},
        {{"-R"}, 1, "Failed to send the reset system message to PoeHubSvc\n"},
        {{"-u", "/p.zip"}, 1, "Failed to send the upgrade path to PoeHubSvc\n"},
        {{"-i", "-s", "1"}, 0, "Failed to send the ignition state change message to PoeHubSvc\n"},
    };
    // A failed ignition message still returns 0, unlike the other three, so a script cannot detect
    // it from the status.
    for (const auto &c : cases) {
        auto r = RunTool(POEHUBCTL, c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0];
        // after the queue library's own warning
        ASSERT_GE(r.out.size(), c.line.size()) << c.args[0];
        EXPECT_EQ(c.line, r.out.substr(r.out.size() - c.line.size())) << c.args[0];
        EXPECT_NE(std::string::npos, r.out.find("could not be opened")) << c.args[0];
    }
}

TEST_F(Poehubctl, SimulatedIpcErrorReportsTheFailedWait)
{
    auto r = RunTool(POEHUBCTL, {"-S"});
    EXPECT_EQ(0, r.status);
    // the queue library logs the refused wait on standard output in between
    EXPECT_EQ(0u, r.out.rfind("Start IPC-error simulation ... \n", 0)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("invalid time-out")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nReceived 0 bytes. errno (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nIPC-error simulation done!\n")) << r.out;
    // It is the wait that fails, not the send: one message still reaches the daemon.
    ASSERT_TRUE(hub.WaitReceived(1));
    EXPECT_EQ(static_cast<int>(IpcMsgType::UNSET_OPEN_BY_DEFAULT), hub.Received()[0].id);
}

} // namespace
