// Arbitrary configuration texts through the key lookup, the replacement and
// the version test, and arbitrary accept-list texts through its parse.
// Invariants: a found value lies inside the text and ends at a line feed;
// a replacement changes exactly that span; every parsed entry is a
// whitespace-free word, and MAC entries are in hostapd's colon form.
#include "airlinksvc/AirLinkSvcContext.h"
#include "airlinksvc/WirelessConfig.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <cctype>
#include <string>

using namespace airlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        LogClient::Instance()->Level(0);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);

    for (const char *key : {"ssid", "wpa_passphrase", "wpa_psk", "cfg-version"}) {
        size_t start = 0, length = 0;
        bool found = findValue(text, key, start, length);
        if (found && (start + length >= text.size() || text[start + length] != '\n' || text[start - 1] != '='))
            abort();
        if (getValue(text, key) != (found ? text.substr(start, length) : std::string()))
            abort();
        std::string replaced = text;
        if (replaceValue(replaced, key, "VALUE") != found)
            abort();
        if (replaced != (found ? std::string(text).replace(start, length, "VALUE") : text))
            abort();
    }

    long version = configVersion(text);
    if (version < -1 || version > 2147483647L)
        abort();
    if (isWirelessConfigSuitable(text) != (version == 3))
        abort();

    for (const std::string &entry : ParseMacAddressText(text)) {
        if (entry.empty())
            abort();
        for (char c : entry)
            if (std::isspace(static_cast<unsigned char>(c)))
                abort();
        std::string canonical;
        if (CanonicalMac(entry, canonical) && canonical != entry)
            abort();
    }
    return 0;
}
