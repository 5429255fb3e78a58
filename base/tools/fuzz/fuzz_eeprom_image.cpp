// EepromContents::Load and every getter over arbitrary images; short
// inputs try the short read.
#include "eeprom/EepromContents.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_eeprom.XXXXXX";
        int fd = mkstemp(&tmpl[0]);
        if (fd >= 0)
            close(fd);
        return tmpl;
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    const uint8_t magic[4] = {0xAA, 0x55, 0x33, 0xEE};
    // the first byte chooses whether the magic comes first, so that
    // migration and the getters run; the rest is the image (or its tail)
    if (size > 0 && (data[0] & 1))
        fwrite(magic, 1, 4, f);
    if (size > 1)
        fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    EepromContents e(path);
    if (!e.Load())
        return 0;
    uint8_t mac[6];
    size_t total = e.GetSerialNumber().size() + e.GetRoomID().size() + e.GetBoardType().size() +
                   e.GetTopPartNumber().size() + e.GetPCBAPartNumber().size();
    if (total > 12 + 32 + 8 + 16 + 16)
        abort();
    e.GetLanMAC(mac);
    e.GetWlanMAC(mac);
    (void)e.GetLedBrightness();
    if (e.image()[12] < 3 || e.image()[13] != 0)
        abort(); // migrated to the current layout
    return 0;
}
