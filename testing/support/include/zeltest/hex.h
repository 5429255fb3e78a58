// Hex texts of bytes for tests, and a readable diff of two byte strings.
#ifndef ZELTEST_HEX_H
#define ZELTEST_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

using Bytes = std::vector<uint8_t>;

// "47 40 00 1c" -> bytes (anything but hex digits is skipped).
Bytes FromHex(const std::string &hex);
// "47 40 00 1c" (lower case, one space between bytes).
std::string ToHex(const uint8_t *data, size_t len);
std::string ToHex(const Bytes &b);
// Empty when equal, else the lengths when they differ and the first few
// offsets whose bytes differ: "byte 4: 1d, expected 1c".
std::string HexDiff(const Bytes &expected, const uint8_t *actual, size_t len);
std::string HexDiff(const Bytes &expected, const Bytes &actual);

} // namespace zeltest

#endif
