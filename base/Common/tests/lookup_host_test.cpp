// Host-name look-ups against a small name server of our own on 127.0.0.1:53,
// which the resolver reaches through a resolver file bound over
// /etc/resolv.conf inside the test's own mount namespace.
#include "basecommon/UtilityFunctions.h"

#include "zelsys/runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers A queries from a table; each name answers after its delay, with
// its address while it has one and with "no such name" after.
class NameServer {
public:
    struct Entry {
        std::string address; // "" answers NXDOMAIN
        int delayMs;
        int answersLeft; // -1: always; after that, NXDOMAIN
    };

    explicit NameServer(std::map<std::string, Entry> table) : table_(std::move(table))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~NameServer()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
        for (auto &t : replies_)
            t.join();
        close(fd_);
    }
    bool bound() const { return bound_; }
    int queries(const std::string &name)
    {
        std::lock_guard<std::mutex> g(lock_);
        return queries_[name];
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (n < 12)
                continue;
            std::string name;
            size_t pos = 12;
            while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
                size_t len = buf[pos];
                if (pos + 1 + len > static_cast<size_t>(n))
                    break;
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char *>(buf + pos + 1), len);
                pos += 1 + len;
            }
            size_t questionEnd = pos + 5; // zero label, type, class
            if (questionEnd > static_cast<size_t>(n))
                continue;
            uint16_t qtype = static_cast<uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
            std::vector<uint8_t> reply(buf, buf + questionEnd);
            std::string address;
            int delayMs = 0;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = table_.find(name);
                if (it != table_.end() && qtype == 1) {
                    ++queries_[name];
                    Entry &e = it->second;
                    delayMs = e.delayMs;
                    if (e.answersLeft != 0)
                        address = e.address;
                    if (e.answersLeft > 0)
                        --e.answersLeft;
                }
            }
            reply[2] = 0x81; // response, recursion desired
            reply[3] = address.empty() ? 0x83 : 0x80; // recursion available; NXDOMAIN
            reply[6] = 0;
            reply[7] = address.empty() ? 0 : 1;
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (!address.empty()) {
                in_addr a{};
                inet_pton(AF_INET, address.c_str(), &a);
                const uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
                reply.insert(reply.end(), answer, answer + sizeof answer);
                const uint8_t *ab = reinterpret_cast<const uint8_t *>(&a.s_addr);
                reply.insert(reply.end(), ab, ab + 4);
            }
            std::lock_guard<std::mutex> g(lock_);
            replies_.emplace_back([this, reply, from, delayMs] {
                // at the end of the test the answer goes out at once, so
                // that no look-up is left waiting for it
                {
                    std::unique_lock<std::mutex> g(lock_);
                    stopped_.wait_for(g, std::chrono::milliseconds(delayMs), [this] { return stop_.load(); });
                }
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
            });
        }
    }

    std::map<std::string, Entry> table_;
    std::map<std::string, int> queries_;
    std::mutex lock_;
    std::vector<std::thread> replies_;
    std::atomic<bool> stop_{false};
    std::condition_variable stopped_;
    std::thread thread_;
    int fd_ = -1;
    bool bound_ = false;
};

class LookupHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *isolated = getenv("ZEL_ISOLATED");
        if (!isolated || std::string(isolated) != "1")
            GTEST_SKIP() << "needs its own network and mount namespaces";
        // an address besides loopback, so that look-ups for IPv4 are made
        ASSERT_EQ(zel::RunProgram({"ip", "addr", "add", "169.254.53.1/32", "dev", "lo"}), 0);
        // the bind mount keeps the file: its name goes at once
        const char *tmp = getenv("TMPDIR");
        std::string conf = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel-resolv.XXXXXX";
        int fd = mkstemp(&conf[0]);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
        int rc = mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        int err = errno;
        unlink(conf.c_str());
        ASSERT_EQ(rc, 0) << strerror(err);
    }
};

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST_F(LookupHostTest, CachedLookupsWaitAtMostOneSecond)
{
    NameServer server({
        {"fast.zel.test", {"10.1.2.3", 0, -1}},
        {"slow.zel.test", {"10.4.5.6", 2500, -1}},
        {"gone.zel.test", {"10.7.7.7", 0, 1}},
    });
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(UtilityFunctions::LookupHostNameBlocking("fast.zel.test"), "10.1.2.3");
    EXPECT_EQ(UtilityFunctions::LookupHostNameBlocking("nosuch.zel.test"), "");

    // an answer at once is there within the first call
    auto t = Clock::now();
    EXPECT_EQ(UtilityFunctions::LookupHostName("fast.zel.test"), "10.1.2.3");
    EXPECT_LT(secondsSince(t), 0.9);

    // a slow answer: calls give "" after about 1 s each until it arrives
    t = Clock::now();
    EXPECT_EQ(UtilityFunctions::LookupHostName("slow.zel.test"), "");
    double first = secondsSince(t);
    EXPECT_GE(first, 0.9);
    EXPECT_LT(first, 3.0) << "not the resolver's 5 s";
    std::string address;
    int calls = 1;
    while (address.empty() && secondsSince(t) < 6) {
        address = UtilityFunctions::LookupHostName("slow.zel.test");
        ++calls;
    }
    EXPECT_EQ(address, "10.4.5.6");
    EXPECT_GE(secondsSince(t), 2.4);
    // three when idle (about 1 s, 2 s, then the answer at 2.5 s); on a
    // loaded machine the query goes out late or a call starts late: each
    // call without the answer still waited its second
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, static_cast<int>(secondsSince(t) / 0.9) + 1);
    EXPECT_EQ(server.queries("slow.zel.test"), 1) << "one look-up in flight at a time";
    // known now: answered at once while the next look-up runs
    t = Clock::now();
    EXPECT_EQ(UtilityFunctions::LookupHostName("slow.zel.test"), "10.4.5.6");
    EXPECT_LT(secondsSince(t), 0.5);

    // a name that stops resolving keeps its address until the next finished
    // look-up replaces it with ""
    EXPECT_EQ(UtilityFunctions::LookupHostName("gone.zel.test"), "10.7.7.7");
    EXPECT_EQ(UtilityFunctions::LookupHostName("gone.zel.test"), "10.7.7.7");
    for (int i = 0; i < 200 && server.queries("gone.zel.test") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t = Clock::now();
    EXPECT_EQ(UtilityFunctions::LookupHostName("gone.zel.test"), "");
    EXPECT_LT(secondsSince(t), 1.5);
}

} // namespace
