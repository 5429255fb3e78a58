/*
 * Runs real programs, and stubs in their place, through RunProgram to check that arguments arrive
 * untouched, that the result is a wait status, and that output is collected whole.
 */
#include "zelsys/runner.h"
#include "zeltest/stubs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(Runner, PassesArgumentsUnchangedWithoutAShell)
{
    // Each holds something a shell would expand, split or act on, or is empty; printf must receive
    // it as one argument and print it between the brackets.
    static const char *const cases[] = {
        "a;b", "$HOME", "with blanks  inside", "`id`", "$(reboot)", "'quoted'", "\"dq\"", "*", "", "a\\b", "|", "&&",
    };
    for (const char *arg : cases) {
        std::string out;
        int st = zel::RunProgram({"printf", "[%s]", arg}, &out);
        EXPECT_EQ(st, 0) << arg;
        EXPECT_EQ(out, std::string("[") + arg + "]");
    }
}

TEST(Runner, ReturnsWaitStatus)
{
    // Old content shows that the output string is replaced, not appended to.
    std::string out = "stale";
    int st = zel::RunProgram({"true"}, &out);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "");

    st = zel::RunProgram({"sh", "-c", "exit 2"});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);

    // $$ is the shell's own process id, so the shell dies by the signal instead of exiting.
    st = zel::RunProgram({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(Runner, MissingProgramExitsWith127)
{
    // A name not on the path, a missing directory, and a file that exists but is not a program. A
    // failed exec shows up as exit status 127; -1 is left for an empty argument list.
    for (const char *prog : {"no-such-program-zel", "/nonexistent/dir/prog", "/etc/hostname"}) {
        std::string out;
        int st = zel::RunProgram({prog, "x"}, &out);
        ASSERT_NE(st, -1) << prog;
        ASSERT_TRUE(WIFEXITED(st)) << prog;
        EXPECT_EQ(WEXITSTATUS(st), 127) << prog;
    }
    EXPECT_EQ(zel::RunProgram({}), -1);
}

TEST(Runner, ChildGetsNoInheritedDescriptors)
{
    int fd = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    std::string out;
    // The shell looks up the number in its own descriptor table, where the parent's open file must
    // not appear.
    std::string script = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
    EXPECT_EQ(zel::RunProgram({"sh", "-c", script}, &out), 0);
    EXPECT_EQ(out, "closed\n");
    close(fd);
}

TEST(Runner, CollectsLargeOutput)
{
    std::string out;
    // More than a Linux pipe holds by default (64 KiB), so the output must be read while the child
    // is still running.
    EXPECT_EQ(zel::RunProgram({"head", "-c", "300000", "/dev/zero"}, &out), 0);
    EXPECT_EQ(out.size(), 300000u);
}

TEST(Runner, StubsReplaceProgramsByName)
{
    zeltest::StubDir stubs;
    stubs.Add("poweroff", 0);
    stubs.Add("modprobe", 1, "FATAL: module not found\n");
    // A full path is matched by its last component, so the stub answers here and the real program
    // does not run.
    EXPECT_EQ(zel::RunProgram({"/sbin/poweroff", "-f"}), 0);
    std::string out;
    int st = zel::RunProgram({"modprobe", "g_serial", "use_acm=0"}, &out);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(out, "FATAL: module not found\n");
    // Recorded calls hold the arguments without the program name.
    EXPECT_EQ(stubs.Calls("poweroff"), (std::vector<std::vector<std::string>>{{"-f"}}));
    EXPECT_EQ(stubs.Calls("modprobe"), (std::vector<std::vector<std::string>>{{"g_serial", "use_acm=0"}}));
    // programs without a stub still run for real
    EXPECT_EQ(zel::RunProgram({"true"}), 0);
}

} // namespace
