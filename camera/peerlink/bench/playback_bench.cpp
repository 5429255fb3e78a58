// Event playback throughput over loopback: the companion-app manager's
// transfer (chunks read from the stream file and written to its own TCP
// connection) beside sendfile of the same bytes on such a connection.
#include "dep_mgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Id = dcp::RKDepMessageId;
// 16 MiB, or 16777216 bytes. The file size, the stop offset in the event description and the
// reported throughput all use this constant and have to agree.
const size_t kEventBytes = 16u << 20;

// Builds the directory tree the manager reads from and points ZEL_ROOT at it. Both benchmarks
// create it first, so the variable and the files exist before anything looks for them.
struct Root {
    std::string dir;
    Root()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/playback_bench_XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        setenv("ZEL_ROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/var/zel");
        std::filesystem::create_directories(dir + "/mnt/zel");
        std::string bytes(kEventBytes, 'G');
        std::ofstream(dir + "/mnt/zel/1.ts", std::ios::binary) << bytes;
        // Describes one stream whose range, 0 to 16777216, covers the whole of the file written
        // above.
        std::ofstream(dir + "/var/zel/tick1-tick1.xml")
            << "<e><video><streams><stream><file name=\"1.ts\" start-offset=\"0\" stop-offset=\"" << kEventBytes
            << "\"/></stream></streams></video></e>";
    }
    ~Root()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Accepts connections and drains them.
struct Sink {
    int fd;
    // Host byte order: the playback request takes it as it is, while the sendfile benchmark
    // converts it with htons.
    uint16_t port = 0;
    std::thread th;
    Sink()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // below reads it back.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 8);
        th = std::thread([this] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                // The thread captures the descriptor by value and nothing of the Sink, so it can
                // outlive the Sink. It ends when the sender closes or a read fails.
                std::thread([c] {
                    static thread_local char buf[1 << 16];
                    while (read(c, buf, sizeof buf) > 0) {
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~Sink()
    {
        // On Linux this makes the blocked accept return an error, which ends the accept loop.
        // Closing alone would not wake it, and the join would wait forever.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        th.join();
    }
};

void BM_DepPlayback(benchmark::State &state)
{
    Root root;
    Sink sink;
    configParams_t cfg{};
    DepMgr mgr;
    mgr.initForTest(&cfg);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    mgr.setSendHook([&](Id id, std::unique_ptr<dcp::DataElement>) {
        // An EventContent message from the manager is taken as the end of one transfer, and other
        // messages pass without being counted.
        if (id == Id::EventContent) {
            std::lock_guard<std::mutex> g(m);
            ++done;
            cv.notify_all();
        }
        return dcp::Status::Success;
    });
    dcp::ReceiveInfo<Id> info;
    info.protocolVersion = dcp::ProtocolVersion::v1;
    info.srcUID = 1;
    info.messageId = Id::ConnectionRequest;
    // Set before the connection request so that the request is accepted without a real pairing.
    // Later requests reuse info, and so come from the same sender.
    mgr.overridePairing(true);
    mgr.handleMessage(info, std::make_unique<dcp::XmlElement>("<r><uid>p</uid></r>"));
    for (auto _ : state) {
        auto e = std::make_unique<dcp::RKDepGetEventContentElement>();
        e->reid = "R-1";
        e->target.address = htonl(INADDR_LOOPBACK);
        e->target.port = sink.port;
        info.messageId = Id::GetEventContent;
        int before;
        {
            std::lock_guard<std::mutex> g(m);
            // Read before the request goes out. If the transfer ends before the wait begins, done
            // has already moved, say from 4 to 5, and the wait returns at once instead of missing
            // the signal.
            before = done;
        }
        mgr.handleMessage(info, std::move(e));
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done > before; });
    }
    // Called while the mutex, condition variable and counter still exist: they are declared after
    // mgr, so they are destroyed before it, and the hook refers to them.
    mgr.cleanup();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kEventBytes));
}
// Wall time, because the work is spread over threads that the CPU time of the benchmark thread
// would not include.
BENCHMARK(BM_DepPlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens a new connection and reopens the file in each iteration, so those costs are part of the
// measured time. An iteration ends once the kernel has taken the bytes, not when the sink has read
// them.
void BM_Sendfile(benchmark::State &state)
{
    Root root;
    Sink sink;
    const std::string path = root.dir + "/mnt/zel/1.ts";
    for (auto _ : state) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(sink.port);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t off = 0;
        // sendfile may take fewer bytes than asked and moves off by what it took: after a first
        // call of 4 MiB, the next asks for the remaining 12 MiB.
        while (off < static_cast<off_t>(kEventBytes))
            if (sendfile(s, f, &off, kEventBytes - static_cast<size_t>(off)) <= 0)
                break;
        close(f);
        close(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kEventBytes));
}
BENCHMARK(BM_Sendfile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
