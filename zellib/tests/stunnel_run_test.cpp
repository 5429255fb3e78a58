// The base's written configuration run by the real stunnel against an
// "openssl s_server" standing in for the upload server: with a certificate
// from the test CA the configuration names, bytes go both ways through the
// tunnel; a self-signed stranger, or the CA's certificate for another
// address, is refused in the handshake and nothing reaches it. Runs
// isolated: its own network, and a private /run for the file's
// "pid = /run/stunnel.pid".
#include "zellib/StunnelConfig.h"

#include "zelsys/root.h"
#include "zelsys/runner.h"

#include "zeltest/mounts.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"
#include "zeltest/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kServerPort = 4433;
constexpr int kAcceptPort = 5002;
const char kPidFile[] = "/run/stunnel.pid";

using Steady = std::chrono::steady_clock;

// A child with pipes on its standard input and output (its standard error
// joins the output).
struct Child {
    pid_t pid = -1;
    int in = -1;  // write end: the child's standard input
    int out = -1; // read end: the child's standard output
};

Child Spawn(const std::vector<std::string> &argv)
{
    int in[2], out[2];
    Child c;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return c;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Reads fd until text has arrived or the deadline passes.
bool ReadUntil(int fd, const std::string &text, std::string &got, std::chrono::milliseconds limit)
{
    const auto end = Steady::now() + limit;
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads fd until its peer closes or resets it (true) or the deadline
// passes; what arrived is in got.
bool EndsWithin(int fd, std::string &got, std::chrono::milliseconds limit)
{
    const auto end = Steady::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        got.append(buf, static_cast<size_t>(n));
    }
}

int ConnectLoopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

pid_t ReadPid(const std::string &path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool Gone(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        // ended, and waiting for the namespace's first process to reap it
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class StunnelRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        // the pid file's directory, private to this namespace
        run_ = std::make_unique<zeltest::PrivateMount>("/run", "0755");
        ASSERT_TRUE(run_->Ok()) << run_->Error();
        dir_ = zel::RootPath("/etc/stunnel");
        ASSERT_TRUE(zeltest::MakeDirs(dir_));
    }

    void TearDown() override
    {
        // no tunnel or server outlives the test, whatever failed
        pid_t pid = ReadPid(kPidFile);
        if (pid > 1 && kill(pid, SIGTERM) == 0)
            Gone(pid, std::chrono::seconds(5));
        if (server_.pid > 0) {
            kill(server_.pid, SIGKILL);
            waitpid(server_.pid, nullptr, 0);
            close(server_.in);
            close(server_.out);
        }
        run_.reset();
    }

    // The test CA, and the upload server's certificate for 127.0.0.1.
    void MakeCertificates()
    {
        std::string error;
        ca_ = zeltest::MakeTestCa(dir_, "test-ca", &error);
        ASSERT_TRUE(ca_.ok()) << error;
        server_cert_ = zeltest::MakeServerCert(dir_, "server", {"IP:127.0.0.1", "DNS:upload.test"}, ca_, &error);
        ASSERT_TRUE(server_cert_.ok()) << error;
    }

    // s_server on kServerPort with the certificate, for one connection.
    void StartServer(const zeltest::TlsCert &cert)
    {
        server_ = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(kServerPort), "-cert",
                         cert.cert, "-key", cert.key, "-quiet", "-naccept", "1"});
        ASSERT_GT(server_.pid, 0);
        const auto until = Steady::now() + std::chrono::seconds(30);
        while (!zeltest::TcpListening(kServerPort) && Steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(zeltest::TcpListening(kServerPort));
    }

    // The base's two services to the server on 127.0.0.1, checked against
    // the test CA, run by stunnel; returns its pid.
    pid_t StartTunnel()
    {
        StunnelConfig cfg;
        cfg.setCaFile(ca_.cert);
        cfg.addProtocol("uploadprotocol", StunnelConfig::Client, StunnelConfig::Host(std::to_string(kAcceptPort)),
                        StunnelConfig::Host("127.0.0.1", std::to_string(kServerPort)));
        cfg.addProtocol("httpdata", StunnelConfig::Client, StunnelConfig::Host("5080"),
                        StunnelConfig::Host("127.0.0.1", "4480"));
        EXPECT_TRUE(cfg.save());

        // foreground = no: stunnel detaches and writes its pid file
        EXPECT_EQ(zel::RunProgram({"stunnel4", zel::RootPath(StunnelConfig::kConfigPath)}), 0);
        const auto until = Steady::now() + std::chrono::seconds(30);
        while ((ReadPid(kPidFile) <= 0 || !zeltest::TcpListening(kAcceptPort)) && Steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ReadPid(kPidFile);
    }

    std::unique_ptr<zeltest::PrivateMount> run_;
    std::string dir_;
    Child server_;
    zeltest::TlsCert ca_;
    zeltest::TlsCert server_cert_;
};

TEST_F(StunnelRun, BaseTunnelCarriesBytesBothWays)
{
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    ASSERT_NO_FATAL_FAILURE(StartServer(server_cert_));
    const pid_t pid = StartTunnel();
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(zeltest::TcpListening(5080));

    int s = ConnectLoopback(kAcceptPort);
    ASSERT_GE(s, 0);
    const std::string up = "upload request from the base\n";
    ASSERT_EQ(write(s, up.data(), up.size()), static_cast<ssize_t>(up.size()));
    std::string atServer;
    EXPECT_TRUE(ReadUntil(server_.out, up, atServer, std::chrono::seconds(30))) << atServer;

    const std::string down = "answer of the upload server\n";
    ASSERT_EQ(write(server_.in, down.data(), down.size()), static_cast<ssize_t>(down.size()));
    std::string atBase;
    EXPECT_TRUE(ReadUntil(s, down, atBase, std::chrono::seconds(30))) << atBase;
    close(s);

    // stopped by the pid it wrote
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(Gone(pid, std::chrono::seconds(30)));
    EXPECT_FALSE(zeltest::TcpListening(kAcceptPort));
}

// A server whose certificate the test CA did not issue, or issued for
// another address, gets no byte: the tunnel ends the handshake with an
// alert and closes the base's connection.
TEST_F(StunnelRun, TunnelRefusesAServerItCannotVerify)
{
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    struct Row {
        const char *what;
        bool selfSigned;
        std::vector<std::string> altNames;
        const char *alert; // what s_server hears
    };
    const Row kRows[] = {
        {"self-signed stranger with the server's names", true, {"IP:127.0.0.1", "DNS:upload.test"},
         "alert unknown ca"},
        {"the test CA's certificate for another address", false, {"IP:127.0.0.2", "DNS:upload.test"}, "alert"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        std::string error;
        const zeltest::TlsCert cert =
            zeltest::MakeServerCert(dir_, row.selfSigned ? "stranger" : "other", row.altNames,
                                    row.selfSigned ? zeltest::TlsCert() : ca_, &error);
        ASSERT_TRUE(cert.ok()) << error;
        ASSERT_NO_FATAL_FAILURE(StartServer(cert));
        const pid_t pid = StartTunnel();
        ASSERT_GT(pid, 1);

        int s = ConnectLoopback(kAcceptPort);
        ASSERT_GE(s, 0);
        const std::string up = "evidence that must not leave\n";
        ASSERT_EQ(write(s, up.data(), up.size()), static_cast<ssize_t>(up.size()));
        std::string atServer;
        EXPECT_TRUE(ReadUntil(server_.out, row.alert, atServer, std::chrono::seconds(20))) << atServer;
        EXPECT_EQ(atServer.find(up), std::string::npos) << atServer;
        // the base's connection ends (closed or reset), nothing came back
        std::string atBase;
        EXPECT_TRUE(EndsWithin(s, atBase, std::chrono::seconds(20))) << "still open";
        EXPECT_EQ(atBase, "");
        close(s);

        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(Gone(pid, std::chrono::seconds(5)));
        kill(server_.pid, SIGKILL);
        waitpid(server_.pid, nullptr, 0);
        close(server_.in);
        close(server_.out);
        server_ = Child();
    }
}

} // namespace
