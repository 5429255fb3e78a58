// The server list with the real stunnel4 on both ends. A systemctl
// stand-in in the stub directory starts the base's stunnel on the rooted
// configuration for "restart stunnel" and sends it SIGHUP for the reload.
// A server-side stunnel accepts TLS on 127.0.0.2 and 127.0.0.3 (ports 5002
// and 9145) and forwards to upload servers and an HTTP receiver listening on
// 127.0.0.4 and 127.0.0.5, where the base never connects directly: a session
// and a PUT arrive there only through the tunnel. Its certificates, made by
// openssl at test time, come from a test CA that the base is given through
// its setting (for 127.0.0.2 by address, for 127.0.0.3 by the name
// "upload-b.test" alone), or are a self-signed stranger's, which the base
// refuses.
#include "cargosvc/FileUploader.h"
#include "cargosvc/ServerConfigManager.h"

#include "log_capture.h"
#include "transfer_peers.h"
#include "upload_server_peer.h"
#include "uploadproto/ProtoClient.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/mounts.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"
#include "zeltest/tls.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using namespace transfertest;

namespace {

const char kClientPid[] = "/run/stunnel.pid";
const char kServerPid[] = "/run/stunnel-server.pid";

pid_t ReadPid(const std::string &path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

void StopByPidFile(const std::string &path)
{
    const pid_t pid = ReadPid(path);
    if (pid <= 1 || kill(pid, SIGTERM) != 0)
        return;
    for (int i = 0; i < 250 && kill(pid, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class NullBase : public ProtoClientBaseInterface {
public:
    void log(Error_t, const std::string &) override {}
    std::string updateSoftware(const std::string &, const std::string &) override { return ""; }
    std::string updateConfig(const std::string &) override { return ""; }
    void updateDateTime(const std::string &) override {}
};

class NoEvents : public ProtoClientDvrInterface {
public:
    void destroySession() override {}
    std::string getEventIdByIndex(int) override { return ""; }
    std::string getEventXmlById(const std::string &) override { return ""; }
    int64_t uploadFile(ProtoVersion_t, const std::string &, const std::string &) override { return 0; }
    std::string deleteEvent(const std::string &) override { return ""; }
};

// The server's side of a greeting: the device's OK, then OK_ACK.
std::string Greeting(const std::string &address)
{
    return "{\"address\": \"" + address +
           "\", \"port\": 6001, \"limit\": 30, \"steps\": [[\"expect\", \"OK\"], "
           "[\"send\", \"<msg req=\\\"OK_ACK\\\" protocolVersion=\\\"2.3\\\"/>\"], [\"idle\", 0.3]]}";
}

class StunnelTunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        run_ = std::make_unique<zeltest::PrivateMount>("/run", "0755");
        ASSERT_TRUE(run_->Ok()) << run_->Error();
        ASSERT_TRUE(BindHosts("127.0.0.3 upload-b.test\n"));
        ASSERT_TRUE(zeltest::MakeDirs(zel::RootPath("/etc/stunnel")));
        LogClient::Instance()->Level(0xFFFFFFFF);
        keys_ = TempDir("keys");
        WriteSystemctl();
    }
    void TearDown() override
    {
        StopByPidFile(kClientPid);
        StopByPidFile(kServerPid);
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        LogClient::Instance()->Level(kDefaultLogMask);
        unsetenv(ServerConfigManager::StunnelManager::kCaFileVariable);
        zeltest::RemoveTree(keys_);
        run_.reset();
    }

    // Records its arguments as the recording stubs do, then acts.
    void WriteSystemctl()
    {
        const std::string path = stubs_.dir() + "/systemctl";
        std::ofstream f(path);
        f << "#!/bin/sh\n"
             "{ first=1; for a in \"$@\"; do if [ $first -eq 0 ]; then printf '\\037'; fi; printf '%s' \"$a\"; "
             "first=0; done; printf '\\n'; } >> \"$ZEL_STUB_DIR/systemctl.calls\"\n"
             "case \"$*\" in\n"
             "'restart stunnel')\n"
             "  if [ -s /run/stunnel.pid ]; then kill \"$(cat /run/stunnel.pid)\"; sleep 0.2; fi\n"
             "  exec stunnel4 \"$ZEL_ROOT/etc/stunnel/stunnel.conf\" ;;\n"
             "'-s HUP kill stunnel')\n"
             "  exec kill -HUP \"$(cat /run/stunnel.pid)\" ;;\n"
             "esac\n"
             "exit 1\n";
        f.close();
        chmod(path.c_str(), 0755);
    }

    // The test CA, named in the base's setting, and the servers'
    // certificates: 127.0.0.2 by its address, 127.0.0.3 by its name alone.
    void MakeCertificates()
    {
        std::string error;
        ca_ = zeltest::MakeTestCa(keys_, "test-ca", &error);
        ASSERT_TRUE(ca_.ok()) << error;
        serverA_ = zeltest::MakeServerCert(keys_, "server-a", {"IP:127.0.0.2"}, ca_, &error);
        ASSERT_TRUE(serverA_.ok()) << error;
        serverB_ = zeltest::MakeServerCert(keys_, "server-b", {"DNS:upload-b.test"}, ca_, &error);
        ASSERT_TRUE(serverB_.ok()) << error;
        setenv(ServerConfigManager::StunnelManager::kCaFileVariable, ca_.cert.c_str(), 1);
    }

    // The server side, logging to ServerLog(): 127.0.0.2 shows certificate
    // a, 127.0.0.3 certificate b.
    bool StartServerTunnel(const zeltest::TlsCert &a, const zeltest::TlsCert &b)
    {
        const std::string conf = keys_ + "/server.conf";
        const std::string certA = "cert = " + a.cert + "\nkey = " + a.key + "\n";
        const std::string certB = "cert = " + b.cert + "\nkey = " + b.key + "\n";
        WriteFile(conf, "pid = " + std::string(kServerPid) + "\nforeground = no\noutput = " + ServerLog() +
                            "\n"
                            "[upload-a]\n" +
                            certA +
                            "accept = 127.0.0.2:5002\nconnect = 127.0.0.4:6001\n"
                            "[http-a]\n" +
                            certA +
                            "accept = 127.0.0.2:9145\nconnect = 127.0.0.4:8080\n"
                            "[upload-b]\n" +
                            certB +
                            "accept = 127.0.0.3:5002\nconnect = 127.0.0.5:6001\n"
                            "[http-b]\n" +
                            certB + "accept = 127.0.0.3:9145\nconnect = 127.0.0.4:8080\n");
        std::string out;
        if (zel::RunProgram({"stunnel4", conf}, &out) != 0)
            return false;
        return WaitListening(5002, 10000) && WaitListening(9145, 10000);
    }
    std::string ServerLog() const { return keys_ + "/server.log"; }

    // One greeting through 127.0.0.1:5001; retried while the tunnel does
    // not lead to the server yet (a reload in progress).
    bool Session(prototest::UploadServer &server, const std::string &ip, int port)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            ProtoClient client(PROTO_VERSION_2_3, 5, "cfg-1", "3.0.1", "dvr-7", "SN77", "base-A", true);
            if (client.connect(ip, port)) {
                client.registerBaseCallbacks(std::make_shared<NullBase>());
                client.registerDvrCallbacks(std::make_shared<NoEvents>());
                const auto stepEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (std::chrono::steady_clock::now() < stepEnd) {
                    const int r = client.executeSingle();
                    if (r == Failed || r == Disconnected || r == Complete)
                        break;
                    if (server.Wait(0) == 0)
                        return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            if (server.Wait(0) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::unique_ptr<zeltest::PrivateMount> run_;
    std::string keys_;
    zeltest::TlsCert ca_, serverA_, serverB_;
    zeltest::StubDir stubs_;
    SyslogCapture log_;
};

TEST_F(StunnelTunnelTest, SessionsAndUploadsOnlyThroughTls)
{
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    ASSERT_TRUE(StartServerTunnel(serverA_, serverB_));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.4", 8080));
    prototest::UploadServer serverA, serverB;
    ASSERT_TRUE(serverA.Start(Greeting("127.0.0.4")));
    ASSERT_TRUE(serverB.Start(Greeting("127.0.0.5")));

    ServerConfigManager m;
    m.addIpAddress(Priority::Primary, "127.0.0.2");
    m.addHostName(Priority::Secondary, "upload-b.test");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    ASSERT_EQ(1u, stubs_.Calls("systemctl").size());
    ASSERT_TRUE(WaitListening(5001, 10000)) << "the base's stunnel did not start";
    ASSERT_TRUE(WaitListening(9045, 10000));
    // stunnel writes its pid file once it runs in the background
    pid_t tunnelPid = 0;
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return (tunnelPid = ReadPid(kClientPid)) > 1; }));

    ASSERT_EQ("127.0.0.1", m.getCurrentIp());
    EXPECT_TRUE(Session(serverA, m.getCurrentIp(), m.getCurrentPort())) << serverA.Failure();
    ASSERT_FALSE(serverA.Received().empty());
    EXPECT_EQ("OK", serverA.Received()[0].req());

    // the URL's host has no listener: only the proxy leads to the receiver
    const std::string content = Pattern(300000, 9);
    const std::string file = keys_ + "/clip.bin";
    ASSERT_TRUE(WriteFile(file, content));
    const TransferResult r = FileUploader::UploadFile("http://127.0.0.2:8080/events/E1/clip.bin", file, nullptr);
    EXPECT_EQ(0, r.status);
    auto reqs = rx.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("http://127.0.0.2:8080/events/E1/clip.bin", reqs[0].target);
    EXPECT_TRUE(ReadFile(reqs[0].bodyPath) == content);

    // the next server: the file is rewritten and stunnel reloaded in place
    m.switchToNextServer();
    const auto calls = stubs_.Calls("systemctl");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"-s", "HUP", "kill", "stunnel"}), calls[1]);
    const std::string conf = ReadFile(zel::RootPath("/etc/stunnel/stunnel.conf"));
    EXPECT_NE(std::string::npos, conf.find("connect = 127.0.0.3:5002\nverifyChain = yes\nCAfile = " + ca_.cert +
                                           "\ncheckHost = upload-b.test\n"))
        << conf;
    EXPECT_TRUE(Session(serverB, m.getCurrentIp(), m.getCurrentPort())) << serverB.Failure();
    ASSERT_FALSE(serverB.Received().empty());
    EXPECT_EQ("OK", serverB.Received()[0].req());
    EXPECT_EQ(tunnelPid, ReadPid(kClientPid)) << "reloaded, not restarted";
    EXPECT_EQ(0, log_.count("Unable to restart stunnel"));
}

