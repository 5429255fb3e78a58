// The upload servers the base knows (a primary and a secondary, each an
// address or a host name) and the encryption mode, turned into an ordered
// list of connection candidates. For an encrypted candidate the local TLS
// tunnel is configured ("/etc/stunnel/stunnel.conf" through StunnelConfig)
// and stunnel is restarted or reloaded through systemctl; file transfers are
// switched to the tunnel's HTTP port. The tunnel verifies the server's
// certificate chain against the CA file of the environment variable
// CARGOSVC_TUNNEL_CAFILE (Debian's system bundle when unset) and requires it
// to carry the server's address, or its host name when it was given by name.
//
// Candidates per mode (a server of type 0 is skipped):
//   0  primary plain, secondary plain
//   1  primary encrypted, secondary encrypted, primary plain, secondary plain
//   2  primary encrypted, secondary encrypted
// Every rebuild makes the first candidate current. Adding a server or
// clearing does not touch the tunnel; setEncryptionState and
// switchToNextServer do.
//
// Threads: one caller at a time; the upload manager's context calls it from
// its main thread and its step threads under its own lock.
#ifndef CARGOSVC_SERVERCONFIGMANAGER_H
#define CARGOSVC_SERVERCONFIGMANAGER_H

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

enum class Priority : int32_t { Primary = 0, Secondary = 1 };

enum class ServerEncryptionMode : int32_t { NoEncryption = 0, EncryptionPreferred = 1, EncryptionRequired = 2 };

// One connection candidate.
struct ServerConfig {
    Priority priority = Priority::Primary;
    int32_t type = 0; // 1 address, 2 host name
    bool encrypted = false;
    std::string value;
};

// "Priority: p Type: t Encrypted: e Value: v"
std::ostream &operator<<(std::ostream &out, const ServerConfig &config);

class ServerConfigManager {
public:
    // The local tunnel: writes the stunnel configuration for one server and
    // makes stunnel use it.
    class StunnelManager {
    public:
        static constexpr const char *kCaFileVariable = "CARGOSVC_TUNNEL_CAFILE";

        // Takes the CA file from kCaFileVariable.
        StunnelManager();

        // Switches file transfers to the tunnel (encrypted) or to direct
        // mode; for a new encrypted address (or server name) writes the
        // configuration and restarts (first time) or reloads stunnel.
        // serverName: the host name the server was given by, whose address
        // is address; empty for a server given by its address.
        void setupTunnel(bool encrypted, const std::string &address, const std::string &serverName = std::string());
        // At start-up: adds the check lines that the client services of an
        // existing file lack (a file of older firmware) and, when it did,
        // restarts stunnel if it runs ("/bin/systemctl try-restart
        // stunnel"). False when the file could not be read or written.
        bool addMissingChecks();
        // The address last configured, empty before the first.
        const std::string &lastAddress() const { return lastAddress_; }
        const std::string &caFile() const { return caFile_; }

    private:
        std::string caFile_;
        std::string lastAddress_;
        std::string lastName_;
    };

    static constexpr int32_t kTypeNone = 0;
    static constexpr int32_t kTypeAddress = 1;
    static constexpr int32_t kTypeHostName = 2;
    static constexpr int kUploadPort = 5001;

    ServerConfigManager();

    void addIpAddress(Priority priority, const std::string &address);
    void addHostName(Priority priority, const std::string &name);
    // Mode 0 and no servers; the tunnel keeps its last address.
    void clearConfig();
    void setEncryptionState(ServerEncryptionMode mode);
    // Next candidate (the first after the last), then the tunnel for it.
    void switchToNextServer();

    // "" without a current candidate, "127.0.0.1" when it is encrypted,
    // else its real address.
    std::string getCurrentIp();
    // The current candidate's real address, "" without one.
    std::string getEncryptedIp();
    // The address of a candidate; host names through the look-up cache.
    std::string getTrueIp(const ServerConfig &config);
    // -1 without a current candidate, else 5001.
    int getCurrentPort() const;
    bool isEncrypted() const;
    // Logs every candidate at WRN.
    void dump() const;

    const std::vector<ServerConfig> &candidates() const { return list_; }
    ServerEncryptionMode mode() const { return mode_; }
    const StunnelManager &tunnel() const { return tunnel_; }

private:
    void setServer(Priority priority, int32_t type, const std::string &value);
    void regenConfig();
    const ServerConfig *current() const;
    void configureTunnel();

    int32_t primaryType_ = kTypeNone;
    std::string primaryValue_;
    int32_t secondaryType_ = kTypeNone;
    std::string secondaryValue_;
    ServerEncryptionMode mode_ = ServerEncryptionMode::NoEncryption;
    std::vector<ServerConfig> list_;
    size_t current_ = 0;
    StunnelManager tunnel_;
};

#endif
