// The switch's TLS tunnel set-up with Debian's runsv supervising stunnel4
// (accepted and carrying bytes to a server-side stunnel4 in a second
// namespace whose certificate comes from the test CA the switch is given;
// a self-signed stranger there gets nothing), and the upgrade installation
// on its own thread with packages made by zip, a script stub and a stand-in
// for the switch's DCP manager.
#include "archives.h"
#include "fakeproc/fakeproc.h"
#include "log_capture.h"
#include "poehub/IpcMsgType.h"
#include "poehubsvc/Tunnel.h"
#include "poehubsvc/Upgrade.h"
#include "zeltest/launcher.h"
#include "zeltest/mounts.h"
#include "zeltest/netns.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"
#include "zeltest/tls.h"
#include "zelsys/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zeltest::Daemon;
using zeltest::LaunchOptions;

const std::string kConf = "/etc/stunnel/stunnel.conf";
const std::string kHeader = "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n\npid = /run/stunnel.pid\n"
                            "foreground = quiet\n\n";

// A client service to the server at address, checked against the system
// bundle.
std::string service(const std::string &name, const std::string &accept, const std::string &address,
                    const std::string &port)
{
    return "[" + name + "]\nclient = yes\naccept = " + accept + "\nconnect = " + address + ":" + port +
           "\nverifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckIP = " + address + "\n\n";
}

int connectTo(const std::string &address, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string readSome(int fd, size_t want, int timeoutMs = 10000)
{
    std::string got;
    char buf[256];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The switch side: stunnel4 as the runit service "stunnel" under the root,
// down until the set-up starts it; /run private to the test.
class SwitchTunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        run_ = std::make_unique<zeltest::PrivateMount>("/run", "0755");
        ASSERT_TRUE(run_->Ok()) << run_->Error();
        std::string svc = root.path() + "/var/service/stunnel";
        zeltest::MakeDirs(svc);
        zeltest::MakeDirs(root.path() + "/etc/stunnel");
        std::ofstream(svc + "/run") << "#!/bin/sh\nexec /usr/bin/stunnel4 " << root.file(kConf) << "\n";
        chmod((svc + "/run").c_str(), 0755);
        std::ofstream(svc + "/down").flush();
        LaunchOptions o;
        o.args = {svc};
        runsv = std::make_unique<Daemon>("/usr/bin/runsv", o);
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read("/var/service/stunnel/supervise/stat") == "down\n"; }));
    }
    void TearDown() override
    {
        // runsv takes TERM as "x": it stops stunnel, then ends
        if (runsv) {
            runsv->Signal(SIGTERM);
            EXPECT_NE(-1, runsv->Wait(30000)) << "runsv ends on TERM";
        }
        runsv.reset();
        EXPECT_TRUE(zeltest::WaitUntil(30000, [] { return !zeltest::TcpListening(5002) && !zeltest::TcpListening(5003); }))
            << "stunnel still listening";
        unsetenv(kTunnelCaFileVariable);
        run_.reset();
    }

    // The upload server in a second namespace: a server-side stunnel on
    // 5002 and 9145 with the certificate, forwarding to plain listeners
    // there (plain[0] upload protocol, plain[1] HTTP data).
    void StartServer(const zeltest::TlsCert &cert)
    {
        server = std::make_unique<zeltest::PeerNamespace>("zsw0", "169.254.30.1", "zsrv0", "169.254.30.2");
        ASSERT_TRUE(server->Ok());
        for (int i = 0; i < 2; ++i) {
            plain[i] = server->Socket(SOCK_STREAM);
            ASSERT_GE(plain[i], 0);
            int one = 1;
            setsockopt(plain[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(i == 0 ? 15002 : 19145));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, bind(plain[i], reinterpret_cast<sockaddr *>(&a), sizeof a));
            ASSERT_EQ(0, listen(plain[i], 2));
        }
        std::string serverConf = root.path() + "/server.conf";
        std::ofstream(serverConf) << "pid = " << root.path() << "/server.pid\nforeground = yes\n"
                                  << "[upload]\ncert = " << cert.cert << "\nkey = " << cert.key
                                  << "\naccept = 5002\nconnect = 127.0.0.1:15002\n"
                                  << "[http]\ncert = " << cert.cert << "\nkey = " << cert.key
                                  << "\naccept = 9145\nconnect = 127.0.0.1:19145\n";
        LaunchOptions o;
        o.args = {serverConf};
        o.netns = server->Path();
        serverTunnel = std::make_unique<Daemon>("/usr/bin/stunnel4", o);
        ASSERT_TRUE(
            zeltest::WaitUntil(30000, [&] { return zeltest::ReadFile(root.path() + "/server.pid").size() > 0; }))
            << serverTunnel->Log();
    }

    // The test CA, given to the switch through its setting.
    void MakeCa()
    {
        std::string error;
        ca = zeltest::MakeTestCa(root.path(), "test-ca", &error);
        ASSERT_TRUE(ca.ok()) << error;
        setenv(kTunnelCaFileVariable, ca.cert.c_str(), 1);
    }

    std::string stat() const { return root.read("/var/service/stunnel/supervise/stat"); }
    // runsv took every control command written before (a stop or start
    // among them): it takes them in order, and shows a pause written now
    // in "stat" only after them. The service goes on at once.
    void supervisorCaughtUp() const
    {
        auto control = [&](const char *c) {
            int fd = open(root.file("/var/service/stunnel/supervise/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(1, write(fd, c, 1));
            close(fd);
        };
        control("p");
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return stat().find(", paused") != std::string::npos; })) << stat();
        control("c");
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return stat().find(", paused") == std::string::npos; })) << stat();
    }
    std::string pid() const { return root.read("/var/service/stunnel/supervise/pid"); }
    bool up(std::vector<int> ports) const
    {
        return zeltest::WaitUntil(30000, [&] {
            for (int p : ports)
                if (!zeltest::TcpListening(p))
                    return false;
            return stat() == "run\n";
        });
    }

    zeltest::TempRoot root;
    std::unique_ptr<zeltest::PrivateMount> run_;
    std::unique_ptr<Daemon> runsv;
    zeltest::TlsCert ca;
    // declared after runsv: the server goes first
    std::unique_ptr<zeltest::PeerNamespace> server;
    std::unique_ptr<Daemon> serverTunnel;
    int plain[2] = {-1, -1};

