// EVENT frames of 1 KB to 120 KB: built from descriptions of the same sizes
// (the description escaped, every quote in it rewritten), then written with write_socket and read back with
// read_socket over a socket pair, beside a plain write and read of the same
// bytes. Each family reports its complexity: all should be linear in size.
#include "uploadproto/UploadProtocol.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An event description of n bytes, a quote every ten and markup throughout.
std::string Description(size_t n)
{
    static const char piece[] = "<f n=\"a\">&</f>";
    std::string d;
    while (d.size() < n)
        d += piece;
    d.resize(n);
    return d;
}

// The EVENT text whose frame is at most frame bytes (and close to it).
char *EventText(size_t frame)
{
    size_t d = frame / 3;
    for (;;) {
        char *text = xml_create_event(PROTO_VERSION_2_3, "SN1", "E1", Description(d).c_str());
        if (strlen(text) + kProtoDeclarationLen + 3 <= frame || d == 0)
            return text;
        free(text);
        d -= d / 50 + 1;
    }
}

struct Pair {
    int fd[2] = {-1, -1};
    Pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd);
        int big = 4 << 20;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

void Sizes(benchmark::internal::Benchmark *b)
{
    for (int kb : {1, 4, 16, 32, 64, 120})
        b->Arg(kb * 1024);
    b->Complexity(benchmark::oN);
}

void BM_BuildEvent(benchmark::State &state)
{
    std::string d = Description(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        char *text = xml_create_event(PROTO_VERSION_2_3, "SN1", "E1", d.c_str());
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildEvent)->Apply(Sizes);

void BM_WriteReadSocket(benchmark::State &state)
{
    Pair p;
    char *text = EventText(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(131072);
    for (auto _ : state) {
        if (write_socket(p.fd[0], text) <= 0 || read_socket(p.fd[1], buf.data(), buf.size()) < 0) {
            state.SkipWithError("frame did not travel");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(strlen(text)));
    free(text);
}
BENCHMARK(BM_WriteReadSocket)->Apply(Sizes);

// Reference: the same bytes (prefix, declaration, element) with one write
// and a read loop.
void BM_PlainWriteRead(benchmark::State &state)
{
    Pair p;
    char *text = EventText(static_cast<size_t>(state.range(0)));
    std::string frame = std::string(3, '\x80') + kProtoDeclaration + text;
    std::vector<char> buf(frame.size());
    for (auto _ : state) {
        if (write(p.fd[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("short write");
            break;
        }
        size_t got = 0;
        while (got < frame.size()) {
            ssize_t n = read(p.fd[1], buf.data() + got, frame.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
    free(text);
}
BENCHMARK(BM_PlainWriteRead)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
