// DockLinkSvcCli: injects one message into the docked-camera manager's
// queue; the table is every input this tool can give it.
#include "CliSend.h"

#include "basecommon/KavroBaseIpc.h"

#include <cstring>

using basetools::SendLogged;

namespace {

// Turns the first argument into one message for the DockLinkSvc queue; the comparisons run in
// order and the first match sends and returns. Words that take a value match only if a second
// argument exists, so a missing value, an unknown word and an unknown upgrade state all end in the
// usage text with status 1. After a send the status is 0, even if the queue refused the message.
const char *const kUsage[] = {"  assoc_success", "  assoc_failure", "  error_on",         "  error_off",
                              "  shutdown_on",   "  shutdown_off",  "  server_addr <ipaddr>", "  server_available",
                              "  server_gone",
                              "  upgrade_status <base_staged|base_pending|poehub_staged|poehub_pending>"};

// Takes an rvalue so that callers can build the message in the call; the temporary lives until the
// send returns.
int send(IPC_MessageQueue &to, ZelMsgBase &&msg)
{
    SendLogged(to, msg, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    IPC_MessageQueue to("DockLinkSvc", true);
    basetools::StartLogging("DockLinkSvcCli");
    if (argc < 2)
        return basetools::PrintUsage(argv[0], kUsage);
    const std::string word = argv[1];
    const char *value = argc > 2 ? argv[2] : nullptr;
    if (word == "assoc_success")
        return send(to, ZelMsgBase(KAVRO_ASSOCIATE_SUCCESS));
    if (word == "assoc_failure")
        return send(to, ZelMsgBase(KAVRO_ASSOCIATE_ERROR));
    if (word == "error_on")
        return send(to, ZelMsgInt(ERROR_ACTIVE, 0));
    if (word == "error_off")
        return send(to, ZelMsgBase(ERROR_CLEARED));
    if (word == "shutdown_on")
        return send(to, ZelMsgInt(SHUTTING_DOWN, 1));
    if (word == "shutdown_off")
        return send(to, ZelMsgInt(SHUTTING_DOWN, 0));
    if (word == "server_addr" && value)
        return send(to, ZelMsgString<UPLOAD_SERVER_ADDRESS, 17>(value));
    if (word == "server_available")
        return send(to, ZelMsgBase(UPLOAD_SERVER_AVAILABLE));
    if (word == "server_gone")
        return send(to, ZelMsgBase(UPLOAD_SERVER_UNAVAILABLE));
    if (word == "upgrade_status" && value) {
        static const char *const kStates[] = {"base_staged", "base_pending", "poehub_staged", "poehub_pending"};
        // The index is the payload, so the order of kStates is part of the message:
        // "poehub_staged" sends 2.
        for (int32_t i = 0; i < 4; ++i)
            if (strcmp(value, kStates[i]) == 0)
                return send(to, ZelMsgInt(DEVICE_UPGRADE_STATUS, i));
    }
    return basetools::PrintUsage(argv[0], kUsage);
}
