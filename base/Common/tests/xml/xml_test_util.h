// Small helpers for the XML tests: a parsed document that owns its buffer.
#ifndef ZEL_XML_TEST_UTIL_H
#define ZEL_XML_TEST_UTIL_H

#include "ezxml.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace xmltest {

class Parsed {
public:
    explicit Parsed(const std::string &text) : buf_(text.begin(), text.end())
    {
        xml_ = ezxml_parse_str(buf_.empty() ? nullptr : buf_.data(), buf_.size());
    }
    ~Parsed() { ezxml_free(xml_); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    ezxml_t get() const { return xml_; }
    void release() { xml_ = nullptr; }
    ezxml_t operator->() const { return xml_; }
    std::string error() const { return ezxml_error(xml_); }

private:
    std::vector<char> buf_;
    ezxml_t xml_;
};

inline std::string ToXml(ezxml_t xml)
{
    char *s = ezxml_toxml(xml);
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

inline std::string Attr(ezxml_t xml, const char *name)
{
    const char *v = ezxml_attr(xml, name);
    return v ? v : "(null)";
}

} // namespace xmltest

#endif
