// runit service control through the supervise files.
#include "poehub/ProcessHelper.h"

#include "zellib/LogClient.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace std::chrono_literals;

// Signals left out of this table are refused by SendProcessSignal.
const std::unordered_map<int, char> ProcessHelper::signalMap = {
    {SIGSTOP, 'p'}, {SIGCONT, 'c'}, {SIGHUP, 'h'},  {SIGALRM, 'a'}, {SIGINT, 'i'},
    {SIGQUIT, 'q'}, {SIGUSR1, '1'}, {SIGUSR2, '2'}, {SIGTERM, 't'}, {SIGKILL, 'k'},
};

namespace {

std::string supervisePath(const std::string &service, const char *file)
{
    return zel::RootPath("/var/service/" + service + "/supervise/" + file);
}

// Opens the control file for writing, truncated, without blocking; -1 when
// it cannot be opened (no supervisor reads the FIFO).
int openControl(const std::string &service)
{
    // O_CLOEXEC keeps programs started later from inheriting the descriptor of the control file.
    return open(supervisePath(service, "control").c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
}

// The write result is dropped, so callers learn only whether the control file could be opened.
void writeAll(int fd, const std::string &text)
{
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
}

// Returns the last state seen, not whether the wanted one was reached. The first look comes before
// any sleep, so a service already in that state costs no wait; otherwise up to ten sleeps of 100
// ms follow.
bool pollRunning(const std::string &service, bool wanted)
{
    bool running = ProcessHelper::IsProcessRunning(service);
    for (int polls = 0; running != wanted && polls < 10; ++polls) {
        zel::GetClock().SleepFor(100ms);
        running = ProcessHelper::IsProcessRunning(service);
    }
    return running;
}

} // namespace

// Compares the whole first line: "run" matches with or without a newline, "run " and "running" do
// not. A missing file counts as not running.
bool ProcessHelper::IsProcessRunning(const std::string &service)
{
    std::ifstream stat(supervisePath(service, "stat"));
    std::string line;
    if (!stat || !std::getline(stat, line))
        return false;
    return line == "run";
}

int ProcessHelper::GetProcessPid(const std::string &service)
{
    std::ifstream pidFile(supervisePath(service, "pid"));
    int pid = 0;
    if (!(pidFile >> pid))
        return 0;
    return pid;
}

// Does not wait for the service to end: true means that the command was issued or was not needed.
// RestartProcess does the waiting itself.
bool ProcessHelper::StopProcess(const std::string &service)
{
    if (!IsProcessRunning(service)) {
        ZEL_LOC_LOG(SysLogMsg, LVL_INF) << service << " was already shut down";
        return true;
    }
    int fd = openControl(service);
    if (fd < 0) {
        ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Unable to stop " << service;
        return false;
    }
    writeAll(fd, "kd");
    close(fd);
    return true;
}

// Reports no failure to the caller; RestartProcess finds out by polling the state afterwards.
void ProcessHelper::StartProcess(const std::string &service)
{
    if (IsProcessRunning(service)) {
        ZEL_LOC_LOG(SysLogMsg, LVL_INF) << service << " was already running";
        return;
    }
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Starting " << service;
    int fd = openControl(service);
    if (fd < 0)
        return;
    writeAll(fd, "u");
    close(fd);
}

bool ProcessHelper::RestartProcess(const std::string &service)
{
    // The result can be ignored because a refused stop shows up in the poll below as a service
    // that still runs.
    StopProcess(service);
    if (pollRunning(service, false)) {
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "failed to stop " << service;
        // StartProcess would take the old process for the new one and leave
        // the service down once it ends: want it up again now
        int fd = openControl(service);
        if (fd >= 0) {
            writeAll(fd, "u");
            close(fd);
        }
    }
    // If the old process still runs, this only logs that; the "u" written above is what brings the
    // service back.
    StartProcess(service);
    bool running = pollRunning(service, true);
    if (!running)
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "failed to start " << service;
    return running;
}

bool ProcessHelper::SendProcessSignal(const std::string &service, int signal)
{
    // Opened before the signal is looked up, so a missing control file returns false without the
    // "unsupported" line.
    int fd = openControl(service);
    if (fd < 0)
        return false;
    auto it = signalMap.find(signal);
    if (it == signalMap.end()) {
        close(fd);
        ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Signal " << signal << " unsupported";
        return false;
    }
    writeAll(fd, std::string(1, it->second));
    close(fd);
    return true;
}
