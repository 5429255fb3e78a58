// Upgrade packages on a docked camera's card: base packages are installed
// through the upgrade package library, switch packages copied to "/tmp"
// and offered to PeerBroker. Card names reach programs only as single
// arguments of the library's tools, never through a shell.
#include "stationsvc/StationSvcContext.h"

#include "stationsvc/StationLog.h"

#include "basecommon/FilesystemUtils.h"
#include "basecommon/KavroBaseIpc.h"
#include "zelupg/UpgradePackage.h"
#include "zelsys/root.h"

#include <stdio.h>

#include <string>
#include <vector>

using namespace station;

namespace {

// Scans a docked camera's card between a mount request and its release. scanKavroCard reads the
// configuration, picks at most one base and one switch package by name and hands each to its
// handler. The base handler finishes its checks before it announces and installs; the switch
// handler copies first, then validates, announces and clears out older copies. Failures are logged
// and the handlers return normally, so the release is still sent.
bool readable(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    fclose(f);
    return true;
}

} // namespace

// What counts is whether the marker can be opened; an empty file is enough. Switch packages do not
// consult it.
bool shouldRejectUpgrade()
{
    return readable(zel::RootPath(kUpgradeRejectFile));
}

// No status message goes out until all four checks have passed. A refusal from shouldUpgrade is
// not logged here.
void handleOurUpgrade(const std::string &name)
{
    const std::string path = zel::RootPath(kCardUpgradeDir) + "/" + name;
    if (!readable(path)) {
        STATION_LOG(LVL_INF) << "No upgrade package found on KAVRO";
        return;
    }
    UpgradePackage package(path);
    if (!package.isValid()) {
        STATION_LOG(LVL_INF) << "Upgrade package invalid on KAVRO";
        return;
    }
    if (shouldRejectUpgrade()) {
        STATION_LOG(LVL_INF) << "Rejecting upgrade due to override";
        return;
    }
    if (!package.shouldUpgrade(kRunningVersion))
        return;

    IPC_MessageQueue dockLink(kavro::kDockLinkSvc, true);
    dockLink.SendMsg(ZelMsgInt(DEVICE_UPGRADE_STATUS, 0), SEND_NONE);
    package.stageUpgrade();
    IPC_MessageQueue peerBroker(kavro::kPeerBroker, true);
    peerBroker.SendMsg(ZelMsgBase(UPDATE_DEVICE_CONFIG_STATE), SEND_NONE);

    if (package.performUpgrade())
        STATION_LOG(LVL_INF) << "Successfully upgraded";
    else
        STATION_LOG(LVL_ERR) << "Error in upgrade";

    // Sent after a failure too: 1 means the attempt is over, not that it succeeded.
    dockLink.SendMsg(ZelMsgInt(DEVICE_UPGRADE_STATUS, 1), SEND_NONE);
    peerBroker.SendMsg(ZelMsgBase(UPDATE_DEVICE_CONFIG_STATE), SEND_NONE);
}

void handlePoeHubUpgrade(StationSvcContext *ctx, const std::string &name)
{
    const std::string source = zel::RootPath(kCardUpgradeDir) + "/" + name;
    if (!readable(source))
        return;
    const std::string stageDir = zel::RootPath(kSwitchStageDir);
    // The message carries the path without the root prefix, while the copy itself goes to stageDir
    // under the root.
    const std::string devicePath = std::string(kSwitchStageDir) + "/" + name;
    if (!FilesystemUtils::CopyFile(source, stageDir + "/" + name)) {
        STATION_LOG(LVL_ERR) << "Error in POEHUB upgrade file copy";
        return;
    }
    STATION_LOG(LVL_INF) << "Staged " << name << " to " << kSwitchStageDir;

    // The card's file is validated, not the copy. An invalid package leaves its copy in place, and
    // the cleanup below still runs.
    UpgradePackage package(source);
    if (package.isValid())
        ctx->sendPoeHubUpgradeMsg(devicePath, package.getVersionString());
    else
        STATION_LOG(LVL_WRN) << "Invalid POEHUB upgrade package found";

    std::vector<std::string> staged;
    if (!FilesystemUtils::ListFilesInDirectory(stageDir, staged))
        return;
    for (const auto &entry : staged) {
        // A name needs both substrings to be deleted, so poehub_notes.txt survives, and the
        // package just copied is kept.
        if (entry.find("poehub_") == std::string::npos || entry.find(".zip") == std::string::npos || entry == name)
            continue;
        STATION_LOG(LVL_INF) << "Deleting old POEHUB package " << entry;
        FilesystemUtils::DeleteFile(stageDir + "/" + entry);
    }
}

void scanKavroCard(StationSvcContext *ctx)
{
    ctx->sendMassStorageRequest();
    ctx->parseKavroConfig();

    const std::string dir = zel::RootPath(kCardUpgradeDir);
    std::vector<std::string> entries;
    if (FilesystemUtils::ListFilesInDirectory(dir, entries)) {
        std::string base;
        std::string poehub;
        // A later match overwrites an earlier one, so listing order decides, not the version.
        for (const auto &entry : entries) {
            if (entry.find("kwbase_") != std::string::npos)
                base = entry;
            if (entry.find("poehub_") != std::string::npos)
                poehub = entry;
        }
        if (!base.empty())
            handleOurUpgrade(base);
        if (!poehub.empty())
            handlePoeHubUpgrade(ctx, poehub);
    } else {
        STATION_LOG(LVL_ERR) << "Unable to enumerate files in " << kCardUpgradeDir;
    }

    ctx->sendMassStorageDone();
    ctx->setProcessedUpgrade();
}
