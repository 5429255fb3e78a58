// ServerConfigManager: candidate order per mode, the addresses and port the
// client is given, the stunnel file it writes and the systemctl calls it
// makes (recording stubs). Host names come from a hosts file bound over
// /etc/hosts in the test's own mount namespace.
#include "cargosvc/FileUploader.h"
#include "cargosvc/ServerConfigManager.h"

#include "log_capture.h"
#include "transfer_peers.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace transfertest;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::vector<std::string> kRestart = {"restart", "stunnel"};
const std::vector<std::string> kReload = {"-s", "HUP", "kill", "stunnel"};

// The base's file for a server at an address, given by that address (name
// empty) or by a host name, checked against the CA file.
std::string TunnelFile(const std::string &server, const std::string &name = "",
                       const std::string &caFile = "/etc/ssl/certs/ca-certificates.crt")
{
    const std::string check = "verifyChain = yes\n"
                              "CAfile = " +
                              caFile + "\n" +
                              (name.empty() ? "checkIP = " + server + "\n"
                                            : "checkHost = " + name + "\nsni = " + name + "\n");
    // Tests compare the whole text, so blank lines and option order count too. The check block
    // goes into both services, since each opens its own TLS connection to the server: 5001 leads
    // to port 5002, 9045 to port 9145.
    return "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n"
           "\n"
           "pid = /run/stunnel.pid\n"
           "foreground = no\n"
           "[uploadprotocol]\n"
           "client = yes\n"
           "accept = 127.0.0.1:5001\n"
           "connect = " +
           server + ":5002\n" + check +
           "\n"
           "[httpdata]\n"
           "client = yes\n"
           "accept = 127.0.0.1:9045\n"
           "connect = " +
           server + ":9145\n" + check + "\n";
}

// The log level and FileUploader's encryption state outlive a test, so TearDown puts them back.
// The stub directory and the log capture are members, made anew for each test, which lets the
// tests compare exact call lists and message counts.
class ServerConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because the next step mounts over /etc/hosts; a failed ASSERT here ends
        // SetUp, and gtest then skips the test body.
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        ASSERT_TRUE(BindHosts("127.0.0.7 upload-n.test\n127.0.0.8 upload-m.test\n127.0.0.7 upload-same.test\n"));
        ASSERT_TRUE(zeltest::MakeDirs(zel::RootPath("/etc/stunnel")));
        LogClient::Instance()->Level(0xFFFFFFFF);
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        stubs_.Add("systemctl");
    }
    void TearDown() override
    {
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    std::string Config() const { return ReadFile(zel::RootPath("/etc/stunnel/stunnel.conf")); }
    Calls Systemctl() const { return stubs_.Calls("systemctl"); }

    zeltest::StubDir stubs_;
    SyslogCapture log_;
};

struct Expect {
    Priority priority;
    int32_t type;
    bool encrypted;
    const char *value;
    const char *ip; // getCurrentIp while it is current
};

