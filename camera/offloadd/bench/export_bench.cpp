// An FTP export of a large event file over loopback through the export
// thread, beside the curl command-line tool uploading the same file to the
// same server (pyftpdlib run by Debian's python3 on a free port).
#include "offloadd.h"

#include "zelsys/runner.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Compares two ways of uploading one 64 MiB file to a local FTP server: the export thread driven
// through its job state, and a curl process per upload. Both benchmarks share one Setup, built on
// first use, which lays out a temporary root, starts the server, restores the staged file list and
// then starts the thread. The export benchmark sets the parameters, requests the job with state 1,
// polls for a result, acknowledges it with 6 and waits for 0 before the next round. Either
// benchmark is skipped when Setup did not reach ok.
constexpr size_t kFileBytes = 64u << 20;

const char kFtpPy[] = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
auth = DummyAuthorizer()
auth.add_user('cam', 'secret', sys.argv[2], perm='elradfmwMT')
FTPHandler.authorizer = auth
logging.disable(logging.CRITICAL)
FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()
)PY";

struct Setup {
    std::string root, file, server;
    // The initial -1 here and 0 in thread mean "not started"; the destructor tests them, so a
    // constructor that returned early is still torn down correctly.
    pid_t ftp = -1;
    pthread_t thread = 0;
    bool ok = false;

    Setup()
    {
        char tmpl[] = "/tmp/offloadd_bench.XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        root = tmpl;
        setenv("ZEL_ROOT", root.c_str(), 1);
        // Parents come before their children because mkdir creates one level at a time.
        for (const char *d : {"/mnt", "/mnt/zel", "/etc", "/var", "/var/zel", "/ftp", "/ftp/up"})
            mkdir((root + d).c_str(), 0755);
        file = root + "/mnt/zel/big.ts";
        {
            // The inner block closes this stream, flushing the last buffered bytes before anything
            // reads the file. The loop writes 64 chunks of 1 MiB.
            std::ofstream out(file, std::ios::binary);
            std::string chunk(1 << 20, 'x');
            for (size_t i = 0; i < kFileBytes / chunk.size(); ++i)
                out << chunk;
            std::ofstream(root + "/etc/offloadd.conf") << "ftp_user=cam\nftp_password=secret\n";
            std::ofstream(root + "/ftp.py") << kFtpPy;
            // R1 and big.ts must match the names looked up in BM_OffloaddFtpExport, and the size
            // must equal what was written above.
            std::ofstream(root + "/var/zel/staged.lst")
                << "event R1 ev.xml 0\nfile R1 big.ts " << kFileBytes << " 0 -1 h\n";
        }
        int port = freePort();
        server = "127.0.0.1:" + std::to_string(port);
        ftp = zel::StartProgram({"/usr/bin/python3", root + "/ftp.py", std::to_string(port), root + "/ftp"});
        // Python needs time to start, so the port is probed up to 100 times, 50 ms apart, about
        // five seconds of sleeping.
        for (int i = 0; i < 100 && !listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RestoreStagedFileList();
        // The short circuit keeps the thread from starting when no server answers.
        ok = listening(port) && Txr_ExportThread(&thread, server.c_str()) == 0;
        for (int i = 0; ok && i < 100 && jobState(g_FileExportState) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Setup()
    {
        // The thread stops before its server is killed, and the directory goes last, once neither
        // uses it.
        if (thread)
            stopTxrThreads(&thread, 1);
        if (ftp > 0) {
            kill(ftp, SIGTERM);
            waitpid(ftp, nullptr, 0);
        }
        zel::RunProgram({"rm", "-rf", root});
    }
    static int freePort()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        // sin_port stays 0, so the kernel picks an unused port at bind, and getsockname reads it
        // back.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    static bool listening(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

void BM_OffloaddFtpExport(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("no FTP server or export thread");
        return;
    }
    const txrFileNode_t *node = Txr_FindFileNode("big.ts", "R1");
    for (auto _ : state) {
        // The parameters must be in place before state 1 requests the job.
        Txr_SetFileExportParameters(node, "up", false);
        setJobState(g_FileExportState, 1);
        int st;
        // State 0 counts as still waiting, like 1; st keeps the value that ended the loop for the
        // check below.
        while ((st = jobState(g_FileExportState)) == 1 || st == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setJobState(g_FileExportState, 6);
        if (st != 2) {
            state.SkipWithError(exportErrorText());
            return;
        }
        // This wait for idle is inside the timed loop, so it counts towards the result.
        while (jobState(g_FileExportState) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
// Real time is reported because the transfer runs in another thread, whose work the benchmark
// thread's CPU time would not show.
BENCHMARK(BM_OffloaddFtpExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolFtpUpload(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("no FTP server");
        return;
    }
    for (auto _ : state) {
        // Each iteration also pays for starting a curl process, and every upload goes to the same
        // remote name.
        if (zel::RunProgram({"curl", "-s", "-T", s.file, "-u", "cam:secret", "ftp://" + s.server + "/up/curl.ts"}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlToolFtpUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
