// Header decoders, dumps and the field readers on arbitrary bytes at an
// arbitrary offset: nothing is read outside the buffer.
#include "dcp/DcpHeader.h"
#include "dcp/EcpHeader.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/NameTables.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace dcp;

// The first byte picks the offset and the rest form the buffer, so one byte of input means an
// empty buffer. A broken expectation ends in abort, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Gives 0 to 47, so a first byte of 50 means offset 2; the offset may lie past the buffer's
    // end.
    u32 offset = data[0] % 48;
    ByteVector buffer(data + 1, data + size);

    DcpHeader dcp;
    u32 end = Deserialize(buffer, dcp, offset);
    if (DeserializeOk(end)) {
        if (end != offset + kDcpHeaderSize)
            std::abort();
        LogDcpHeader(dcp, "fuzz");
        LogRawDcpHeader(dcp, "fuzz", kDcpBroadcastAddress);
        ByteVector again;
        DcpHeaderOffsets o;
        Serialize(again, dcp, o);
        // Encoding must restore the same 40 bytes; the successful decode guarantees that many
        // exist from offset on.
        if (!std::equal(again.begin(), again.end(), buffer.begin() + offset))
            std::abort();
    }
    EcpHeader ecp;
    if (DeserializeOk(Deserialize(buffer, ecp, offset))) {
        LogEcpHeader(ecp, "fuzz");
        LogRawEcpHeader(ecp, "fuzz");
    }

    // A payload-like chain of field readers.
    std::string text;
    std::vector<std::string> texts;
    ByteVector block;
    RecordingState state{};
    bool flag = false;
    // Each result is the next reader's offset without a check between, so an error value is passed
    // down the chain too.
    u32 at = Deserialize(buffer, text, offset);
    at = Deserialize(buffer, texts, at);
    at = Deserialize(buffer, block, at);
    at = Deserialize(buffer, state, at);
    at = Deserialize(buffer, flag, at);
    // Ending exactly at the buffer's size is valid, as the last field may use the final byte.
    if (DeserializeOk(at) && at > buffer.size())
        std::abort();
    return 0;
}