TEST_F(ServerConfigManagerTest, CandidateOrderPerMode)
{
    struct Case {
        ServerEncryptionMode mode;
        std::vector<Expect> list;
    };
    // EncryptionPreferred lists both encrypted candidates before the first plain one, so after the
    // primary over TLS comes the secondary over TLS and only then a plain transfer. The last row
    // casts 3 to the mode type and expects no candidate at all.
    const std::vector<Case> cases = {
        {ServerEncryptionMode::NoEncryption,
         {{Priority::Primary, 1, false, "127.0.0.5", "127.0.0.5"},
          {Priority::Secondary, 2, false, "upload-n.test", "127.0.0.7"}}},
        {ServerEncryptionMode::EncryptionPreferred,
         {{Priority::Primary, 1, true, "127.0.0.5", "127.0.0.1"},
          {Priority::Secondary, 2, true, "upload-n.test", "127.0.0.1"},
          {Priority::Primary, 1, false, "127.0.0.5", "127.0.0.5"},
          {Priority::Secondary, 2, false, "upload-n.test", "127.0.0.7"}}},
        {ServerEncryptionMode::EncryptionRequired,
         {{Priority::Primary, 1, true, "127.0.0.5", "127.0.0.1"},
          {Priority::Secondary, 2, true, "upload-n.test", "127.0.0.1"}}},
        {static_cast<ServerEncryptionMode>(3), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ServerConfigManager m;
        m.addIpAddress(Priority::Primary, "127.0.0.5");
        m.addHostName(Priority::Secondary, "upload-n.test");
        m.setEncryptionState(c.mode);
        ASSERT_EQ(c.list.size(), m.candidates().size());
        // twice round: after the last comes the first again
        for (size_t i = 0; i < 2 * c.list.size(); i++) {
            // With four candidates i runs from 0 to 7, and i = 5 expects entry 1 again; the modulo
            // mirrors the wrap that switchToNextServer has to make.
            const Expect &e = c.list[i % c.list.size()];
            const ServerConfig &got = m.candidates()[i % c.list.size()];
            EXPECT_EQ(e.priority, got.priority);
            EXPECT_EQ(e.type, got.type);
            EXPECT_EQ(e.encrypted, got.encrypted);
            EXPECT_EQ(e.value, got.value);
            EXPECT_EQ(e.ip, m.getCurrentIp()) << i;
            EXPECT_EQ(5001, m.getCurrentPort());
            EXPECT_EQ(e.encrypted, m.isEncrypted());
            // Selecting a candidate also switches FileUploader, so file transfers and the session
            // go the same way.
            EXPECT_EQ(e.encrypted ? FileUploader::EncryptionOn : FileUploader::EncryptionOff,
                      FileUploader::GetEncryptionState());
            m.switchToNextServer();
        }
        // The loop above runs zero times for an empty list, so what the getters give without a
        // current candidate is checked here.
        if (c.list.empty()) {
            EXPECT_EQ("", m.getCurrentIp());
            EXPECT_EQ("", m.getEncryptedIp());
            EXPECT_EQ(-1, m.getCurrentPort());
            EXPECT_FALSE(m.isEncrypted());
        }
    }
    EXPECT_NE(0u, log_.count("DNS lookup for upload-n.test return [127.0.0.7]"));
}

TEST_F(ServerConfigManagerTest, NoCandidatesAndOddPriorities)
{
    ServerConfigManager m;
    EXPECT_EQ(-1, m.getCurrentPort());
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_TRUE(m.candidates().empty());
    EXPECT_EQ(-1, m.getCurrentPort());
    EXPECT_EQ("", m.getCurrentIp());
    EXPECT_FALSE(m.isEncrypted());
    m.switchToNextServer();
    EXPECT_EQ(-1, m.getCurrentPort());

    // These values are neither Primary nor Secondary and add nothing to the list, even though a
    // mode is already set.
    m.addIpAddress(static_cast<Priority>(2), "127.0.0.9");
    m.addHostName(static_cast<Priority>(-1), "upload-n.test");
    EXPECT_TRUE(m.candidates().empty());

    // the secondary alone (mode 2 kept); a second address replaces the first
    m.addIpAddress(Priority::Secondary, "127.0.0.9");
    m.addIpAddress(Priority::Secondary, "127.0.0.10");
    // The list follows each addition without another setEncryptionState, and required encryption
    // gives one entry per server rather than two.
    ASSERT_EQ(1u, m.candidates().size());
    EXPECT_EQ("127.0.0.10", m.getEncryptedIp());
    EXPECT_EQ("127.0.0.1", m.getCurrentIp());

    m.clearConfig();
    EXPECT_EQ(ServerEncryptionMode::NoEncryption, m.mode());
    EXPECT_TRUE(m.candidates().empty());
    EXPECT_EQ(-1, m.getCurrentPort());
    EXPECT_TRUE(Systemctl().empty()) << "adding and clearing never touch the tunnel";

    log_.clear();
    m.addIpAddress(Priority::Primary, "127.0.0.5");
    m.setEncryptionState(ServerEncryptionMode::EncryptionPreferred);
    m.dump();
    EXPECT_EQ(1u, log_.count("Item: Priority: 0 Type: 1 Encrypted: 1 Value: 127.0.0.5"));
    EXPECT_EQ(1u, log_.count("Item: Priority: 0 Type: 1 Encrypted: 0 Value: 127.0.0.5"));
}

TEST_F(ServerConfigManagerTest, TunnelFileAndStunnelCalls)
{
    // One manager is walked through its four candidates: primary and secondary encrypted, then
    // both plain. Calls accumulate in the stub, so each comparison holds the whole history up to
    // that step.
    ServerConfigManager m;
    m.addIpAddress(Priority::Primary, "127.0.0.5");
    m.addHostName(Priority::Secondary, "upload-n.test");
    EXPECT_TRUE(Systemctl().empty());

    m.setEncryptionState(ServerEncryptionMode::EncryptionPreferred);
    EXPECT_EQ(TunnelFile("127.0.0.5"), Config());
    // The first configuration starts stunnel with a restart; later changes send SIGHUP, which
    // makes the running process read its file again.
    EXPECT_EQ(Calls{kRestart}, Systemctl());
    EXPECT_EQ(FileUploader::EncryptionOn, FileUploader::GetEncryptionState());
    EXPECT_EQ(1u, log_.count("Configuring stunnel for 127.0.0.5"));

    // the same address again: nothing is rewritten or run
    m.setEncryptionState(ServerEncryptionMode::EncryptionPreferred);
    EXPECT_EQ(Calls{kRestart}, Systemctl());

    // a new address, given by name: rewritten and reloaded
    m.switchToNextServer();
    EXPECT_EQ(TunnelFile("127.0.0.7", "upload-n.test"), Config());
    EXPECT_EQ((Calls{kRestart, kReload}), Systemctl());

    // a plain candidate: direct transfers, stunnel left as it is
    m.switchToNextServer();
    EXPECT_EQ("127.0.0.5", m.getCurrentIp());
    EXPECT_EQ(FileUploader::EncryptionOff, FileUploader::GetEncryptionState());
    EXPECT_EQ(TunnelFile("127.0.0.7", "upload-n.test"), Config());
    EXPECT_EQ(2u, Systemctl().size());

    // round to the first: the primary once more, reloaded
    m.switchToNextServer();
    // Two switches, as the current one is the plain primary: first to the plain secondary, then
    // past the end to the encrypted primary.
    m.switchToNextServer();
    EXPECT_EQ("127.0.0.1", m.getCurrentIp());
    EXPECT_EQ(TunnelFile("127.0.0.5"), Config());
    EXPECT_EQ((Calls{kRestart, kReload, kReload}), Systemctl());

    // clearing keeps the tunnel's memory: the same server needs nothing
    m.clearConfig();
    m.addIpAddress(Priority::Primary, "127.0.0.5");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_EQ(3u, Systemctl().size());
    EXPECT_EQ("127.0.0.5", m.tunnel().lastAddress());
}

// The CA file is the setting's; a server reached at the same address under
// another name (or by its address) needs another check, so the file is
// rewritten and stunnel reloaded.
TEST_F(ServerConfigManagerTest, TunnelChecksTheServerAgainstTheSetting)
{
    // Set only while the first manager is constructed: the path is taken then, so the files
    // written after unsetenv still name it, and the second manager below sees no setting.
    setenv(ServerConfigManager::StunnelManager::kCaFileVariable, "/var/zel/persist/tunnel-ca.pem", 1);
    ServerConfigManager m;
    unsetenv(ServerConfigManager::StunnelManager::kCaFileVariable);
    EXPECT_EQ("/var/zel/persist/tunnel-ca.pem", m.tunnel().caFile());
    // An unreadable CA file is reported but not replaced by the default; its path still goes into
    // the stunnel file.
    EXPECT_EQ(1u, log_.count("TLS tunnel CA file /var/zel/persist/tunnel-ca.pem cannot be read"));

    m.addHostName(Priority::Primary, "upload-n.test");
    m.addHostName(Priority::Secondary, "upload-same.test");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_EQ(TunnelFile("127.0.0.7", "upload-n.test", "/var/zel/persist/tunnel-ca.pem"), Config());
    m.switchToNextServer();
    EXPECT_EQ(TunnelFile("127.0.0.7", "upload-same.test", "/var/zel/persist/tunnel-ca.pem"), Config());
    m.addIpAddress(Priority::Primary, "127.0.0.7");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_EQ(TunnelFile("127.0.0.7", "", "/var/zel/persist/tunnel-ca.pem"), Config());
    EXPECT_EQ((Calls{kRestart, kReload, kReload}), Systemctl());
    // the same server once more: nothing
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    EXPECT_EQ(3u, Systemctl().size());

    // unset: the system bundle
    ServerConfigManager plain;
    EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", plain.tunnel().caFile());
}

TEST_F(ServerConfigManagerTest, UnresolvedNameGivesEmptyAddressAndTheNextCandidate)
{
    ServerConfigManager m;
    // The reserved .invalid domain is not in the hosts file, and nobody answers at the bound
    // resolver address, so the look-up comes back empty.
    m.addHostName(Priority::Primary, "nowhere.invalid");
    m.addHostName(Priority::Secondary, "upload-m.test");
    m.setEncryptionState(ServerEncryptionMode::EncryptionPreferred);
    // encrypted, but no address: transfers use the tunnel, nothing written
    EXPECT_EQ("127.0.0.1", m.getCurrentIp());
    EXPECT_EQ("", m.getEncryptedIp());
    EXPECT_EQ(FileUploader::EncryptionOn, FileUploader::GetEncryptionState());
    EXPECT_TRUE(Systemctl().empty());
    EXPECT_EQ("", Config());
    EXPECT_NE(0u, log_.count("DNS lookup for nowhere.invalid return []"));

    m.switchToNextServer();
    EXPECT_EQ("127.0.0.8", m.getEncryptedIp());
    EXPECT_EQ(TunnelFile("127.0.0.8", "upload-m.test"), Config());
    // The unresolved candidate did not count as a start, so this first real server still gets the
    // restart rather than a reload.
    EXPECT_EQ(Calls{kRestart}, Systemctl());

    m.switchToNextServer();
    EXPECT_EQ("", m.getCurrentIp()) << "the plain candidate of the unknown name";
    // 5001 and not -1: an unresolved candidate is still a current one, unlike an empty list, which
    // has no port.
    EXPECT_EQ(5001, m.getCurrentPort());
    m.switchToNextServer();
    EXPECT_EQ("127.0.0.8", m.getCurrentIp());
}

TEST_F(ServerConfigManagerTest, FailedRestartIsLoggedAndOtherwiseIgnored)
{
    stubs_.Add("systemctl", 1);
    ServerConfigManager m;
    m.addIpAddress(Priority::Primary, "127.0.0.5");
    m.addIpAddress(Priority::Secondary, "127.0.0.6");
    m.setEncryptionState(ServerEncryptionMode::EncryptionRequired);
    // 256 is the wait status of exit code 1, which sits in the second byte: 1 << 8.
    EXPECT_EQ(1u, log_.count("Unable to restart stunnel 256"));
    EXPECT_EQ("127.0.0.5", m.tunnel().lastAddress());
    EXPECT_EQ(TunnelFile("127.0.0.5"), Config());
    EXPECT_EQ(FileUploader::EncryptionOn, FileUploader::GetEncryptionState());
    // the failed first start still counts: the next change is a reload
    m.switchToNextServer();
    EXPECT_EQ((Calls{kRestart, kReload}), Systemctl());
    // A failed reload logs the same text as a failed restart, hence two.
    EXPECT_EQ(2u, log_.count("Unable to restart stunnel 256"));
}

} // namespace
