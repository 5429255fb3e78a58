// Queue message records: construction, payload shapes and their bytes, and
// the one-line rendering.
#include "zellib/ZelMsg.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// These tests pin the byte layout that sender and receiver must share. A record travels as a
// 4-byte pid, a 2-byte type and the payload; length counts those bytes but is not sent itself, so
// an empty message has length 6. The helper here cuts out exactly the travelling bytes, and le32
// builds the integers they are compared with. Typed shapes write the payload, and the free reader
// functions get it back from a plain base record.
std::vector<uint8_t> travelling(const ZelMsgBase &m)
{
    return std::vector<uint8_t>(m.Bytes(), m.Bytes() + m.length);
}

// Shifting an unsigned value gives the same bytes on any processor and is well defined for
// negatives: -7 becomes f9 ff ff ff.
std::vector<uint8_t> le32(int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

TEST(ZelMsg, ConstructorsSetHeaderAndZeroPayload)
{
    ZelMsgBase empty;
    EXPECT_EQ(empty.length, 6);
    EXPECT_EQ(empty.pid, 0);
    EXPECT_EQ(empty.type, 0);
    EXPECT_EQ(std::vector<uint8_t>(empty.payload, empty.payload + 128), std::vector<uint8_t>(128, 0));

    ZelMsgBase typed(0x802C);
    EXPECT_EQ(typed.length, 6);
    EXPECT_EQ(typed.pid, getpid());
    EXPECT_EQ(typed.type, 0x802C);

    ZelMsgInt i(44, -2);
    // 6 header bytes plus one 4-byte integer.
    EXPECT_EQ(i.length, 10);
    EXPECT_EQ(i.Data(), -2);
    i.Data(0x01020304);
    // bytes as sent: pid, type, value; the processor's byte order (x86: little)
    std::vector<uint8_t> expected = le32(getpid());
    // Type 44 as two bytes, low byte first.
    expected.push_back(44);
    expected.push_back(0);
    for (uint8_t b : le32(0x01020304))
        expected.push_back(b);
    EXPECT_EQ(travelling(i), expected);

    // a copy takes the length and all 134 bytes
    ZelMsgBase copy = i;
    EXPECT_EQ(copy.length, 10);
    EXPECT_EQ(travelling(copy), expected);
    EXPECT_EQ(ZelMsgPayloadInt(copy, 0), 0x01020304);
}

TEST(ZelMsg, StringFieldsFillLikeStrncpy)
{
    struct Row {
        std::string text;
        std::string read;   // what a receiver reads
        bool terminated;    // a zero byte inside the 17-byte field
    };
    // Text longer than the field is cut to 17 characters without a terminator. The last row passes
    // its size explicitly so that the string really contains a zero byte; copying stops there, and
    // "cd" never reaches the payload.
    static const Row kRows[] = {
        {"", "", true},
        {"10.0.0.1", "10.0.0.1", true},
        {"0123456789abcdef", "0123456789abcdef", true},   // 16 + terminator
        {"0123456789abcdefg", "0123456789abcdefg", false}, // exactly 17
        {"0123456789abcdefghij", "0123456789abcdefg", false},
        {std::string("ab\0cd", 5), "ab", true},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.text);
        ZelMsgString<3, 17> m(row.text);
        EXPECT_EQ(m.type, 3);
        EXPECT_EQ(m.length, 6 + 17);
        EXPECT_EQ(m.Text(), row.read);
        // The search stops at the field's end, because a zero byte beyond it would make a full
        // field look terminated.
        EXPECT_EQ(memchr(m.payload, 0, 17) != nullptr, row.terminated);
        // bytes after the text are zero up to the field's end
        size_t n = std::min(row.read.size(), size_t(17));
        for (size_t i = n; i < 17; ++i)
            EXPECT_EQ(m.payload[i], 0) << i;
        // a receiver gets it into a plain base and reads the same text
        ZelMsgBase received;
        // Only 23 bytes are copied. The receiver's payload starts zeroed, so byte 17 ends a text
        // that fills the whole field, and the reader works although received.length is still 6.
        memcpy(received.Bytes(), m.Bytes(), static_cast<size_t>(m.length));
        EXPECT_EQ(ZelMsgPayloadText(received), row.read);
    }
}

