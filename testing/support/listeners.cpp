/*
 * Binds a Unix datagram socket and reads it on a background thread that stores each datagram
 * twice, as received and as reduced by take_. Both lists change together under lock_, and arrived_
 * wakes the waiting test thread. An eventfd ends the thread, which the destructor joins before
 * closing the descriptors. The two derived classes choose the path, and one also sets an
 * environment variable for its lifetime.
 */
#include "zeltest/listeners.h"

#include "zelsys/root.h"
#include "zeltest/temp_root.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zeltest {

DatagramListener::DatagramListener(const std::string &path, std::string (*take)(const std::string &))
    : path_(path), take_(take)
{
    sockaddr_un addr{};
    // The path must leave room for its terminating zero; a longer one leaves fd_ at -1, so Ok() is
    // false and no thread starts.
    if (path.size() >= sizeof addr.sun_path)
        return;
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeDirs(path.substr(0, slash));
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Started last, in the body: thread_ is declared before the lock, condition and lists that Run
    // uses, so an initializer would start it too early.
    thread_ = std::thread(&DatagramListener::Run, this);
}

DatagramListener::~DatagramListener()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t r = write(stop_, &one, sizeof one);
        (void)r;
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
    if (stop_ >= 0)
        close(stop_);
}

void DatagramListener::Run()
{
    std::vector<char> buf(65536);
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[0].revents & POLLIN) {
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n >= 0) {
                std::string raw(buf.data(), static_cast<size_t>(n));
                // take_ runs outside the lock and before raw is moved away. It is a plain function
                // because the thread can already run while a derived constructor has not finished.
                std::string m = take_ ? take_(raw) : raw;
                std::lock_guard<std::mutex> g(lock_);
                messages_.push_back(std::move(m));
                raw_.push_back(std::move(raw));
                arrived_.notify_all();
            }
            // The stop event is looked at only when the socket has nothing to read, so datagrams
            // queued before destruction are still collected. The event is never read and therefore
            // stays signalled.
            continue; // drain before stopping
        }
        if (p[1].revents & POLLIN)
            return;
    }
}

std::vector<std::string> DatagramListener::Messages() const
{
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
}

size_t DatagramListener::Count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const auto &m : messages_)
        n += m.find(needle) != std::string::npos;
    return n;
}

bool DatagramListener::WaitFor(const std::string &needle, int timeoutMs, size_t count) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Messages stored before the call count too. The loop repeats Count() because that takes
    // lock_, which is already held here and is not recursive.
    return arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto &m : messages_)
            n += m.find(needle) != std::string::npos;
        return n >= count;
    });
}

std::vector<std::string> DatagramListener::Raw() const
{
    std::lock_guard<std::mutex> g(lock_);
    return raw_;
}

void DatagramListener::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    messages_.clear();
    raw_.clear();
}

std::string NotifyListener::MakePath()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelnotify.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) + "/notify" : std::string();
}

NotifyListener::NotifyListener() : DatagramListener(MakePath())
{
    const char *old = getenv("NOTIFY_SOCKET");
    hadSaved_ = old != nullptr;
    if (hadSaved_)
        saved_ = old;
    setenv("NOTIFY_SOCKET", Path().c_str(), 1);
}

// Runs before the base destructor, so the thread is still reading while the directory goes; the
// later unlink of the socket then finds nothing to remove.
NotifyListener::~NotifyListener()
{
    if (hadSaved_)
        setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
    else
        unsetenv("NOTIFY_SOCKET");
    auto slash = Path().rfind('/');
    if (slash != std::string::npos)
        RemoveTree(Path().substr(0, slash));
}

SyslogListener::SyslogListener()
    : DatagramListener(zel::RootPath("/dev/log"), [](const std::string &d) { return Parse(d).text; })
{
}

// For "<30>Jan  2 03:04:05 app[7]: up", close is 3 and ident starts at 20, giving priority 30,
// ident "app[7]" with its pid, and text "up". Without a "<...>" head the priority is -1 and the
// text is the whole datagram.
SyslogListener::Line SyslogListener::Parse(const std::string &d)
{
    // "<pri>Mmm dd hh:mm:ss ident[pid]: text"
    Line line{-1, "", d};
    size_t close = d.find('>');
    if (!d.empty() && d[0] == '<' && close != std::string::npos) {
        line.priority = atoi(d.c_str() + 1);
        size_t colon = d.find(": ", close);
        size_t ident = close + 1 + 16; // the timestamp and its space
        if (colon != std::string::npos && ident <= colon) {
            line.ident = d.substr(ident, colon - ident);
            line.text = d.substr(colon + 2);
        } else {
            line.text = d.substr(close + 1);
        }
    }
    return line;
}

std::vector<SyslogListener::Line> SyslogListener::Lines() const
{
    std::vector<Line> out;
    // Parses the raw datagrams, since the stored messages have already lost their priority and
    // ident.
    for (const auto &d : Raw())
        out.push_back(Parse(d));
    return out;
}

} // namespace zeltest
