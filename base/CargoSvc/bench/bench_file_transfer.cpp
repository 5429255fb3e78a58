// FileUploader::UploadFile of a 256 MiB file from tmpfs beside the curl
// command-line tool (curl -T) sending the same file to the same peer: HTTP
// to a receiver that discards the body, directly and through the stunnel
// pair (the base's tunnel, then a server-side stunnel), with the transfer
// trace on and off; FTP to pyftpdlib.
//
// Needs its own namespaces and runs its peers itself:
//   testing/isolate build/bench/base/CargoSvc/bench_file_transfer
#include "cargosvc/FileUploader.h"

#include "transfer_peers.h"
#include "zellib/StunnelConfig.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
#include "zeltest/temp_root.h"
#include "zeltest/tls.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using namespace transfertest;

namespace {

// Times the library's uploader and the curl tool on the same transfers, so that their rows can be
// compared pair by pair. The first benchmark to run builds the shared World through TheWorld,
// which writes the file and starts the servers and tunnels; each iteration then sends the whole
// file once. A benchmark skips with an error when World's ok is false. FileUploader keeps its
// settings and encryption state for the whole process, so the upload benchmarks set what they need
// before their loops.
constexpr size_t kFileSize = 256u << 20;
const char kReceiver[] = "http://127.0.0.4:8080/events/E1/clip.bin";
// Through the tunnel, curl connects to the local proxy port, so this host only appears in the
// request; the server-side stunnel passes the traffic to the receiver.
const char kTunnelReceiver[] = "http://127.0.0.2:8080/events/E1/clip.bin";

// Peers and the file, set up once for the whole run.
struct World {
    std::string dir, file, devnull = "/dev/null";
    HttpReceiver receiver;
    FtpServer ftp;
    // Stays false unless each setup step succeeds.
    bool ok = false;

    World()
    {
        dir = TempDir("bench");
        file = dir + "/clip.bin";
        {
            // The inner scope closes the stream, so the file is complete before anything reads it.
            std::ofstream out(file, std::ios::binary);
            const std::string block = Pattern(1 << 20);
            // The block is 1 MiB, so 256 rounds give exactly kFileSize; a block size that does not
            // divide it would leave the file short and fail the byte check in UploadOnce.
            for (size_t i = 0; i < kFileSize / block.size(); i++)
                out << block;
        }
        // A fresh tmpfs hides the host's /run, where both stunnels put their pid files. Mounting
        // needs privileges in a mount namespace of its own.
        if (mount("zelrun", "/run", "tmpfs", 0, "mode=0755") != 0) {
            fprintf(stderr, "mount /run: %s\n", strerror(errno));
            return;
        }
        // The chain stops at the first failure. The receiver comes before the tunnels because the
        // server-side stunnel forwards to it.
        ok = receiver.Start("127.0.0.4", 8080, "[]", "", true) && ftp.Start("127.0.0.2") && StartTunnels();
    }
    ~World()
    {
        // The stunnels detach into the background, so their pid files are the way to find them at
        // the end.
        for (const char *pidFile : {"/run/stunnel.pid", "/run/stunnel-server.pid"}) {
            std::ifstream in(pidFile);
            long pid = 0;
            in >> pid;
            // A missing or unreadable file leaves 0, and kill with pid 0 would signal this
            // process's own group; pid 1 is init.
            if (pid > 1)
                kill(static_cast<pid_t>(pid), SIGTERM);
        }
        // Gives the stunnels a moment to exit before their /run goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The lazy unmount succeeds even if a process still has a file open there.
        umount2("/run", MNT_DETACH);
        zeltest::RemoveTree(dir);
    }

