// Pseudo-terminals for serial links: a raw pty pair, and a byte pump that
// joins two masters as one cable and keeps what went each way.
#ifndef ZELTEST_PTY_H
#define ZELTEST_PTY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zeltest {

// A raw pty pair: the master (close-on-exec), or -1. ptsname(master) is the
// far end to hand to a program.
int OpenRawPty();

// Copies every byte read from one master to the other until destroyed. A
// side whose far end is closed (or not yet open) is retried, not dropped:
// bytes are kept and counted even when they cannot be passed on.
class BytePump {
public:
    BytePump(int a, int b);
    ~BytePump();
    BytePump(const BytePump &) = delete;
    BytePump &operator=(const BytePump &) = delete;

    // Everything read from a (bound for b) and from b (bound for a) so far.
    std::string FromA() const;
    std::string FromB() const;
    // Writes that could not pass every byte on.
    int Failures() const { return failures_; }

private:
    void Run();

    int fd_[2];
    mutable std::mutex lock_;
    std::string seen_[2];
    std::atomic<int> failures_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace zeltest

#endif
