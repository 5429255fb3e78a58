// Received dock serial bytes: frame classification, reply extraction and
// the status text, over any bytes. Nothing is read outside the buffer; a
// reply taken is exactly the frame's payload.
#include "zellib/KavroSerial.h"
#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

// Spends the first two input bytes on choosing the expected frame kind and the command, and treats
// the rest as received serial bytes. They pass through classifyFrames and then extractReply on one
// shared buffer; parseStatus gets a fresh copy because extractReply may drop leading bytes. A
// broken promise ends in abort(), which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        LogClient::Instance()->Level(0);
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;

    static const KavroSerial::ProtoHeader kKinds[] = {KavroSerial::NO_FRAME, KavroSerial::STX, KavroSerial::ENQ,
                                                      KavroSerial::ACK};
    const auto expected = kKinds[data[0] & 3];
    // Gives 0x8000 to 0x800f, so command values beyond the enum's last, 0x8009, are tried too.
    const uint16_t command = static_cast<uint16_t>(0x8000 | (data[1] & 0x0f));
    std::vector<uint8_t> buf(data + 2, data + size);

    const auto kind = KavroSerial::classifyFrames(buf, expected);
    if (kind != KavroSerial::NO_FRAME && kind != KavroSerial::STX && kind != KavroSerial::ENQ &&
        kind != KavroSerial::ACK)
        abort();

    std::string response = "kept";
    uint16_t got = 0;
    const size_t before = buf.size();
    const auto reply = KavroSerial::extractReply(buf, command, response, &got);
    if (buf.size() > before)
        abort();
    if (reply == KavroSerial::Reply::Ok || reply == KavroSerial::Reply::BadCrc) {
        // The frame now starts at buf[0], so its little-endian length is in bytes 6 and 7: 05 01
        // means 261.
        const size_t length = buf[6] | (buf[7] << 8);
        if (got != command || response.size() != length || buf.size() < KavroSerial::kHeaderSize + length)
            abort();
    }

    unsigned a = 0, b = 0, c = 0;
    KavroSerial::parseStatus(std::string(data + 2, data + size), a, b, c);
    return 0;
}
