// The event the companion-app tests store: its description file (the
// stream files 100.ts, bytes 4000 to 9000, and 101.ts, bytes 0 to 2500:
// 7500 bytes in all) and the stream files' bytes.
#ifndef PEERLINK_TESTS_DEP_EVENT_FILES_H
#define PEERLINK_TESTS_DEP_EVENT_FILES_H

#include "zeltest/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace peerlinktest {

inline const char *const kDescription = "<?xml version=\"1.0\"?>\n"
                                        "<event>\n"
                                        "  <video>\n"
                                        "    <streams>\n"
                                        "      <stream>\n"
                                        "        <file name=\"100.ts\" start-offset=\"4000\" stop-offset=\"9000\"/>\n"
                                        "        <file name=\"101.ts\" start-offset=\"0\" stop-offset=\"2500\"/>\n"
                                        "      </stream>\n"
                                        "    </streams>\n"
                                        "  </video>\n"
                                        "</event>\n";

// n bytes that differ from their neighbours, so that a gap or a repeat
// shows.
inline std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

// The stream files of the event and the 7500 bytes it plays.
struct EventFiles {
    std::string file100 = pattern(9500, 1);
    std::string file101 = pattern(3000, 2);
    std::string event = file100.substr(4000, 5000) + file101.substr(0, 2500);
};

// A stream file made a pipe: a run that reaches it waits opening it until
// Feed opens the other end. A run stopped meanwhile reads nothing; one that
// goes on reads the bytes Feed writes. So a run cannot end before the test
// lets it, and a stop lands while it is under way.
class PipedStreamFile {
public:
    explicit PipedStreamFile(std::string path) : path_(std::move(path))
    {
        unlink(path_.c_str());
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    bool ok() const { return ok_; }
    // Lets the run go on: once it has the pipe open, writes bytes (at most
    // a pipe's capacity) and closes it. A run stopped before it reached the
    // pipe never opens it: ended() tells that it is over. Feed again only
    // once that run ended.
    bool Feed(const std::string &bytes, const std::function<bool()> &ended) const
    {
        int fd = -1;
        if (!zeltest::WaitUntil(30000, [&] {
                fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // fails until a reader opened it
                return fd >= 0 || ended();
            }))
            return false;
        if (fd < 0)
            return true;
        // A stopped run may close the pipe unread, and a write to a pipe
        // without a reader raises SIGPIPE: held back for this thread, and
        // taken if it came.
        sigset_t pipeSignal, old;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
        ssize_t n = write(fd, bytes.data(), bytes.size());
        const bool unread = n < 0 && errno == EPIPE;
        if (unread) {
            timespec none{};
            sigtimedwait(&pipeSignal, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close(fd);
        return unread || n == static_cast<ssize_t>(bytes.size());
    }

private:
    std::string path_;
    bool ok_ = false;
};

} // namespace peerlinktest

#endif