public:
    ~SwitchTunnel() override
    {
        serverTunnel.reset();
        for (int fd : plain)
            if (fd >= 0)
                close(fd);
    }
};

TEST_F(SwitchTunnel, ServicesPerBaseAcceptedByStunnel)
{
    // unset: the system bundle, which stunnel loads
    unsetenv(kTunnelCaFileVariable);
    SetupStunnelConfiguration("127.0.0.1", 3);
    EXPECT_EQ(kHeader + service("uploadprotocolBS1-1", "5002", "127.0.0.1", "5002") +
                  service("httpdataBS1-1", "9046", "127.0.0.1", "9145"),
              root.read(kConf));
    ASSERT_TRUE(up({5002, 9046})) << "stunnel started: " << stat();
    std::string first = pid();

    // base 1 again: only base 1's addresses change (the file names a
    // service by its slot); stunnel restarted
    SetupStunnelConfiguration("127.0.0.2", 3);
    EXPECT_EQ(kHeader + service("uploadprotocolBS1-1", "5002", "127.0.0.2", "5002") +
                  service("httpdataBS1-1", "9046", "127.0.0.2", "9145"),
              root.read(kConf));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !pid().empty() && pid() != first; })) << "restarted";
    ASSERT_TRUE(up({5002, 9046}));

    SetupStunnelConfiguration("127.0.0.3", 4);
    std::string both = kHeader + service("uploadprotocolBS1-1", "5002", "127.0.0.2", "5002") +
                       service("httpdataBS1-1", "9046", "127.0.0.2", "9145") +
                       service("uploadprotocolBS2-1", "5003", "127.0.0.3", "5002") +
                       service("httpdataBS2-1", "9047", "127.0.0.3", "9145");
    EXPECT_EQ(both, root.read(kConf));
    ASSERT_TRUE(up({5002, 9046, 5003, 9047}));

    // other states touch nothing
    std::string running = pid();
    for (uint8_t state : {5, 2, 0, 1}) {
        SetupStunnelConfiguration("127.0.0.9", state);
        EXPECT_EQ(both, root.read(kConf)) << int(state);
    }
    supervisorCaughtUp();
    EXPECT_EQ(running, pid());
    EXPECT_EQ("run\n", stat());

    // emptied (state 3 with 0.0.0.0): the next set-up writes the header again
    ClearStunnelConfiguration();
    EXPECT_EQ("", root.read(kConf));
    SetupStunnelConfiguration("127.0.0.4", 4);
    EXPECT_EQ(kHeader + service("uploadprotocolBS2-1", "5003", "127.0.0.4", "5002") +
                  service("httpdataBS2-1", "9047", "127.0.0.4", "9145"),
              root.read(kConf));
}

