// CargoSvcCli: docking, undocking and switch discovery for CargoSvc.
#include "CliSend.h"

#include "basecommon/KavroBaseIpc.h"

#include <getopt.h>

namespace {

// Keeps the message type of the last option parsed and, if one was given, sends a single
// payload-free message of that type to the CargoSvc queue through the shared logging send.
const char *const kUsage[] = {"\t[--dock] or [-d] : Send dock msg to cargosvc",
                              "\t[--undock] or [-u] : send undock msg to cargosvc",
                              "\t[--poehub] or [-s] : send poehub available msg to cargosvc"};

} // namespace

int main(int argc, char **argv)
{
    IPC_MessageQueue to("CargoSvc", true);
    basetools::StartLogging("CargoSvcCli");
    static const option kOptions[] = {{"dock", no_argument, nullptr, 'd'},
                                      {"undock", no_argument, nullptr, 'u'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"poehub", no_argument, nullptr, 's'},
                                      {nullptr, 0, nullptr, 0}};
    // NO_TYPE means nothing to send. Options overwrite each other, so "-d -u" sends only
    // KAVRO_UNDOCKED.
    uint16_t type = NO_TYPE;
    int c;
    while ((c = getopt_long(argc, argv, "duhs", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            type = KAVRO_DOCKED;
            break;
        case 'u':
            type = KAVRO_UNDOCKED;
            break;
        case 's':
            type = DISCOVERED_POEHUB;
            break;
        case 'h':
            // Help does not end the run: "-h -d" prints the usage and still sends the dock
            // message.
            basetools::PrintUsage(argv[0], kUsage);
            break;
        default:
            // getopt_long returns '?' for an unknown option, printed here as 63, and parsing goes
            // on.
            printf("unexpected option character : %d\n", c);
            break;
        }
    }
    if (type != NO_TYPE) {
        ZelMsgBase msg(type);
        basetools::SendLogged(to, msg, 0);
    }
    return 0;
}
