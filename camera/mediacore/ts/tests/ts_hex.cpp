/*
 * Converts bytes to and from hex text, compares them, and takes transport-stream packets apart
 * into PES units for the tests. None of the helpers asserts: differences and stream errors come
 * back as text, and an empty text means that none were found. They keep no state between calls.
 * Separately, an environment registered before main starts the logging that the library under test
 * writes to.
 */
#include "ts_hex.h"

#include "camcore.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace tstest {

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    // The pending high digit, or -1 between bytes. A lone digit at the end of the text is dropped.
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

std::string HexDiff(const Bytes &expected, const uint8_t *actual, size_t len)
{
    std::string out;
    if (expected.size() != len)
        out += "length " + std::to_string(len) + ", expected " + std::to_string(expected.size()) + "\n";
    // After a length mismatch the common part is still compared, without reading past either side.
    size_t n = expected.size() < len ? expected.size() : len;
    int shown = 0;
    for (size_t i = 0; i < n && shown < 12; ++i) {
        if (expected[i] != actual[i]) {
            char buf[64];
            snprintf(buf, sizeof buf, "byte %zu: %02x, expected %02x\n", i, actual[i], expected[i]);
            out += buf;
            ++shown;
        }
    }
    return out;
}

std::vector<PesUnit> GatherPes(const uint8_t *ts, size_t len, uint16_t pid, std::string *error)
{
    std::vector<PesUnit> units;
    int lastCc = -1;
    // An incomplete packet at the end of the run is ignored.
    for (size_t at = 0; at + 188 <= len; at += 188) {
        const uint8_t *p = ts + at;
        if (p[0] != 0x47) {
            *error += "no sync byte at " + std::to_string(at) + "\n";
            continue;
        }
        uint16_t thisPid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (thisPid != pid)
            continue;
        // Bit 0 says the packet has payload, bit 1 that it has an adaptation field.
        unsigned afc = (p[3] >> 4) & 3;
        unsigned cc = p[3] & 0x0F;
        // The counter advances only with packets that carry payload, so others are left out of the
        // check. After 15 the next must be 0.
        if (afc & 1) {
            if (lastCc >= 0 && cc != ((static_cast<unsigned>(lastCc) + 1) & 0x0F))
                *error += "counter " + std::to_string(cc) + " after " + std::to_string(lastCc) + " at " +
                          std::to_string(at) + "\n";
            lastCc = static_cast<int>(cc);
        }
        size_t start = 4;
        // Byte 4 is the field's length, not counting itself: 182 puts the payload at 187, a single
        // byte.
        if (afc & 2)
            start = 5 + p[4];
        // A length that points past the packet would make the insert below run backwards.
        if (!(afc & 1) || start > 188)
            continue;
        if (p[1] & 0x40) {
            units.push_back(PesUnit());
            units.back().firstCc = cc;
        }
        // Payload without a preceding unit start has no unit to go into.
        if (units.empty()) {
            *error += "payload before the first unit start\n";
            continue;
        }
        units.back().bytes.insert(units.back().bytes.end(), p + start, p + 188);
    }
    return units;
}

} // namespace tstest

namespace {

// The library logs through the process's category, as in the daemon.
class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { zel_start_logging("mediats_test"); }
};

// Registered during static initialisation, so it is in place before the tests run; gtest takes
// ownership and deletes the object.
const ::testing::Environment *const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

} // namespace
