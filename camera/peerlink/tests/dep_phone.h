// The companion-app process tests' phone and fixture: peerlink as a
// process among fake camera processes, with phones in a network namespace
// of their own on a veth link (169.254.20.x). A phone speaks DCP over TCP
// to the camera's port 60000 as the app does: RKDep messages of device
// type 0x6001 with the set's elements.
#ifndef PEERLINK_TESTS_DEP_PHONE_H
#define PEERLINK_TESTS_DEP_PHONE_H

#include "cam_common.h"
#include "dcp/DcpHeader.h"
#include "dcp/RKDepElements.h"
#include "fakeproc/fakeproc.h"
#include "peerlink_process.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deptest {

using dcp::RKDepMessageId;
using zeltest::FakeProc;
using peerlinktest::connectTo;
using peerlinktest::received;
using peerlinktest::waitReceived;
using zeltest::WaitUntil;
using Id = RKDepMessageId;

const char *const kCamera = "169.254.20.1";
const char *const kPhoneAddress = "169.254.20.2";
const char *const kOtherPhoneAddress = "169.254.20.3";

inline std::string rootPath(const std::string &p)
{
    const char *r = getenv("ZEL_ROOT");
    return std::string(r ? r : "") + p;
}

inline bool fileExists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The paired-phone file is written just after the response goes out.
inline bool pairedFileHolds(const std::string &uid)
{
    return WaitUntil(20000, [&] { return zeltest::ReadFile(rootPath("/var/lastPairedPhone.txt")) == uid; });
}

inline std::string connectionRequest(const std::string &uid)
{
    return "<zel.connection-request>\n  <uid>" + uid + "</uid>\n</zel.connection-request>\n";
}

// A companion app: one TCP connection from its address in the peer
// namespace to the camera, a reader thread keeping every message.
class Phone {
public:
    struct Msg {
        int id;
        dcp::ByteVector payload;
    };

    Phone(const zeltest::PeerNamespace &ns, const char *from, dcp::DeviceUID_t uid) : uid_(uid)
    {
        WaitUntil(20000, [&] {
            int fd = ns.Socket(SOCK_STREAM);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, from, &a.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(60000);
            inet_pton(AF_INET, kCamera, &to.sin_addr);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                fd_ = fd;
                return true;
            }
            if (fd >= 0)
                close(fd);
            return false;
        });
        if (fd_ >= 0) {
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            reader_ = std::thread([this] { read(); });
        }
    }
    ~Phone()
    {
        stop_ = true;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(Id id, const dcp::DataElement *element = nullptr)
    {
        dcp::ByteVector payload;
        if (element)
            element->Encode(payload);
        return sendPayload(id, payload);
    }
    // The message with payload as its element's bytes.
    bool sendPayload(Id id, const dcp::ByteVector &payload)
    {
        dcp::DcpHeader h;
        h.dcpVer = 1;
        h.hLen = dcp::kDcpHeaderWords;
        h.ttlFlags = 0xF000;
        h.dProt = 128;
        h.dProtVer = 1;
        h.mTypeMessageId = dcp::MakeMTypeMessageId(dcp::MessageType::User, static_cast<dcp::u16>(id));
        h.sequenceId = ++sequence_;
        h.srcDeviceType = 0x6001;
        h.srcUID = uid_;
        h.totalLength = static_cast<dcp::u32>(dcp::kDcpHeaderSize + payload.size());
        dcp::ByteVector bytes;
        dcp::DcpHeaderOffsets offsets;
        dcp::Serialize(bytes, h, offsets);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool sendXml(Id id, const std::string &text)
    {
        dcp::XmlElement e(text);
        return send(id, &e);
    }
    bool request(const std::string &uid) { return sendXml(Id::ConnectionRequest, connectionRequest(uid)); }

    std::vector<Msg> received() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    size_t count(Id id) const
    {
        size_t n = 0;
        for (const Msg &m : received())
            n += m.id == static_cast<int>(id);
        return n;
    }
    // Whether the camera closed the link (everything it sent was read).
    bool waitClosed(int ms = 30000) const
    {
        return WaitUntil(ms, [&] { return closed_.load(); });
    }
    // The ids received, in order.
    std::vector<int> ids() const
    {
        std::vector<int> all;
        for (const Msg &m : received())
            all.push_back(m.id);
        return all;
    }
    // The n-th (from 1) message of that id, waiting for it.
    bool wait(Id id, size_t n = 1, int ms = 20000) const
    {
        return WaitUntil(ms, [&] { return count(id) >= n; });
    }
    dcp::ByteVector payload(Id id, size_t n = 1) const
    {
        size_t k = 0;
        for (const Msg &m : received())
            if (m.id == static_cast<int>(id) && ++k == n)
                return m.payload;
        return {};
    }
    std::string xml(Id id, size_t n = 1) const
    {
        dcp::XmlElement e;
        return e.Decode(payload(id, n), 0) == dcp::Status::Success ? e.text : "";
    }
    int status(Id id, size_t n = 1) const
    {
        dcp::ByteVector p = payload(id, n);
        return p.empty() ? -1 : p[0];
    }
    // The status of every message of that id, smallest first: for reports
    // sent by different camera threads, whose order nothing fixes.
    std::vector<int> statuses(Id id) const
    {
        std::vector<int> all;
        for (const Msg &m : received())
            if (m.id == static_cast<int>(id))
                all.push_back(m.payload.empty() ? -1 : m.payload[0]);
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    void read()
    {
        dcp::ByteVector buf;
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed_ = true;
                return;
            }
            buf.insert(buf.end(), chunk, chunk + n);
            while (buf.size() >= dcp::kDcpHeaderSize) {
                dcp::DcpHeader h;
                dcp::Deserialize(buf, h, 0);
                size_t total = h.totalLength > dcp::kDcpHeaderSize ? h.totalLength : dcp::kDcpHeaderSize;
                if (buf.size() < total)
                    break;
                Msg m;
                m.id = h.dProt == 128 ? dcp::MessageIdOf(h.mTypeMessageId) : -1;
                m.payload.assign(buf.begin() + dcp::kDcpHeaderSize, buf.begin() + static_cast<long>(total));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
                std::lock_guard<std::mutex> g(lock_);
                got_.push_back(std::move(m));
            }
        }
    }

    dcp::DeviceUID_t uid_;
    int fd_ = -1;
    dcp::u16 sequence_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread reader_;
    mutable std::mutex lock_;
    std::vector<Msg> got_;
};

