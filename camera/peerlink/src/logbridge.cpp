// Trace levels, the DCP log bridge, the level command and the "dep" shell
// command.
#include "camcore_shell.h"
#include "camcore_strtok.h"
#include "dep_mgr.h"
#include "managers.h"
#include "peerlink.h"
#include "pl_log.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace {

// Connects the daemon's log output to its run-time controls. DCP library records pass through
// zlogSink to zlog, while setLogLevel looks a level up in one of the two tables below and changes
// either the zlog threshold or the DCP logger's set of levels. The shell part registers one
// command, which passes its arguments on to depMgr. Bad input is answered with an error line or
// the usage text and changes no setting.
struct LevelName {
    const char *name;
    int value;
};

// findLevel tells entries apart by first letter alone, so no two names in a table may share one.
const LevelName kZelLevels[] = {{"OFF", 0},    {"FATAL", 1}, {"ERROR", 2}, {"WARNING", 3},
                                {"NOTICE", 4}, {"INFO", 5},  {"DEBUG", 6}, {"ALL", 6}};
// These are separate bits, not a threshold. Rows run from the most severe to the most detailed,
// and setLogLevel switches on every row up to the chosen one, so their order decides what a level
// includes.
const LevelName kDcpLevels[] = {{"OFF", 0x00},    {"CRITICAL", 0x01}, {"ERROR", 0x02},
                                {"WARNING", 0x04}, {"NOTICE", 0x08},   {"INFO", 0x20},
                                {"DEBUG", 0x40},   {"TRACE", 0x80},    {"ALL", 0x80}};

// Position of the first entry whose name starts with the level's letter.
template <size_t N>
int findLevel(const LevelName (&table)[N], const std::string &level)
{
    if (level.empty())
        return -1;
    // Only the first letter counts, in either case: "w", "Warn" and "WARNING" all find the WARNING
    // row.
    int letter = toupper(static_cast<unsigned char>(level[0]));
    for (size_t i = 0; i < N; ++i)
        if (table[i].name[0] == letter)
            return static_cast<int>(i);
    return -1;
}

} // namespace

void zel_register_log_filters()
{
    // PL_ERROR and its like are also function-like macros; with no parenthesis after the name they
    // are not expanded, and the enum value is passed.
    tf_addLevel("Fatal", PL_FATAL, 1, 0);
    tf_addLevel("Error", PL_ERROR, 1, 0);
    tf_addLevel("Warning", PL_WARNING, 1, 1);
    tf_addLevel("Notice", PL_NOTICE, 1, 1);
    tf_addLevel("Info", PL_INFO, 0, 1);
    tf_addLevel("Debug", PL_DEBUG, 0, 1);
    tf_init();
}

int dcpZlogLevel(uint16_t level)
{
    // The match is exact, so a combination such as 0x03 gets 30, not the level of one of its bits.
    switch (level) {
    case 0x01: return 31;
    case 0x02: return 32;
    case 0x04: return 33;
    case 0x08: return 34;
    case 0x20: return 35;
    case 0x40: return 36;
    case 0x80: return 37;
    default: return 30;
    }
}

void zlogSink(std::unique_ptr<zel::LogData> record)
{
    // Without a zlog category there is nowhere to write, so the record is dropped; it is freed on
    // return either way.
    if (!record || !cat)
        return;
    // The message goes in as an argument of "%s", so percent signs inside it are not taken as
    // formats.
    zlog(cat, record->file.c_str(), record->file.size(), record->function.c_str(), record->function.size(),
         record->line, dcpZlogLevel(static_cast<uint16_t>(record->level)), "%s", record->message.c_str());
}

