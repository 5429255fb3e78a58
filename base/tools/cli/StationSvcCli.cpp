// StationSvcCli: injects one message into StationSvc's queue, standing in
// for the process that normally sends it.
#include "CliSend.h"

#include "basecommon/KavroBaseIpc.h"

#include <cstdlib>
#include <cstring>

using basetools::SendLogged;

namespace {

// Picks a message by the first argument and sends it to the StationSvc queue, with the same flags
// on each send. Words without a value are handled first, then a second argument is required and
// the remaining words interpret it. Unknown words and missing values print the usage and return 1,
// while a rejected shutdown, charging or uploading value prints a hint and returns 0 without
// sending.
const char *const kUsage[] = {"  zr8 <ipaddr>",
                              "  shutdown <cancel|now|immediate>",
                              "  charging <yes|no>",
                              "  uploading <yes|no>",
                              "  docked",
                              "  storageavail",
                              "  timeout_adjust <minutes to remove from timer>"};

constexpr unsigned kFlags = 3;

int sendInt(IPC_MessageQueue &to, uint16_t type, int32_t value)
{
    ZelMsgInt msg(type, value);
    SendLogged(to, msg, kFlags);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    IPC_MessageQueue to("StationSvc", true);
    basetools::StartLogging("StationSvcCli");
    if (argc < 2)
        return basetools::PrintUsage(argv[0], kUsage);
    const std::string word = argv[1];
    if (word == "docked") {
        ZelMsgString<KAVRO_DOCKED, 33> msg("CLI1-12345");
        SendLogged(to, msg, kFlags);
        return 0;
    }
    if (word == "storageavail")
        return sendInt(to, KAVRO_MASS_STORAGE_AVAIL, 1);
    // The words below read argv[2], so this check must stay ahead of them and after "docked" and
    // "storageavail", which need no value.
    if (argc < 3)
        return basetools::PrintUsage(argv[0], kUsage);
    const std::string value = argv[2];
    if (word == "zr8") {
        ZelMsgString<DISCOVERED_DVR, 17> msg(value);
        SendLogged(to, msg, kFlags);
        return 0;
    }
    if (word == "shutdown") {
        // Real states start at 1, which leaves 0 free to mark an unknown word.
        int32_t state = value == "cancel" ? 1 : value == "now" ? 2 : value == "immediate" ? 3 : 0;
        if (state == 0) {
            printf("Only cancel/now/immediate are supported\n");
            return 0;
        }
        return sendInt(to, SHUTDOWN_PENDING_STATUS, state);
    }
    if (word == "charging" || word == "uploading") {
        if (value != "yes" && value != "no") {
            printf("Only on and off are supported\n");
            return 0;
        }
        bool yes = value == "yes";
        // Not charging is sent as 2, not 0, unlike the uploading flag below.
        if (word == "charging")
            return sendInt(to, KAVRO_CHARGE_STATE, yes ? 1 : 2);
        ZelMsgMultiInt<KAVRO_UPLOAD_IN_PROGRESS, 2> msg;
        // Slot 0 carries the yes or no; slot 1 is 1 in both cases.
        msg.Set(0, yes ? 1 : 0);
        msg.Set(1, 1);
        SendLogged(to, msg, kFlags);
        return 0;
    }
    // strtol gives 0 for text without a leading number, and that 0 is still sent; "15min" sends
    // 15.
    if (word == "timeout_adjust")
        return sendInt(to, DEBUG_MESSAGE, static_cast<int32_t>(strtol(value.c_str(), nullptr, 10)));
    return basetools::PrintUsage(argv[0], kUsage);
}
