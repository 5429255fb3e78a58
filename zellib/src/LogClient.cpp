// Logging client: mask, names, SIGUSR1 mask reload and the line sinks.
#include "HexDigit.h"
#include "zellib/LogClient.h"

#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>

namespace {

// Set by the SIGUSR1 handler and taken back by Instance(), which reads the mask file there because
// file and memory work is not allowed inside a signal handler.
std::atomic<bool> g_reloadMask{false};
std::mutex g_createLock;
std::atomic<LogSyslogWriter> g_syslogWriter{nullptr};
std::atomic<void *> g_syslogCtx{nullptr};

extern "C" void onSigusr1(int signo)
{
    if (signo == SIGUSR1)
        g_reloadMask.store(true);
}

void installSigusr1()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

// Reads one unsigned 32-bit hexadecimal number ("0x" optional) from the
// start of text, leading white space skipped. False when there is none or it
// does not fit.
bool parseMask(const std::string &text, uint32_t &mask)
{
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // The prefix is skipped just when a hex digit follows it. A bare "0x" is read as the digit 0
    // and gives mask 0, while "0x1F" gives 31.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && HexDigitValue(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && HexDigitValue(text[i]) >= 0; ++i, ++digits) {
        value = value * 16 + static_cast<uint64_t>(HexDigitValue(text[i]));
        // Testing after each digit keeps value * 16 well inside 64 bits however long the text is.
        // "100000000" is refused at its ninth digit; text after the number is ignored.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (digits == 0)
        return false;
    mask = static_cast<uint32_t>(value);
    return true;
}

// Under a device root the system log is the datagram socket at the rooted
// "/dev/log", in syslog(3)'s own line form; a line that cannot be sent at
// once is dropped.
void writeRootedLog(int priority, const std::string &line)
{
    sockaddr_un addr{};
    std::string path = zel::RootPath("/dev/log");
    // A path filling sun_path would leave no room for its ending zero byte, which comes from the
    // zeroed addr.
    if (path.size() >= sizeof addr.sun_path)
        return;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    // A priority without a facility gets LOG_USER, so LOG_CRIT (2) is sent as "<10>".
    if ((priority & LOG_FACMASK) == 0)
        priority |= LOG_USER;
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string msg = "<" + std::to_string(priority) + ">" + stamp + " " + program_invocation_short_name + "[" +
                      std::to_string(getpid()) + "]: " + line;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
}

void writeSyslog(int priority, const std::string &line)
{
    // An installed writer comes first, then the rooted socket, then syslog(3). The writer is
    // loaded before its context, the reverse of SetLogSyslogWriter, so a thread that sees a newly
    // set writer also sees the context stored before it.
    LogSyslogWriter w = g_syslogWriter.load();
    if (w) {
        w(priority, line, g_syslogCtx.load());
        return;
    }
    if (!zel::RootDir().empty()) {
        writeRootedLog(priority, line);
        return;
    }
    // The "%s" keeps percent signs in the line from being taken as conversions.
    syslog(priority, "%s", line.c_str());
}

void writeStdout(const std::string &line)
{
    std::string whole = line + "\n";
    fwrite(whole.data(), 1, whole.size(), stdout);
    fflush(stdout);
}

} // namespace

std::atomic<LogClient *> LogClient::instance_{nullptr};

LogClient::LogClient() : level_(kDefaultLogMask) {}

// Creates the client on first use with double-checked locking: the acquire load pairs with the
// release store, so a thread that sees the pointer also sees a fully built object.
LogClient *LogClient::Instance()
{
    LogClient *p = instance_.load(std::memory_order_acquire);
    if (!p) {
        std::lock_guard<std::mutex> g(g_createLock);
        p = instance_.load(std::memory_order_acquire);
        if (!p) {
            p = new LogClient();
            installSigusr1();
            instance_.store(p, std::memory_order_release);
        }
    }
    // The relaxed load keeps the usual call cheap; the exchange lets one thread take the request,
    // so one signal does not make several threads read the file.
    if (g_reloadMask.load(std::memory_order_relaxed) && g_reloadMask.exchange(false))
        p->applyMaskFile();
    return p;
}

// Pointers got from Instance() earlier dangle after this. A later Instance() builds a new client
// with the default mask.
void LogClient::DestroyInstance()
{
    std::lock_guard<std::mutex> g(g_createLock);
    delete instance_.exchange(nullptr);
}

