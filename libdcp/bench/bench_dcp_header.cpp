// DCP header serialise/parse and ECP stream framing through the library,
// each beside a hand-written byte-swap-and-memcpy reference.
#include "dcp/DcpHeader.h"
#include "dcp/EcpHeader.h"
#include "dcp/MessageFramer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <endian.h>

namespace {

using namespace dcp;

// The length fields agree with each other: 10 words of 4 bytes are the 40 bytes of totalLength, a
// header with no payload. The synchronization and packetCrc16 fields keep their defaults.
DcpHeader SampleHeader()
{
    DcpHeader h;
    h.dcpVer = 1;
    h.hLen = 10;
    h.ttlFlags = 0xF000;
    h.dProt = 128;
    h.dProtVer = 1;
    h.mTypeMessageId = 0x201D;
    h.sequenceId = 77;
    h.srcDeviceType = 0x0004;
    h.dstDeviceType = 0x6001;
    h.srcUID = 0x0000A0B1C2D3E4F5ull;
    h.dstUID = 0x00001122334455ull;
    h.totalLength = 40;
    return h;
}

// --- reference: fixed offsets, htobe and memcpy ------------------------------
void RefWrite(u8 *p, const DcpHeader &h)
{
    u32 v32 = htobe32(h.synchronization);
    std::memcpy(p + 0, &v32, 4);
    p[4] = h.dcpVer;
    p[5] = h.hLen;
    u16 v16 = htobe16(h.ttlFlags);
    std::memcpy(p + 6, &v16, 2);
    p[8] = h.dProt;
    p[9] = h.dProtVer;
    v16 = htobe16(h.mTypeMessageId);
    std::memcpy(p + 10, &v16, 2);
    v16 = htobe16(h.sequenceId);
    std::memcpy(p + 12, &v16, 2);
    v16 = htobe16(h.packetCrc16);
    std::memcpy(p + 14, &v16, 2);
    v16 = htobe16(h.srcDeviceType);
    std::memcpy(p + 16, &v16, 2);
    v16 = htobe16(h.dstDeviceType);
    std::memcpy(p + 18, &v16, 2);
    // The 64-bit ids start at offsets 20 and 28. Offset 20 is no multiple of 8, so a copy is used
    // here and not a store through a cast pointer.
    u64 v64 = htobe64(h.srcUID);
    std::memcpy(p + 20, &v64, 8);
    v64 = htobe64(h.dstUID);
    std::memcpy(p + 28, &v64, 8);
    v32 = htobe32(h.totalLength);
    std::memcpy(p + 36, &v32, 4);
}

// Picks the byte swap by the size of T. The final branch takes whatever is not 2 or 4 bytes wide,
// so T has to be a 16, 32 or 64-bit unsigned type.
template <typename T>
T RefGet(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 2)
        return be16toh(v);
    else if constexpr (sizeof(T) == 4)
        return be32toh(v);
    else
        return be64toh(v);
}

// The mirror of RefWrite with the same offsets; a layout change has to be made in both. It checks
// no length, so p must point at 40 readable bytes.
void RefRead(const u8 *p, DcpHeader &h)
{
    h.synchronization = RefGet<u32>(p);
    h.dcpVer = p[4];
    h.hLen = p[5];
    h.ttlFlags = RefGet<u16>(p + 6);
    h.dProt = p[8];
    h.dProtVer = p[9];
    h.mTypeMessageId = RefGet<u16>(p + 10);
    h.sequenceId = RefGet<u16>(p + 12);
    h.packetCrc16 = RefGet<u16>(p + 14);
    h.srcDeviceType = RefGet<u16>(p + 16);
    h.dstDeviceType = RefGet<u16>(p + 18);
    h.srcUID = RefGet<u64>(p + 20);
    h.dstUID = RefGet<u64>(p + 28);
    h.totalLength = RefGet<u32>(p + 36);
}

