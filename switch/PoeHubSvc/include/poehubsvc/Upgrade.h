// Upgrade installation from message 4, on a thread of its own. The main
// loop hands every message 4 to HandleUpgradeRequest and calls
// CheckUpgradeDone at the end of every pass.
#ifndef POEHUBSVC_UPGRADE_H
#define POEHUBSVC_UPGRADE_H

#include "zellib/ZelMsg.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

struct UpgradeState {
    std::string packagePath;
    bool inProgress = false;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
};

// Message 4: starts the upgrade thread unless refused.
void HandleUpgradeRequest(UpgradeState &state, const ZelMsgBase &msg);
// End of a pass: joins a finished upgrade thread and logs its result.
void CheckUpgradeDone(UpgradeState &state);

#endif
