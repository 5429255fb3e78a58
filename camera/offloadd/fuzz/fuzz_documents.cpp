// Event descriptions into the EVENT answer, the configuration decoding and
// parse, and the version taken from a package name, on arbitrary text.
// The first byte picks the target.
#include "offloadd.h"

#include "ezxml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        std::string out = buildEventDocument("R1", text);
        // the answer is one well-formed msg element
        std::string copy = out;
        ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
        if (!doc || *ezxml_error(doc))
            abort();
        ezxml_free(doc);
        break;
    }
    case 1: {
        char *decoded = DecodeConfigFile(text.c_str());
        if (decoded) {
            if (strlen(decoded) > text.size())
                abort();
            ezxml_t doc = ezxml_parse_str(decoded, strlen(decoded));
            if (doc && !*ezxml_error(doc)) {
                ezxml_pretty(doc);
                free(ezxml_toxml(doc));
            }
            ezxml_free(doc);
            free(decoded);
        }
        break;
    }
    default:
        if (getSwUpdateVersion(text.c_str()).size() > 31)
            abort();
        break;
    }
    return 0;
}
