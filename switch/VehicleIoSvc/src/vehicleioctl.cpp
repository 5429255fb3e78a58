// vehicleioctl: shows VehicleIoSvc's raw input states (-g) and edits its log
// mask (-l, --loglevel).
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <getopt.h>
#include <stdio.h>

namespace {

// Sends one input-state request to the VehicleIoSvc queue, waits up to 3 s and prints the answer,
// which arrives in the same message object. The main function below runs this for -g and passes -l
// on to HandleLogLevel.
void printStates()
{
    IPC_MessageQueue daemon("VehicleIoSvc", true);
    ZelMsgBase req(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_REQ));
    // The answer keeps the request's length, so the 7 state bytes must be counted here or they
    // would not come back.
    req.length = static_cast<int32_t>(kZelMsgHeaderSize + 7);
    timespec timeout{3, 0};
    if (daemon.Request(req, &timeout) < 1) {
        printf("Failed to get the interface state");
        return;
    }
    static const char *const kLabels[] = {"Lights      = ", "Siren       = ", "Aux         = ",
                                          "Brakes      = ", "Ignition    = ", "ZR8 Trigger = "};
    // Prints the first six bytes; the seventh, whether the ignition has settled, is not shown.
    for (size_t i = 0; i < 6; ++i)
        printf("%s%s\n", kLabels[i], req.payload[i] ? "on" : "off");
}

} // namespace

int main(int argc, char **argv)
{
    LogClient::Instance()->ProcessName("vehicleioctl");
    static const option kLong[] = {{"loglevel", no_argument, nullptr, 'l'}, {nullptr, 0, nullptr, 0}};
    int c;
    // Options take effect in the order given: -g goes on to the next one, while -l ends the
    // program, so a -g after it is not reached.
    while ((c = getopt_long(argc, argv, "lg", kLong, nullptr)) != -1) {
        switch (c) {
        case 'g':
            printStates();
            fflush(stdout);
            break;
        case 'l':
            printf("%s\n", HandleLogLevel("VehicleIoSvc") ? "Log Level Changed" : "Log Level not Changed");
            return 0;
        default:
            printf("Bad argument\nUsage: %s\n\t{-g | --get} : retrieve the current external interface states\n"
                   "\t{-l | --loglevel}\n",
                   argv[0]);
            return 1;
        }
    }
    return 0;
}