void LogClient::applyMaskFile()
{
    std::ifstream in(zel::RootPath("/tmp/loglevel"));
    if (!in)
        return;
    char buf[64];
    // A file shorter than the buffer sets failbit, yet gcount() still gives the bytes read. Text
    // that does not parse leaves the mask as it was.
    in.read(buf, sizeof buf);
    uint32_t mask = 0;
    if (parseMask(std::string(buf, static_cast<size_t>(in.gcount())), mask))
        Level(mask);
}

std::string LogClient::ProcessName() const
{
    std::lock_guard<std::mutex> g(lock_);
    if (hasThreadNames_) {
        auto it = threadNames_.find(pthread_self());
        if (it != threadNames_.end())
            return it->second;
    }
    return processName_;
}

void LogClient::ProcessName(const std::string &name)
{
    std::lock_guard<std::mutex> g(lock_);
    processName_ = name;
}

void LogClient::SetThreadName(pthread_t thread, const std::string &name)
{
    // ProcessName() takes lock_ itself, so it must run before the guard below or the thread would
    // deadlock. It gives the calling thread's own name if one is set, and the stored result does
    // not follow later changes of the process name.
    std::string full = ProcessName() + "_" + name;
    std::lock_guard<std::mutex> g(lock_);
    threadNames_[thread] = full;
    hasThreadNames_ = true;
}

void LogClient::ClearThreadName()
{
    std::lock_guard<std::mutex> g(lock_);
    threadNames_.erase(pthread_self());
    hasThreadNames_ = !threadNames_.empty();
}

namespace {
struct LevelName {
    uint32_t bit;
    const char *name;
};
const LevelName kLevelNames[] = {
    {LVL_CRI, "CRI"}, {LVL_ERR, "ERR"}, {LVL_WRN, "WRN"}, {LVL_NOT, "NOT"}, {LVL_CNF, "CNF"},
    {LVL_INF, "INF"}, {LVL_DBG, "DBG"}, {LVL_TRC, "TRC"}, {LVL_SUP, "SUP"}, {LVL_SDN, "SDN"},
    {LVL_UPG, "UPG"}, {LVL_KEY, "KEY"}, {LVL_I2C, "I2C"}, {LVL_PRO, "PRO"}, {LVL_IPC, "IPC"},
};

struct LevelPriority {
    uint32_t bits;
    int priority;
};
// Searched by Priority(); a level in no row, such as LVL_SDN, ends as LOG_CRIT.
const LevelPriority kPriorities[] = {
    {LVL_CRI, LOG_CRIT},
    {LVL_ERR, LOG_ERR},
    {LVL_WRN, LOG_WARNING},
    {LVL_NOT | LVL_CNF, LOG_NOTICE},
    {LVL_INF | LVL_TRC | LVL_SUP | LVL_UPG | LVL_KEY | LVL_I2C | LVL_PRO | LVL_IPC, LOG_INFO},
    {LVL_DBG, LOG_DEBUG},
};
} // namespace

const char *LogMsg::LogString(uint32_t level)
{
    for (const auto &n : kLevelNames)
        if (n.bit == level)
            return n.name;
    return "UKN";
}

std::ostream &LogMsg::Log(uint32_t level, const std::string &name)
{
    // Kept for the destructor of SystemdLogMsg, which needs the level once the whole line has been
    // streamed.
    level_ = level;
    stream_ << "<" << LogString(level) << " " << name << "> ";
    return stream_;
}

StdOutLogMsg::~StdOutLogMsg()
{
    writeStdout(stream_.str());
}

SysLogMsg::~SysLogMsg()
{
    writeSyslog(LOG_CRIT, stream_.str());
}

// Clearing the lowest set bit shows whether more remain: 6 & 5 leaves 4, so a mix of two bits gets
// LOG_CRIT.
int SystemdLogMsg::Priority(uint32_t level)
{
    // only single bits have a priority of their own
    if (level != 0 && (level & (level - 1)) == 0)
        for (const auto &p : kPriorities)
            if (p.bits & level)
                return p.priority;
    return LOG_CRIT;
}

SystemdLogMsg::~SystemdLogMsg()
{
    writeSyslog(Priority(level_), stream_.str());
}

void SetLogSyslogWriter(LogSyslogWriter writer, void *ctx)
{
    g_syslogCtx.store(ctx);
    g_syslogWriter.store(writer);
}

// The arguments "src/a.cpp", 12 and "f" give "a.cpp:12 [f]  : ".
std::string LogLocation(const char *file, int line, const char *func)
{
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    return std::string(base) + ":" + std::to_string(line) + " [" + func + "] " + " : ";
}
