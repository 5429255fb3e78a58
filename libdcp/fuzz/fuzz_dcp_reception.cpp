// What the DCP hub's reception makes of arbitrary bytes: a message goes on
// only with its whole totalLength inside what arrived, and its payload, if
// any, right after the header.
#include "dcp/DcpHub.h"

#include <algorithm>
#include <cstdlib>

using namespace dcp;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte says how many of the rest "arrived" (a datagram cut
    // short, or the whole buffer).
    ByteVector buffer(data + 1, data + size);
    const int count = data[0] == 0xFF ? static_cast<int>(buffer.size()) : std::min<int>(data[0], buffer.size());
    DcpHeader header;
    u32 payloadOffset = 12345;
    auto result = ProtocolExecutive::DcpHub::CheckReceived(&buffer, count, header, payloadOffset);
    if (result != ProtocolExecutive::DcpHub::Received::Ok)
        return 0;
    if (count < static_cast<int>(kDcpHeaderSize) || header.totalLength > static_cast<u32>(count))
        std::abort();
    if (header.synchronization != kDcpSynchronization)
        std::abort();
    if (payloadOffset != (header.totalLength <= kDcpHeaderSize ? 0u : kDcpHeaderSize))
        std::abort();
    return 0;
}