// A stranger at the server's address with a self-signed certificate of its
// names: the base's tunnel ends the handshake ("unknown CA" at the server),
// so neither the session's first bytes nor a file reach the servers behind
// it, and the upload client's connection is closed.
TEST_F(StunnelTunnelTest, SelfSignedStrangerGetsNoEvidence)
{
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    std::string error;
    const zeltest::TlsCert stranger =
        zeltest::MakeServerCert(keys_, "stranger", {"IP:127.0.0.2", "DNS:upload-b.test"}, {}, &error);
    ASSERT_TRUE(stranger.ok()) << error;
    ASSERT_TRUE(StartServerTunnel(stranger, stranger));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.4", 8080));
    prototest::UploadServer serverA;
    ASSERT_TRUE(serverA.Start(Greeting("127.0.0.4")));

    ServerConfigManager m;
    m.addIpAddress(Priority::Primary, "127.0.0.2");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    ASSERT_TRUE(WaitListening(5001, 10000)) << "the base's stunnel did not start";
    ASSERT_TRUE(WaitListening(9045, 10000));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return ReadPid(kClientPid) > 1; }));

    const auto refusals = [&] {
        const std::string log = ReadFile(ServerLog());
        size_t n = 0;
        for (size_t at = log.find("alert unknown ca"); at != std::string::npos;
             at = log.find("alert unknown ca", at + 1))
            ++n;
        return n;
    };

    // the upload client's connection: its first frame goes nowhere
    ProtoClient client(PROTO_VERSION_2_3, 5, "cfg-1", "3.0.1", "dvr-7", "SN77", "base-A", true);
    ASSERT_TRUE(client.connect(m.getCurrentIp(), m.getCurrentPort()));
    client.registerBaseCallbacks(std::make_shared<NullBase>());
    client.registerDvrCallbacks(std::make_shared<NoEvents>());
    int r = 0;
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
        r = client.executeSingle();
        return r == Failed || r == Disconnected;
    })) << r;
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return refusals() >= 1; })) << ReadFile(ServerLog());

    // a file through the tunnel's HTTP port
    const std::string file = keys_ + "/clip.bin";
    ASSERT_TRUE(WriteFile(file, Pattern(3000, 4)));
    const TransferResult t = FileUploader::UploadFile("http://127.0.0.2:8080/events/E1/clip.bin", file, nullptr);
    EXPECT_NE(0, t.status);
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return refusals() >= 2; })) << ReadFile(ServerLog());

    EXPECT_TRUE(serverA.Received().empty());
    EXPECT_TRUE(rx.Requests().empty());
}

// stunnel cannot be started: logged, and the manager goes on as if it had.
TEST_F(StunnelTunnelTest, FailedStunnelStartIsLoggedOnly)
{
    // a configuration stunnel refuses: its accept port is taken
    HttpReceiver squatter;
    ASSERT_TRUE(squatter.Start("127.0.0.1", 5001));
    ServerConfigManager m;
    m.addIpAddress(Priority::Primary, "127.0.0.2");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_EQ(1u, log_.count("Unable to restart stunnel "));
    EXPECT_EQ("127.0.0.2", m.tunnel().lastAddress());
    EXPECT_EQ(FileUploader::EncryptionOn, FileUploader::GetEncryptionState());
    EXPECT_EQ("127.0.0.1", m.getCurrentIp());
}

} // namespace
