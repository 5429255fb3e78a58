// The switch's TLS tunnel: per base an upload-protocol and an HTTP-data
// client service in "/etc/stunnel/stunnel.conf", each checking the server's
// certificate, stunnel run by runit.
#include "poehubsvc/Tunnel.h"

#include "poehub/ProcessHelper.h"
#include "zellib/LogClient.h"
#include "zellib/StunnelConfig.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// Whether the configuration's header has been written since the start or
// since the file was emptied.
bool baseConfigWritten = false;
// One counter per base: each set-up names its services afresh.
unsigned baseCount[2] = {1, 1};

constexpr uint8_t kEncryptionPath1 = 3;
constexpr uint8_t kEncryptionPath2 = 4;

} // namespace

void SetupStunnelConfiguration(const std::string &address, uint8_t state)
{
    if (state != kEncryptionPath1 && state != kEncryptionPath2)
        return;
    const bool first = state == kEncryptionPath1;
    const std::string base = first ? "BS1-" : "BS2-";
    const std::string count = std::to_string(baseCount[first ? 0 : 1]++);

    StunnelConfig config(StunnelConfig::Quiet, std::make_shared<StunnelConfig::NormalFileWriter>());
    config.setCaFile(StunnelConfig::CaFileSetting(kTunnelCaFileVariable));
    if (!baseConfigWritten) {
        if (config.saveBaseConfig())
            baseConfigWritten = true;
        else
            ZEL_LOC_LOG(SysLogMsg, LVL_ERR)
                << "Unable to write the stunnel base configuration; trying again at the next set-up";
    }
    StunnelConfig::EntryList entries;
    config.readCurrentConfig(entries);
    config.updateProtocol(entries, "uploadprotocol" + base + count, StunnelConfig::Client,
                          StunnelConfig::Host("", first ? "5002" : "5003"), StunnelConfig::Host(address, "5002"));
    config.updateProtocol(entries, "httpdata" + base + count, StunnelConfig::Client,
                          StunnelConfig::Host("", first ? "9046" : "9047"), StunnelConfig::Host(address, "9145"));
    config.writeConfigFile(entries);

    if (ProcessHelper::IsProcessRunning("stunnel"))
        ProcessHelper::RestartProcess("stunnel");
    else
        ProcessHelper::StartProcess("stunnel");
}

void CheckStunnelConfiguration()
{
    StunnelConfig config(StunnelConfig::Quiet, std::make_shared<StunnelConfig::NormalFileWriter>());
    config.setCaFile(StunnelConfig::CaFileSetting(kTunnelCaFileVariable));
    bool changed = false;
    if (!config.addMissingChecks(changed)) {
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "Unable to bring the stunnel configuration up to the server checks";
        return;
    }
    if (!changed)
        return;
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Stunnel configuration brought up to the server checks";
    // a stopped stunnel reads it when the first set-up starts it
    if (ProcessHelper::IsProcessRunning("stunnel"))
        ProcessHelper::RestartProcess("stunnel");
}

void ClearStunnelConfiguration()
{
    int fd = open(zel::RootPath(StunnelConfig::kConfigPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    baseConfigWritten = false;
}
