// The switch's TLS tunnel configuration. The tunnel set-up itself comes
// with the switch's stunnel support; until then a set-up request changes
// nothing, and emptying the configuration works already.
#include "poehubsvc/Tunnel.h"

#include "zellib/LogClient.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether the configuration's header has been written since the start or
// since the file was emptied.
bool baseConfigWritten = false;

} // namespace

void SetupStunnelConfiguration(const std::string &address, uint8_t state)
{
    (void)address;
    (void)state;
}

void ClearStunnelConfiguration()
{
    int fd = open(zel::RootPath("/etc/stunnel/stunnel.conf").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    baseConfigWritten = false;
}
