// The camera's DCP identity from its Wi-Fi MAC text.
#include "peerlink.h"
#include "pl_log.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Eight random bytes from the system: rand() repeats on every camera that
// never seeds it.
uint64_t randomUid()
{
    // Starts at zero so that bytes getrandom does not deliver still have a defined value.
    uint64_t v = 0;
    size_t got = 0;
    auto *p = reinterpret_cast<unsigned char *>(&v);
    // getrandom may return fewer bytes than asked for, so each pass asks for the remainder at p +
    // got; an interrupting signal only repeats the call.
    while (got < sizeof v) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return v ? v : 1; // the executive refuses identity 0
}

} // namespace

uint64_t mac2uint64(const char *text, size_t bufferSize)
{
    size_t len = text ? strnlen(text, bufferSize) : 0;
    // A null text counts as length 0 and takes the random path. strnlen never reads past
    // bufferSize, so the text needs no terminator.
    if (len != 17) {
        PL_WARN("invalid mac string size (%u)", static_cast<unsigned>(len));
    } else {
        char raw[13];
        unsigned count = 0;
        bool hex = true;
        for (size_t i = 0; i < 17; ++i) {
            if (text[i] == ':')
                continue;
            // Counting before the write keeps raw to 12 digits and leaves raw[12] for the NUL.
            if (++count > 12) {
                PL_WARN("invalid raw mac string size (%u)", count);
                break;
            }
            raw[count - 1] = text[i];
            hex = hex && isxdigit(static_cast<unsigned char>(text[i]));
        }
        // "00:1A:2B:3C:4D:5E" gives "001A2B3C4D5E" and so 0x001A2B3C4D5E. Without the digit check,
        // strtoull would stop at the first bad character and return a shortened value.
        if (count == 12 && hex) {
            raw[12] = '\0';
            PL_NOTICE("converting %s to uint64_t...", raw);
            return strtoull(raw, nullptr, 16);
        }
        if (count != 12)
            PL_WARN("invalid raw mac string size (%u)", count);
        else
            PL_WARN("invalid mac digits");
    }
    PL_ERROR("Invalid device Uid...generating random value");
    return randomUid();
}
