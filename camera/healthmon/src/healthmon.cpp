// healthmon's tasks, message loop and exit.
#include "healthmon.h"

#include "cam_common.h"
#include "cam_daemon.h"
#include "cam_fatal.h"
#include "camcore.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

// Samples the files of /proc on a fixed beat and logs what it finds. healthStartUp decides once
// whether checks run; each healthLoopPass then takes at most one message and, when enabled, calls
// ProcessTasks, whose tick counter picks the work that is due. Processor load is kept as two pairs
// of records, one for the last second and one for the last minute, each holding the previous
// counters and their latest change. The per-second pair is refreshed before the tasks that print
// it. The main loop's 500 ms sleep sets the length of a tick.
int _hierarchicalLevel = TRACE_NOTICE;

namespace {

// Lines are offered to the trace filter under the function name given.
#define HM_LOG_AS(func, trace, level, ...)                                                              \
    do {                                                                                                \
        if (tf_isFilterPassed(__FILE__, __LINE__, func, trace))                                         \
            zlog(cat, __FILE__, sizeof(__FILE__) - 1, func, strlen(func), __LINE__, level, __VA_ARGS__); \
    } while (0)
#define HM_ERROR(...) HM_LOG_AS(__func__, TRACE_ERROR, ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define HM_NOTICE(...) HM_LOG_AS(__func__, TRACE_NOTICE, ZLOG_LEVEL_NOTICE, __VA_ARGS__)
#define HM_NOTICE_AS(func, ...) HM_LOG_AS(func, TRACE_NOTICE, ZLOG_LEVEL_NOTICE, __VA_ARGS__)

// Lines from the helpers carry the task's name instead of their own, because __func__ would give
// the helper.
constexpr const char *kTask10 = "do_10s_task";
constexpr const char *kTask60 = "do_60s_task";

int g_queue = -1;
bool g_enabled = false;
unsigned g_healthTick = 0;
CpuUse_t g_lastCpuUseSecond, g_lastSecCpuDiff, g_lastCpuUseMinute, g_lastMinuteCpuDiff;

// A percentage of the total (0 when the total is 0).
int percent(int32_t part, int32_t total)
{
    // Widened before multiplying, since part * 100 overflows 32 bits above 21474836. The result is
    // cut, not rounded: 25 of 200 gives 12.
    return total == 0 ? 0 : static_cast<int>(static_cast<long long>(part) * 100 / total);
}

// Calls fn(name) for every numeric entry of "/proc" under the root.
template <typename Fn> void forEachProcess(Fn fn)
{
    DIR *d = opendir(zel::RootPath("/proc").c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (isdigit(static_cast<unsigned char>(e->d_name[0])))
            fn(e->d_name);
    }
    closedir(d);
}

void do_10s_task()
{
    // The memory check comes first in the condition, so it logs its own lines even when no
    // processor sample exists; processor shares are added only when memory is low.
    if (CheckAndLogLowMemory() && g_lastSecCpuDiff.total != 0) {
        const CpuUse_t &d = g_lastSecCpuDiff;
        HM_NOTICE_AS(kTask10, "System processor usage (%%), User: %d, System: %d, Idle: %d, IOwait: %d",
                     percent(d.user, d.total), percent(d.system, d.total), percent(d.idle, d.total),
                     percent(d.iowait, d.total));
    }
    LogProcessMemoryHog();
    LogProcessCpuHog();
}

void do_60s_task()
{
    SaveProcessorUse(&g_lastCpuUseMinute, &g_lastMinuteCpuDiff);
    LoadAvg_t avg = {0, 0, 0};
    CollectLoadAvg(&avg);
    const CpuUse_t &s = g_lastSecCpuDiff;
    const CpuUse_t &m = g_lastMinuteCpuDiff;
    if (s.total != 0 && m.total != 0) {
        HM_NOTICE_AS(kTask60,
                     "Proc last sec (%%), user: %d, system: %d, iddle: %d, iowait: %d # Proc last min (%%), user: %d, "
                     "system: %d, iddle: %d, iowait: %d # Load avg, lastMin: %.2f, last5Min: %.2f, last15Min: %.2f",
                     percent(s.user, s.total), percent(s.system, s.total), percent(s.idle, s.total),
                     percent(s.iowait, s.total), percent(m.user, m.total), percent(m.system, m.total),
                     percent(m.idle, m.total), percent(m.iowait, m.total), static_cast<double>(avg.lastMin),
                     static_cast<double>(avg.last5Min), static_cast<double>(avg.last15Min));
    }
}

} // namespace

void registerTraceLevels()
{
    tf_addLevel("Fatal", TRACE_FATAL, 1, 0);
    tf_addLevel("Error", TRACE_ERROR, 1, 0);
    tf_addLevel("Warning", TRACE_WARNING, 1, 1);
    tf_addLevel("Notice", TRACE_NOTICE, 1, 1);
    tf_addLevel("Info", TRACE_INFO, 0, 1);
    tf_addLevel("Debug", TRACE_DEBUG, 0, 1);
    tf_init();
    _hierarchicalLevel = TRACE_NOTICE;
}

