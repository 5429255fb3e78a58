// The station count over arbitrary control replies: the input is split at
// 0xFF bytes into successive replies (a missing one fails the request).
// Invariants: every request asks for at most 31 bytes, the count never
// exceeds the replies given, and "STA-FIRST" comes first.
#include "airlinksvc/HostApdStatus.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace airlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        LogClient::Instance()->Level(0);
        return true;
    }();
    (void)quiet;

    std::vector<std::string> replies(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF)
            replies.emplace_back();
        else
            replies.back().push_back(static_cast<char>(data[i]));
    }

    size_t next = 0;
    int count = CountStations([&](const std::string &cmd, char *reply, size_t *len) {
        if (*len > 31 || (next == 0) != (cmd == "STA-FIRST"))
            abort();
        if (next >= replies.size())
            return false;
        const std::string &r = replies[next++];
        size_t n = r.size() < *len ? r.size() : *len;
        memcpy(reply, r.data(), n);
        *len = n;
        return true;
    });
    if (count < 0 || static_cast<size_t>(count) > replies.size())
        abort();
    return 0;
}
