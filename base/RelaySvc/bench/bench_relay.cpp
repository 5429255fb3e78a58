// Relay throughput on loopback: one client sends 64 KiB chunks through the
// router (running in process on its own thread, on a port of the kernel's
// choice) to N other clients (1 to 16) that drain them, with the per-chunk
// log lines on and off. Beside it the reference: a plain copy loop between
// two sockets (read from one client, write to the other) on loopback.
#include "relaysvc/TcpSocketRouter.h"

#include "zellib/LogClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 4u << 20;

int connectFrom(int host, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
    bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool drain(int fd, size_t n)
{
    static thread_local std::vector<char> buf(1 << 20);
    while (n > 0) {
        ssize_t r = recv(fd, buf.data(), std::min(n, buf.size()), 0);
        if (r <= 0)
            return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends kPerIteration bytes from `from` while every fd of `to` drains them.
void pump(benchmark::State &state, int from, const std::vector<int> &to)
{
    std::string chunk(kChunk, 'x');
    for (auto _ : state) {
        std::vector<std::thread> readers;
        for (int fd : to)
            readers.emplace_back([fd] { drain(fd, kPerIteration); });
        for (size_t sent = 0; sent < kPerIteration; sent += kChunk)
            sendAll(from, chunk.data(), kChunk);
        for (auto &t : readers)
            t.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_Relay(benchmark::State &state)
{
    const int receivers = static_cast<int>(state.range(0));
    const bool logging = state.range(1) != 0;
    LogClient *log = LogClient::Instance();
    uint32_t saved = log->Level();
    log->Level(logging ? (saved | LVL_INF) : (saved & ~LVL_INF));

    TcpSocketRouter router(0);
    if (!router.connect()) {
        state.SkipWithError("no listener");
        return;
    }
    uint16_t port = static_cast<uint16_t>(router.boundPort());
    std::thread loop([&] {
        while (!router.stopped())
            router.executeSingle();
    });
    int from = connectFrom(2, port);
    std::vector<int> to;
    for (int i = 0; i < receivers; ++i)
        to.push_back(connectFrom(3 + i, port));
    while (router.connectionCount() < static_cast<size_t>(receivers + 1))
        std::this_thread::yield();

    pump(state, from, to);

    router.shutdown();
    loop.join();
    close(from);
    for (int fd : to)
        close(fd);
    log->Level(saved);
}
BENCHMARK(BM_Relay)
    ->ArgNames({"receivers", "log"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseRealTime();

// The reference: a copy loop between two clients of a plain listener.
void BM_PlainCopy(benchmark::State &state)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 4);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    int from = connectFrom(2, port);
    int in = accept(lfd, nullptr, nullptr);
    int to = connectFrom(3, port);
    int out = accept(lfd, nullptr, nullptr);
    std::thread copier([&] {
        std::vector<char> buf(kChunk);
        for (;;) {
            ssize_t r = recv(in, buf.data(), buf.size(), 0);
            if (r <= 0 || !sendAll(out, buf.data(), static_cast<size_t>(r)))
                return;
        }
    });

    pump(state, from, {to});

    shutdown(from, SHUT_RDWR);
    shutdown(in, SHUT_RDWR);
    copier.join();
    for (int fd : {from, in, to, out, lfd})
        close(fd);
}
BENCHMARK(BM_PlainCopy)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
