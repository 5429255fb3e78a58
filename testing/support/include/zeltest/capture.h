// Records every zlog line while in scope (the sink still writes unless quiet).
#ifndef ZELTEST_CAPTURE_H
#define ZELTEST_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace zeltest {

struct LogRecord {
    std::string category;
    int level;
    std::string file;
    std::string func;
    long line;
    std::string text;
};

class ZlogCapture {
public:
    explicit ZlogCapture(bool quiet = false);
    ~ZlogCapture();
    ZlogCapture(const ZlogCapture &) = delete;
    ZlogCapture &operator=(const ZlogCapture &) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> texts() const;
    // Whether some line's text contains needle.
    bool contains(const std::string &needle) const;
    size_t count(const std::string &needle) const;
    void clear();

    void add(LogRecord r);

private:
    mutable std::mutex lock_;
    std::vector<LogRecord> records_;
};

} // namespace zeltest

#endif