// --- header serialise ------------------------------------------------------
void BM_DcpHeaderSerialize(benchmark::State &state)
{
    DcpHeader h = SampleHeader();
    for (auto _ : state) {
        ByteVector buffer;
        // The offsets are an output that Serialize requires; nothing here uses them afterwards.
        DcpHeaderOffsets offsets;
        Serialize(buffer, h, offsets);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_DcpHeaderSerialize);

void BM_DcpHeaderSerializeReference(benchmark::State &state)
{
    DcpHeader h = SampleHeader();
    for (auto _ : state) {
        // Sized up front, so the reference writes in place and pays for one allocation.
        ByteVector buffer(kDcpHeaderSize);
        RefWrite(buffer.data(), h);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_DcpHeaderSerializeReference);

// --- header parse ----------------------------------------------------------
void BM_DcpHeaderParse(benchmark::State &state)
{
    ByteVector buffer;
    DcpHeaderOffsets offsets;
    // The input is prepared once outside the timed loop.
    Serialize(buffer, SampleHeader(), offsets);
    for (auto _ : state) {
        DcpHeader h;
        benchmark::DoNotOptimize(Deserialize(buffer, h, 0));
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_DcpHeaderParse);

void BM_DcpHeaderParseReference(benchmark::State &state)
{
    ByteVector buffer(kDcpHeaderSize);
    RefWrite(buffer.data(), SampleHeader());
    for (auto _ : state) {
        DcpHeader h;
        RefRead(buffer.data(), h);
        // Keeps the stores into h, which nothing else reads.
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_DcpHeaderParseReference);

// --- framing: a stream of ECP messages cut into whole messages ------------
ByteVector EcpStream(int messages, int payload)
{
    ByteVector stream;
    for (int i = 0; i < messages; ++i) {
        ByteVector m;
        EcpHeader h;
        h.messageId = static_cast<u16>(i);
        EcpHeaderOffsets o;
        Serialize(m, h, o);
        m.resize(m.size() + static_cast<std::size_t>(payload), 0x5A);
        // The length can be set only now: when the header was serialised, the payload had not been
        // added yet.
        PatchEcpLength(m, h, o);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    return stream;
}

// An in-memory stream delivering at most chunk bytes per read.
struct MemoryStream {
    const ByteVector *bytes;
    std::size_t at = 0;
    int chunk;
    int Read(u8 *dst, int length)
    {
        std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(length), static_cast<std::size_t>(chunk),
                                                bytes->size() - at});
        std::memcpy(dst, bytes->data() + at, n);
        at += n;
        return static_cast<int>(n);
    }
};

constexpr int kMessages = 64;

void BM_EcpFraming(benchmark::State &state)
{
    const int payload = static_cast<int>(state.range(0));
    ByteVector stream = EcpStream(kMessages, payload);
    for (auto _ : state) {
        // At most 1500 bytes per read, so a 4000-byte payload cannot arrive in one piece and the
        // reassembly is measured as well.
        MemoryStream source{&stream, 0, 1500};
        MessageStream cutter(
            kEcpHeaderSize,
            [](const std::shared_ptr<ByteVector> &header) {
                // Tells the cutter how long the whole message is, header included, once the header
                // has been collected.
                EcpHeader h;
                Deserialize(*header, h, 0);
                return static_cast<int>(h.totalLength);
            },
            [&source](u8 *dst, int length) { return source.Read(dst, length); });
        int got = 0;
        // A step may succeed without completing a message, so the loop counts messages and not
        // steps. A failed step ends it early.
        while (got < kMessages) {
            std::shared_ptr<ByteVector> message;
            if (cutter.Step(message) != Status::Success)
                break;
            got += message ? 1 : 0;
        }
        benchmark::DoNotOptimize(got);
    }
    // Counts header bytes too, so the figure means something even with an empty payload.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EcpFraming)->Arg(0)->Arg(200)->Arg(4000);

void BM_EcpFramingReference(benchmark::State &state)
{
    const int payload = static_cast<int>(state.range(0));
    ByteVector stream = EcpStream(kMessages, payload);
    for (auto _ : state) {
        MemoryStream source{&stream, 0, 1500};
        int got = 0;
        while (got < kMessages) {
            auto message = std::make_shared<ByteVector>(kEcpHeaderSize);
            // Counts the bytes of this message so far, and carries over from the header loop to
            // the payload loop. With a payload of 4000 the second loop reads 1500, 1500 and 1000.
            std::size_t held = 0;
            while (held < kEcpHeaderSize)
                held += static_cast<std::size_t>(source.Read(message->data() + held, static_cast<int>(kEcpHeaderSize - held)));
            // The total length stands at offset 28 of the header, in network order.
            u32 total = RefGet<u32>(message->data() + 28);
            // The larger of the two keeps the header bytes already read, should the total be
            // smaller than a header.
            message->resize(std::max<u32>(total, kEcpHeaderSize));
            while (held < message->size())
                held += static_cast<std::size_t>(source.Read(message->data() + held, static_cast<int>(message->size() - held)));
            // The loops above end because the stream holds exactly kMessages messages; asking for
            // one more would read 0 bytes over and over.
            ++got;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EcpFramingReference)->Arg(0)->Arg(200)->Arg(4000);

} // namespace

BENCHMARK_MAIN();
