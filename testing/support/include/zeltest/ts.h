// A small transport-stream reader for tests: packet headers, the packets of
// one PID, continuity checks and the PES units a PID carries.
#ifndef ZELTEST_TS_H
#define ZELTEST_TS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {
namespace ts {

constexpr size_t kPacketSize = 188;

struct Packet {
    const uint8_t *data = nullptr; // the 188 bytes
    size_t offset = 0;             // in the stream
    uint16_t pid = 0;
    bool unitStart = false;
    unsigned cc = 0;
    bool hasAdaptation = false;
    bool hasPayload = false;
    size_t payloadStart = kPacketSize; // kPacketSize when none
    bool hasPcr = false;
    uint64_t pcrBase = 0; // 90 kHz
    unsigned pcrExtension = 0;
};

// Reads the header of the packet at p; false (and a line in *error) without
// a sync byte or with an adaptation field longer than the packet.
bool ParsePacket(const uint8_t *p, size_t offset, Packet &out, std::string *error = nullptr);
// Every packet of a run of 188-byte packets (a short tail is ignored).
std::vector<Packet> Packets(const uint8_t *data, size_t len, std::string *error = nullptr);
// The packets of pid only.
std::vector<Packet> PacketsOf(const uint8_t *data, size_t len, uint16_t pid, std::string *error = nullptr);
// Counter jumps of pid among its packets with payload (+1 each, modulo 16).
int ContinuityErrors(const uint8_t *data, size_t len, uint16_t pid);

struct PesUnit {
    std::vector<uint8_t> bytes; // PES packet from its start code
    unsigned firstCc = 0;       // counter of its first packet
};

// Splits pid's packets into PES units (a unit start begins one; adaptation
// fields skipped). Sync bytes, counters and payload before the first unit
// start are checked; errors go to *error.
std::vector<PesUnit> GatherPes(const uint8_t *data, size_t len, uint16_t pid, std::string *error);

} // namespace ts
} // namespace zeltest

#endif
