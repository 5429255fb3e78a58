// Queue messages of the base and switch programs.
//
// On a queue a message is the first `length` bytes starting at `pid`: the
// sender's process id (4 bytes), the type (2 bytes) and length - 6 payload
// bytes, in the processor's byte order with no gap, at most 134 bytes.
// `length` itself stays in memory. Payload values are read and written
// bytewise: they are not aligned.
#ifndef ZELLIB_ZELMSG_H
#define ZELLIB_ZELMSG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>

constexpr size_t kZelMsgHeaderSize = 6;
constexpr size_t kZelMsgPayloadSize = 128;
constexpr size_t kZelMsgMaxSize = kZelMsgHeaderSize + kZelMsgPayloadSize;

class ZelMsgBase {
public:
    // pid 0, type 0, length 6, zeroed payload.
    ZelMsgBase();
    // A message of type from the calling process, length 6, zeroed payload.
    explicit ZelMsgBase(uint16_t msgType);

    // The travelling bytes (pid first); `length` of them are sent.
    uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(&pid); }
    const uint8_t *Bytes() const { return reinterpret_cast<const uint8_t *>(&pid); }

    int32_t length;
    int32_t pid;
    uint16_t type;
    uint8_t payload[kZelMsgPayloadSize];
};

static_assert(offsetof(ZelMsgBase, type) == offsetof(ZelMsgBase, pid) + 4, "type follows pid");
static_assert(offsetof(ZelMsgBase, payload) == offsetof(ZelMsgBase, pid) + 6, "payload follows type");
static_assert(sizeof(ZelMsgBase) >= offsetof(ZelMsgBase, pid) + kZelMsgMaxSize, "134 message bytes");

// Signed 32-bit value at payload byte 4 * index (0 past the payload).
int32_t ZelMsgPayloadInt(const ZelMsgBase &msg, size_t index);
void ZelMsgSetPayloadInt(ZelMsgBase &msg, size_t index, int32_t value);
// The zero-terminated text at payload byte offset, never read past the
// payload (a text without terminator ends with the payload).
std::string ZelMsgPayloadText(const ZelMsgBase &msg, size_t offset = 0, size_t maxLen = kZelMsgPayloadSize);
// Fills field bytes at payload byte offset the way strncpy does: the text,
// then zeros; a text of field or more bytes has no terminator.
void ZelMsgSetPayloadText(ZelMsgBase &msg, size_t offset, size_t field, const std::string &text);

// One signed 32-bit value; length 10.
class ZelMsgInt : public ZelMsgBase {
public:
    explicit ZelMsgInt(uint16_t msgType, int32_t value = 0);
    int32_t Data() const { return ZelMsgPayloadInt(*this, 0); }
    void Data(int32_t value) { ZelMsgSetPayloadInt(*this, 0, value); }
};

// One text field of N bytes; length 6 + N.
template <uint16_t Type, uint16_t N>
class ZelMsgString : public ZelMsgBase {
    static_assert(N <= kZelMsgPayloadSize, "payload holds at most 128 bytes");

public:
    explicit ZelMsgString(const std::string &text = std::string()) : ZelMsgBase(Type)
    {
        ZelMsgSetPayloadText(*this, 0, N, text);
        length = static_cast<int32_t>(kZelMsgHeaderSize + N);
    }
    virtual ~ZelMsgString() = default;
    std::string Text() const { return ZelMsgPayloadText(*this, 0, N); }
};

// N signed 32-bit values, value i at payload byte 4 * i; length 6 + 4 * N.
template <uint16_t Type, uint32_t N>
class ZelMsgMultiInt : public ZelMsgBase {
    static_assert(4 * N <= kZelMsgPayloadSize, "payload holds at most 128 bytes");

public:
    ZelMsgMultiInt() : ZelMsgBase(Type) { length = static_cast<int32_t>(kZelMsgHeaderSize + 4 * N); }
    virtual ~ZelMsgMultiInt() = default;
    int32_t Get(size_t i) const { return i < N ? ZelMsgPayloadInt(*this, i) : 0; }
    void Set(size_t i, int32_t value)
    {
        if (i < N)
            ZelMsgSetPayloadInt(*this, i, value);
    }
};

// Text fields of N1 + 1 and N2 + 1 bytes, the second at payload byte
// N1 + 1; length 6 + N1 + N2 + 2.
template <uint16_t Type, uint32_t N1, uint32_t N2>
class ZelMsgTwoString : public ZelMsgBase {
    static_assert(N1 + N2 + 2 <= kZelMsgPayloadSize, "payload holds at most 128 bytes");

public:
    ZelMsgTwoString(const std::string &first = std::string(), const std::string &second = std::string())
        : ZelMsgBase(Type)
    {
        ZelMsgSetPayloadText(*this, 0, N1 + 1, first);
        ZelMsgSetPayloadText(*this, N1 + 1, N2 + 1, second);
        length = static_cast<int32_t>(kZelMsgHeaderSize + N1 + N2 + 2);
    }
    virtual ~ZelMsgTwoString() = default;
    std::string First() const { return ZelMsgPayloadText(*this, 0, N1 + 1); }
    std::string Second() const { return ZelMsgPayloadText(*this, N1 + 1, N2 + 1); }
};

// Appends "prefix : source = <pid>, type = <type>[, payload = xx.xx...]".
void FormatMessageContents(const std::string &prefix, std::ostringstream &out, ZelMsgBase &msg);

#endif
