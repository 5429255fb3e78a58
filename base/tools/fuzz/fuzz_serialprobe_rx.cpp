// Arbitrary camera bytes, cut into chunks at the points the input chooses,
// through serialprobe's receive step: its state only ever advances one
// step per exact control frame.
#include "serialprobe.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    serialSetState(data[0] % 6);
    size_t at = 1;
    while (at < size) {
        size_t chunk = 1 + data[at] % 16;
        ++at;
        if (chunk > size - at)
            chunk = size - at;
        int before = serialGetState();
        int after = serialRxProcess(data + at, chunk);
        if (after != before && after != before + 1 && !(before == 4 && after == 5))
            abort();
        at += chunk;
    }
    return 0;
}
