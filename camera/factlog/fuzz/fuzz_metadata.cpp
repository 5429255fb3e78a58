// A metadata file as outside input: the metrics reader over every file of a
// run, and the event extraction scan.
#include "factlog.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mtdState_t state;
    uint32_t limit = size > 0 ? data[0] % 8 : 1;
    auto files = metricsFromImage(data, size, 1, 0xFFFFFFF0u, state, limit);
    (void)files;
    size_t start = 0, end = 0;
    uint32_t tick = size > 4 ? static_cast<uint32_t>(data[1] | data[2] << 8) : 0;
    mtdExtractRange(data, size, tick, size > 4 ? tick + data[3] : 0, &start, &end);
    if (start > end || end > size)
        __builtin_trap();
    return 0;
}