TEST_F(SwitchTunnel, BytesReachTheServerOverTls)
{
    ASSERT_NO_FATAL_FAILURE(MakeCa());
    std::string error;
    const zeltest::TlsCert cert =
        zeltest::MakeServerCert(root.path(), "server", {"IP:169.254.30.2", "DNS:upload.test"}, ca, &error);
    ASSERT_TRUE(cert.ok()) << error;
    ASSERT_NO_FATAL_FAILURE(StartServer(cert));

    SetupStunnelConfiguration(server->PeerAddress(), 3);
    EXPECT_NE(root.read(kConf).find("CAfile = " + ca.cert + "\ncheckIP = 169.254.30.2\n"), std::string::npos)
        << root.read(kConf);
    ASSERT_TRUE(up({5002, 9046}));

    const char *what[2] = {"upload protocol", "http data"};
    for (int i = 0; i < 2; ++i) {
        int c = connectTo("127.0.0.1", i == 0 ? 5002 : 9046);
        ASSERT_GE(c, 0);
        std::string hello = std::string("hello over ") + what[i];
        ASSERT_EQ(static_cast<ssize_t>(hello.size()), write(c, hello.data(), hello.size()));
        pollfd p{plain[i], POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000)) << what[i] << ": " << serverTunnel->Log();
        int in = accept(plain[i], nullptr, nullptr);
        ASSERT_GE(in, 0);
        EXPECT_EQ(hello, readSome(in, hello.size()));
        ASSERT_EQ(2, write(in, "ok", 2));
        EXPECT_EQ("ok", readSome(c, 2));
        close(in);
        close(c);
    }
}

// A server at the address with a self-signed certificate of the same
// names: the switch's stunnel ends each handshake with "unknown CA", the
// server side never connects on, and the base's connection is closed.
TEST_F(SwitchTunnel, SelfSignedStrangerGetsNothing)
{
    ASSERT_NO_FATAL_FAILURE(MakeCa());
    std::string error;
    const zeltest::TlsCert stranger =
        zeltest::MakeServerCert(root.path(), "stranger", {"IP:169.254.30.2", "DNS:upload.test"}, {}, &error);
    ASSERT_TRUE(stranger.ok()) << error;
    ASSERT_NO_FATAL_FAILURE(StartServer(stranger));

    SetupStunnelConfiguration(server->PeerAddress(), 3);
    ASSERT_TRUE(up({5002, 9046}));

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int c = connectTo("127.0.0.1", i == 0 ? 5002 : 9046);
        ASSERT_GE(c, 0);
        const std::string evidence = "evidence that must not leave";
        // taken whole, or refused when the tunnel's refusal already closed
        // the stream: either way it must not reach the server
        const ssize_t n = send(c, evidence.data(), evidence.size(), MSG_NOSIGNAL);
        const int err = errno;
        ASSERT_TRUE(n == static_cast<ssize_t>(evidence.size()) || (n < 0 && (err == EPIPE || err == ECONNRESET)))
            << n << " " << strerror(err);
        // the server side hears the refusal, then the base's end closes
        ASSERT_TRUE(serverTunnel->WaitLog("alert unknown ca", 30000, i + 1)) << serverTunnel->Log();
        EXPECT_EQ("", readSome(c, 1, 20000));
        pollfd p{c, POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 0)) << "the base's connection is still open";
        close(c);
        // a handshake never finished: nothing was forwarded
        pollfd q{plain[i], POLLIN, 0};
        EXPECT_EQ(0, poll(&q, 1, 0));
    }
    EXPECT_EQ(std::string::npos, serverTunnel->Log().find("evidence")) << serverTunnel->Log();
}

// The upgrade thread, driven as the main loop drives it.
class SwitchUpgrade : public ::testing::Test {
protected:
    SwitchUpgrade() { stubs.Add("upgrade.sh"); }

    ZelMsgBase request(const std::string &path)
    {
        ZelMsgBase m(static_cast<uint16_t>(IpcMsgType::UPGRADE_POEHUB));
        ZelMsgSetPayloadText(m, 0, 127, path);
        m.length = 6 + 127;
        return m;
    }
    // Runs completion checks until the upgrade is over.
    void finish()
    {
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
            CheckUpgradeDone(state);
            return !state.inProgress;
        }));
    }
    // Everything the upgrade sent so far has reached the stand-in: a message
    // it sends to its own queue now arrives behind it.
    void drained()
    {
        const size_t from = dcp.Received().size();
        ASSERT_TRUE(dcp.Command("send PeerBroker 0 -"));
        ASSERT_GE(dcp.WaitForId(0, from), 0);
    }
    size_t configStates() const
    {
        size_t n = 0;
        for (const auto &m : dcp.Received())
            n += m.id == static_cast<int>(IpcMsgType::UPDATE_DEVICE_CONFIG_STATE) && m.payload.empty();
        return n;
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    zeltest::ZelProc dcp{"PeerBroker"};
    upgtest::ArchiveDir archives;
    SyslogCapture log;
    UpgradeState state;
};

