/*
 * Drives a process by text commands appended to a file in its directory, and logs what it receives
 * there. RunCommandLoop is the core: each turn calls the caller's poll, passes complete new lines
 * to run, publishes the count through writeDone, then sleeps in waitForWork. The descriptor from
 * watchCommands lets an append end that sleep early. The parsers hold no state and serve the
 * callers' command handlers.
 */
#include "script.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fakeproc {

// Base 0 lets strtoll pick the radix: "0x1f" gives 31, and a leading zero means octal, so "010"
// gives 8. out may be overwritten even when the result is false.
bool ParseNumber(const std::string &s, long long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtoll leaves errno alone on success, so a stale value would reject a good number.
    errno = 0;
    out = strtoll(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool ParseHex(const std::string &s, std::vector<uint8_t> &out)
{
    out.clear();
    if (s == "-")
        return true;
    if (s.size() % 2)
        return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string Hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return n ? s : "-";
}

// For "on 117 sendint panelctl 154 0" and n = 2, pos stops at 2, then at 6, and the result is
// "sendint panelctl 154 0". Just one separating space is dropped; further ones stay in the text. A
// line that ends within the first n words gives an empty string.
std::string RestAfter(const std::string &line, int n)
{
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = line.find_first_not_of(' ', pos);
        pos = line.find(' ', pos);
        if (pos == std::string::npos)
            return {};
    }
    return line.substr(pos + 1);
}

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

bool AppendFile(const std::string &path, const void *data, size_t n)
{
    FILE *f = fopen(path.c_str(), "ab");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, n, f) == n;
    // fclose comes first so that the file is closed even after a short write; it also reports a
    // failed flush.
    return fclose(f) == 0 && ok;
}

void Record(const std::string &dir, long id, const std::string &name, const uint8_t *payload, size_t len)
{
    std::string line = std::to_string(id) + " " + name + " " + std::to_string(len) + " " + Hex(payload, len) + "\n";
    AppendFile(dir + "/received", line.data(), line.size());
}

namespace {

constexpr int kBusyWaitMs = 2;
// Only a safety net: every change that matters wakes the loop.
constexpr int kIdleWaitMs = 200;

// An inotify descriptor watching dir for writes to "commands"; -1 without.
int watchCommands(const std::string &dir)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The directory is watched, not the file, which may not exist yet.
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        fprintf(stderr, "%s: no watch on %s (%s): reading commands every %d ms\n", program_invocation_short_name,
                dir.c_str(), strerror(errno), kBusyWaitMs);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Takes the pending events; true when one was about "commands" (or some
// were lost). The loop's own files ("done", "received") are the others.
bool commandsChanged(int watch)
{
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if ((e->mask & IN_Q_OVERFLOW) || (e->len && strcmp(e->name, "commands") == 0))
                changed = true;
            // Events vary in size: len covers the name and its padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return changed;
}

// Blocks until one of fds is readable, "commands" changed or timeoutMs passed.
void waitForWork(int watch, const std::vector<int> &fds, int timeoutMs)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    if (watch >= 0)
        p.push_back({watch, POLLIN, 0});
    else
        timeoutMs = kBusyWaitMs;
    // One fixed deadline: events for the loop's own files also wake poll, and a fresh time-out
    // after each would stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(p.data(), p.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0)
            return; // time-out or a signal
        bool work = watch >= 0 && p.back().revents && commandsChanged(watch);
        for (size_t i = 0; i < fds.size(); ++i)
            work = work || p[i].revents;
        if (work)
            return;
    }
}

void writeDone(const std::string &dir, long count)
{
    std::string tmp = dir + "/done.tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%ld\n", count);
    // The rename swaps the file in whole, so a reader finds the old count or the new one, never a
    // partial file.
    if (fclose(f) == 0)
        rename(tmp.c_str(), (dir + "/done").c_str());
}

} // namespace

void RunCommandLoop(const std::string &dir, const std::vector<int> &fds, const std::function<void()> &poll,
                    const std::function<void(const std::string &)> &run, const bool *exit,
                    const std::function<bool()> &busy)
{
    // watching before "ready": whatever the test appends after it wakes us
    int watch = watchCommands(dir);
    std::string pid = std::to_string(getpid()) + "\n";
    AppendFile(dir + "/ready", pid.data(), pid.size());
    std::ifstream commands;
    // Keeps an incomplete line across turns: "pi" read now and "ng\n" later run as "ping".
    std::string pending;
    long done = 0;
    writeDone(dir, done);
    while (!*exit) {
        poll();
        if (!commands.is_open())
            commands.open(dir + "/commands");
        if (commands.is_open()) {
            char c;
            // Read what the test appended; a line counts once it is complete.
            while (commands.get(c)) {
                if (c != '\n') {
                    pending += c;
                    continue;
                }
                run(pending);
                pending.clear();
                // Written after run returns, so a reader that sees the count knows the command has
                // finished, whatever its result. The exit line is counted too.
                writeDone(dir, ++done);
                if (*exit)
                    break;
            }
            // Clears end-of-file, without which get would fail on every later turn.
            commands.clear();
        }
        if (!*exit)
            waitForWork(watch, fds, busy && busy() ? kBusyWaitMs : kIdleWaitMs);
    }
    // Takes messages that arrived after this turn's first poll.
    poll();
    if (watch >= 0)
        close(watch);
}

} // namespace fakeproc