bool IsHealthMonEnabled()
{
    std::string out;
    if (zel::RunProgram({"fw_printenv", "ENABLE_HEALTHMON"}, &out) < 0)
        return false;
    // read as lines of at most 127 characters
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        size_t lineEnd = end == std::string::npos ? out.size() : end;
        // A line of 200 characters is searched as positions 0 to 126 and 127 to 199, so a name
        // lying across the cut is not found.
        for (size_t at = start; at < lineEnd; at += 127) {
            // Only the name counts: ENABLE_HEALTHMON=0 enables the checks as well.
            if (out.substr(at, std::min<size_t>(127, lineEnd - at)).find("ENABLE_HEALTHMON=") != std::string::npos)
                return true;
        }
        start = lineEnd + 1;
    }
    return false;
}

int CheckAndLogLowMemory()
{
    std::string text;
    if (!ReadProcFile("/proc/meminfo", 4096, &text))
        return 0;
    MemInfo m{};
    if (!ParseLowMemory(text.c_str(), text.size(), &m))
        return 0;
    // ParseLowMemory returned 1, so the sum is at most 35999 kB and its byte count, 36862976 at
    // most, fits an int.
    HM_NOTICE_AS(kTask10, "Low memory: %d bytes remaining", static_cast<int>((m.memFree + m.inactive) * 1024));
    HM_NOTICE_AS(kTask10, "System memory MemFree: %d, Inactive: %d, Cached: %d, Buffers: %d",
                 static_cast<int>(m.memFree), static_cast<int>(m.inactive), static_cast<int>(m.cached),
                 static_cast<int>(m.buffers));
    return 1;
}

void LogProcessMemoryHog()
{
    long long pageSize = sysconf(_SC_PAGESIZE);
    long long most = 0;
    std::string who;
    forEachProcess([&](const char *pid) {
        std::string text;
        long long pages = 0;
        // A process can end between the directory listing and this read; it is then skipped.
        if (!ReadProcFile(std::string("/proc/") + pid + "/statm", 1024, &text) || !ParseStatmResident(&text[0], &pages))
            return;
        // Checked by division first, because the multiplication below could otherwise overflow.
        if (pages > LLONG_MAX / pageSize || pages < LLONG_MIN / pageSize)
            return;
        // The command line is read only for a new maximum; on a tie the process listed first
        // stays.
        if (pages * pageSize > most) {
            most = pages * pageSize;
            who = GetCmdlineByPid(pid);
        }
    });
    HM_NOTICE_AS(kTask10, "Highest memory: %lld bytes used by the %s", most, who.c_str());
}

void LogProcessCpuHog()
{
    // Read once so that all processes are measured against the same moment. If it cannot be read
    // it is 0, every share becomes 0 and the line names no process.
    long long uptime = GetUptimeInSeconds();
    long long most = 0;
    std::string who;
    forEachProcess([&](const char *pid) {
        std::string text;
        long long share = 0;
        if (!ReadProcFile(std::string("/proc/") + pid + "/stat", 1024, &text) || !ParseCpuShare(&text[0], uptime, &share))
            return;
        if (share > most) {
            most = share;
            who = GetCmdlineByPid(pid);
        }
    });
    HM_NOTICE_AS(kTask10, "Highest CPU usage: %lld percent used by the %s", most, who.c_str());
}

void ProcessTasks()
{
    // With 500 ms ticks, 2, 20 and 120 stand for 1, 10 and 60 seconds. This sample comes first
    // because both tasks read the per-second change.
    if (g_healthTick % 2 == 0)
        SaveProcessorUse(&g_lastCpuUseSecond, &g_lastSecCpuDiff);
    if (g_healthTick % 20 == 0)
        do_10s_task();
    if (g_healthTick % 120 == 0)
        do_60s_task();
    // Tick 120 has just run every task, so counting restarts and the next pass is tick 1; tick 0
    // occurs only after a reset.
    if (g_healthTick >= 120)
        g_healthTick = 0;
    ++g_healthTick;
}

void resetHealthState()
{
    g_healthTick = 0;
    g_lastCpuUseSecond = g_lastSecCpuDiff = g_lastCpuUseMinute = g_lastMinuteCpuDiff = CpuUse_t{};
}

void healthStartUp()
{
    zel_start_logging("healthmon");
    registerTraceLevels();
    int ok = 0;
    g_queue = camStartIpc(nullptr, 0, "send_proc_ready_msg", &ok);
    if (!ok)
        exitProgram(-1);
    resetHealthState();
    g_enabled = IsHealthMonEnabled();
    if (!g_enabled)
        HM_NOTICE("healthmon is disabled");
}

bool healthLoopPass()
{
    CamIpcMsg msg;
    if (receive_msg(g_queue, &msg) > 0) {
        switch (msg.id) {
        case MSG_PWR_DOWN:
            return false;
        case MSG_PING:
            send_ping_resp_msg();
            break;
        default:
            HM_ERROR("IPC message '%s' not supported ", camMsgName(msg.id));
            break;
        }
    }
    if (g_enabled)
        ProcessTasks();
    return true;
}

int healthShutDown()
{
    HM_NOTICE("healthmon exits");
    // Sent before logging stops, so that a failure can still be logged.
    if (send_proc_done_msg() != 0)
        HM_ERROR("send_proc_done_msg");
    zel_stop_logging();
    return 0;
}