TEST_F(SwitchUpgrade, ANewerPackageIsInstalledBetweenTwoNotices)
{
    for (int status : {0, 1}) {
        stubs.Add("upgrade.sh", status, "script says " + std::to_string(status) + "\n");
        std::string pkg = archives.Zip("poehub 1-4-0-43.zip", upgtest::Manifest("1-4-0-43"));
        ::unlink(root.file("/tmp/upgrade_pending").c_str());
        size_t before = configStates();
        HandleUpgradeRequest(state, request(pkg));
        EXPECT_TRUE(state.inProgress);
        finish();
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return configStates() >= before + 2; })) << status;
        drained(); // the thread ended: a third would be in the queue ahead
        EXPECT_EQ(before + 2, configStates()) << "two notices whatever the script's result";
        EXPECT_EQ(1u, log.count("Upgrade File = " + pkg));
        EXPECT_EQ("1-4-0-43", root.read("/tmp/upgrade_staged"));
        log.clear();
    }
    auto calls = stubs.Calls("upgrade.sh");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(std::vector<std::string>{archives.dir() + "/poehub 1-4-0-43.zip"}, calls[0]) << "one argument";
}

TEST_F(SwitchUpgrade, RefusalsAndBadPackages)
{
    struct Case {
        const char *what;
        std::string path;
        const char *line; // logged before "Error in upgrade"
    } cases[] = {
        {"same version", archives.Zip("same.zip", upgtest::Manifest("1-4-0-42")), "will not reinstall"},
        {"older", archives.Zip("old.zip", upgtest::Manifest("1-3-9-99")), "will not downgrade"},
        {"no manifest", archives.Zip("nomanifest.zip", "x", "readme.txt"), "Upgrade package is invalid"},
        {"missing", archives.dir() + "/missing.zip", "Upgrade package is invalid"},
        {"not zip", archives.File("plain.zip", "not an archive"), "Upgrade package is invalid"},
    };
    for (const auto &c : cases) {
        log.clear();
        HandleUpgradeRequest(state, request(c.path));
        finish();
        EXPECT_EQ(1u, log.count(c.line)) << c.what;
        EXPECT_EQ(1u, log.count("Error in upgrade")) << c.what;
        EXPECT_EQ(0u, log.count("Successfully upgraded")) << c.what;
    }
    drained();
    EXPECT_EQ(0u, configStates());
    EXPECT_TRUE(stubs.Calls("upgrade.sh").empty());
}

TEST_F(SwitchUpgrade, TheRejectMarkerAndARunningUpgradeRefuseRequests)
{
    std::string pkg = archives.Zip("new.zip", upgtest::Manifest("1-4-0-50"));
    root.write("/var/zel/persist/UpgradeReject", "");
    HandleUpgradeRequest(state, request(pkg));
    EXPECT_FALSE(state.inProgress);
    EXPECT_FALSE(state.thread);
    EXPECT_EQ(1u, log.count("Rejecting upgrade due to override"));
    ::unlink(root.file("/var/zel/persist/UpgradeReject").c_str());

    HandleUpgradeRequest(state, request(pkg));
    HandleUpgradeRequest(state, request(pkg));
    EXPECT_EQ(1u, log.count("Upgrade already in progress, ignore this one"));
    finish();
    EXPECT_EQ(1u, log.count("Successfully upgraded"));
    EXPECT_EQ(1u, stubs.Calls("upgrade.sh").size());
}

TEST_F(SwitchUpgrade, APathFillingItsFieldIsReadWithinIt)
{
    ZelMsgBase m(static_cast<uint16_t>(IpcMsgType::UPGRADE_POEHUB));
    memset(m.payload, 'a', sizeof m.payload);
    m.payload[0] = '/';
    m.length = 6 + 128;
    HandleUpgradeRequest(state, m);
    EXPECT_EQ(127u, state.packagePath.size());
    finish();
    EXPECT_EQ(1u, log.count("Upgrade package is invalid"));
}

} // namespace
