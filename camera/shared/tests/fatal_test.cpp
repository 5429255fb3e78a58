// The fatal path: stack log, exit line and status, in a child process.
#include "cam_fatal.h"
#include "camcore.h"
#include "zeltest/listeners.h"
#include "zeltest/temp_root.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// The name given here is the bracketed tag, "[camshared_fatal_test]", that the expected log lines
// below look for.
void startLogging()
{
    zel_start_logging("camshared_fatal_test");
}

// Raises a real SIGSEGV. The address is read through a volatile, so the compiler cannot see the
// bad store and drop or replace it. If the store ever succeeded, abort() would end the child with
// a different signal, and a test expecting status 11 would fail.
[[noreturn]] void segfault()
{
    static volatile uintptr_t bad = 0x10; // an unmapped page, not null
    *reinterpret_cast<volatile int *>(bad) = 1;
    abort();
}

void markCleanup(int sig)
{
    const char text[] = "cleanup ran\n";
    // Plain write() is allowed in a signal handler, where stdio is not. The text also reaches
    // standard error at once, so its place before the stack lines can be checked.
    ssize_t w = write(STDERR_FILENO, text, sizeof text - 1);
    (void)w;
}

// Faults for SIGTERM only, so the SIGSEGV it causes arrives while fatalHandler is still running
// for signal 15.
void faultInCleanup(int sig)
{
    if (sig == SIGTERM)
        segfault();
}

class CamFatal : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for each death test, so every child starts
    // with the handler's one-shot globals unset.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case ends through exitProgram in the handler, so the child exits normally with the signal
// number as status, for instance 13 for SIGPIPE, and is not reported as killed by a signal. The
// pattern also fixes the order: clean-up text, at least one stack line, then the exit line.
TEST_F(CamFatal, SignalsLogTheStackAndExitWithTheirNumber)
{
    static const struct {
        int sig;
        const char *line;
    } cases[] = {
        {SIGSEGV, "exiting program, exitCode: Segmentation fault\\(11\\)"},
        {SIGPIPE, "exiting program, exitCode: Broken pipe\\(13\\)"},
        {SIGALRM, "exiting program, exitCode: Alarm clock\\(14\\)"},
        {SIGTERM, "exiting program, exitCode: Terminated\\(15\\)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        // The segmentation fault is a genuine one; the other signals are sent with kill(). The
        // pause loop keeps the child from running off the end of the statement before the handler
        // has ended it.
        EXPECT_EXIT(
            {
                startLogging();
                installFatalSignalHandlers(markCleanup);
                if (c.sig == SIGSEGV)
                    segfault();
                kill(getpid(), c.sig);
                for (;;)
                    pause();
            },
            ::testing::ExitedWithCode(c.sig),
            std::string("cleanup ran\n(.*\n)?[-0-9 :.]+ERROR +\\[camshared_fatal_test\\] fatal\\.cpp:[0-9]+ "
                        "showProcBacktrace: 0x[0-9a-f]+ : .*\n(.*\n)*"
                        "[-0-9 :.]+NOTICE +\\[camshared_fatal_test\\] fatal\\.cpp:[0-9]+ exitProgram: ") +
                c.line);
    }
}

// With the syslog sink the stack and the exit line go to the log socket as
// every other line does, not to standard error.
TEST_F(CamFatal, WithTheSyslogSinkTheLinesGoToTheLogSocket)
{
    // The configuration and the listener must both exist before the child calls startLogging(),
    // which is to pick the syslog sink and find the socket.
    zeltest::TempRoot root;
    root.write("/etc/zlog.conf", "sink = syslog\n");
    zeltest::SyslogListener log;
    // a forked child: the one root and listener of this process
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child's standard error must lack the exit line; its arrival at the socket is checked
    // afterwards in the parent.
    EXPECT_EXIT(
        {
            startLogging();
            zlog_info(cat, "started");
            installFatalSignalHandlers(nullptr);
            segfault();
        },
        ::testing::ExitedWithCode(SIGSEGV), ::testing::Not(::testing::HasSubstr("exiting program")));
    // The exit line is the last one the child sends, so once it has arrived the earlier lines can
    // be read as a complete set.
    ASSERT_TRUE(log.WaitFor("exitProgram: exiting program, exitCode: Segmentation fault(11)")) << log.Raw().size();
    const auto lines = log.Lines();
    // Three is the least that proves anything: the "started" line, one stack frame and the exit
    // line.
    ASSERT_GE(lines.size(), 3u);
    // the line before the crash, as the sink writes it, then the stack and
    // the exit line in the same form
    EXPECT_EQ(LOG_USER | LOG_INFO, lines[0].priority);
    EXPECT_NE(std::string::npos, lines[0].text.find("[camshared_fatal_test] INFO fatal_test.cpp:")) << lines[0].text;
    size_t frames = 0;
    // Visits the lines between the first and the last, which are the frames. With 7 lines i runs
    // from 1 to 5.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].text);
        EXPECT_EQ(LOG_USER | LOG_ERR, lines[i].priority);
        EXPECT_EQ(lines[0].ident, lines[i].ident);
        EXPECT_EQ(0u, lines[i].text.find("[camshared_fatal_test] ERROR fatal.cpp:"));
        EXPECT_NE(std::string::npos, lines[i].text.find(" showProcBacktrace: 0x"));
        // The ")[0x" is how glibc's backtrace_symbols_fd() joins symbol and address, so a frame
        // counts only if addSymbol() got real text and not its "?" fallback.
        frames += lines[i].text.find(" : ") != std::string::npos && lines[i].text.find(")[0x") != std::string::npos;
    }
    EXPECT_EQ(lines.size() - 2, frames) << "each frame with its symbol text";
    EXPECT_EQ(LOG_USER | LOG_NOTICE, lines.back().priority);
    EXPECT_EQ(0u, lines.back().text.find("[camshared_fatal_test] NOTICE fatal.cpp:")) << lines.back().text;
}

