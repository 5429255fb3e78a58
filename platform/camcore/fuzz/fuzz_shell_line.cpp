// One debug shell line: words, argument counts and numbers from a client.
#include "camcore_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void handler(int argc, char *argv[])
{
    for (int i = 0; i < argc; ++i)
        (void)pshell_getUnsigned(argv[i]);
    // "sh", "sho" and "show" match; "s" is too short and gets the usage.
    if (argc > 0 && pshell_isSubString(argv[0], "show", 2))
        pshell_printf("%d %s\n", argc, argv[0]);
    else
        pshell_showUsage();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Initialised once per process, since registering "dep" again on a later input would be
    // refused as a repeated name.
    static const int sink = [] {
        pshell_addCommand(handler, "dep", "test", "show | x", 1, 4, 1);
        return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }();
    // The copy adds the NUL that data lacks; a NUL inside the input ends the line early.
    std::string line(reinterpret_cast<const char *>(data), size);
    pshell_runLine(line.c_str(), sink);
    return 0;
}