void setLogLevel(const std::string &text)
{
    StringTok words(text);
    // Checked first because both words are indexed below.
    if (words.count() != 2) {
        PL_ERROR("Invalid level setting: '%s'", text.c_str());
        return;
    }
    const std::string &type = words[0];
    const std::string &level = words[1];
    // The type too is judged by its first letter in either case, so "z" works like "zel".
    char t = static_cast<char>(tolower(static_cast<unsigned char>(type[0])));
    if (t == 'z') {
        int k = findLevel(kZelLevels, level);
        if (k < 0) {
            PL_ERROR("Invalid zel log level: '%s'", level.c_str());
            return;
        }
        // The level is a plain C int, so the builtin makes the store atomic. Relaxed order is
        // enough for a lone value that publishes no other data.
        __atomic_store_n(&_hierarchicalLevel, kZelLevels[k].value, __ATOMIC_RELAXED);
        PL_NOTICE("setting zel log level to: %s(%d)", kZelLevels[k].name, kZelLevels[k].value);
    } else if (t == 'd') {
        int k = findLevel(kDcpLevels, level);
        if (k < 0) {
            PL_ERROR("Invalid dcp log level: '%s'", level.c_str());
            return;
        }
        // Clearing first lets a change to a less detailed level take effect; otherwise the bits
        // set earlier would remain. It comes after the lookup, so an unknown level leaves the
        // current setting alone. "dcp error" finds row 2 and then sets 0x00, 0x01 and 0x02.
        zel::Logger::ClrLogLevel(zel::LogLevel::ALL);
        for (int i = 0; i <= k; ++i) {
            zel::Logger::SetLogLevel(static_cast<zel::LogLevel>(kDcpLevels[i].value));
            PL_NOTICE("setting dcp log level to: %s(%d)", kDcpLevels[i].name, kDcpLevels[i].value);
        }
    } else {
        PL_ERROR("Invalid type setting: '%s', must be 'zel' or 'dcp'", type.c_str());
    }
}

void depCommand(int argc, char *argv[])
{
    if (argc < 1) {
        pshell_showUsage();
        return;
    }
    // argv[0] is the first word after "dep". The branches below also test argc, so a known word
    // with the wrong number of arguments falls through to the usage text.
    if (pshell_isSubString(argv[0], "show", 2)) {
        depMgr.showStatus();
    } else if (pshell_isSubString(argv[0], "keepAlive", 2) && argc == 2) {
        if (pshell_isSubString(argv[1], "on", 2))
            depMgr.needKeepAlive(true);
        else if (pshell_isSubString(argv[1], "off", 2))
            depMgr.needKeepAlive(false);
        else
            pshell_showUsage();
    } else if (pshell_isSubString(argv[0], "pairing", 2) && argc == 2) {
        // The sense is reversed: overridePairing takes true for no pairing, so "on" passes false.
        if (pshell_isSubString(argv[1], "on", 2))
            depMgr.overridePairing(false);
        else if (pshell_isSubString(argv[1], "off", 2))
            depMgr.overridePairing(true);
        else
            pshell_showUsage();
    } else if (pshell_isSubString(argv[0], "throttle", 2) && argc == 4) {
        depMgr.throttleEvent(pshell_getUnsigned(argv[1]), pshell_getUnsigned(argv[2]),
                             pshell_getUnsigned(argv[3]));
    } else {
        pshell_showUsage();
    }
}

std::string shellHost()
{
    const char *h = getenv("PEERLINK_SHELL_HOST");
    // A variable that is set but empty counts as unset.
    return h && *h ? h : "127.0.0.1";
}

void startDebugShell(unsigned port)
{
    // The 1 and 4 bound the argument count: "show" alone is one, "throttle" with its three numbers
    // is four.
    pshell_addCommand(depCommand, "dep", "manage smartphone DEP functionality",
                      "show | keepAlive {on | off} | pairing {on | off} | throttle <throttleSize> <throttleRate> "
                      "<transferSize>",
                      1, 4, 1);
    // The non-blocking server lets the caller carry on. A failed start is only logged, so the
    // daemon runs on without its shell.
    if (pshell_startServer("peerlink", PSHELL_TCP, PSHELL_NON_BLOCKING, shellHost().c_str(), port) != 0)
        PL_ERROR("debug shell not started on %s:%u", shellHost().c_str(), port);
}