TEST(ZelMsg, PayloadShapesHaveTheirLengthsAndOffsets)
{
    ZelMsgTwoString<17, 16, 64> wifi("ssid-of-sixteen!", "pass phrase");
    // Each field gets one byte more than its stated size: 6 + 17 + 65 = 88, so the second text
    // starts at payload offset 17.
    EXPECT_EQ(wifi.length, 88);
    EXPECT_EQ(wifi.First(), "ssid-of-sixteen!");
    EXPECT_EQ(wifi.Second(), "pass phrase");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wifi.payload + 17)), "pass phrase");
    EXPECT_EQ(wifi.payload[16], 0);

    ZelMsgTwoString<36, 96, 18> upgrade(std::string(120, 'p'), "1.2.3");
    EXPECT_EQ(upgrade.length, 6 + 116);
    // The 120 characters are cut to 96 + 1 = 97, and reading stops at the field's edge instead of
    // running on into the second text.
    EXPECT_EQ(upgrade.First(), std::string(97, 'p')) << "a full field has no terminator";
    EXPECT_EQ(upgrade.Second(), "1.2.3");

    ZelMsgMultiInt<24, 2> progress;
    EXPECT_EQ(progress.length, 14);
    progress.Set(0, 1);
    progress.Set(1, -7);
    progress.Set(2, 99); // outside: ignored
    EXPECT_EQ(progress.Get(0), 1);
    EXPECT_EQ(progress.Get(1), -7);
    EXPECT_EQ(progress.Get(2), 0);
    std::vector<uint8_t> values(progress.payload, progress.payload + 8);
    std::vector<uint8_t> expected = le32(1);
    for (uint8_t b : le32(-7))
        expected.push_back(b);
    EXPECT_EQ(values, expected);

    struct Size {
        int32_t length;
        int32_t expected;
    };
    // A single string takes its size as given, without the extra byte: 6 + 33 = 39. Eleven
    // integers give 6 + 44 = 50.
    const Size sizes[] = {
        {ZelMsgString<1, 33>().length, 39},   {ZelMsgString<4, 127>().length, 133},
        {ZelMsgString<21, 101>().length, 107}, {ZelMsgMultiInt<11, 11>().length, 50},
    };
    for (const auto &s : sizes)
        EXPECT_EQ(s.length, s.expected);
}

TEST(ZelMsg, PayloadReadersStayInsideThePayload)
{
    ZelMsgBase m;
    memset(m.payload, 'x', sizeof m.payload); // no terminator anywhere
    EXPECT_EQ(ZelMsgPayloadText(m), std::string(128, 'x'));
    // Only 8 of the 128 payload bytes remain from offset 120; an offset at or past the end reads
    // as empty text.
    EXPECT_EQ(ZelMsgPayloadText(m, 120), std::string(8, 'x'));
    EXPECT_EQ(ZelMsgPayloadText(m, 128), "");
    EXPECT_EQ(ZelMsgPayloadText(m, 500), "");
    // The position counts integers, not bytes: 32 * 4 = 128 is the first one outside, and it reads
    // as 0 although the payload is full of 'x'.
    EXPECT_EQ(ZelMsgPayloadInt(m, 32), 0);
    // The 50-byte field would end at 170, so it shrinks to 8 bytes and the ten digits lose their
    // last two.
    ZelMsgSetPayloadText(m, 120, 50, "0123456789"); // clipped to the payload
    EXPECT_EQ(ZelMsgPayloadText(m, 120), "01234567");
}

TEST(ZelMsg, FormatMessageContentsRendersOneLine)
{
    struct Row {
        std::string prefix;
        int32_t pid;
        uint16_t type;
        std::vector<uint8_t> payload;
        std::string expected;
    };
    // An empty prefix also drops its " : ", and an empty payload drops the whole payload part.
    // Bytes are hexadecimal, padded with a space to two places and joined by dots, so 0x0f shows
    // as " f"; pid and type stay decimal.
    static const Row kRows[] = {
        {"", 312, 44, {}, "source = 312, type = 44"},
        {"rx", 312, 44, {1, 0, 0, 0}, "rx : source = 312, type = 44, payload =  1. 0. 0. 0"},
        {"", 7, 0x802C, {0xab, 0x0f, 0x10}, "source = 7, type = 32812, payload = ab. f.10"},
    };
    for (const auto &row : kRows) {
        ZelMsgBase m(row.type);
        // The constructor filled in this process's pid, which would differ on each run.
        m.pid = row.pid;
        std::copy(row.payload.begin(), row.payload.end(), m.payload);
        // Set by hand because the bytes were copied straight into the payload; it decides how many
        // of them are rendered.
        m.length = static_cast<int32_t>(6 + row.payload.size());
        std::ostringstream out;
        out << "[";
        FormatMessageContents(row.prefix, out, m);
        // Would print as "ff" if the hexadecimal setting leaked out of the call.
        out << 255; // decimal output is restored
        EXPECT_EQ(out.str(), "[" + row.expected + "255");
    }
}

} // namespace
