// Stand-in of the switch's power manager RailSvc, built on GpioPower: port
// power (2), P12V_ON (3), suspend (11) and the log mask (44). Ports 2, 3
// and 4 switch GPIOs 32, 33 and 34.
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "railsvc/GpioPower.h"
#include "serve.h"

int main()
{
    GpioPower power;
    return Serve("RailSvc", [&power](IPC_MessageQueue &own, ZelMsgBase &msg) {
        switch (static_cast<IpcMsgType>(msg.type)) {
        case IpcMsgType::POE_PORT_POWER: {
            int port = msg.payload[0];
            if (port < 2 || port > 4)
                break;
            auto gpio = static_cast<POE_PortNum>(30 + port);
            if (msg.payload[1])
                power.TurnPortPowerOn(gpio);
            else
                power.TurnPortPowerOff(gpio);
            break;
        }
        case IpcMsgType::P12V_ON:
            if (ZelMsgPayloadInt(msg, 0))
                power.Enable_P12V_ON();
            else
                power.Disable_P12V_ON();
            break;
        case IpcMsgType::SUSPEND_POEHUB:
            power.SuspendPOEHUB(ZelMsgPayloadInt(msg, 0));
            break;
        case IpcMsgType::LOG_LEVEL_REQ:
            ProcessLogLevelMessage(msg, own);
            break;
        default:
            break;
        }
    });
}
