// Upgrade installation from message 4. The installation itself comes with
// the switch's upgrade support; until then a request is logged and refused
// and nothing runs.
#include "poehubsvc/Upgrade.h"

#include "zellib/LogClient.h"

void HandleUpgradeRequest(UpgradeState &state, const ZelMsgBase &msg)
{
    (void)state;
    ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Upgrade request ignored: " << ZelMsgPayloadText(msg, 0, 127);
}

void CheckUpgradeDone(UpgradeState &state)
{
    if (!state.done)
        return;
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
