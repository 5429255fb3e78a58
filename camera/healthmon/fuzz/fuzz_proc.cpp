// Fuzzes healthmon's "/proc" parsers: the meminfo tags, stat, statm, the
// per-process stat and loadavg. The first byte picks the parser.
#include "procstat.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the bytes after the first into a std::string, so that the tokenising parsers get a
// writable, null-terminated buffer, then runs the parsers chosen by the first byte modulo 5: 7
// selects case 2, the statm parser. The parsed values are discarded, and empty input returns
// before data[0] is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: {
        MemInfo m{};
        ParseLowMemory(text.c_str(), text.size(), &m);
        uint32_t v = 0;
        GetMeminfoTaggedValue(text.c_str(), "MemFree:", &v);
        break;
    }
    case 1: {
        CpuUse_t last{}, diff{};
        ParseProcessorUse(&text[0], &last, &diff);
        ParseProcessorUse(&text[0], &last, &diff);
        break;
    }
    case 2: {
        long long pages = 0;
        ParseStatmResident(&text[0], &pages);
        break;
    }
    case 3: {
        long long share = 0;
        ParseCpuShare(&text[0], 123456, &share);
        break;
    }
    default: {
        LoadAvg_t avg{};
        ParseLoadAvg(&text[0], &avg);
        break;
    }
    }
    return 0;
}
