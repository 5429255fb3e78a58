// Base-set payload codecs through the element machinery: a TransferReport
// (fixed 50 bytes) and a six-key DeviceConfiguration (a map of texts), each
// beside a hand-written codec of the same bytes (htobe and memcpy).
#include "dcp/DmpElements.h"
#include "dcp/RKBDepElements.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <endian.h>
#include <map>
#include <string>

namespace {

using namespace dcp;

// Nearly all numbers differ from one another, so swapped fields would show in the bytes. The value
// not set here, tenthValue, keeps the element's default and is still written.
RKBDepTransferElement SampleReport()
{
    RKBDepTransferElement e;
    e.transferStatus = RKBDepTransferStatus::connectedToServer;
    e.transferStatusDetail = RKBDepTransferStatusDetail::eventHTTPTransfer;
    e.eventCount = 5;
    e.eventNumber = 2;
    e.eventFileCount = 10;
    e.eventFileNumber = 3;
    e.totalFileCount = 40;
    e.totalFileNumber = 13;
    e.filePercent = 50;
    e.rateKBps = 100;
    e.rateKbps = 800;
    e.totalKB = 1024;
    e.eventsRemaining = 4;
    return e;
}

// Six entries whose keys and values total 124 characters. With a four-byte count and two four-byte
// lengths per entry, RefWriteFacts turns them into 4 + 48 + 124 = 176 bytes.
DeviceConfigurationElement SampleFacts()
{
    DeviceConfigurationElement e;
    e.configuration = {{"DOCK_STATUS", "Docked"},
                       {"GATEWAY", "169.254.1.1"},
                       {"IP_ADDRESS", "169.254.1.2"},
                       {"MAC_ADDRESS", "00:00:00:1a:2b:3c"},
                       {"SOFTWARE_VERSION", "1-2-3-4"},
                       {"UPGRADE_STATUS", "N/A"}};
    return e;
}

// --- reference: fixed offsets, htobe and memcpy ------------------------------
void RefPut32(ByteVector &out, u32 v)
{
    // Swapping first lets the copy below write the bytes in network order, and memcpy works at
    // offsets that are not aligned for a u32.
    v = htobe32(v);
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}

// Reads at the cursor and moves it by four on success; on failure both at and v keep their values.
// The cursor must not be past the end, because the unsigned subtraction would wrap and let the
// read through.
bool RefGet32(const ByteVector &in, std::size_t &at, u32 &v)
{
    if (in.size() - at < 4)
        return false;
    std::memcpy(&v, in.data() + at, 4);
    v = be32toh(v);
    at += 4;
    return true;
}

// Appends the report after whatever out already holds. One resize makes room for 2 status bytes
// and 12 numbers of 4 bytes, 50 in all, so the rest are plain stores.
void RefWriteReport(ByteVector &out, const RKBDepTransferElement &e)
{
    const std::size_t at = out.size();
    out.resize(at + 50);
    u8 *p = out.data() + at;
    p[0] = static_cast<u8>(e.transferStatus);
    p[1] = static_cast<u8>(e.transferStatusDetail);
    // The array order is the wire order and has to match the pointer list in RefReadReport.
    const u32 numbers[12] = {e.eventCount,     e.eventNumber, e.eventFileCount, e.eventFileNumber,
                             e.totalFileCount, e.totalFileNumber, e.filePercent, e.rateKBps,
                             e.rateKbps,       e.tenthValue,  e.totalKB,        e.eventsRemaining};
    for (int i = 0; i < 12; ++i) {
        const u32 v = htobe32(numbers[i]);
        // The numbers start right after the two status bytes: number 0 lies at offset 2 and number
        // 11 at 46, ending at 50.
        std::memcpy(p + 2 + 4 * i, &v, 4);
    }
}

// Checks the length once for the whole record, so no field needs its own check. A short input
// returns false before any field of e is changed.
bool RefReadReport(const ByteVector &in, std::size_t at, RKBDepTransferElement &e)
{
    // The first test keeps the subtraction in the second from wrapping when at lies past the end.
    if (in.size() < at || in.size() - at < 50)
        return false;
    const u8 *p = in.data() + at;
    e.transferStatus = static_cast<RKBDepTransferStatus>(p[0]);
    e.transferStatusDetail = static_cast<RKBDepTransferStatusDetail>(p[1]);
    // Pointers in the same order as the values in RefWriteReport, so one loop fills the fields.
    u32 *numbers[12] = {&e.eventCount,     &e.eventNumber, &e.eventFileCount, &e.eventFileNumber,
                        &e.totalFileCount, &e.totalFileNumber, &e.filePercent, &e.rateKBps,
                        &e.rateKbps,       &e.tenthValue,  &e.totalKB,        &e.eventsRemaining};
    for (int i = 0; i < 12; ++i) {
        u32 v;
        std::memcpy(&v, p + 2 + 4 * i, 4);
        *numbers[i] = be32toh(v);
    }
    return true;
}

// The length goes first as four bytes, so a text may hold any byte, including zero; an empty text
// is just four zero bytes.
void RefWriteText(ByteVector &out, const std::string &s)
{
    RefPut32(out, static_cast<u32>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// After the length is read, at stands on the first character, and the remaining bytes are compared
// with n before anything is copied. If that check fails, at has already moved past the length, so
// a caller has to give up rather than retry.
bool RefReadText(const ByteVector &in, std::size_t &at, std::string &s)
{
    u32 n;
    if (!RefGet32(in, at, n) || in.size() - at < n)
        return false;
    s.assign(reinterpret_cast<const char *>(in.data()) + at, n);
    at += n;
    return true;
}

// The map hands out its entries sorted by key, so equal maps give equal bytes.
void RefWriteFacts(ByteVector &out, const std::map<std::string, std::string> &facts)
{
    RefPut32(out, static_cast<u32>(facts.size()));
    for (const auto &entry : facts) {
        RefWriteText(out, entry.first);
        RefWriteText(out, entry.second);
    }
}

// The cursor is a copy, so the caller's position does not move. On false, facts may hold the
// entries read before the bad one.
bool RefReadFacts(const ByteVector &in, std::size_t at, std::map<std::string, std::string> &facts)
{
    u32 count;
    // An entry takes at least 8 bytes, its two lengths, so a count larger than the remaining bytes
    // divided by 8 cannot be true. With 20 bytes left a count of 3 is refused before the loop
    // starts.
    if (!RefGet32(in, at, count) || (in.size() - at) / 8 < count)
        return false;
    for (u32 i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!RefReadText(in, at, key) || !RefReadText(in, at, value))
            return false;
        // A repeated key overwrites the earlier value.
        facts[key] = std::move(value);
    }
    return true;
}

// --- TransferReport ----------------------------------------------------------
void BM_TransferReportEncode(benchmark::State &state)
{
    const RKBDepTransferElement e = SampleReport();
    for (auto _ : state) {
        // A new buffer for each pass, so the timing includes its allocation and growth as well as
        // the encoding.
        ByteVector buffer;
        e.Encode(buffer);
        // Makes the result count as used; otherwise the optimiser could drop the encoding being
        // timed.
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_TransferReportEncode);

// The reference pays for its buffer inside the loop too, but grows it once to 50 bytes.
void BM_TransferReportEncodeReference(benchmark::State &state)
{
    const RKBDepTransferElement e = SampleReport();
    for (auto _ : state) {
        ByteVector buffer;
        RefWriteReport(buffer, e);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_TransferReportEncodeReference);

void BM_TransferReportDecode(benchmark::State &state)
{
    ByteVector buffer;
    // Encoded once before the loop, so that decoding alone is timed.
    SampleReport().Encode(buffer);
    for (auto _ : state) {
        RKBDepTransferElement e;
        // The returned value and the element are both kept alive, so neither the checks nor the
        // field stores can be optimised away.
        benchmark::DoNotOptimize(e.Decode(buffer, 0));
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_TransferReportDecode);

void BM_TransferReportDecodeReference(benchmark::State &state)
{
    ByteVector buffer;
    RefWriteReport(buffer, SampleReport());
    for (auto _ : state) {
        RKBDepTransferElement e;
        benchmark::DoNotOptimize(RefReadReport(buffer, 0, e));
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_TransferReportDecodeReference);

// --- DeviceConfiguration with six keys --------------------------------------
void BM_DeviceConfigurationEncode(benchmark::State &state)
{
    // The map is built outside the loop; walking it and writing the texts is what gets timed.
    const DeviceConfigurationElement e = SampleFacts();
    for (auto _ : state) {
        ByteVector buffer;
        e.Encode(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_DeviceConfigurationEncode);

void BM_DeviceConfigurationEncodeReference(benchmark::State &state)
{
    const DeviceConfigurationElement e = SampleFacts();
    for (auto _ : state) {
        ByteVector buffer;
        RefWriteFacts(buffer, e.configuration);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_DeviceConfigurationEncodeReference);

void BM_DeviceConfigurationDecode(benchmark::State &state)
{
    ByteVector buffer;
    SampleFacts().Encode(buffer);
    for (auto _ : state) {
        // A fresh element each pass makes the decoder insert the six entries into a new map
        // instead of overwriting old ones.
        DeviceConfigurationElement e;
        benchmark::DoNotOptimize(e.Decode(buffer, 0));
        benchmark::DoNotOptimize(e.configuration.size());
    }
}
BENCHMARK(BM_DeviceConfigurationDecode);

void BM_DeviceConfigurationDecodeReference(benchmark::State &state)
{
    ByteVector buffer;
    RefWriteFacts(buffer, SampleFacts().configuration);
    for (auto _ : state) {
        // Declared inside the loop for the same reason as the element in the library's benchmark:
        // both sides pay for building and freeing the map.
        std::map<std::string, std::string> facts;
        benchmark::DoNotOptimize(RefReadFacts(buffer, 0, facts));
        benchmark::DoNotOptimize(facts.size());
    }
}
BENCHMARK(BM_DeviceConfigurationDecodeReference);

} // namespace

BENCHMARK_MAIN();