    // The base's tunnel as the server list writes it (checking the server
    // against a test CA), and the server's.
    bool StartTunnels()
    {
        const std::string conf = dir + "/server.conf";
        const zeltest::TlsCert ca = zeltest::MakeTestCa(dir, "test-ca");
        // The certificate names the address the base's tunnel connects to, as checking the server
        // requires.
        const zeltest::TlsCert cert = zeltest::MakeServerCert(dir, "server", {"IP:127.0.0.2"}, ca);
        if (!cert.ok())
            return false;
        // With foreground off, stunnel returns once it has detached, so RunProgram does not block.
        WriteFile(conf, "pid = /run/stunnel-server.pid\nforeground = no\ncert = " + cert.cert +
                            "\nkey = " + cert.key + "\n[http]\naccept = 127.0.0.2:9145\nconnect = 127.0.0.4:8080\n");
        if (!zeltest::MakeDirs(zel::RootPath("/etc/stunnel")))
            return false;
        StunnelConfig base;
        base.setCaFile(ca.cert);
        // Traffic enters at local port 9045, crosses the encrypted link to port 9145 and leaves
        // there for the receiver on port 8080.
        base.addProtocol("httpdata", StunnelConfig::Client, StunnelConfig::Host("9045"),
                         StunnelConfig::Host("127.0.0.2", "9145"));
        if (!base.save())
            return false;
        std::string out;
        // A zero exit status alone does not show that the ports accept connections, so both are
        // waited for, or the first upload might be refused.
        return zel::RunProgram({"stunnel4", conf}, &out) == 0 &&
               zel::RunProgram({"stunnel4", zel::RootPath(StunnelConfig::kConfigPath)}, &out) == 0 &&
               WaitListening(9145, 10000) && WaitListening(9045, 10000);
    }
};

World *TheWorld()
{
    // Built on first use and only once. It is held by pointer, so no static destructor runs; main
    // deletes it.
    static World *w = [] {
        // World mounts over /run and binds fixed ports, so it must not be built outside the
        // isolated namespaces.
        if (!getenv("ZEL_ISOLATED")) {
            fprintf(stderr, "run under testing/isolate\n");
            exit(2);
        }
        return new World;
    }();
    return w;
}

void Settings(bool trace)
{
    TransferSettings s;
    s.verbose = trace;
    FileUploader::SetSettings(s);
}

// Standard error to /dev/null while tracing, so the terminal does not time it.
class QuietStderr {
public:
    QuietStderr()
    {
        // Keeps the original standard error open so that the destructor can put it back.
        saved_ = dup(2);
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // dup2 does not carry over close-on-exec, so descriptor 2 stays open in child programs.
        dup2(fd, 2);
        close(fd);
    }
    ~QuietStderr()
    {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

void UploadOnce(benchmark::State &state, const std::string &url)
{
    QuietStderr quiet;
    const TransferResult r = FileUploader::UploadFile(url, TheWorld()->file, nullptr);
    // The byte count is checked too, so that a short transfer reported as successful does not pass
    // as a fast one.
    if (r.status != 0 || r.bytes != static_cast<double>(kFileSize))
        state.SkipWithError("upload failed");
}

void CurlOnce(benchmark::State &state, std::vector<std::string> argv)
{
    std::string out;
    if (zel::RunProgram(argv, &out) != 0)
        state.SkipWithError("curl failed");
}

std::vector<std::string> CurlHttp(bool trace, bool proxied)
{
    // Default settings supply the same authorization token as the uploader's, which keeps the two
    // requests alike.
    const TransferSettings s;
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "--stderr", "/dev/null", "-T",
                                     TheWorld()->file, "-H", "Authorization: " + s.authorizationToken,
                                     "-H", "Accept: application/xml", "-H", "Content-Type: multipart/form-data",
                                     "--fail"};
    // The trace is still produced but goes to /dev/null, as it does for the uploader under
    // QuietStderr.
    if (trace)
        argv.push_back("-v");
    if (proxied) {
        argv.insert(argv.end(), {"-x", "localhost:9045", kTunnelReceiver});
    } else {
        // Overrides any proxy set in the environment, which would spoil the direct case.
        argv.insert(argv.end(), {"--noproxy", "*", kReceiver});
    }
    return argv;
}

void BM_UploadFileHttp(benchmark::State &state)
{
    const bool trace = state.range(0) != 0, proxied = state.range(1) != 0;
    if (!TheWorld()->ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    Settings(trace);
    FileUploader::SetEncryptionState(proxied ? FileUploader::EncryptionOn : FileUploader::EncryptionOff);
    for (auto _ : state)
        UploadOnce(state, proxied ? kTunnelReceiver : kReceiver);
    // Switched back off because the FTP benchmark does not set it.
    FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_CurlToolHttp(benchmark::State &state)
{
    const bool trace = state.range(0) != 0, proxied = state.range(1) != 0;
    if (!TheWorld()->ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    // Built outside the loop, so only running curl is timed; that includes starting its process on
    // each iteration.
    const auto argv = CurlHttp(trace, proxied);
    for (auto _ : state)
        CurlOnce(state, argv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_UploadFileFtp(benchmark::State &state)
{
    if (!TheWorld()->ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    Settings(state.range(0) != 0);
    for (auto _ : state)
        UploadOnce(state, FileUploader::FtpUrl("127.0.0.2", ".", "clip.bin"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_CurlToolFtp(benchmark::State &state)
{
    if (!TheWorld()->ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    // The default user and password are used here so that curl logs in with the library's own
    // defaults.
    const TransferSettings s;
    std::vector<std::string> argv = {"curl", "-sS", "--stderr", "/dev/null", "-T", TheWorld()->file, "--user",
                                     s.ftpUser + ":" + s.ftpPassword, "ftp://127.0.0.2/clip.bin"};
    if (state.range(0) != 0)
        argv.push_back("-v");
    for (auto _ : state)
        CurlOnce(state, argv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// args: trace, through the tunnel
BENCHMARK(BM_UploadFileHttp)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"trace", "tunnel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Four rows, one for each pair of trace and tunnel. Wall-clock time is used because much of the
// work happens in other processes, which this process's CPU time would leave out.
BENCHMARK(BM_CurlToolHttp)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"trace", "tunnel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_UploadFileFtp)->Arg(0)->Arg(1)->ArgName("trace")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToolFtp)->Arg(0)->Arg(1)->ArgName("trace")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the stunnels, unmounts /run and removes the temporary directory.
    delete TheWorld();
    return 0;
}
