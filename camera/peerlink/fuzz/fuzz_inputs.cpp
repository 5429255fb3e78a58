// Outside texts peerlink reads: the level command, the MAC text and a
// debug shell line (the first byte picks which).
#include "camcore_shell.h"
#include "peerlink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int sink = [] {
        startDebugShell(0);
        return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }();
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        setLogLevel(text);
        break;
    case 1:
        (void)mac2uint64(text.data(), text.size());
        break;
    default:
        pshell_runLine(("dep " + text).c_str(), sink);
        pshell_runLine(text.c_str(), sink);
        break;
    }
    return 0;
}
