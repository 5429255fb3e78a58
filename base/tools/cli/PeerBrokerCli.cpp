// PeerBrokerCli: one message to PeerBroker per run: docking, undocking,
// upload progress, shutdown, a device-database command, or a request to log
// its associates or topology.
#include "CliSend.h"

#include "basecommon/KavroBaseIpc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// Looks the first argument up in a table that gives a code and an argument count, checks the
// count, then switches on the code to build and send one message to PeerBroker. Progress and
// DppShutdown have helpers of their own because they check and combine several arguments; the
// other words build their message directly in the switch. The helpers index their arguments
// without checking the count, so they rely on the check in main.
const char *const kUsage[] = {
    "  Progress <eventIdx> <eventTotal> <fileIdx> <fileTotal> <cumuFileIdx> <cumuFileTotal> <mbyteCur> "
    "<mbyteTotal> <transferRate> <filePercentComplete> <uploadType (http/ftp/other)>",
    "  Dock <serial>",
    "  Undock <serial>",
    "  KavroDBCommand <command>",
    "  Shutdown",
    "  -a | --associates",
    "  -t | --topology",
    "  -R | Reset",
    "  --dmp",
    "  DppShutdown <zr8/poehub> <cancel/now/pending>"};

// These values stay inside the tool and are not sent. Spellings of one request have separate codes
// that share a case in main, and Invalid doubles as the result of a failed lookup.
enum Code {
    Invalid = 0,
    Progress = 1,
    Dock,
    Undock,
    List,
    KavroDBCommand,
    Shutdown,
    AssociatesA,
    Associates,
    AssociatesAA,
    Topology,
    TopologyT,
    TopologyLong,
    ResetR,
    Reset,
    Dmp,
    DppShutdown,
};

// A whole decimal int, or false.
bool parseInt(const char *text, int32_t &out)
{
    // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // Rejects text without digits, trailing characters such as "12x", and values outside 32 bits.
    // The explicit range test matters where long has 64 bits: 3000000000 parses there without
    // ERANGE.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

int send(IPC_MessageQueue &to, ZelMsgBase &&msg)
{
    basetools::SendLogged(to, msg, 0);
    return 0;
}

// Needs eleven arguments: ten integers, then the upload type. All the numbers are parsed before
// anything is sent, so one bad number means no message and status 1.
int progress(IPC_MessageQueue &to, char **args)
{
    int32_t v[10];
    for (int i = 0; i < 10; ++i) {
        if (!parseInt(args[i], v[i])) {
            printf("Invalid number [%s]\n", args[i]);
            return 1;
        }
    }
    KavroUploadProgress p;
    p.eventIndex = v[0];
    p.eventCount = v[1];
    p.eventFileIndex = v[2];
    p.eventFileCount = v[3];
    p.totalFileIndex = v[4];
    p.totalFileCount = v[5];
    p.transferredMB = v[6];
    p.totalMB = v[7];
    p.rateKBPerS = v[8];
    p.filePercent = v[9];
    std::string type = args[10];
    // Any word other than "http" or "ftp" counts as other and sends 0.
    p.uploadType = type == "http" ? 2 : type == "ftp" ? 1 : 0;
    return send(to, ZelMsgUploadProgress(p));
}

// Packs source and state into one integer: zr8 gives 2 to 4 and poehub 5 to 7, so "poehub now"
// sends 5 + 2 = 7. The values 0 and 1 of DEBUG_MESSAGE are taken by the associates and topology
// requests, so the ranges must stay apart. An unknown word sends nothing and returns 0.
int dppShutdown(IPC_MessageQueue &to, const std::string &source, const std::string &state)
{
    int32_t base = source == "zr8" ? 2 : source == "poehub" ? 5 : -1;
    if (base < 0) {
        printf("Invalid parameter [%s]\n", source.c_str());
        return 0;
    }
    int32_t offset = state == "pending" ? 0 : state == "cancel" ? 1 : state == "now" ? 2 : -1;
    if (offset < 0) {
        printf("Invalid parameter [%s]\n", state.c_str());
        return 0;
    }
    return send(to, ZelMsgInt(DEBUG_MESSAGE, base + offset));
}

} // namespace

int main(int argc, char **argv)
{
    IPC_MessageQueue to("PeerBroker", true);
    basetools::StartLogging("PeerBrokerCli");

    // The number in each pair is how many arguments must follow the word.
    const std::unordered_map<std::string, std::pair<Code, int>> table = {
        {"Progress", {Progress, 11}},   {"Dock", {Dock, 1}},
        {"Undock", {Undock, 1}},        {"List", {List, 0}},
        {"KavroDBCommand", {KavroDBCommand, 1}}, {"Shutdown", {Shutdown, 0}},
        {"-a", {AssociatesA, 0}},       {"Associates", {Associates, 0}},
        {"--a", {AssociatesAA, 0}},     {"Topology", {Topology, 0}},
        {"-t", {TopologyT, 0}},         {"--topology", {TopologyLong, 0}},
        {"-R", {ResetR, 0}},            {"Reset", {Reset, 0}},
        {"--dmp", {Dmp, 0}},            {"DppShutdown", {DppShutdown, 2}},
    };
    if (argc < 2)
        return basetools::PrintUsage(argv[0], kUsage);
    auto it = table.find(argv[1]);
    std::pair<Code, int> entry = it == table.end() ? std::make_pair(Invalid, 0) : it->second;
    // The 2 covers the program name and the word, so Progress needs argc 13. Surplus arguments are
    // refused as well as missing ones.
    if (entry.first == Invalid || argc != entry.second + 2)
        return basetools::PrintUsage(argv[0], kUsage);

    char **args = argv + 2;
    switch (entry.first) {
    case Progress:
        return progress(to, args);
    case Dock:
        return send(to, ZelMsgString<KAVRO_DOCKED, 33>(args[0]));
    case Undock:
        return send(to, ZelMsgString<KAVRO_UNDOCKED, 33>(args[0]));
    // Sends nothing; the word is still accepted but only writes a log line.
    case List:
        ZEL_LOC_LOG(SysLogMsg, LVL_INF) << "Deprecated by KavroDB";
        return 0;
    case KavroDBCommand:
        return send(to, ZelMsgString<KAVRODB_COMMAND, 101>(args[0]));
    case Shutdown:
        return send(to, ZelMsgInt(SHUTTING_DOWN, 1));
    case AssociatesA:
    case Associates:
    case AssociatesAA:
        return send(to, ZelMsgInt(DEBUG_MESSAGE, 0));
    case Topology:
    case TopologyT:
    case TopologyLong:
        return send(to, ZelMsgInt(DEBUG_MESSAGE, 1));
    case ResetR:
    case Reset:
        return send(to, ZelMsgInt(KAVRODB_RESET, 0));
    case Dmp:
        return send(to, ZelMsgBase(UPDATE_DEVICE_CONFIG_STATE));
    case DppShutdown:
        return dppShutdown(to, args[0], args[1]);
    case Invalid:
        break;
    }
    return basetools::PrintUsage(argv[0], kUsage);
}
