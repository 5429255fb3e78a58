// Unix datagram listeners a test binds in place of system services: the
// service manager's NOTIFY_SOCKET and the system log's "/dev/log" under the
// device root. Each collects what arrives on a thread of its own.
#ifndef ZELTEST_LISTENERS_H
#define ZELTEST_LISTENERS_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

// Binds a datagram socket at path (replacing a stale one) and collects
// every datagram, in order.
class DatagramListener {
public:
    // take: what is stored of each datagram (default: all of it).
    explicit DatagramListener(const std::string &path, std::string (*take)(const std::string &) = nullptr);
    virtual ~DatagramListener();
    DatagramListener(const DatagramListener &) = delete;
    DatagramListener &operator=(const DatagramListener &) = delete;

    bool Ok() const { return fd_ >= 0; }
    const std::string &Path() const { return path_; }
    std::vector<std::string> Messages() const;
    // The datagrams as they arrived.
    std::vector<std::string> Raw() const;
    // Messages that contain needle.
    size_t Count(const std::string &needle) const;
    // Waits until count messages contain needle; false on a time-out (the
    // default one a loaded machine does not reach).
    bool WaitFor(const std::string &needle, int timeoutMs = 30000, size_t count = 1) const;
    void Clear();

private:
    void Run();

    std::string path_;
    std::string (*take_)(const std::string &);
    int fd_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> messages_;
    std::vector<std::string> raw_;
};

// A service-manager socket: NOTIFY_SOCKET names it while the object lives
// (children started meanwhile inherit it); messages are "READY=1",
// "WATCHDOG=1", "STATUS=..." as sent.
class NotifyListener : public DatagramListener {
public:
    NotifyListener();
    ~NotifyListener() override;

private:
    static std::string MakePath();
    std::string saved_;
    bool hadSaved_;
};

// The system log of the device root: binds "/dev/log" under ZEL_ROOT (which
// must be set, e.g. by TempRoot or the isolated runner). Messages are the
// lines without their "<priority>timestamp ident[pid]: " head; Lines()
// keeps the priorities.
class SyslogListener : public DatagramListener {
public:
    SyslogListener();
    struct Line {
        int priority; // facility | severity
        std::string ident;
        std::string text;
    };
    std::vector<Line> Lines() const;
    static Line Parse(const std::string &datagram);
};

} // namespace zeltest

#endif
