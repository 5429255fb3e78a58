// Call-stack log, exit line and the one-shot fatal-signal handler.
//
// Outside a signal handler both routines log through zlog. Inside the
// handler (g_inHandler set) they format into a stack buffer and hand it to
// zlog's signal-safe path, which sends it where the configured sink sends
// every other line (standard error, or the log socket): no locks, no
// allocation, no stdio.
#include "cam_fatal.h"

#include "camcore.h"
#include "zlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFrames = 64;

std::atomic<int> g_fatalSignal{0};
std::atomic<long> g_fatalThread{0};
std::atomic<bool> g_inHandler{false};
void (*g_cleanup)(int) = nullptr;

const int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV,
                             SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGPWR, SIGSYS};

// The text of a line assembled without allocation; written through the
// configured sink's signal-safe path.
class SafeLine {
public:
    void add(const char *s)
    {
        while (s && *s && len_ < sizeof buf_ - 1)
            buf_[len_++] = *s++;
        buf_[len_] = '\0';
    }
    void addHex(uintptr_t v)
    {
        char tmp[2 + 2 * sizeof v];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        add("0x");
        while (n > 0 && len_ < sizeof buf_ - 1)
            buf_[len_++] = tmp[--n];
        buf_[len_] = '\0';
    }
    void addInt(long v)
    {
        char tmp[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0)
            add("-");
        while (n > 0 && len_ < sizeof buf_ - 1)
            buf_[len_++] = tmp[--n];
        buf_[len_] = '\0';
    }
    // The symbol text of one frame. backtrace_symbols() allocates; its
    // descriptor form does not, so it writes into a pipe read back here.
    void addSymbol(void *frame)
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            add("?");
            return;
        }
        backtrace_symbols_fd(&frame, 1, fds[1]);
        close(fds[1]);
        char text[400];
        ssize_t n = read(fds[0], text, sizeof text - 1);
        close(fds[0]);
        if (n <= 0) {
            add("?");
            return;
        }
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
            --n;
        text[n] = '\0';
        add(text);
    }
    void log(int level, const char *func, long line)
    {
        zlog_signal_safe(cat, __FILE__, func, line, level, buf_);
    }

private:
    char buf_[512] = {};
    size_t len_ = 0;
};

const char *exitText(int code, bool inSignal)
{
    if (code < 0)
        return "FATAL";
    if (code == 0)
        return "NORMAL";
    if (inSignal) {
        const char *d = sigdescr_np(code); // static text, safe in a handler
        return d ? d : "Unknown signal";
    }
    return strsignal(code);
}

void fatalHandler(int sig)
{
    long self = syscall(SYS_gettid);
    int first = 0;
    if (!g_fatalSignal.compare_exchange_strong(first, sig)) {
        if (g_fatalThread.load() == self)
            _exit(first); // a fault inside the handler: end with the first status
        for (;;)
            pause(); // another thread is ending the process
    }
    g_fatalThread.store(self);
    g_inHandler.store(true);
    if (g_cleanup)
        g_cleanup(sig);
    showProcBacktrace();
    exitProgram(sig);
}

} // namespace

extern "C" {

void showProcBacktrace(void)
{
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (g_inHandler.load()) {
        if (n <= 0) {
            SafeLine l;
            l.add("No available backtrace!!");
            l.log(ZLOG_LEVEL_WARN, __func__, __LINE__);
            return;
        }
        for (int i = 0; i < n; ++i) {
            SafeLine l;
            l.addHex(reinterpret_cast<uintptr_t>(frames[i]));
            l.add(" : ");
            l.addSymbol(frames[i]);
            l.log(ZLOG_LEVEL_ERROR, __func__, __LINE__);
        }
        return;
    }
    if (n <= 0) {
        zlog_warn(cat, "No available backtrace!!");
        return;
    }
    char **symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i)
        zlog_error(cat, "%p : %s", frames[i], symbols ? symbols[i] : "?");
    free(symbols);
}

void exitProgram(int code)
{
    if (g_inHandler.load()) {
        SafeLine l;
        l.add("exiting program, exitCode: ");
        l.add(exitText(code, true));
        l.add("(");
        l.addInt(code);
        l.add(")");
        l.log(ZLOG_LEVEL_NOTICE, __func__, __LINE__);
        _exit(code);
    }
    zlog_notice(cat, "exiting program, exitCode: %s(%d)", exitText(code, false), code);
    exit(code);
}

int installFatalSignalHandlers(void (*cleanup)(int sig))
{
    g_cleanup = cleanup;
    // The first backtrace() may load the unwinder; do that now, not in the handler.
    void *warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fatalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER; // a fault inside the handler re-enters it and ends at once
    int rc = 0;
    for (int sig : kFatalSignals) {
        if (sigaction(sig, &sa, nullptr) != 0)
            rc = -1;
    }
    return rc;
}

} // extern "C"
