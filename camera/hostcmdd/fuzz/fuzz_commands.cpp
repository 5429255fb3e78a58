// The command file as outside input: every command's line search and
// attribute parse, and the configuration check, on the fuzzer's bytes.
#include "hostcmdd.h"

#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Feeds the fuzzer's bytes to the command parsing and the configuration check through a real file.
// Initialisation makes a temporary directory tree once and names it in ZEL_ROOT before a path is
// looked up; each input then overwrites the command file there. Results are dropped, so a run
// fails by crashing or aborting.
std::string g_root;

void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_hostcmd.XXXXXX";
    if (!mkdtemp(&templ[0]))
        abort();
    g_root = templ;
    setenv("ZEL_ROOT", g_root.c_str(), 1);
    for (const char *d : {"/var", "/var/zel", "/var/zel/protocol"})
        mkdir((g_root + d).c_str(), 0755);
    // Runs at exit and removes the directories innermost first, since rmdir takes empty ones; the
    // last entry is the root itself.
    atexit([] {
        unlink(zel::RootPath(kCommandFile).c_str());
        for (const char *d : {"/var/zel/protocol", "/var/zel", "/var", ""})
            rmdir((g_root + d).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    writeFile(zel::RootPath(kCommandFile), data, size);
    // Without this, findCommandLine returns false before it opens the file, and the attribute
    // parse would not be reached.
    hostcmd.cmdFilePresent = true;
    static const char *const kNames[] = {"UPDATE_DATETIME", "SET_SERIAL_NUM", "REQUEST_STATECAPTURE",
                                         "UPDATE_CONFIGURATION", "CREATE_EVENT", "UPDATE_SOFTWARE"};
    static const char *const kAttrs[] = {"time", "serial", "path", "file", "start-time", "stop-time"};
    for (const char *name : kNames) {
        std::string line, value;
        if (findCommandLine(name, line)) {
            for (const char *attr : kAttrs) {
                if (commandAttribute(line, attr, value))
                    (void)isContainedPath(value);
            }
        }
    }
    checkConfigFile(zel::RootPath(kCommandFile).c_str());
    return 0;
}
