// RelaySvc: relays raw TCP traffic among the base's peers on port 60000.
// RELAYSVC_HIGH_WATER sets the bytes queued for one client before it is
// cut off (default 8 MiB).
#include "relaysvc/TcpSocketRouter.h"

#include "zellib/LogClient.h"

#include <cstdlib>
#include <memory>

namespace {

constexpr uint32_t kRelayPort = 60000;

size_t highWaterSetting()
{
    const char *v = getenv("RELAYSVC_HIGH_WATER");
    if (!v || !*v)
        return TcpSocketRouter::kDefaultHighWater;
    char *end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    if (*end != '\0' || n == 0) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_WRN) << "Ignoring RELAYSVC_HIGH_WATER=" << v;
        return TcpSocketRouter::kDefaultHighWater;
    }
    return static_cast<size_t>(n);
}

std::shared_ptr<TcpSocketRouter> router;

} // namespace

int main()
{
    LogClient *log = LogClient::Instance();
    log->Level(log->Level() | LVL_INF);
    ZEL_LOC_LOG(SystemdLogMsg, LVL_INF) << "Starting TCP octopus";
    router = std::make_shared<TcpSocketRouter>(kRelayPort, highWaterSetting());
    if (!router->connect()) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "Could not create TcpSocketRouter";
        return 1;
    }
    // SIGINT is taken inside the event loop: a signal between two passes is
    // never lost.
    router->handleSigint();
    while (!router->stopped())
        router->executeSingle();
    ZEL_LOC_LOG(SystemdLogMsg, LVL_INF) << "Time to shut down";
    ZEL_LOC_LOG(SystemdLogMsg, LVL_INF) << "Shutting down";
    return 0;
}
