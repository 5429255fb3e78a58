// The logger's configuration file is outside input: any bytes must load or
// be refused without a crash, and logging must go on afterwards.
#include "zlog.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One configuration file per process, in TMPDIR; removed after each input.
std::string ConfigPath()
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_zlog_" + std::to_string(getpid()) + ".conf";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = ConfigPath();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    zlog_init(path.c_str());
    unlink(path.c_str());
    zlog_set_sink_quiet(1);
    zlog_info(zlog_get_category("fuzz"), "after %zu bytes", size);
    zlog_fini();
    return 0;
}
