// StationSvc: the base's shutdown policy, upgrades from a docked camera and
// the in-car recorder as time source.
#include "stationsvc/StationSvc.h"

#include "stationsvc/StationLog.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelupg/UpgradePackage.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

// Starts the daemon and passes it this flag, which SIGINT sets. main installs the handler first,
// settles the process name used for logging and for StationSvc, then calls Run and Finish in that
// order.
std::atomic<bool> g_sigint{false};

// Does nothing but store to an atomic, since a handler may interrupt other code at any point.
void signal_handler(int sig)
{
    if (sig == SIGINT)
        g_sigint = true;
}

} // namespace

int main()
{
    struct sigaction sa = {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    auto queue = std::make_shared<IPC_MessageQueue>(static_cast<int>(getpid()));
    std::string name = kavro::kStationSvc;
    getProcessNameByPID(getpid(), name);
    LogClient::Instance()->ProcessName(name);
    // The OR adds informational output without dropping levels already enabled.
    LogClient::Instance()->Level(LogClient::Instance()->Level() | LVL_INF);

    UpgradePackage::VersionNumber version;
    version.ParseVersion(station::kRunningVersion);
    STATION_LOG(LVL_INF) << "Running Version: " << version;

    StationSvc daemon(queue, name);
    daemon.Run(g_sigint);
    daemon.Finish();
    return 0;
}
