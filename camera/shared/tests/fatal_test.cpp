// The fatal path: stack log, exit line and status, in a child process.
#include "cam_fatal.h"
#include "camcore.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

void startLogging()
{
    zel_start_logging("camshared_fatal_test");
}

[[noreturn]] void segfault()
{
    static volatile uintptr_t bad = 0x10; // an unmapped page, not null
    *reinterpret_cast<volatile int *>(bad) = 1;
    abort();
}

void markCleanup(int sig)
{
    const char text[] = "cleanup ran\n";
    ssize_t w = write(STDERR_FILENO, text, sizeof text - 1);
    (void)w;
}

void faultInCleanup(int sig)
{
    if (sig == SIGTERM)
        segfault();
}

class CamFatal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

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
            std::string("cleanup ran\n(.*\n)?ERROR +\\[camshared_fatal_test\\] showProcBacktrace: 0x[0-9a-f]+ : .*\n(.*\n)*"
                        "NOTICE +\\[camshared_fatal_test\\] exitProgram: ") +
                c.line);
    }
}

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
    EXPECT_EXIT(
        {
            startLogging();
            installFatalSignalHandlers([](int sig) {
                if (sig == SIGTERM)
                    usleep(100000); // the second signal arrives meanwhile
            });
            std::thread([] {
                usleep(20000);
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
