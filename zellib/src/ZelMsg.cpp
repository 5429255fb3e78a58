// Queue message records and their one-line rendering.
#include "zellib/ZelMsg.h"

#include <unistd.h>

#include <iomanip>

// A fresh message counts as header only; whoever fills the payload must raise length as well.
ZelMsgBase::ZelMsgBase() : length(static_cast<int32_t>(kZelMsgHeaderSize)), pid(0), type(0)
{
    memset(payload, 0, sizeof payload);
}

ZelMsgBase::ZelMsgBase(uint16_t msgType) : ZelMsgBase()
{
    pid = static_cast<int32_t>(getpid());
    type = msgType;
}

int32_t ZelMsgPayloadInt(const ZelMsgBase &msg, size_t index)
{
    if (index >= kZelMsgPayloadSize / 4)
        return 0;
    int32_t v;
    // memcpy, because the payload bytes need not be aligned for an int32_t.
    memcpy(&v, msg.payload + 4 * index, sizeof v);
    return v;
}

void ZelMsgSetPayloadInt(ZelMsgBase &msg, size_t index, int32_t value)
{
    if (index >= kZelMsgPayloadSize / 4)
        return;
    memcpy(msg.payload + 4 * index, &value, sizeof value);
}

std::string ZelMsgPayloadText(const ZelMsgBase &msg, size_t offset, size_t maxLen)
{
    if (offset >= kZelMsgPayloadSize)
        return std::string();
    size_t room = kZelMsgPayloadSize - offset;
    if (maxLen > room)
        maxLen = room;
    const char *p = reinterpret_cast<const char *>(msg.payload + offset);
    // strnlen ends at the field's edge, so text without a terminating zero is read no further.
    return std::string(p, strnlen(p, maxLen));
}

void ZelMsgSetPayloadText(ZelMsgBase &msg, size_t offset, size_t field, const std::string &text)
{
    if (offset >= kZelMsgPayloadSize)
        return;
    // Subtracting cannot wrap, since offset was checked above, whereas offset + field could
    // overflow.
    if (field > kZelMsgPayloadSize - offset)
        field = kZelMsgPayloadSize - offset;
    size_t n = strnlen(text.c_str(), field);
    memcpy(msg.payload + offset, text.data(), n);
    // Clears what a longer earlier text left behind. Text that fills the field gets no terminator:
    // "abcdef" in a field of 4 is stored as "abcd".
    memset(msg.payload + offset + n, 0, field - n);
}

ZelMsgInt::ZelMsgInt(uint16_t msgType, int32_t value) : ZelMsgBase(msgType)
{
    Data(value);
    length = static_cast<int32_t>(kZelMsgHeaderSize + 4);
}

void FormatMessageContents(const std::string &prefix, std::ostringstream &out, ZelMsgBase &msg)
{
    if (!prefix.empty())
        out << prefix << " : ";
    out << "source = " << msg.pid << ", type = " << msg.type;
    // The signed comparison keeps a negative length out of the branch; as size_t it would look
    // huge.
    if (msg.length > static_cast<int32_t>(kZelMsgHeaderSize)) {
        size_t n = static_cast<size_t>(msg.length) - kZelMsgHeaderSize;
        if (n > kZelMsgPayloadSize)
            n = kZelMsgPayloadSize;
        out << ", payload = ";
        for (size_t i = 0; i < n; ++i) {
            if (i)
                out << ".";
            // setw pads with the stream's fill character, a blank by default, so bytes 7 and 170
            // print as " 7.aa".
            out << std::hex << std::setw(2) << static_cast<unsigned>(msg.payload[i]) << std::dec;
        }
    }
}
