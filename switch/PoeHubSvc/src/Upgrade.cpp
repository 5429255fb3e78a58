// Upgrade installation from message 4: checked and installed with the
// upgrade package library on a thread of its own, the switch's DCP manager
// told before and after the installation (message 29).
#include "poehubsvc/Upgrade.h"

#include "poehub/IpcMsgType.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zelupg/UpgradePackage.h"

#include <unistd.h>

namespace {

// While this file is readable, HandleUpgradeRequest refuses every request before it looks at the
// path or the state.
constexpr const char *kRejectMarker = "/var/zel/persist/UpgradeReject";
constexpr const char *kRunningVersion = "1-4-0-42";
constexpr size_t kPathField = 127;

void tellDcpManager()
{
    IPC_MessageQueue peer("PeerBroker", true);
    if (peer.IsOpen())
        peer.SendMsg(ZelMsgBase(static_cast<uint16_t>(IpcMsgType::UPDATE_DEVICE_CONFIG_STATE)), 0);
}

// Runs on state.thread. It takes the path by value but reaches UpgradeState through a pointer, so
// that object has to outlive the thread. ok stays false for an invalid package and for one that
// shouldUpgrade declines, and CheckUpgradeDone logs both as an error.
void upgradeThread(UpgradeState *state, std::string path)
{
    state->done = false;
    UpgradePackage package(path);
    bool ok = false;
    if (!package.isValid()) {
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "Upgrade package is invalid";
    } else if (package.shouldUpgrade(kRunningVersion)) {
        package.stageUpgrade();
        tellDcpManager();
        ok = package.performUpgrade();
        tellDcpManager();
    }
    // ok is written before done, because CheckUpgradeDone reads ok as soon as it sees done set.
    state->ok = ok;
    state->done = true;
}

} // namespace

void HandleUpgradeRequest(UpgradeState &state, const ZelMsgBase &msg)
{
    if (access(zel::RootPath(kRejectMarker).c_str(), R_OK) == 0) {
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Rejecting upgrade due to override";
        return;
    }
    if (state.inProgress) {
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Upgrade already in progress, ignore this one";
        return;
    }
    // the path fills at most its field; one without a terminator ends there
    state.packagePath = ZelMsgPayloadText(msg, 0, kPathField);
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Upgrade File = " << state.packagePath;
    state.done = false;
    state.ok = false;
    // Both flags are cleared before the thread starts, since it may finish and set them at once.
    state.thread = std::make_unique<std::thread>(upgradeThread, &state, state.packagePath);
    state.inProgress = true;
}

void CheckUpgradeDone(UpgradeState &state)
{
    if (!state.done)
        return;
    // done is the last thing the thread sets, so this join waits only for it to return. inProgress
    // is cleared after it, which keeps HandleUpgradeRequest from assigning over a joinable
    // std::thread, as that would terminate the process.
    if (state.thread && state.thread->joinable())
        state.thread->join();
    state.thread.reset();
    if (state.ok)
        ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Successfully upgraded";
    else
        ZEL_LOC_LOG(SysLogMsg, LVL_ERR) << "Error in upgrade";
    state.done = false;
    state.ok = false;
    state.inProgress = false;
}
