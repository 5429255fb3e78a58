// The managers' state as the loop and the shell leave it (managers.h).
#include "managers.h"

#include "camcore_shell.h"
#include "pl_log.h"

DrpMgr drpMgr;

bool DrpMgr::init(configParams_t *cfg)
{
    running_.store(cfg != nullptr);
    return cfg != nullptr;
}

void DrpMgr::cleanup() { running_.store(false); }

void DrpMgr::sendRecStart(const grpMemberEventInfo_t *info)
{
    if (info)
        PL_INFO("DRP record start (device type %u)", static_cast<unsigned>(info->deviceType));
}

void DrpMgr::sendRecStop(const grpMemberEventInfo_t *info)
{
    if (info)
        PL_INFO("DRP record stop (device type %u)", static_cast<unsigned>(info->deviceType));
}
