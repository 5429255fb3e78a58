/*
 * Collects what a test makes the logging client emit. Syslog lines reach a static callback that
 * finds its object through the ctx pointer and appends under a mutex, while standard output is
 * redirected into an unlinked temporary file. Both classes swap a process-wide destination in the
 * constructor and reset it in the destructor, so captures must end in reverse order.
 */
#include "log_capture.h"

#include "zellib/LogClient.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

SyslogCapture::SyslogCapture()
{
    SetLogSyslogWriter(&SyslogCapture::record, this);
}

SyslogCapture::~SyslogCapture()
{
    SetLogSyslogWriter(nullptr, nullptr);
}

void SyslogCapture::record(int priority, const std::string &line, void *ctx)
{
    auto *self = static_cast<SyslogCapture *>(ctx);
    std::lock_guard<std::mutex> g(self->lock_);
    self->lines_.emplace_back(priority, line);
}

std::vector<std::pair<int, std::string>> SyslogCapture::lines() const
{
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
}

std::vector<std::string> SyslogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto &l : lines())
        out.push_back(l.second);
    return out;
}

size_t SyslogCapture::count(const std::string &needle) const
{
    size_t n = 0;
    for (const auto &l : lines())
        if (l.second.find(needle) != std::string::npos)
            ++n;
    return n;
}

void SyslogCapture::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
}

StdoutCapture::StdoutCapture()
{
    // Pushes text buffered earlier to the real output, or it would land in the capture.
    fflush(stdout);
    char path[] = "/tmp/zellib-stdout.XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fd_);
}

std::string StdoutCapture::text()
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread leaves the offset alone, which fd_ shares with standard output, so reading never moves
    // the next write.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}
