/*
 * Converts between bytes and hex text and describes differences between byte strings for test
 * messages.
 */
#include "zeltest/hex.h"

#include <cstdio>

namespace zeltest {

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is pending. Other characters are skipped
    // even inside a pair, and an unpaired last digit is dropped: "1 2f" gives the single byte 12.
    int high = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const uint8_t *data, size_t len)
{
    std::string s;
    // Room for a space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", data[i]);
        s += buf;
    }
    return s;
}

std::string ToHex(const Bytes &b)
{
    return ToHex(b.data(), b.size());
}

std::string HexDiff(const Bytes &expected, const uint8_t *actual, size_t len)
{
    std::string out;
    if (expected.size() != len)
        out += "length " + std::to_string(len) + ", expected " + std::to_string(expected.size()) + "\n";
    // Only the common length is compared, and at most 16 differing bytes are listed. Equal inputs
    // give an empty string.
    size_t n = expected.size() < len ? expected.size() : len;
    int shown = 0;
    for (size_t i = 0; i < n && shown < 16; ++i) {
        if (expected[i] != actual[i]) {
            char buf[64];
            snprintf(buf, sizeof buf, "byte %zu: %02x, expected %02x\n", i, actual[i], expected[i]);
            out += buf;
            ++shown;
        }
    }
    return out;
}

std::string HexDiff(const Bytes &expected, const Bytes &actual)
{
    return HexDiff(expected, actual.data(), actual.size());
}

} // namespace zeltest
