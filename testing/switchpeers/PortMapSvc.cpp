// Stand-in of the switch's port manager PortMapSvc, built on the switch-chip
// driver at MDIO address 17: it answers the external-port request (39; the
// port comes from PORTMAP_EXTERNAL_PORT, default 1), sets the chip into
// energy-detect (40) and operational (41) mode, answers the log mask (44)
// and appends every other message as "<type> <first payload int>" to the
// rooted "/tmp/PortMapSvc.received".
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "switchchip/MarvellSwitch.h"
#include "serve.h"
#include "zelsys/root.h"

#include <stdlib.h>

#include <fstream>

namespace {

void answer(IPC_MessageQueue &own, ZelMsgBase &msg, int32_t value)
{
    msg.type = static_cast<uint16_t>(msg.type | kIpcResponseBit);
    ZelMsgSetPayloadInt(msg, 0, value);
    msg.length = static_cast<int32_t>(kZelMsgHeaderSize + 4);
    own.SendResponse(msg);
}

} // namespace

int main()
{
    const char *external = getenv("PORTMAP_EXTERNAL_PORT");
    int externalPort = external ? atoi(external) : 1;
    MarvellSwitch chip(17);
    return Serve("PortMapSvc", [&](IPC_MessageQueue &own, ZelMsgBase &msg) {
        switch (static_cast<IpcMsgType>(msg.type)) {
        case IpcMsgType::EXTERNAL_PORT_REQ:
            answer(own, msg, externalPort);
            break;
        case IpcMsgType::SETUP_LAN_WAKEUP_REQ:
            answer(own, msg, chip.ConfigureEnergyDetectMode(ZelMsgPayloadInt(msg, 0)));
            break;
        case IpcMsgType::SETUP_LAN_OPERATE_REQ:
            answer(own, msg, chip.ConfigureOperationalMode());
            break;
        case IpcMsgType::LOG_LEVEL_REQ:
            ProcessLogLevelMessage(msg, own);
            break;
        default: {
            std::ofstream log(zel::RootPath("/tmp/PortMapSvc.received"), std::ios::app);
            log << msg.type << " " << ZelMsgPayloadInt(msg, 0) << "\n";
            break;
        }
        }
    });
}
