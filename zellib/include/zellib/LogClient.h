// Process-wide logging client of the base and switch programs.
//
// LogClient holds the 32-bit level mask (0xF17 at creation), the process
// name every line carries and optional per-thread names. A line is built in a
// short-lived LogMsg and written by the sink subclass's destructor:
// StdOutLogMsg (standard output), SysLogMsg (system log at LOG_CRIT, then
// standard output) or SystemdLogMsg (system log at the level's priority).
//
// Under a device root (ZEL_ROOT) the system log is the datagram socket at
// the rooted "/dev/log" (a test binds it: zeltest::SyslogListener).
//
// At every call site the level bit is tested first and the sink object is
// only constructed when it is set; ZEL_LOG and ZEL_LOC_LOG do exactly that.
// SIGUSR1 makes the next Instance() call re-read the mask, in hexadecimal,
// from "/tmp/loglevel" under the device root.
//
// Logging never throws and never reports failures.
#ifndef ZELLIB_LOGCLIENT_H
#define ZELLIB_LOGCLIENT_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

// Level bits of the mask.
constexpr uint32_t LVL_CRI = 0x1;
constexpr uint32_t LVL_ERR = 0x2;
constexpr uint32_t LVL_WRN = 0x4;
constexpr uint32_t LVL_NOT = 0x8;
constexpr uint32_t LVL_CNF = 0x10;
constexpr uint32_t LVL_INF = 0x20;
constexpr uint32_t LVL_DBG = 0x40;
constexpr uint32_t LVL_TRC = 0x80;
constexpr uint32_t LVL_SUP = 0x100;
constexpr uint32_t LVL_SDN = 0x200;
constexpr uint32_t LVL_UPG = 0x400;
constexpr uint32_t LVL_KEY = 0x800;
constexpr uint32_t LVL_I2C = 0x1000;
constexpr uint32_t LVL_PRO = 0x2000;
constexpr uint32_t LVL_IPC = 0x4000;

constexpr uint32_t kDefaultLogMask = 0xF17;

class LogClient {
public:
    // The singleton, created on first use; applies a pending mask-file read.
    static LogClient *Instance();
    // Destroys the singleton; the next Instance() starts from the defaults.
    static void DestroyInstance();
    // Whether a line at level would be written now.
    static bool Enabled(uint32_t level) { return (Instance()->Level() & level) != 0; }

    uint32_t Level() const { return level_.load(std::memory_order_relaxed); }
    void Level(uint32_t mask) { level_.store(mask, std::memory_order_relaxed); }

    // The calling thread's name when it has one, else the process name.
    std::string ProcessName() const;
    void ProcessName(const std::string &name);

    // Names thread's lines ProcessName() + "_" + name; a second call on the
    // same thread replaces the name.
    void SetThreadName(pthread_t thread, const std::string &name);
    // Removes the calling thread's name.
    void ClearThreadName();

    LogClient(const LogClient &) = delete;
    LogClient &operator=(const LogClient &) = delete;

private:
    LogClient();
    void applyMaskFile();

    static std::atomic<LogClient *> instance_;

    std::atomic<uint32_t> level_;
    mutable std::mutex lock_;
    std::string processName_;
    std::map<pthread_t, std::string> threadNames_;
    bool hasThreadNames_ = false;
};

// One log line. Log() writes the prefix "<" + level name + " " + name + "> "
// and returns the stream for the rest; the destructor of the sink subclass
// writes the line. A bare LogMsg discards it.
class LogMsg {
public:
    LogMsg() = default;
    virtual ~LogMsg() = default;
    LogMsg(const LogMsg &) = delete;
    LogMsg &operator=(const LogMsg &) = delete;

    std::ostream &Log(uint32_t level, const std::string &name);
    // "CRI" .. "IPC" for a single level bit, "UKN" for anything else.
    static const char *LogString(uint32_t level);

protected:
    std::ostringstream stream_;
    uint32_t level_ = 0;
};

class StdOutLogMsg : public LogMsg {
public:
    ~StdOutLogMsg() override;
};

class SysLogMsg : public StdOutLogMsg {
public:
    ~SysLogMsg() override;
};

class SystemdLogMsg : public LogMsg {
public:
    ~SystemdLogMsg() override;
    // System-log priority of a level (LOG_CRIT for SDN and unknown values).
    static int Priority(uint32_t level);
};

// Test seam: while a writer is set, lines bound for the system log go to it
// (with their priority) instead of syslog(3). nullptr restores syslog.
using LogSyslogWriter = void (*)(int priority, const std::string &line, void *ctx);
void SetLogSyslogWriter(LogSyslogWriter writer, void *ctx);

// "file.cpp:123 [func]  : " — the location part of the library's own lines.
std::string LogLocation(const char *file, int line, const char *func);

// Streams one line at level through Sink when the level is enabled:
//   ZEL_LOG(SystemdLogMsg, LVL_WRN) << "text";
#define ZEL_LOG(Sink, level)                                                                            \
    for (bool zel_log_on_ = LogClient::Enabled(level); zel_log_on_; zel_log_on_ = false)                \
    Sink().Log((level), LogClient::Instance()->ProcessName())

// Like ZEL_LOG, with the location of the call site after the prefix.
#define ZEL_LOC_LOG(Sink, level) ZEL_LOG(Sink, level) << LogLocation(__FILE__, __LINE__, __func__)

#endif
