// Test helpers for transport-stream bytes: hex texts, a readable diff, and
// a small demultiplexer that gathers the payload of one PID.
#ifndef MEDIATS_TESTS_TS_HEX_H
#define MEDIATS_TESTS_TS_HEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tstest {

using Bytes = std::vector<uint8_t>;

// "47 40 00 1c" -> bytes (spaces ignored).
Bytes FromHex(const std::string &hex);
std::string ToHex(const uint8_t *data, size_t len);
// Empty when equal, else the offsets and bytes that differ (first few).
std::string HexDiff(const Bytes &expected, const uint8_t *actual, size_t len);

struct PesUnit {
    Bytes bytes;          // PES packet from its start code
    unsigned firstCc = 0; // counter of its first packet
};

// Splits a run of 188-byte packets of pid into PES units (payload_unit_start
// begins a unit; adaptation fields skipped). Checks every packet's sync byte
// and that the counters of pid run on by one; errors go to *error.
std::vector<PesUnit> GatherPes(const uint8_t *ts, size_t len, uint16_t pid, std::string *error);

} // namespace tstest

#endif
