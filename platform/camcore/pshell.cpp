// Debug shell server (camcore_shell.h).
#include "camcore_shell.h"
#include "camcore.h"
#include "camcore_strtok.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The argument limits do not count the command name itself.
struct Command {
    PshellFunction function;
    std::string name, description, usage;
    unsigned minArgs, maxArgs;
    bool showUsage;
};

// Guards g_commands, which can grow while the server thread looks commands up.
std::mutex g_commandsLock;
std::vector<Command> g_commands;

// The client and command of the running handler (the server's thread).
thread_local int t_outFd = -1;
// Points at the copy held by pshell_runLine, so it is valid only while the handler runs.
thread_local const Command *t_command = nullptr;

std::mutex g_serverLock; // start and stop
// Never destroyed: a server still running at exit ends with the process.
std::thread &g_server = *new std::thread;
// -1 means that no server is running, and this is what start and stop test. In non-blocking mode
// the server thread reads both descriptors without the lock; they are set before it starts and
// reset after it has been joined.
int g_listenFd = -1;
int g_stopFd = -1;
// Atomic because pshell_serverPort reads it without taking g_serverLock.
std::atomic<unsigned> g_port{0};
std::string g_name;

// Repeats after partial writes until everything is out. On an error the rest is dropped without a
// report, and MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE.
void writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        // send works on sockets only; falling back to write lets pshell_runLine print to a file,
        // pipe or terminal too.
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void out(int fd, const std::string &text) { writeAll(fd, text.data(), text.size()); }

void printUsage(int fd, const Command &c) { out(fd, "Usage: " + c.name + " " + c.usage + "\n"); }

void help(int fd)
{
    std::lock_guard<std::mutex> g(g_commandsLock);
    out(fd, "\n" + g_name + " commands:\n");
    out(fd, "  help   show the commands\n  quit   end the session\n");
    for (const Command &c : g_commands)
        out(fd, "  " + c.name + "   " + c.description + "\n");
}

// Reads one client's lines until it quits or the server stops.
void serveClient(int fd)
{
    out(fd, "Welcome to the " + g_name + " shell\n");
    // Kept across reads because a line may arrive in several pieces, and one read may also hold
    // several lines.
    std::string pending;
    bool discarding = false;
    char buf[256];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {g_stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop event is never read, so it stays ready: this return ends the session, and the
        // poll in serverLoop then sees the same event and ends the server.
        if (p[1].revents)
            return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            char ch = buf[i];
            if (ch != '\n') {
                if (discarding)
                    continue;
                // An overlong line is reported once, and the rest of it is ignored up to its
                // newline so that the tail is not run as a command.
                if (pending.size() >= PSHELL_MAX_LINE) {
                    out(fd, "PSHELL_ERROR: line too long\n");
                    pending.clear();
                    discarding = true;
                    continue;
                }
                pending += ch;
                continue;
            }
            if (!discarding) {
                // Clients such as telnet end lines with a carriage return and a newline.
                if (!pending.empty() && pending.back() == '\r')
                    pending.pop_back();
                // Quitting is handled here because pshell_runLine has no way to end the session.
                StringTok words(pending);
                if (words.count() == 1 && (words[0] == "quit" || words[0] == "q"))
                    return;
                pshell_runLine(pending.c_str(), fd);
            }
            pending.clear();
            discarding = false;
        }
    }
}

