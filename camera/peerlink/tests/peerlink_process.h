// Helpers of the tests that run peerlink as a process among fakeproc
// stand-ins: the queue allowance, counts of what a stand-in received and a
// loopback connection.
#ifndef PEERLINK_TESTS_PEERLINK_PROCESS_H
#define PEERLINK_TESTS_PEERLINK_PROCESS_H

#include "fakeproc/fakeproc.h"
#include "zeltest/queue_allowance.h"
#include "zeltest/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace peerlinktest {

inline size_t received(const zeltest::FakeProc &p, int id)
{
    size_t n = 0;
    for (const auto &m : p.Received())
        n += m.id == id;
    return n;
}

inline bool waitReceived(const zeltest::FakeProc &p, int id, size_t count = 1, int timeoutMs = 30000)
{
    return zeltest::WaitUntil(timeoutMs, [&] { return received(p, id) >= count; });
}

// Connects to addr:port (from this namespace); -1 when refused.
inline int connectTo(const char *addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd until done(text so far) holds, the peer closes or 20 s pass.
inline std::string readUntil(int fd, const std::function<bool(const std::string &)> &done)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !done(got)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace peerlinktest

#endif
