// railctl: sends one power command to RailSvc (port power, P12V_ON or a
// suspend with energy-detect wake-up) or edits its log mask.
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "railsvc/GpioPower.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

const char *const kRailSvc = "RailSvc";

void PrintUsage(const std::string &name, const std::string &error)
{
    // The error goes above the usage text, on standard output like the rest.
    if (!error.empty())
        printf("%s\n", error.c_str());
    printf("Usage: %s\n", name.c_str());
    printf("\t{-p | --port} <portNum>  {-s | --state} {0 | 1} \n");
    printf("\t{-v | --p12v_on} {-s | --state} {0 | 1} \n");
    printf("\t{-d | --suspend} {0 .. 4} \n");
    printf("\t{-l | --loglevel}\n");
    printf("\n");
    printf("Where <portNum> ranges from 2 to 4\n");
    printf("\n");
    printf("Examples:\n");
    printf("Enable port 2: %s -p 2 -s 1\n", name.c_str());
    printf("Enable P12V_ON: %s -v -s 1\n", name.c_str());
    printf("Disable P12V_ON: %s --p12v_on --state 0\n", name.c_str());
    printf("Suspend POEHUB: %s --suspend 1\n", name.c_str());
}

// A whole decimal number in 2-4.
bool parsePort(const char *text, int &port)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The first test catches text without digits and the second a tail, as in "3x". A number too
    // big for long comes back clamped and fails the range check. On failure port keeps its old
    // value.
    if (end == text || *end != '\0' || v < 2 || v > 4)
        return false;
    port = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    LogClient::Instance()->ProcessName("railctl");
    const std::string name = argv[0];
    static const option kLong[] = {{"port", required_argument, nullptr, 'p'},
                                   {"state", required_argument, nullptr, 's'},
                                   {"p12v_on", no_argument, nullptr, 'v'},
                                   {"suspend", required_argument, nullptr, 'd'},
                                   {"loglevel", no_argument, nullptr, 'l'},
                                   {nullptr, 0, nullptr, 0}};
    // -1 marks an option that was not given, here and in suspendPort; 0 would not do, as it is a
    // valid suspend port.
    int port = -1;
    int state = 0;
    int suspendPort = -1;
    bool p12v = false;
    bool haveCommand = false;
    int c;
    // The short options mirror kLong: p, s and d take an argument. getopt_long returns '?' for an
    // unknown option or a missing argument, which ends in the default case.
    while ((c = getopt_long(argc, argv, "p:s:vd:l", kLong, nullptr)) != -1) {
        switch (c) {
        case 'p':
            if (!parsePort(optarg, port)) {
                PrintUsage(name, "Bad Port Number");
                return 1;
            }
            break;
        case 's':
            // Only a leading '1' means on; other text such as "yes" leaves state at 0.
            if (optarg[0] == '1')
                state = 1;
            // Set by -s and -d alone, so -p or -v without a state ends in the usage error below.
            haveCommand = true;
            break;
        case 'v':
            p12v = true;
            break;
        case 'd':
            if (optarg == nullptr || optarg[0] < '0' || optarg[0] > '4') {
                PrintUsage(name, "Bad or missing suspend argument");
                return 1;
            }
            // The digit becomes its value: '2' - '0' is 2.
            suspendPort = optarg[0] - '0';
            haveCommand = true;
            break;
        case 'l':
            // Acts at once, so options after -l are not read, and the exit status is 0 whether or
            // not the mask changed.
            printf("%s\n", HandleLogLevel(kRailSvc) ? "Log Level Changed" : "Log Level not Changed");
            return 0;
        default:
            PrintUsage(name, "Bad argument");
            return 1;
        }
    }

    if (!haveCommand) {
        PrintUsage(name, "State argument was not specified");
        return 1;
    }
    // Reached by -s on its own: there is a state but nothing to apply it to.
    if (port < 0 && !p12v && suspendPort < 0) {
        PrintUsage(name, "Badly formed CLI command");
        return 1;
    }
    IPC_MessageQueue railSvc(kRailSvc, true);
    // A port wins over -v, and -v wins over -d. With "-v -d 3" the suspend is dropped and P12V_ON
    // is sent with state 0.
    if (port >= 0) {
        ZelMsgBase msg(MsgType(IpcMsgType::POE_PORT_POWER));
        msg.payload[0] = static_cast<uint8_t>(port);
        msg.payload[1] = static_cast<uint8_t>(state);
        // This payload is two single bytes, so the length is set by hand; the other two commands
        // send one integer through ZelMsgInt.
        msg.length = static_cast<int32_t>(kZelMsgHeaderSize + 2);
        // A failed send is only printed, and the exit status stays 0. Success means the message
        // was queued, not that RailSvc has acted on it.
        if (!railSvc.SendMsg(msg, SEND_NONE))
            printf("Error sending POE Port Power message to RailSvc process\n");
    } else if (!p12v) {
        if (!railSvc.SendMsg(ZelMsgInt(MsgType(IpcMsgType::SUSPEND_POEHUB), suspendPort), SEND_NONE))
            printf("Error sending SUSPEND_POEHUB message to RailSvc process\n");
    } else {
        if (!railSvc.SendMsg(ZelMsgInt(MsgType(IpcMsgType::P12V_ON), state), SEND_NONE))
            printf("Error sending P12V_ON message to RailSvc process\n");
    }
    return 0;
}
