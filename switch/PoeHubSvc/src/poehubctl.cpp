// poehubctl: the switch tool for PoeHubSvc: hands it an upgrade package,
// asks for its port table, reports an ignition state, resets the switch,
// edits its log mask, clears the persistent configuration.
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/ZelMsg.h"
#include "zelsys/root.h"

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char *kVersion = "1-4-0-39";
constexpr const char *kConfigDir = "/var/zel/persist/poehub_config/";
constexpr size_t kPathField = 127;

// Returns 1 so that main can use the call as its exit status. A null reason prints the usage text
// alone.
int usage(const char *program, const char *reason)
{
    if (reason)
        printf("%s\n", reason);
    printf("Usage: %s\n", program);
    for (const char *line : {"{", "\t{-u | --upgrade} <upgrade-file-path> |", "\t{-v | --version} |",
                             "\t{-d | --dump} |", "\t{-i | --ignition} {-s | --state} {0 | 1} |",
                             "\t{-r | --reset-config} |", "\t{-l | --loglevel} |", "\t{-R | --Reset} |",
                             "\t{-S | --sim-ipc-error}", "}"})
        printf("%s\n", line);
    return 1;
}

ZelMsgBase bare(IpcMsgType type)
{
    return ZelMsgBase(static_cast<uint16_t>(type));
}

// Turns the result of a send into an exit status: 0 when it was sent, 1 after printing the failure
// text.
int sendOrFail(IPC_MessageQueue &hub, const ZelMsgBase &msg, const char *failure)
{
    if (hub.SendMsg(msg, 0))
        return 0;
    printf("%s\n", failure);
    return 1;
}

// The error number comes in as an argument, so the calls made here cannot change the value that is
// reported.
void printErrno(const char *what, const std::string &path, int err)
{
    printf("%s %s : (%d) - %s\n", what, path.c_str(), err, strerror(err));
}

// Deletes every entry of the configuration directory not starting with ".".
int resetConfig()
{
    // The directory is kept without the root prefix for the messages, and RootPath is applied only
    // where a path goes to the system. The trailing slash of kConfigDir lets entry names be
    // appended directly.
    const std::string dir = kConfigDir;
    DIR *d = opendir(zel::RootPath(dir).c_str());
    if (!d) {
        printErrno("Failed to access directory", dir, errno);
        // A directory that cannot be opened is reported but still gives exit status 0, as does a
        // failed delete further down.
        return 0;
    }
    while (dirent *e = readdir(d)) {
        // This skips "." and ".." as well as hidden files.
        if (e->d_name[0] == '.')
            continue;
        std::string path = dir + e->d_name;
        printf("Delete %s\n", path.c_str());
        // unlink does not remove directories, so a subdirectory is reported as a failed delete and
        // the loop goes on to the next entry.
        if (unlink(zel::RootPath(path).c_str()) != 0)
            printErrno("Failed to delete", path, errno);
    }
    if (closedir(d) != 0)
        printErrno("Failed to close", dir, errno);
    return 0;
}

int simulateIpcError(IPC_MessageQueue &hub)
{
    printf("Start IPC-error simulation ... \n");
    ZelMsgInt request(static_cast<uint16_t>(IpcMsgType::UNSET_OPEN_BY_DEFAULT), static_cast<int32_t>(getpid()));
    timespec timeout{1, 2000000001}; // nanoseconds out of range: the wait fails
    // Cleared first so that the errno printed below comes from this request and not from an
    // earlier call. It is saved right after the request because printf may change it.
    errno = 0;
    int got = hub.Request(request, &timeout);
    int err = errno;
    printf("Received %d bytes. errno (%d) - %s\n", got, err, strerror(err));
    printf("IPC-error simulation done!\n");
    return 0;
}

} // namespace

// Most options act as soon as they are parsed and end the program, while -u, -i and -s are only
// noted and acted on after the loop. So "-u file -v" prints the version and sends no upgrade.
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(argv[0], nullptr);
    IPC_MessageQueue hub("PoeHubSvc", true);

    static const option kOptions[] = {{"upgrade", required_argument, nullptr, 'u'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {"dump", no_argument, nullptr, 'd'},
                                      {"ignition", no_argument, nullptr, 'i'},
                                      {"state", required_argument, nullptr, 's'},
                                      {"reset-config", no_argument, nullptr, 'r'},
                                      {"loglevel", no_argument, nullptr, 'l'},
                                      {"Reset", no_argument, nullptr, 'R'},
                                      {"sim-ipc-error", no_argument, nullptr, 'S'},
                                      {nullptr, 0, nullptr, 0}};
    std::string upgradePath;
    bool haveUpgrade = false, ignition = false, haveState = false;
    int state = 0;
    int c;
    while ((c = getopt_long(argc, argv, "u:vdis:rlRS", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'u':
            upgradePath = optarg;
            haveUpgrade = true;
            break;
        case 'i':
            ignition = true;
            break;
        case 's':
            // Only the first character counts: "1" and "10" both give 1, and anything else, such
            // as "on", gives 0.
            state = optarg[0] == '1' ? 1 : 0;
            haveState = true;
            break;
        case 'v':
            printf("Version = %s\n", kVersion);
            return 0;
        case 'd':
            return sendOrFail(hub, bare(IpcMsgType::DUMP_DEVICE_MAP),
                              "Failed to send Dump Device Map message to PoeHubSvc");
        case 'R':
            return sendOrFail(hub, bare(IpcMsgType::RESET_SYSTEM),
                              "Failed to send the reset system message to PoeHubSvc");
        case 'l':
            printf("%s\n", HandleLogLevel("PoeHubSvc") ? "Log Level Changed" : "Log Level not Changed");
            return 0;
        case 'r':
            return resetConfig();
        case 'S':
            return simulateIpcError(hub);
        // getopt_long returns '?' for an unknown option or a missing argument, and both end here.
        default:
            return usage(argv[0], "Unexpected argument");
        }
    }

    // Checked before ignition, so when both are given only the upgrade is sent.
    if (haveUpgrade) {
        ZelMsgBase msg = bare(IpcMsgType::UPGRADE_POEHUB);
        ZelMsgSetPayloadText(msg, 0, kPathField, upgradePath);
        // The length covers the whole 127-byte path field however short the path is, which matches
        // the field size HandleUpgradeRequest reads.
        msg.length = static_cast<int32_t>(kZelMsgHeaderSize + kPathField);
        return sendOrFail(hub, msg, "Failed to send the upgrade path to PoeHubSvc");
    }
    if (ignition) {
        // haveState tells a missing -s apart from "-s 0", as state is 0 in both cases. A -s
        // without -i falls through to the unsupported command message.
        if (!haveState)
            return usage(argv[0], "Ignition Switch state argument was not specified");
        // The message carries 1 for off and 2 for on, so "-s 0" sends 1 and "-s 1" sends 2.
        ZelMsgInt msg(static_cast<uint16_t>(IpcMsgType::REPORT_IGNITION_STATE), state == 1 ? 2 : 1);
        if (!hub.SendMsg(msg, 0))
            printf("Failed to send the ignition state change message to PoeHubSvc\n");
        return 0;
    }
    return usage(argv[0], "Unsupported CLI command");
}
