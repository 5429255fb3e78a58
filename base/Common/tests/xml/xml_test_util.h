// Small helpers for the XML tests: a parsed document that owns its buffer.
#ifndef ZEL_XML_TEST_UTIL_H
#define ZEL_XML_TEST_UTIL_H

#include "ezxml.h"

#include <stdlib.h>
#include <unistd.h>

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

// A fresh directory under /tmp holding the files a test adds, removed with
// them at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        char dir[] = "/tmp/xml_test_XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
    }
    ~ScratchDir()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &path() const { return dir_; }
    // path of a file in the directory, removed at the end
    std::string file(const std::string &name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    const std::vector<std::string> &files() const { return files_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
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
