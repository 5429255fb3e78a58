/*
 * Keeps log records in memory for a test to query. The constructor registers hook() with zlog,
 * passing the object as context, and hook() hands records to add(). Adding and querying take the
 * same mutex, and the queries return copies or counts. The destructor removes the hook and then
 * turns quiet off.
 */
#include "zeltest/capture.h"

#include "zlog.h"

namespace zeltest {

namespace {
void hook(const zlog_record_t *r, void *ctx)
{
    // A null file or func becomes an empty string, because std::string must not be built from
    // null.
    static_cast<ZlogCapture *>(ctx)->add(
        LogRecord{r->category, r->level, r->file ? r->file : "", r->func ? r->func : "", r->line, r->text});
}
} // namespace

ZlogCapture::ZlogCapture(bool quiet)
{
    zlog_set_sink_quiet(quiet ? 1 : 0);
    zlog_set_capture(hook, this);
}

ZlogCapture::~ZlogCapture()
{
    zlog_set_capture(nullptr, nullptr);
    zlog_set_sink_quiet(0);
}

void ZlogCapture::add(LogRecord r)
{
    std::lock_guard<std::mutex> g(lock_);
    records_.push_back(std::move(r));
}

std::vector<LogRecord> ZlogCapture::records() const
{
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

std::vector<std::string> ZlogCapture::texts() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto &r : records_)
        out.push_back(r.text);
    return out;
}

bool ZlogCapture::contains(const std::string &needle) const
{
    return count(needle) > 0;
}

// Counts matching lines, not occurrences: two hits in one text add 1.
size_t ZlogCapture::count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const auto &r : records_)
        if (r.text.find(needle) != std::string::npos)
            ++n;
    return n;
}

void ZlogCapture::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

} // namespace zeltest
