// MAC address text check (see camcore_tools.h).
#include "camcore_tools.h"

#include <cctype>
#include <cstring>

// Accepts exactly six pairs of hex digits in either case, with colons at indexes 2, 5, 8, 11 and
// 14.
extern "C" int isMacAddressFormatValid(const char *mac)
{
    if (!mac || strlen(mac) != 17)
        return 0;
    for (int i = 0; i < 17; ++i) {
        unsigned char c = static_cast<unsigned char>(mac[i]);
        if (i % 3 == 2 ? c != ':' : !isxdigit(c))
            return 0;
    }
    return 1;
}