// SIGTERM stores 15 in g_fatalSignal and the clean-up then faults. The handler is entered again on
// the same thread, finds 15 already stored and calls _exit(15), so the status is 15 and not 11.
// The empty pattern accepts any output.
TEST_F(CamFatal, FaultInsideTheHandlerEndsWithTheFirstStatus)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer defers signals and cannot re-enter a handler on a fault";
#endif
    EXPECT_EXIT(
        {
            startLogging();
            installFatalSignalHandlers(faultInCleanup);
            kill(getpid(), SIGTERM);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(SIGTERM), "");
}

TEST_F(CamFatal, SecondSignalFromAnotherThreadWaitsForTheFirst)
{
    // The clean-up holds the SIGTERM handler for 100 ms, and the helper thread raises SIGINT after
    // about 20 ms, well inside that time. It finds 15 stored by another thread and pauses, so the
    // first signal still decides the status and the exit line.
    EXPECT_EXIT(
        {
            startLogging();
            installFatalSignalHandlers([](int sig) {
                if (sig == SIGTERM)
                    usleep(100000); // the second signal arrives meanwhile
            });
            std::thread([] {
                usleep(20000);
                // Aimed at this thread, because a signal sent to the whole process could be
                // handled by the thread already in the handler.
                pthread_kill(pthread_self(), SIGINT);
            }).detach();
            kill(getpid(), SIGTERM);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(SIGTERM), "Terminated\\(15\\)");
}

TEST_F(CamFatal, ExitProgramOutsideASignal)
{
    // exit() keeps only the low eight bits of its argument, so -1 is seen as 255 while the log
    // line still says -1. Code 11 gets the signal's description although no signal was raised.
    static const struct {
        int code;
        int status;
        const char *line;
    } cases[] = {
        {0, 0, "exiting program, exitCode: NORMAL\\(0\\)"},
        {-1, 255, "exiting program, exitCode: FATAL\\(-1\\)"},
        {11, 11, "exiting program, exitCode: Segmentation fault\\(11\\)"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                startLogging();
                exitProgram(c.code);
            },
            ::testing::ExitedWithCode(c.status), c.line);
    }
}

// showProcBacktrace() returns to its caller, so no child is needed. This process has not entered
// the handler, so the call takes the ordinary zlog branch, whose output can be captured.
TEST_F(CamFatal, BacktraceOutsideASignalGoesThroughTheLogger)
{
    startLogging();
    ::testing::internal::CaptureStderr();
    showProcBacktrace();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("showProcBacktrace: 0x")) << err;
    EXPECT_NE(std::string::npos, err.find(" : ")) << err;
}

} // namespace