inline std::vector<uint8_t> lastPayload(const FakeProc &p, int id)
{
    std::vector<uint8_t> last;
    for (const auto &m : p.Received())
        if (m.id == id)
            last = m.payload;
    return last;
}

// Reads until the status block's last line and its empty line arrived.
inline std::string readStatus(int fd)
{
    return peerlinktest::readUntil(fd, [](const std::string &got) {
        size_t at = got.find("Active REID");
        return at != std::string::npos && got.find("\n\n", at) != std::string::npos;
    });
}

class DepProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        zeltest::MakeDirs(rootPath("/sys/bus/i2c/drivers/stm32/1-0042"));
        zeltest::MakeDirs(rootPath("/var"));
        zeltest::MakeDirs(rootPath("/run/camcore/board"));
        std::ofstream(rootPath("/sys/bus/i2c/drivers/stm32/1-0042/systick")) << 1000;
        link = std::make_unique<zeltest::PeerNamespace>("wlan0", kCamera, "eth0", kPhoneAddress);
        ASSERT_TRUE(link->Ok());
        ASSERT_TRUE(link->Run({"ip", "addr", "add", std::string(kOtherPhoneAddress) + "/16", "dev", "eth0"}));
        life = std::make_unique<FakeProc>("lifecycled");
        panel = std::make_unique<FakeProc>("panelctl");
        radio = std::make_unique<FakeProc>("radiolink");
        card = std::make_unique<FakeProc>("cardkeeper");
        media = std::make_unique<FakeProc>("mediacore");
        factlog = std::make_unique<FakeProc>("factlog");
        ASSERT_TRUE(life->Command("cfg 48094 text 00:11:22:33:44:55"));
        ASSERT_TRUE(life->Command("cfg 48392 u32 3"));
        ASSERT_TRUE(life->Command("cfg 47812 u32 1000"));
    }

    void start(long timeScale = 0)
    {
        zeltest::LaunchOptions o;
        o.name = "peerlink";
        o.timeScale = timeScale;
        o.env.push_back({"PEERLINK_SIGNAL_CLEANUP_MS", std::to_string(signalCleanupMs)});
        daemon = std::make_unique<zeltest::Daemon>(PEERLINK_PATH, o);
        ASSERT_TRUE(waitReceived(*life, MSG_PROC_RDY)) << daemon->Log();
        send(MSG_PWR_UP);
        sync();
        ASSERT_TRUE(daemon->WaitLog("DEP management thread started", 20000)) << daemon->Log();
        // Phone messages are dropped until the manager's engine has joined
        // the executive: probe with a camera-side id until one arrives.
        Phone probe(*link, kPhoneAddress, 0xEE);
        ASSERT_TRUE(probe.ok());
        dcp::XmlElement x("<probe/>");
        ASSERT_TRUE(WaitUntil(20000, [&] {
            probe.send(Id::ConfigurationReport, &x);
            return daemon->WaitLog("Unknown DEP request received: 7\n", 200);
        })) << daemon->Log();
    }
    void send(int id, const std::string &hex = "-")
    {
        ASSERT_TRUE(life->Command("send peerlink " + std::to_string(id) + " " + hex));
    }
    void sync()
    {
        size_t n = received(*life, MSG_PING_RESP);
        send(MSG_PING);
        ASSERT_TRUE(waitReceived(*life, MSG_PING_RESP, n + 1)) << daemon->Log();
    }
    void recStart(const std::string &reid)
    {
        std::string hex(345 * 2, '0');
        static const char *digits = "0123456789abcdef";
        for (size_t i = 0; i < reid.size(); ++i) {
            hex[(258 + i) * 2] = digits[static_cast<uint8_t>(reid[i]) >> 4];
            hex[(258 + i) * 2 + 1] = digits[static_cast<uint8_t>(reid[i]) & 15];
        }
        send(MSG_REC_START, hex);
    }
    void recStop() { send(MSG_REC_STOP, std::string(345 * 2, '0')); }
    // Runs a shell line, then "dep show"; returns all the output.
    std::string shell(const std::string &line)
    {
        int fd = -1;
        WaitUntil(20000, [&] { return (fd = connectTo("127.0.0.1", 9191)) >= 0; });
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "";
        std::string s = line + "\ndep show\n";
        EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
        std::string got = readStatus(fd);
        close(fd);
        return got;
    }
    // Whether "dep show" comes to show every one of the lines (the state
    // after an accepted connection is set just after its response).
    bool shows(const std::vector<std::string> &lines)
    {
        std::string got;
        bool all = WaitUntil(20000, [&] {
            got = shell("");
            for (const std::string &l : lines)
                if (got.find(l + "\n") == std::string::npos)
                    return false;
            return true;
        });
        EXPECT_TRUE(all) << got;
        return all;
    }
    // The pairing key, pressed again until the phone's n-th response came
    // (the request may still be on its way to the manager).
    bool pressKeyUntilAccepted(const Phone &p, size_t n = 1)
    {
        return WaitUntil(20000, [&] {
            life->Command("send peerlink " + std::to_string(MSG_BACKLIGHT_RELEASED) + " -");
            return p.wait(Id::ConnectionResponse, n, 500);
        });
    }
    // A phone that connected as the paired one.
    std::unique_ptr<Phone> pairedPhone(const std::string &uid, dcp::DeviceUID_t sender, const char *from)
    {
        auto p = std::make_unique<Phone>(*link, from, sender);
        EXPECT_TRUE(p->ok());
        EXPECT_TRUE(p->request(uid));
        EXPECT_TRUE(p->wait(Id::ConnectionResponse)) << daemon->Log();
        return p;
    }
    // Waits until everything p sent so far was handled: the state report
    // it asks for behind them came.
    void stateMarker(Phone &p)
    {
        const size_t n = p.count(Id::StateReport);
        ASSERT_TRUE(p.send(Id::GetState));
        ASSERT_TRUE(p.wait(Id::StateReport, n + 1)) << daemon->Log();
    }
    void powerDown()
    {
        send(MSG_PWR_DOWN);
        int st = daemon->Wait(30000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon->Log();
    }

    std::unique_ptr<zeltest::PeerNamespace> link;
    std::unique_ptr<FakeProc> life, panel, radio, card, media, factlog;
    std::unique_ptr<zeltest::Daemon> daemon;
    // The bound of the daemon's clean-up on a signal.
    int signalCleanupMs = 3000;
};

} // namespace deptest

#endif
