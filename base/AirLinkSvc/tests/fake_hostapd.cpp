/*
 * Answers Unix datagram requests on a thread of its own, looking up the whole command text in a
 * table of replies and recording each command it receives. The constructor binds the socket before
 * it starts the thread, so a client can send as soon as construction has succeeded. The destructor
 * wakes the thread through a pipe and joins it before closing the descriptors. The replies and the
 * recorded commands are shared with the test's thread and are touched only under the lock.
 */
#include "fake_hostapd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace airlinktest {

FakeHostapd::FakeHostapd(const std::string &path) : path_(path)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path || pipe(stop_) != 0)
        return;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    // bind() fails when the path already exists, so a socket file left there is removed first.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread(&FakeHostapd::Run, this);
}

FakeHostapd::~FakeHostapd()
{
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
    unlink(path_.c_str());
}

void FakeHostapd::SetStations(const std::vector<std::string> &macs)
{
    std::lock_guard<std::mutex> g(lock_);
    replies_.clear();
    std::string previous;
    for (const auto &mac : macs) {
        std::string reply = mac + "\nflags=[AUTH][ASSOC][AUTHORIZED]\naid=1\ncapability=0x0\n";
        replies_[previous.empty() ? "STA-FIRST" : "STA-NEXT " + previous] = reply;
        previous = mac;
    }
    // Closes the chain: for stations a and b, "STA-FIRST" gives a, "STA-NEXT a" gives b and
    // "STA-NEXT b" gives the empty reply. Without stations, "STA-FIRST" itself is empty.
    replies_[previous.empty() ? "STA-FIRST" : "STA-NEXT " + previous] = "";
}

void FakeHostapd::SetReply(const std::string &cmd, const std::string &reply)
{
    std::lock_guard<std::mutex> g(lock_);
    replies_[cmd] = reply;
}

std::vector<std::string> FakeHostapd::Commands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

size_t FakeHostapd::CountOf(const std::string &cmd) const
{
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), cmd));
}

void FakeHostapd::Run()
{
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        char buf[512];
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            continue;
        std::string cmd(buf, static_cast<size_t>(n));
        std::string reply = "UNKNOWN COMMAND\n";
        {
            std::lock_guard<std::mutex> g(lock_);
            commands_.push_back(cmd);
            auto it = replies_.find(cmd);
            if (it != replies_.end())
                reply = it->second;
        }
        // An empty reply still goes out as a datagram of zero length, so the client gets an answer
        // instead of waiting for one.
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
}

} // namespace airlinktest
