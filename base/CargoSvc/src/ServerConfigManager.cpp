// ServerConfigManager and its tunnel.
#include "cargosvc/ServerConfigManager.h"

#include "basecommon/UtilityFunctions.h"
#include "cargosvc/CargoLog.h"
#include "cargosvc/FileUploader.h"
#include "zellib/Process.h"
#include "zellib/StunnelConfig.h"

namespace {

// Turns a primary and a secondary server into an ordered list of candidates for the encryption
// mode and points stunnel at the current one. Changing a server rebuilds the list and returns to
// its first entry, but only setEncryptionState and switchToNextServer also set up the tunnel, so
// one of them has to follow before the tunnel takes a new server. For an encrypted candidate
// callers get the loopback address, while the real address goes into the stunnel configuration.
// The tunnel setup also switches FileUploader's shared encryption state.
const char kLocalTunnel[] = "127.0.0.1";

} // namespace

std::ostream &operator<<(std::ostream &out, const ServerConfig &config)
{
    return out << "Priority: " << static_cast<int32_t>(config.priority) << " Type: " << config.type
               << " Encrypted: " << config.encrypted << " Value: " << config.value;
}

ServerConfigManager::StunnelManager::StunnelManager()
    : caFile_(StunnelConfig::CaFileSetting(kCaFileVariable))
{
}

// Returns false only when the configuration could not be updated. A failed restart is logged and
// still gives true, because the file itself is up to date.
bool ServerConfigManager::StunnelManager::addMissingChecks()
{
    StunnelConfig config;
    config.setCaFile(caFile_);
    bool changed = false;
    if (!config.addMissingChecks(changed)) {
        CARGO_LOG(LVL_ERR) << "Unable to bring the stunnel configuration up to the server checks";
        return false;
    }
    if (!changed)
        return true;
    CARGO_LOG(LVL_WRN) << "Stunnel configuration brought up to the server checks";
    // a running stunnel takes it at once, a stopped one when it starts
    std::string output;
    const int result = Process::SpawnProcess({"/bin/systemctl", "try-restart", "stunnel"}, output);
    if (result != 0)
        CARGO_LOG(LVL_ERR) << "Unable to restart stunnel " << result;
    return true;
}

void ServerConfigManager::StunnelManager::setupTunnel(bool encrypted, const std::string &address,
                                                      const std::string &serverName)
{
    if (!encrypted) {
        // The stunnel configuration and the remembered address stay, so going back to the same
        // encrypted server needs no rewrite.
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        return;
    }
    // Set before the address is checked, so a failed name lookup leaves transfers on the proxy
    // instead of letting them go out directly.
    FileUploader::SetEncryptionState(FileUploader::EncryptionOn);
    // a name checks the certificate differently from its address
    if (address.empty() || (address == lastAddress_ && serverName == lastName_))
        return;

    CARGO_LOG(LVL_INF) << "Configuring stunnel for " << address;
    StunnelConfig config;
    config.setCaFile(caFile_);
    // Both entries carry the same server name, which is empty when the candidate was given as an
    // address.
    config.addProtocol("uploadprotocol", StunnelConfig::Client, StunnelConfig::Host("5001"),
                       StunnelConfig::Host(address, "5002"), serverName);
    config.addProtocol("httpdata", StunnelConfig::Client, StunnelConfig::Host("9045"),
                       StunnelConfig::Host(address, "9145"), serverName);
    if (!config.save()) {
        // stunnel keeps its old file; the next call tries again
        CARGO_LOG(LVL_ERR) << "Unable to write the stunnel configuration";
        return;
    }

    // The first setup by this object restarts the service. Later ones send HUP, on which stunnel
    // reloads its configuration without a restart.
    const std::vector<std::string> argv =
        lastAddress_.empty() ? std::vector<std::string>{"/bin/systemctl", "restart", "stunnel"}
                             : std::vector<std::string>{"/bin/systemctl", "-s", "HUP", "kill", "stunnel"};
    std::string output;
    const int result = Process::SpawnProcess(argv, output);
    if (result != 0)
        CARGO_LOG(LVL_ERR) << "Unable to restart stunnel " << result;
    lastAddress_ = address;
    lastName_ = serverName;
}

ServerConfigManager::ServerConfigManager() = default;

void ServerConfigManager::setServer(Priority priority, int32_t type, const std::string &value)
{
    if (priority == Priority::Primary) {
        primaryType_ = type;
        primaryValue_ = value;
    } else if (priority == Priority::Secondary) {
        secondaryType_ = type;
        secondaryValue_ = value;
    }
    // Also returns to the first candidate, so a server chosen by switchToNextServer is given up
    // here.
    regenConfig();
}

