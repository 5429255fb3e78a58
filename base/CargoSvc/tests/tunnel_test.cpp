// The server list with the real stunnel4 on both ends. A systemctl
// stand-in in the stub directory starts the base's stunnel on the rooted
// configuration for "restart stunnel" and sends it SIGHUP for the reload.
// A server-side stunnel (key made by openssl at test time) accepts TLS on
// 127.0.0.2 and 127.0.0.3 (ports 5002 and 9145) and forwards to upload
// servers and an HTTP receiver listening on 127.0.0.4 and 127.0.0.5, where
// the base never connects directly: a session and a PUT arrive there only
// through the tunnel.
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

    bool StartServerTunnel()
    {
        const std::string key = keys_ + "/server.key", cert = keys_ + "/server.pem";
        std::string out;
        if (zel::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-days", "1", "-subj", "/CN=upload.test", "-keyout", key, "-out", cert},
                            &out) != 0)
            return false;
        const std::string conf = keys_ + "/server.conf";
        WriteFile(conf, "pid = " + std::string(kServerPid) +
                            "\nforeground = no\ncert = " + cert + "\nkey = " + key +
                            "\n"
                            "[upload-a]\naccept = 127.0.0.2:5002\nconnect = 127.0.0.4:6001\n"
                            "[http-a]\naccept = 127.0.0.2:9145\nconnect = 127.0.0.4:8080\n"
                            "[upload-b]\naccept = 127.0.0.3:5002\nconnect = 127.0.0.5:6001\n"
                            "[http-b]\naccept = 127.0.0.3:9145\nconnect = 127.0.0.4:8080\n");
        if (zel::RunProgram({"stunnel4", conf}, &out) != 0)
            return false;
        return WaitListening(5002, 10000) && WaitListening(9145, 10000);
    }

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
    zeltest::StubDir stubs_;
    SyslogCapture log_;
};

TEST_F(StunnelTunnelTest, SessionsAndUploadsOnlyThroughTls)
{
    ASSERT_TRUE(StartServerTunnel());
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
    EXPECT_NE(std::string::npos, ReadFile(zel::RootPath("/etc/stunnel/stunnel.conf")).find("connect = 127.0.0.3:5002"));
    EXPECT_TRUE(Session(serverB, m.getCurrentIp(), m.getCurrentPort())) << serverB.Failure();
    ASSERT_FALSE(serverB.Received().empty());
    EXPECT_EQ("OK", serverB.Received()[0].req());
    EXPECT_EQ(tunnelPid, ReadPid(kClientPid)) << "reloaded, not restarted";
    EXPECT_EQ(0, log_.count("Unable to restart stunnel"));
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
