// mcuflash's message loop: dock state and update requests.
#include "mcuflash.h"

#include "cam_common.h"
#include "cam_daemon.h"
#include "camcore.h"
#include "stm32.h"
#include "zelsys/root.h"


#include <cstdio>
#include <cstring>

namespace {

// Turns queued messages into microcontroller updates. Start-up opens the queue, and each loop pass
// takes at most one message, so dock changes and requests act in the order they are received. The
// dock flag decides whether an update may start. The update runs inside the pass and ends in one
// done or failed message to the subscribers.
constexpr size_t kMaxPath = 512;
const uint8_t kSubscriptions[] = {MSG_STM_UPGRADE_DONE, MSG_STM_UPGRADE_FAILED};

int g_queue = -1;
int g_docked = 0;

void upgrade(const CamIpcMsg &msg)
{
    zlog_notice(cat, "Upgrade");
    if (!g_docked) {
        zlog_error(cat, "Not docked! Will not upgrade STM32");
        send_msg_to_subsc(MSG_STM_UPGRADE_FAILED, nullptr, 0);
        return;
    }
    char path[kMaxPath + 1];
    // The copy is bounded at 512 bytes and the extra byte of path takes the terminator, so a
    // payload with no zero in that range still gives a C string.
    size_t n = strnlen(reinterpret_cast<const char *>(msg.payload), kMaxPath);
    memcpy(path, msg.payload, n);
    path[n] = '\0';
    zlog_notice(cat, "%s", path);
    if (STM32_Upgrade(path) == STM32_OK) {
        remove(zel::RootPath(path).c_str()); // a directory that still holds images stays
        send_msg_to_subsc(MSG_STM_UPGRADE_DONE, nullptr, 0);
    } else {
        zlog_error(cat, "Failed to upgrade STM32");
        send_msg_to_subsc(MSG_STM_UPGRADE_FAILED, nullptr, 0);
    }
}

} // namespace

int mcuStartUp(int argc, char **argv)
{
    int background = 0;
    if (camParseBackgroundOption(argc, argv, "mcuflash", &background) != 0)
        return -1;
    zel_start_logging("mcuflash");
    camDaemonise(background);
    int ok = 0;
    g_queue = camStartIpc(kSubscriptions, sizeof kSubscriptions, "write_msg_queue ", &ok);
    return 0;
}

bool mcuLoopPass()
{
    CamIpcMsg msg;
    if (g_queue < 0 || receive_msg(g_queue, &msg) <= 0)
        return true;
    switch (msg.id) {
    case MSG_PWR_DOWN:
        return false;
    case MSG_DOCKED:
        g_docked = 1;
        break;
    case MSG_UNDOCKED:
        g_docked = 0;
        break;
    case MSG_STM_UPGRADE_ON_DOCK:
        // This request implies docking, so the flag is set first; otherwise upgrade() would refuse
        // it when no MSG_DOCKED came before.
        g_docked = 1;
        upgrade(msg);
        break;
    case MSG_STM_UPGRADE:
        upgrade(msg);
        break;
    default:
        camHandleCommonMessage(msg.id); // other ids are ignored
        break;
    }
    return true;
}

int mcuShutDown()
{
    int status = camStopIpc(g_queue, nullptr, "write_msg_queue ");
    zel_stop_logging();
    return status;
}
