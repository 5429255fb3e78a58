// fixtrack's outside inputs: the in-car position text, the loopstats line,
// a module-version reply and the NTP configuration text with an address.
#include "fixtrack.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    gpsLocationData_t rec = {};
    parseInCarText(text, &rec);
    (void)ntpOffsetFromText(text);
    std::string version;
    extractModuleVersion(text, version);
    // the first line is the address, the rest the configuration
    size_t nl = text.find('\n');
    std::string address = nl == std::string::npos ? text : text.substr(0, nl);
    std::string conf = nl == std::string::npos ? "" : text.substr(nl + 1);
    for (int mode = 0; mode < 2; ++mode) {
        std::string t = conf;
        editNtpConfig(t, size % 2, mode, address.c_str());
    }
    return 0;
}
