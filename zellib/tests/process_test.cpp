// Process::SpawnProcess with real programs: arguments reach the program
// unchanged (no shell), output is collected, statuses come back as waited.
#include "zellib/Process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SpawnProcess, RunsProgramsWithoutShell)
{
    const std::string longLine(2000, 'L');
    struct Row {
        const char *what;
        std::vector<std::string> argv;
        std::string output;
        int exitCode;
    };
    // In the zero-byte row printf turns \000 into a real zero byte, and the rest of that piece,
    // "cd" and its newline, is lost, so "next" follows "ab" directly. A program that cannot be
    // started shows up as exit code 127 with no output.
    const Row kRows[] = {
        {"silent success", {"true"}, "", 0},
        {"arguments unchanged",
         {"printf", "%s|\n", "a;b", "c d", "$HOME", "`id`", "'q'", "*"},
         "a;b|\nc d|\n$HOME|\n`id`|\n'q'|\n*|\n",
         0},
        {"absolute path", {"/bin/echo", "-n", "x > y"}, "x > y", 0},
        {"line longer than one piece", {"printf", "%s\n%s", longLine, "tail"}, longLine + "\ntail", 0},
        {"zero byte ends its piece", {"printf", "ab\\000cd\nnext\n"}, "ab" "next\n", 0},
        {"failing program", {"sh", "-c", "echo partial; exit 2"}, "partial\n", 2},
        {"missing program", {"zel-no-such-program"}, "", 127},
        {"missing path", {"/nonexistent/dir/prog", "arg"}, "", 127},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // Old content must be replaced, not appended to: the silent row expects an empty string.
        std::string out = "stale";
        int status = Process::SpawnProcess(row.argv, out);
        // WEXITSTATUS has a meaning only for a normal exit, so this is checked first.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
        EXPECT_EQ(status == 0, row.exitCode == 0);
        EXPECT_EQ(out, row.output);
    }
}

TEST(SpawnProcess, NoChildForAnEmptyCommand)
{
    std::string out = "stale";
    // With no program to run the result is -1, but the output is still cleared.
    EXPECT_EQ(Process::SpawnProcess({}, out), -1);
    EXPECT_EQ(out, "");
}

TEST(SpawnProcess, ReportsASignalledProgram)
{
    std::string out;
    // $$ is the shell's own process id, so the spawned program itself dies from the signal.
    int status = Process::SpawnProcess({"sh", "-c", "kill -TERM $$"}, out);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

} // namespace
