// hostapd's control interface, faked: a Unix datagram server at a path that
// answers "STA-FIRST" and "STA-NEXT <mac>" from a table of stations (or
// from replies set by command), on a thread of its own.
#ifndef AIRLINKSVC_TESTS_FAKE_HOSTAPD_H
#define AIRLINKSVC_TESTS_FAKE_HOSTAPD_H

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace airlinktest {

class FakeHostapd {
public:
    explicit FakeHostapd(const std::string &path);
    ~FakeHostapd();
    FakeHostapd(const FakeHostapd &) = delete;
    FakeHostapd &operator=(const FakeHostapd &) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Answers for these stations: each reply is the MAC's line and a few
    // more (longer than 31 bytes); after the last an empty reply.
    void SetStations(const std::vector<std::string> &macs);
    // Replaces the answer to one command (after SetStations).
    void SetReply(const std::string &cmd, const std::string &reply);
    // Commands received so far.
    std::vector<std::string> Commands() const;
    size_t CountOf(const std::string &cmd) const;

private:
    void Run();

    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

} // namespace airlinktest

#endif
