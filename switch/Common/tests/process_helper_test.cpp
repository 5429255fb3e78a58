// runit service control: against supervise files written by the test, and
// against Debian's runsv supervising a sleeping service.
#include "log_capture.h"
#include "poehub/ProcessHelper.h"
#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
#include "zeltest/patient_clock.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SuperviseFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        mask_ = LogClient::Instance()->Level();
        LogClient::Instance()->Level(0xFFFF);
        dir_ = zel::RootPath("/var/service/svc/supervise/");
        zeltest::MakeDirs(dir_);
    }
    void TearDown() override { LogClient::Instance()->Level(mask_); }
    void write(const char *file, const std::string &text) { std::ofstream(dir_ + file) << text; }
    std::string control() { return readFile(dir_ + "control"); }

    std::string dir_;
    SyslogCapture log;
    uint32_t mask_ = 0;
};

} // namespace

TEST_F(SuperviseFiles, StateAndPid)
{
    struct Case {
        const char *stat;
        bool running;
    } const cases[] = {
        {"run\n", true}, {"run", true},         {"run \n", false}, {"down\n", false},
        {"", false},     {"run\nmore\n", true}, {"running\n", false},
    };
    for (const auto &c : cases) {
        write("stat", c.stat);
        EXPECT_EQ(ProcessHelper::IsProcessRunning("svc"), c.running) << c.stat;
    }
    EXPECT_FALSE(ProcessHelper::IsProcessRunning("absent"));

    write("pid", "1234\n");
    EXPECT_EQ(ProcessHelper::GetProcessPid("svc"), 1234);
    write("pid", "x12");
    EXPECT_EQ(ProcessHelper::GetProcessPid("svc"), 0);
    EXPECT_EQ(ProcessHelper::GetProcessPid("absent"), 0);
}

TEST_F(SuperviseFiles, ControlCharacters)
{
    write("control", "old");
    EXPECT_TRUE(ProcessHelper::SendProcessSignal("svc", 10));
    EXPECT_EQ(control(), "1");
    EXPECT_TRUE(ProcessHelper::SendProcessSignal("svc", SIGKILL));
    EXPECT_EQ(control(), "k");
    EXPECT_FALSE(ProcessHelper::SendProcessSignal("svc", 5));
    EXPECT_EQ(log.count("Signal 5 unsupported"), 1u);
    EXPECT_EQ(control(), ""); // left truncated
    EXPECT_FALSE(ProcessHelper::SendProcessSignal("absent", 10));

    write("stat", "run\n");
    EXPECT_TRUE(ProcessHelper::StopProcess("svc"));
    EXPECT_EQ(control(), "kd");
    ProcessHelper::StartProcess("svc");
    EXPECT_EQ(log.count("svc was already running"), 1u);
    EXPECT_EQ(control(), "kd");

    write("stat", "down\n");
    EXPECT_TRUE(ProcessHelper::StopProcess("svc"));
    EXPECT_EQ(log.count("svc was already shut down"), 1u);
    ProcessHelper::StartProcess("svc");
    EXPECT_EQ(log.count("Starting svc"), 1u);
    EXPECT_EQ(control(), "u");

    // running, but no control file: the stop is refused
    write("stat", "run\n");
    unlink((dir_ + "control").c_str());
    EXPECT_FALSE(ProcessHelper::StopProcess("svc"));
    EXPECT_EQ(log.count("Unable to stop svc"), 1u);
}

// A supervisor slow to stop the service (it still runs after the 1 s of
// polls): the restart asks it up again instead of leaving it down for good.
TEST_F(SuperviseFiles, RestartOfAServiceSlowToStopLeavesItWantedUp)
{
    zel::ManualClock clock;
    zel::SetClock(&clock);
    write("control", "");
    write("stat", "run\n");
    EXPECT_TRUE(ProcessHelper::RestartProcess("svc"));
    EXPECT_EQ(log.count("failed to stop svc"), 1u);
    EXPECT_EQ(control(), "u") << "the last command runit got";
    zel::SetClock(nullptr);
}

// runit's control FIFO with nobody reading it: every call returns at once
// instead of blocking in open.
TEST_F(SuperviseFiles, FifoWithoutSupervisor)
{
    ASSERT_EQ(mkfifo((dir_ + "control").c_str(), 0600), 0);
    write("stat", "run\n");
    zel::ManualClock clock;
    zel::SetClock(&clock);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProcessHelper::StopProcess("svc"));
    EXPECT_FALSE(ProcessHelper::SendProcessSignal("svc", 10));
    write("stat", "down\n");
    ProcessHelper::StartProcess("svc");
    EXPECT_FALSE(ProcessHelper::RestartProcess("svc"));
    EXPECT_EQ(log.count("failed to start svc"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    zel::SetClock(nullptr);
}

namespace {

// A service directory with a shell that logs SIGUSR1 and sleeps, supervised
// by runsv for the life of the object.
class RunsvService {
public:
    explicit RunsvService(const std::string &name)
    {
        dir_ = zel::RootPath("/var/service/" + name);
        zeltest::MakeDirs(dir_);
        std::ofstream(dir_ + "/run") << "#!/bin/sh\n"
                                     << "trap 'echo usr1 >> " << dir_ << "/signals' USR1\n"
                                     << "echo $$ > " << dir_ << "/ready\n"
                                     << "while :; do sleep 0.05; done\n";
        chmod((dir_ + "/run").c_str(), 0755);
        pid_ = zel::StartProgram({"/usr/bin/runsv", dir_});
    }
    ~RunsvService()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM); // runsv takes it as "x": stop the service and exit
            zel::WaitProgram(pid_);
        }
    }
    std::string signals() const { return readFile(dir_ + "/signals"); }
    // The pid of the shell once its trap is in place.
    int ready() const { return atoi(readFile(dir_ + "/ready").c_str()); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 600; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

} // namespace

TEST(RunsvTest, ControlsARealService)
{
    SyslogCapture log;
    RunsvService svc("sleeper");
    ASSERT_TRUE(waitFor([] { return ProcessHelper::IsProcessRunning("sleeper"); }));
    int pid = ProcessHelper::GetProcessPid("sleeper");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    ASSERT_TRUE(waitFor([&] { return svc.ready() == pid; }));

    EXPECT_TRUE(ProcessHelper::SendProcessSignal("sleeper", 10));
    EXPECT_TRUE(waitFor([&] { return svc.signals() == "usr1\n"; })) << svc.signals();

    EXPECT_TRUE(ProcessHelper::StopProcess("sleeper"));
    EXPECT_TRUE(waitFor([] { return !ProcessHelper::IsProcessRunning("sleeper"); }));
    ProcessHelper::StartProcess("sleeper");
    EXPECT_TRUE(waitFor([] { return ProcessHelper::IsProcessRunning("sleeper"); }));
    int second = ProcessHelper::GetProcessPid("sleeper");
    EXPECT_NE(second, pid);

    // runsv holds a restart back for a second after the last start
    std::this_thread::sleep_for(1100ms);
    // each 100 ms poll of the restart waits half a second here: runsv's
    // reaction on a loaded machine stays within the ten polls
    zeltest::PatientClock patient(5);
    zel::SetClock(&patient);
    EXPECT_TRUE(ProcessHelper::RestartProcess("sleeper"));
    zel::SetClock(nullptr);
    EXPECT_NE(ProcessHelper::GetProcessPid("sleeper"), second);
    EXPECT_EQ(log.count("failed to"), 0u);
}
