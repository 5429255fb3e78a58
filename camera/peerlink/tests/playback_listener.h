// The phone's event-playback listener: accepts the camera's connections
// and keeps each one's bytes until the camera closes it; and a target that
// never answers a connect.
#ifndef PEERLINK_TESTS_PLAYBACK_LISTENER_H
#define PEERLINK_TESTS_PLAYBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peerlinktest {

// Binds fd to address with a port of the system's choice and listens with
// that backlog; returns the port.
inline uint16_t listenOn(int fd, const char *address, int backlog)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(listen(fd, backlog), 0);
    return ntohs(a.sin_port);
}

class PlaybackListener {
public:
    // Listens on address (any port) with fd, a TCP socket made where the
    // phone lives; -1: a new socket in this namespace.
    explicit PlaybackListener(const char *address = "127.0.0.1", int fd = -1)
        : fd_(fd >= 0 ? fd : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(listenOn(fd_, address, 4))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~PlaybackListener()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        // Readers end when the camera closes; wait for the ones still open.
        std::unique_lock<std::mutex> g(lock_);
        for (size_t i = 0; i < readers_.size(); ++i) {
            if (!done_[i])
                shutdown(sockets_[i], SHUT_RDWR);
            g.unlock();
            readers_[i].join();
            g.lock();
        }
    }
    PlaybackListener(const PlaybackListener &) = delete;
    PlaybackListener &operator=(const PlaybackListener &) = delete;

    uint16_t port() const { return port_; }
    size_t connections() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return data_.size();
    }
    std::string bytes(size_t i) const
    {
        std::lock_guard<std::mutex> g(lock_);
        return i < data_.size() ? data_[i] : std::string();
    }
    bool closed(size_t i) const
    {
        std::lock_guard<std::mutex> g(lock_);
        return i < done_.size() && done_[i];
    }
    // The size of connection i once quietMs passed without a new byte
    // (what was sent before a pause is still on its way for a moment).
    size_t settledSize(size_t i, int quietMs = 200) const
    {
        size_t n = bytes(i).size();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            size_t now = bytes(i).size();
            if (now == n)
                return n;
            n = now;
        }
    }

private:
    void run()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::lock_guard<std::mutex> g(lock_);
            const size_t i = data_.size();
            data_.emplace_back();
            done_.push_back(false);
            sockets_.push_back(c);
            readers_.emplace_back([this, c, i] { read(c, i); });
        }
    }
    void read(int c, size_t i)
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> g(lock_);
            data_[i].append(buf, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> g(lock_);
        close(c);
        done_[i] = true;
    }

    int fd_;
    uint16_t port_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> data_;
    std::vector<bool> done_;
    std::vector<int> sockets_;
    std::vector<std::thread> readers_;
};

// A listener whose accept queue is full: connects to it get no answer
// until Release takes the connection that fills the queue.
class SilentTarget {
public:
    // fd and filler: TCP sockets made where the phone lives (-1: here).
    explicit SilentTarget(const char *address = "127.0.0.1", int fd = -1, int filler = -1)
        : fd_(fd >= 0 ? fd : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          filler_(filler >= 0 ? filler : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(listenOn(fd_, address, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~SilentTarget()
    {
        for (int fd : {fd_, filler_, accepted_})
            if (fd >= 0)
                close(fd);
    }
    SilentTarget(const SilentTarget &) = delete;
    SilentTarget &operator=(const SilentTarget &) = delete;

    uint16_t port() const { return port_; }
    // Frees the queue: a waiting connect completes with the next SYN.
    void Release() { accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_;
    int filler_;
    uint16_t port_;
    int accepted_ = -1;
};

} // namespace peerlinktest

#endif
