// NMEA logging: once a minute a detached thread reads one cycle of raw
// sentences (GGA to GGA) from gpspipe into the log category "gps_data".
// The thread is stopped by ending gpspipe, which ends its read.
#include "fixtrack.h"

#include "camcore.h"
#include "camcore_services.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// Set by handleNmeaLogging before it creates the thread and cleared by the thread as its last act.
// At most one cycle is meant to run at a time, and the main loop reads this flag to decide whether
// it must end the old cycle first.
std::atomic<bool> nmeaThreadRunning{false};

namespace {

// Cap on the collected version text. A part that would take it past 328 characters is dropped
// whole, not cut.
constexpr size_t kMaxVersion = 328;
const char *const nmeaSentences[] = {"$GPGGA", "$GNGGA", "$GNRMC"};

std::mutex g_versionLock;
std::string g_moduleVersion;
// Becomes true only once both query sentences were sent, so a failed send is tried again on a
// later line.
std::atomic<bool> g_versionQueried{false};
std::atomic<bool> g_versionReceived{false};
std::atomic<pid_t> g_gpspipePid{-1};

// Main loop state.
zel::Clock::Steady::time_point g_nextCollection;
bool g_collectionTickSet = false;
bool g_loggingActive = false;
bool g_haveLastLogLine = false;
zel::Clock::Steady::time_point g_lastLogLine;
std::mutex g_logLineLock;

zel::Clock::Steady::time_point now()
{
    return zel::GetClock().Now();
}

bool isGga(const char *line)
{
    return strncmp(line, "$GPGGA", 6) == 0 || strncmp(line, "$GNGGA", 6) == 0;
}

// Runs on the collection thread on both of its exits. It stops gpspipe, reaps it, and clears the
// running flag last, so a false flag means the pid file and the child have been dealt with.
void nmeaThreadCleanup()
{
    zel::RunProgram({"start-stop-daemon", "-o", "-q", "-K", "-p", zel::RootPath(kGpspipePid), "--remove-pidfile"});
    // Taking the pid and leaving -1 keeps endRunningCycle from signalling a number the system may
    // reuse after the wait. After a failed start the value is already -1 and nothing is waited
    // for.
    pid_t pid = g_gpspipePid.exchange(-1);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    nmeaThreadRunning = false;
}

void nmeaCollectionThread()
{
    {
        std::lock_guard<std::mutex> g(g_logLineLock);
        // At most one announcement in 900 s, although a cycle starts each minute. A pause clears
        // the flag, so the first cycle after it announces again.
        if (!g_haveLastLogLine || now() - g_lastLogLine >= std::chrono::seconds(900)) {
            zlog_info(cat, "Logging NMEA data in %s.%s", "gps_data", "nmea");
            g_lastLogLine = now();
            g_haveLastLogLine = true;
        }
    }
    int fd = -1;
    pid_t pid = zel::StartProgram({"start-stop-daemon", "-o", "-q", "-S", "-m", "-p", zel::RootPath(kGpspipePid), "-x",
                                   "/usr/bin/gpspipe", "--", "-r"},
                                  &fd);
    if (pid < 0) {
        zlog_error(cat, "Failed to start gpspipe!");
        nmeaThreadCleanup();
        return;
    }
    g_gpspipePid = pid;
    zlog_category_t *nmea = zlog_get_category("gps_data");
    FILE *in = fdopen(fd, "r");
    // fgets stores at most 81 characters here, so a longer line arrives in pieces, each handled as
    // a line of its own.
    char line[82];
    bool inCycle = false;
    while (in && fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (isGga(line)) {
            if (inCycle)
                break; // the next GGA ends the cycle, unlogged
            inCycle = true;
        }
        if (!inCycle)
            continue;
        // The second sentence is sent only if the first went out. Replies come back in this same
        // stream, so the lines below are searched for them.
        if (!g_versionQueried && sendGpsSentence("$PSRF125*21") && sendGpsSentence("$PTWSVER,GET,TELIT*57"))
            g_versionQueried = true;
        {
            std::lock_guard<std::mutex> g(g_versionLock);
            if (extractModuleVersion(line, g_moduleVersion))
                g_versionReceived = true;
        }
        for (const char *s : nmeaSentences) {
            if (strstr(line, s)) {
                zlog_info(nmea, "%s", line);
                break;
            }
        }
    }
    // fclose also closes fd; the bare close is for a failed fdopen.
    if (in)
        fclose(in);
    else if (fd >= 0)
        close(fd);
    nmeaThreadCleanup();
}

// Ends a running cycle: gpspipe is stopped, then killed; the thread's read
// then ends.
void endRunningCycle()
{
    zel::RunProgram({"start-stop-daemon", "-o", "-q", "-K", "-p", zel::RootPath(kGpspipePid)});
    for (int i = 3; i > 0 && isProcRunning("gpspipe"); --i) {
        zlog_notice(cat, "Waiting on NMEA thread to exit nicely...%d", i);
        waitForProcToStop("gpspipe", 500, 1);
    }
    // Still running after three waits, so SIGTERM was not enough.
    if (isProcRunning("gpspipe")) {
        pid_t pid = g_gpspipePid;
        zlog_warn(cat, "NMEA thread did not exit nicely, send in SIGKILL...%d", static_cast<int>(pid));
        if (pid > 0)
            kill(pid, SIGKILL);
        for (int i = 3; i > 0 && isProcRunning("gpspipe"); --i) {
            zlog_notice(cat, "Waiting for gpspipe proc to exit...%d", i);
            waitForProcToStop("gpspipe", 500, 1);
        }
    }
    // the thread runs its own clean-up when its read ends
    for (int i = 0; i < 100 && nmeaThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

bool extractModuleVersion(const std::string &line, std::string &version)
{
    if (line.find("$PSRF195") == std::string::npos && line.find("$PTWSVER") == std::string::npos)
        return false;
    size_t comma = line.find(',');
    // The search starts at the comma, so a star before it is not taken as the end of the text.
    size_t star = line.find('*', comma == std::string::npos ? 0 : comma);
    if (comma == std::string::npos || star == std::string::npos)
        return false;
    std::string text = line.substr(comma + 1, star - comma - 1);
    if (version.find(text) == std::string::npos) {
        std::string next = version.empty() ? text : version + "," + text;
        if (next.size() <= kMaxVersion)
            version = next;
    }
    zlog_info(cat, "GPS Module Ver Got: %s", version.c_str());
    return true;
}

std::string moduleVersion()
{
    std::lock_guard<std::mutex> g(g_versionLock);
    return g_moduleVersion;
}

void handleNmeaLogging()
{
    if (!g_collectionTickSet) {
        g_nextCollection = now();
        g_collectionTickSet = true;
    }
    // Zero-filled, so a missing or empty file counts as receiver off and pauses logging.
    char value[8] = {};
    FILE *f = fopen(zel::RootPath(kGpioValue).c_str(), "r");
    if (f) {
        if (!fgets(value, sizeof value, f))
            value[0] = '\0';
        fclose(f);
    }
    int docked = 0;
    zelGetSystemBinary(0, &docked);
    // Pausing only stops new cycles from starting; one already running goes on to its next GGA.
    if (value[0] != '1' || docked) {
        if (g_loggingActive)
            zlog_info(cat, "Logging NMEA data paused...");
        g_loggingActive = false;
        std::lock_guard<std::mutex> g(g_logLineLock);
        g_haveLastLogLine = false;
        return;
    }
    g_loggingActive = true;
    if (now() < g_nextCollection)
        return;
    if (nmeaThreadRunning) {
        zlog_warn(cat, "NMEA thread did not complete before next collection time attempt to clean up");
        endRunningCycle();
    }
    // Set here, not in the thread, so that a stop or the next pass cannot miss a thread that has
    // not run yet.
    nmeaThreadRunning = true;
    std::thread(nmeaCollectionThread).detach();
    // Counted from this start, not from the old due time, so a delay is not followed by a burst of
    // cycles.
    g_nextCollection = now() + std::chrono::seconds(60);
}

void stopNmeaThread()
{
    if (nmeaThreadRunning)
        endRunningCycle();
}