void ServerConfigManager::addIpAddress(Priority priority, const std::string &address)
{
    setServer(priority, kTypeAddress, address);
}

void ServerConfigManager::addHostName(Priority priority, const std::string &name)
{
    setServer(priority, kTypeHostName, name);
}

// Leaves the list empty, so current gives null, the port is -1 and the address is empty. The
// tunnel is not touched here.
void ServerConfigManager::clearConfig()
{
    mode_ = ServerEncryptionMode::NoEncryption;
    primaryType_ = kTypeNone;
    primaryValue_.clear();
    secondaryType_ = kTypeNone;
    secondaryValue_.clear();
    regenConfig();
}

void ServerConfigManager::setEncryptionState(ServerEncryptionMode mode)
{
    mode_ = mode;
    // The list has to be rebuilt first, since configureTunnel works on the current candidate of
    // the new mode.
    regenConfig();
    configureTunnel();
}

void ServerConfigManager::switchToNextServer()
{
    // Wraps around at the end: with four candidates the index goes 0, 1, 2, 3 and back to 0.
    if (!list_.empty())
        current_ = current_ + 1 >= list_.size() ? 0 : current_ + 1;
    configureTunnel();
}

// Servers of type kTypeNone are left out. With both servers set, EncryptionPreferred gives primary
// encrypted, secondary encrypted, primary plain, secondary plain, so both are tried through the
// tunnel before either is used directly.
void ServerConfigManager::regenConfig()
{
    list_.clear();
    auto add = [this](bool encrypted) {
        if (primaryType_ != kTypeNone)
            list_.push_back({Priority::Primary, primaryType_, encrypted, primaryValue_});
        if (secondaryType_ != kTypeNone)
            list_.push_back({Priority::Secondary, secondaryType_, encrypted, secondaryValue_});
    };
    switch (mode_) {
    case ServerEncryptionMode::NoEncryption:
        add(false);
        break;
    case ServerEncryptionMode::EncryptionPreferred:
        add(true);
        add(false);
        break;
    case ServerEncryptionMode::EncryptionRequired:
        add(true);
        break;
    default:
        break;
    }
    current_ = 0;
}

// Null when the list is empty. The pointer leads into list_, so it is good only until the next
// regenConfig.
const ServerConfig *ServerConfigManager::current() const
{
    return current_ < list_.size() ? &list_[current_] : nullptr;
}

void ServerConfigManager::configureTunnel()
{
    const ServerConfig *c = current();
    // without a candidate transfers go direct and the tunnel stays
    const bool byName = c && c->type == kTypeHostName;
    // The name is passed only for a host name entry; a server given by address has none to check
    // against.
    tunnel_.setupTunnel(c && c->encrypted, getEncryptedIp(), byName ? c->value : std::string());
}

std::string ServerConfigManager::getCurrentIp()
{
    const ServerConfig *c = current();
    if (!c)
        return std::string();
    // Encrypted traffic enters the tunnel on this machine, so no lookup is needed here.
    if (c->encrypted)
        return kLocalTunnel;
    return getTrueIp(*c);
}

// Gives the address the tunnel has to reach, which getCurrentIp hides behind the loopback address.
std::string ServerConfigManager::getEncryptedIp()
{
    const ServerConfig *c = current();
    return c ? getTrueIp(*c) : std::string();
}

std::string ServerConfigManager::getTrueIp(const ServerConfig &config)
{
    if (config.type != kTypeHostName)
        return config.value;
    // Looked up anew on each call, so a changed DNS answer shows up as a different address and
    // makes setupTunnel write a new configuration.
    const std::string address = UtilityFunctions::LookupHostName(config.value);
    CARGO_LOG(LVL_INF) << "DNS lookup for " << config.value << " return [" << address << "]";
    return address;
}

int ServerConfigManager::getCurrentPort() const
{
    // The port is the same with and without encryption; -1 means there is no candidate.
    return current() ? kUploadPort : -1;
}

bool ServerConfigManager::isEncrypted() const
{
    const ServerConfig *c = current();
    return c && c->encrypted;
}

void ServerConfigManager::dump() const
{
    // Prints the candidates in the order they are tried, not just the current one.
    for (const ServerConfig &c : list_)
        CARGO_LOG(LVL_WRN) << "Item: " << c;
}
