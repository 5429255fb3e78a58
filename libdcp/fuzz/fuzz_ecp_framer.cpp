// Peer bytes through the ECP and DCP message cutters, with read sizes chosen
// by the input: no crash, no read outside a buffer, every message cut is
// exactly as long as its header said (or the header alone).
#include "dcp/DcpHeader.h"
#include "dcp/EcpHeader.h"
#include "dcp/MessageFramer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace dcp;

namespace {

struct Source {
    const u8 *data;
    std::size_t size;
    std::size_t at = 0;
    u8 chunkSeed;
    int Read(u8 *dst, int length)
    {
        if (at >= size)
            return 0;
        std::size_t chunk = 1 + (chunkSeed + at) % 61;
        std::size_t n = std::min({static_cast<std::size_t>(length), chunk, size - at});
        std::memcpy(dst, data + at, n);
        at += n;
        return static_cast<int>(n);
    }
};

template <typename Header>
void Cut(const u8 *data, std::size_t size, u8 seed, u32 headerSize)
{
    Source source{data, size, 0, seed};
    int announced = -1;
    MessageStream stream(
        static_cast<int>(headerSize),
        [&announced](const std::shared_ptr<ByteVector> &header) {
            Header h;
            announced = DeserializeOk(Deserialize(*header, h, 0)) ? static_cast<int>(h.totalLength) : -1;
            return announced;
        },
        [&source](u8 *dst, int length) { return source.Read(dst, length); });
    for (int step = 0; step < 100000; ++step) {
        std::shared_ptr<ByteVector> message;
        if (stream.Step(message) != Status::Success)
            return;
        if (message) {
            std::size_t expected = std::max<std::size_t>(static_cast<std::size_t>(announced), headerSize);
            if (message->size() != expected)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    if (size == 0)
        return 0;
    Cut<EcpHeader>(data + 1, size - 1, data[0], kEcpHeaderSize);
    Cut<DcpHeader>(data + 1, size - 1, data[0], kDcpHeaderSize);
    return 0;
}
