// Helpers of the upload protocol tests: split an output text into its
// `msg` elements and read each back with the XML parser.
#ifndef UPLOADPROTO_TESTS_PROTO_TEST_UTIL_H
#define UPLOADPROTO_TESTS_PROTO_TEST_UTIL_H

#include "ezxml.h"
#include "uploadproto/UploadProtocol.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace prototest {

struct Msg {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> attrs; // in written order
    std::vector<std::pair<std::string, std::string>> children; // name, text

    std::string req() const { return attr("req"); }
    std::string attr(const std::string &name) const
    {
        for (auto &a : attrs)
            if (a.first == name)
                return a.second;
        return "<absent>";
    }
    std::vector<std::string> attrNames() const
    {
        std::vector<std::string> n;
        for (auto &a : attrs)
            n.push_back(a.first);
        return n;
    }
};

// One element's text parsed back; raw keeps the text.
inline Msg ParseMsg(const std::string &element)
{
    Msg m;
    m.raw = element;
    std::vector<char> buf(element.begin(), element.end());
    buf.push_back('\0');
    ezxml_t x = ezxml_parse_str(buf.data(), element.size());
    if (!x)
        return m;
    for (size_t i = 0; x->attrs[i]; i += 2)
        m.attrs.emplace_back(x->attrs[i], x->attrs[i + 1]);
    for (ezxml_t c = x->first_child; c; c = c->next_in_order) {
        std::string text = c->text;
        for (ezxml_t g = c->first_child; g; g = g->next_in_order)
            text += std::string(text.empty() ? "" : " ") + g->text;
        m.children.emplace_back(c->name, text);
    }
    ezxml_free(x);
    return m;
}

// The `msg` elements of an output text, each through its "</msg>".
inline std::vector<Msg> Split(const char *text)
{
    std::vector<Msg> out;
    if (!text)
        return out;
    const char *pos = text;
    for (const char *end = strstr(pos, "</msg>"); end; end = strstr(pos, "</msg>")) {
        size_t len = static_cast<size_t>(end - pos) + 6;
        out.push_back(ParseMsg(std::string(pos, len)));
        pos += len;
    }
    return out;
}

inline std::vector<std::string> Reqs(const std::vector<Msg> &msgs)
{
    std::vector<std::string> r;
    for (auto &m : msgs)
        r.push_back(m.req());
    return r;
}

// Hex text of bytes, two digits each, sep after each byte.
inline std::string HexOf(const std::string &bytes, const char *sep = "")
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
        h += sep;
    }
    return h;
}

// The length prefix of a frame whose body has len bytes.
inline std::string PrefixOf(uint32_t len)
{
    uint8_t p[kMaxLengthBytes];
    int n = convert_len_to_7bit(len, p);
    return std::string(reinterpret_cast<char *>(p), static_cast<size_t>(n));
}

// A frame: the length of body in 7-bit groups, then body.
inline std::string FrameOf(const std::string &body)
{
    return PrefixOf(static_cast<uint32_t>(body.size())) + body;
}

} // namespace prototest

#endif