void serverLoop()
{
    for (;;) {
        pollfd p[2] = {{g_listenFd, POLLIN, 0}, {g_stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        int fd = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Clients are served one at a time; the next one waits in the listen queue until this
        // session ends.
        serveClient(fd);
        close(fd);
    }
}

} // namespace

extern "C" {

// Registers a command under a unique name, or returns -1. Names containing a space are refused
// because a command is looked up by the first word of a line.
int pshell_addCommand(PshellFunction function, const char *command, const char *description,
                      const char *usage, uint8_t minArgs, uint8_t maxArgs, int showUsage)
{
    if (!function || !command || !*command || strchr(command, ' ') || minArgs > maxArgs)
        return -1;
    std::lock_guard<std::mutex> g(g_commandsLock);
    for (const Command &c : g_commands)
        if (c.name == command)
            return -1;
    g_commands.push_back({function, command, description ? description : "", usage ? usage : "", minArgs,
                          maxArgs, showUsage != 0});
    return 0;
}

void pshell_runLine(const char *line, int fd)
{
    StringTok words(line ? line : "");
    if (words.count() == 0)
        return;
    if (words[0] == "help" || words[0] == "?") {
        help(fd);
        return;
    }
    // The command is copied under the lock and run without it. A handler can therefore call
    // pshell_addCommand, which takes the same lock and may move the vector's elements.
    Command found{};
    {
        std::lock_guard<std::mutex> g(g_commandsLock);
        const Command *match = nullptr;
        for (const Command &c : g_commands)
            if (c.name == words[0])
                match = &c;
        if (match)
            found = *match;
    }
    if (!found.function) {
        out(fd, "PSHELL_ERROR: Command: '" + words[0] + "' not found\n");
        return;
    }
    size_t argc = words.count() - 1;
    if (argc < found.minArgs || argc > found.maxArgs || argc > PSHELL_MAX_ARGS) {
        printUsage(fd, found);
        return;
    }
    // Reached only when the number of arguments is allowed; with a wrong number the check above
    // has printed the usage already.
    if (found.showUsage && argc == 1 && (words[1] == "-h" || words[1] == "?" || words[1] == "-help")) {
        printUsage(fd, found);
        return;
    }
    // The handler gets its own writable copies without the command name, so argv[0] is the first
    // argument. The strings must not be added to once argv points into them.
    std::vector<std::string> args(words.tokens().begin() + 1, words.tokens().end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Saved and restored so that a handler that runs another line gets its own output and command
    // back afterwards.
    int savedFd = t_outFd;
    const Command *savedCommand = t_command;
    t_outFd = fd;
    t_command = &found;
    found.function(static_cast<int>(argc), argv.data());
    t_outFd = savedFd;
    t_command = savedCommand;
}

void pshell_printf(const char *format, ...)
{
    // Outside a handler on this thread there is no client, and the text is dropped.
    if (t_outFd < 0)
        return;
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length without the NUL. A text of 511 characters still fits,
    // while one of 512 needs the larger buffer.
    if (static_cast<size_t>(n) < sizeof small) {
        writeAll(t_outFd, small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, format);
    vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    writeAll(t_outFd, big.data(), static_cast<size_t>(n));
}

void pshell_showUsage(void)
{
    if (t_command && t_outFd >= 0)
        printUsage(t_outFd, *t_command);
}

// True when s1 is a beginning of s2 with at least minChars characters, which allows short forms:
// with minChars 2, "st" matches "status" but "s" does not.
int pshell_isSubString(const char *s1, const char *s2, unsigned minChars)
{
    if (!s1 || !s2)
        return 0;
    size_t n = strlen(s1);
    return n >= minChars && n <= strlen(s2) && strncmp(s1, s2, n) == 0;
}

int pshell_isUnsigned(const char *text)
{
    if (!text || !*text)
        return 0;
    const char *p = text;
    bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (hex)
        p += 2;
    // Eight hex digits always fit 32 bits. Ten decimal digits may not, so they are compared with
    // the limit below: "4294967295" passes and "4294967296" does not.
    if (!*p || strlen(p) > (hex ? 8u : 10u))
        return 0;
    for (; *p; ++p)
        if (hex ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p)))
            return 0;
    if (!hex && strtoull(text, nullptr, 10) > 0xFFFFFFFFull)
        return 0;
    return 1;
}

// Text that is not a number gives 0 just like "0", so callers that must tell them apart test with
// pshell_isUnsigned first.
unsigned pshell_getUnsigned(const char *text)
{
    if (!pshell_isUnsigned(text))
        return 0;
    return static_cast<unsigned>(strtoul(text, nullptr, 0));
}

int pshell_startServer(const char *name, int type, int mode, const char *host, unsigned port)
{
    std::lock_guard<std::mutex> g(g_serverLock);
    if (type != PSHELL_TCP || g_listenFd >= 0 || port > 65535)
        return -1;
    std::string h = host && *host ? host : "127.0.0.1";
    if (h == "anyhost")
        h = "0.0.0.0";
    else if (h == "localhost")
        h = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses are accepted, so starting never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *ai = nullptr;
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai) {
        if (cat)
            zlog_error(cat, "pshell: bad host '%s'", h.c_str());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 4) != 0) {
        if (cat)
            zlog_error(cat, "pshell: cannot listen on %s:%u: %s", h.c_str(), port, strerror(errno));
        if (fd >= 0)
            close(fd);
        freeaddrinfo(ai);
        return -1;
    }
    freeaddrinfo(ai);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks a free port, so the real number is read back for
    // pshell_serverPort.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    g_port = ntohs(bound.sin_port);
    g_stopFd = eventfd(0, EFD_CLOEXEC);
    g_listenFd = fd;
    g_name = name ? name : "";
    if (mode == PSHELL_NON_BLOCKING) {
        g_server = std::thread(serverLoop);
        return 0;
    }
    serverLoop();
    return 0;
}

void pshell_stopServer(void)
{
    std::lock_guard<std::mutex> g(g_serverLock);
    if (g_listenFd < 0)
        return;
    uint64_t one = 1;
    if (write(g_stopFd, &one, sizeof one) < 0) {
    }
    // The thread must have ended before the descriptors are closed, since it still polls them and
    // their numbers could be reused.
    if (g_server.joinable())
        g_server.join();
    close(g_listenFd);
    close(g_stopFd);
    g_listenFd = g_stopFd = -1;
    g_port = 0;
}

unsigned pshell_serverPort(void) { return g_port; }

} // extern "C"
