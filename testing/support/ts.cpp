/*
 * Splits an MPEG transport stream into fixed-size packets, checks their counters and joins
 * payloads into PES units. ParsePacket decodes one header and the other functions build on it.
 * Packets point into the caller's buffer, which must outlive them, while PES units own their
 * bytes. Input is taken in steps of kPacketSize from the first byte, with no search for a lost
 * sync byte, and a partial packet at the end is ignored.
 */
#include "zeltest/ts.h"

namespace zeltest {
namespace ts {

// p must have kPacketSize readable bytes. Errors are appended, so one string can collect several.
bool ParsePacket(const uint8_t *p, size_t offset, Packet &out, std::string *error)
{
    out = Packet();
    out.data = p;
    out.offset = offset;
    if (p[0] != 0x47) {
        if (error)
            *error += "no sync byte at " + std::to_string(offset) + "\n";
        return false;
    }
    // The PID is 13 bits: bytes 0x41 0x00 give PID 0x100 with unitStart set.
    out.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    out.unitStart = (p[1] & 0x40) != 0;
    out.cc = p[3] & 0x0F;
    unsigned afc = (p[3] >> 4) & 3;
    out.hasAdaptation = (afc & 2) != 0;
    out.hasPayload = (afc & 1) != 0;
    size_t start = 4;
    if (out.hasAdaptation) {
        // The length byte doesn't count itself: length 7 puts the payload at offset 12. A field
        // that exactly fills the packet is accepted.
        start = 5 + p[4];
        if (start > kPacketSize) {
            if (error)
                *error += "adaptation field too long at " + std::to_string(offset) + "\n";
            return false;
        }
        // A PCR needs seven bytes of field: one of flags and six of clock. The base is 33 bits,
        // its lowest taken from the top of p[10].
        if (p[4] >= 7 && (p[5] & 0x10)) {
            out.hasPcr = true;
            out.pcrBase = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                          (uint64_t(p[9]) << 1) | (p[10] >> 7);
            out.pcrExtension = ((p[10] & 1u) << 8) | p[11];
        }
    }
    // Without a payload this is the packet's end, so the payload range is empty.
    out.payloadStart = out.hasPayload ? start : kPacketSize;
    return true;
}

std::vector<Packet> Packets(const uint8_t *data, size_t len, std::string *error)
{
    std::vector<Packet> out;
    for (size_t at = 0; at + kPacketSize <= len; at += kPacketSize) {
        Packet p;
        if (ParsePacket(data + at, at, p, error))
            out.push_back(p);
    }
    return out;
}

std::vector<Packet> PacketsOf(const uint8_t *data, size_t len, uint16_t pid, std::string *error)
{
    std::vector<Packet> out;
    for (const Packet &p : Packets(data, len, error))
        if (p.pid == pid)
            out.push_back(p);
    return out;
}

int ContinuityErrors(const uint8_t *data, size_t len, uint16_t pid)
{
    int errors = 0, last = -1;
    for (const Packet &p : PacketsOf(data, len, pid)) {
        // The counter advances on packets with payload, so others are passed over. It wraps from
        // 15 to 0. After a gap, counting resumes from the packet seen: 3, 4, 6, 7 is one error.
        if (!p.hasPayload)
            continue;
        if (last >= 0 && p.cc != ((static_cast<unsigned>(last) + 1) & 15))
            ++errors;
        last = static_cast<int>(p.cc);
    }
    return errors;
}

// error must not be null here, as it is written without a check.
std::vector<PesUnit> GatherPes(const uint8_t *data, size_t len, uint16_t pid, std::string *error)
{
    std::vector<PesUnit> units;
    int lastCc = -1;
    for (size_t at = 0; at + kPacketSize <= len; at += kPacketSize) {
        Packet p;
        // A packet whose adaptation field is too long still has its PID and counter decoded, so it
        // takes part in the counter check; its payload is left out below.
        bool whole = ParsePacket(data + at, at, p, nullptr);
        if (data[at] != 0x47) {
            *error += "no sync byte at " + std::to_string(at) + "\n";
            continue;
        }
        if (p.pid != pid)
            continue;
        if (p.hasPayload) {
            if (lastCc >= 0 && p.cc != ((static_cast<unsigned>(lastCc) + 1) & 0x0F))
                *error += "counter " + std::to_string(p.cc) + " after " + std::to_string(lastCc) + " at " +
                          std::to_string(at) + "\n";
            lastCc = static_cast<int>(p.cc);
        }
        if (!p.hasPayload || !whole)
            continue;
        // A unit runs from one start flag to the next, so the last one may be incomplete.
        if (p.unitStart) {
            units.push_back(PesUnit());
            units.back().firstCc = p.cc;
        }
        if (units.empty()) {
            *error += "payload before the first unit start\n";
            continue;
        }
        units.back().bytes.insert(units.back().bytes.end(), p.data + p.payloadStart, p.data + kPacketSize);
    }
    return units;
}

} // namespace ts
} // namespace zeltest
