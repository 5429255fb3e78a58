// The companion-app manager in a running peerlink among fake camera
// processes, with phones in a network namespace of their own on a veth link
// (169.254.20.x). A phone speaks DCP over TCP to the camera's port 60000 as
// the app does: RKDep messages of device type 0x6001 with the set's
// elements.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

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

std::string rootPath(const std::string &p)
{
    const char *r = getenv("ZEL_ROOT");
    return std::string(r ? r : "") + p;
}

bool fileExists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The paired-phone file is written just after the response goes out.
bool pairedFileHolds(const std::string &uid)
{
    return WaitUntil(20000, [&] { return zeltest::ReadFile(rootPath("/var/lastPairedPhone.txt")) == uid; });
}

std::string connectionRequest(const std::string &uid)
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
        dcp::ByteVector payload;
        if (element)
            element->Encode(payload);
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
            if (n <= 0)
                return;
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
    std::thread reader_;
    mutable std::mutex lock_;
    std::vector<Msg> got_;
};

std::vector<uint8_t> lastPayload(const FakeProc &p, int id)
{
    std::vector<uint8_t> last;
    for (const auto &m : p.Received())
        if (m.id == id)
            last = m.payload;
    return last;
}

// Reads until the status block's last line and its empty line arrived.
std::string readStatus(int fd)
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
        o.env.push_back({"PEERLINK_SIGNAL_CLEANUP_MS", "3000"});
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
    void powerDown()
    {
        send(MSG_PWR_DOWN);
        int st = daemon->Wait(30000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon->Log();
    }

    std::unique_ptr<zeltest::PeerNamespace> link;
    std::unique_ptr<FakeProc> life, panel, radio, card, media, factlog;
    std::unique_ptr<zeltest::Daemon> daemon;
};

const char *const kNotConnectedRequest =
    "Not Connected: Received message from DEP smartphone engine: RKDepMessageId::ConnectionRequest";
const char *const kAccepted = "<zel.connection-response>\n    <status>accepted</status>\n</zel.connection-response>\n";
const char *const kAnotherPhone = "<zel.alert>\n  <alert-type>Error</alert-type>\n"
                                  "  <alert-text>Another phone already connected, disconnect current phone</alert-text>\n"
                                  "</zel.alert>\n";

TEST_F(DepProcess, SavedPairedPhoneIsAcceptedAfterARestart)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    start();
    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);
    EXPECT_EQ(a->xml(Id::ConnectionResponse), kAccepted);
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_DENY_SLEEP));
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: phone-A\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Num Connects...........: 1\n"), std::string::npos) << status;
    powerDown();
    // The phone is told of the power-down (the engine goes with the process
    // at once, so whether the report still reaches it is not certain).
    EXPECT_TRUE(daemon->LogHas("Successfully sent message: RKDepMessageId::PoweringDown to smartphone"));
}

TEST_F(DepProcess, NewPhoneWaitsForThePairingKeyAndSecondPhonesAreTurnedAway)
{
    start();
    auto b = std::make_unique<Phone>(*link, kPhoneAddress, 0xB2);
    ASSERT_TRUE(b->ok());
    ASSERT_TRUE(b->request("phone-B"));
    ASSERT_TRUE(daemon->WaitLog(kNotConnectedRequest, 20000)) << daemon->Log();
    sync();
    EXPECT_EQ(b->received().size(), 0u);
    EXPECT_FALSE(fileExists(rootPath("/var/lastPairedPhone.txt")));

    ASSERT_TRUE(pressKeyUntilAccepted(*b)) << daemon->Log();
    EXPECT_EQ(b->xml(Id::ConnectionResponse), kAccepted);
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_DENY_SLEEP));
    EXPECT_TRUE(pairedFileHolds("phone-B"));
    EXPECT_FALSE(fileExists(rootPath("/var/lastPairedPhone.txt.tmp")));

    // The key again while connected only logs.
    send(MSG_BACKLIGHT_RELEASED);
    EXPECT_TRUE(daemon->WaitLog("Kavro already paired with device: phone-B", 20000));

    // A second phone gets the alert, whatever uid it names: the paired
    // phone's identity does not take the link over.
    Phone c(*link, kOtherPhoneAddress, 0xC3);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.request("phone-C"));
    ASSERT_TRUE(c.wait(Id::Alert)) << daemon->Log();
    EXPECT_EQ(c.xml(Id::Alert), kAnotherPhone);
    ASSERT_TRUE(c.request("phone-B"));
    ASSERT_TRUE(c.wait(Id::Alert, 2)) << daemon->Log();
    EXPECT_EQ(c.xml(Id::Alert, 2), kAnotherPhone);
    EXPECT_EQ(c.count(Id::ConnectionResponse), 0u);
    EXPECT_TRUE(pairedFileHolds("phone-B"));

    // Its other requests are not served; the connected phone still is.
    send(MSG_COVERT_ON);
    ASSERT_TRUE(b->wait(Id::CovertEnabled));
    ASSERT_TRUE(c.send(Id::EnableCovert));
    ASSERT_TRUE(c.send(Id::Disconnect));
    ASSERT_TRUE(b->send(Id::DisableCovert));
    ASSERT_TRUE(b->wait(Id::CovertDisabled)) << daemon->Log();
    sync();
    EXPECT_EQ(b->count(Id::CovertEnabled), 1u);
    EXPECT_EQ(b->count(Id::Disconnecting), 0u);
    EXPECT_EQ(received(*factlog, MSG_COVERT_ON), 0u);

    // The connected phone asking again is accepted again and counted.
    ASSERT_TRUE(b->request("phone-B"));
    ASSERT_TRUE(b->wait(Id::ConnectionResponse, 2));
    EXPECT_TRUE(shows({"UID....................: phone-B", "Num Connects...........: 2"}));

    // Disconnect from the phone.
    ASSERT_TRUE(b->send(Id::Disconnect));
    ASSERT_TRUE(b->wait(Id::Disconnecting)) << daemon->Log();
    EXPECT_EQ(b->status(Id::Disconnecting), 3);
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_ALLOW_SLEEP));
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: N/A\n"), std::string::npos) << status;

    // Now the other phone may pair: its request waits for the key.
    // (Every phone hears every answer: the camera's replies go to each
    // phone that spoke RKDep.)
    size_t responses = c.count(Id::ConnectionResponse);
    ASSERT_TRUE(c.request("phone-C"));
    ASSERT_TRUE(daemon->WaitLog(kNotConnectedRequest, 20000, 2));
    ASSERT_TRUE(pressKeyUntilAccepted(c, responses + 1)) << daemon->Log();
    EXPECT_TRUE(pairedFileHolds("phone-C"));
    powerDown();
}

TEST_F(DepProcess, SilenceDisconnectsAfterAMinuteAndOtherSendersDoNotKeepTheLink)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    start(30); // the minute lasts two seconds
    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);
    Phone other(*link, kOtherPhoneAddress, 0xC3);
    ASSERT_TRUE(other.ok());

    // The phone's own messages keep the link: four seconds are two minutes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(a->send(Id::GetState));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(a->count(Id::Disconnecting), 0u) << daemon->Log();

    // Another sender's messages do not.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a->count(Id::Disconnecting) == 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(other.send(Id::GetState));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(a->count(Id::Disconnecting), 1u) << daemon->Log();
    EXPECT_EQ(a->status(Id::Disconnecting), 1);
    EXPECT_TRUE(daemon->LogHas("No client app keep-alive for one minute, sending app disconnect"));
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_ALLOW_SLEEP));

    // Not connected: nothing more times out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(a->count(Id::Disconnecting), 1u);

    // The keep-alive switch off: the link stays however quiet it is; the
    // next accepted connection turns it back on.
    shell("dep keepAlive off");
    ASSERT_TRUE(a->request("phone-A"));
    ASSERT_TRUE(a->wait(Id::ConnectionResponse, 2));
    EXPECT_TRUE(shows({"Need Keep Alive........: YES"}));
    ASSERT_TRUE(a->wait(Id::Disconnecting, 2, 20000)) << daemon->Log();
    powerDown();
}

TEST_F(DepProcess, CameraEventsReachThePhone)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    std::ofstream(rootPath("/var/hotspotMode.txt")) << "2\n";
    start();
    ASSERT_TRUE(waitReceived(*radio, MSG_WIFI_HOTSPOT_MODE));
    EXPECT_EQ(lastPayload(*radio, MSG_WIFI_HOTSPOT_MODE), (std::vector<uint8_t>{2, 0, 0, 0}));

    // Before a phone connects nothing goes out, but the recording is marked.
    recStart("REID-0");
    sync();
    EXPECT_NE(shell("").find("Active REID............: REID-0\n"), std::string::npos);
    recStop();
    sync();
    EXPECT_NE(shell("").find("Active REID............: NONE\n"), std::string::npos);
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 1));

    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);

    // Recording start and stop from the camera.
    recStart("REID-1");
    ASSERT_TRUE(a->wait(Id::EventStarted)) << daemon->Log();
    EXPECT_EQ(a->status(Id::EventStarted), 1);
    EXPECT_NE(shell("").find("Active REID............: REID-1\n"), std::string::npos);

    // The phone's stop: refused while remote stops are not allowed; with
    // hotspot mode 2 the hotspot restarts either way; the recording stays.
    ASSERT_TRUE(life->Command("cfg 45752 u8 0"));
    ASSERT_TRUE(a->send(Id::StopEvent));
    ASSERT_TRUE(waitReceived(*panel, MSG_REC_STOP_IGNORED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 2));
    ASSERT_TRUE(life->Command("cfg 45752 u8 1"));
    ASSERT_TRUE(a->send(Id::StopEvent));
    ASSERT_TRUE(waitReceived(*life, MSG_REMOTE_REC_STOPPED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*factlog, MSG_REMOTE_REC_STOPPED));
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 3));
    EXPECT_EQ(a->count(Id::EventStopped), 0u);
    EXPECT_NE(shell("").find("Active REID............: REID-1\n"), std::string::npos);

    // A second start while recording does nothing; the stop is reported.
    ASSERT_TRUE(a->send(Id::StartEvent));
    recStop();
    ASSERT_TRUE(a->wait(Id::EventStopped)) << daemon->Log();
    EXPECT_EQ(a->status(Id::EventStopped), 1);
    EXPECT_EQ(received(*life, MSG_REMOTE_REC_STARTED), 0u);
    EXPECT_EQ(a->count(Id::EventStarted), 1u);
    // Only the first stop counts.
    send(MSG_EVT_DONE);
    sync();
    EXPECT_EQ(a->count(Id::EventStopped), 1u);

    // The phone's start goes to the camera processes as an all-zero record.
    ASSERT_TRUE(a->send(Id::StartEvent));
    ASSERT_TRUE(waitReceived(*life, MSG_REMOTE_REC_STARTED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*panel, MSG_REMOTE_REC_STARTED));
    EXPECT_TRUE(waitReceived(*factlog, MSG_REMOTE_REC_STARTED));
    EXPECT_EQ(lastPayload(*life, MSG_REMOTE_REC_STARTED), std::vector<uint8_t>(345, 0));

    // Docked: neither the phone's start nor the camera's is acted on.
    std::ofstream(rootPath("/run/camcore/board/binary0")) << 1;
    ASSERT_TRUE(a->send(Id::StartEvent));
    recStart("REID-2");
    sync();
    ASSERT_TRUE(a->send(Id::GetState)); // a marker: handled after the start
    ASSERT_TRUE(a->wait(Id::StateReport, 1)) << daemon->Log();
    EXPECT_EQ(received(*life, MSG_REMOTE_REC_STARTED), 1u);
    EXPECT_EQ(a->count(Id::EventStarted), 1u);
    EXPECT_NE(shell("").find("Active REID............: NONE\n"), std::string::npos);
    std::ofstream(rootPath("/run/camcore/board/binary0")) << 0;

    // Covert from the phone: two reports, the second through the camera's
    // own MSG_COVERT_ON.
    ASSERT_TRUE(a->send(Id::EnableCovert));
    ASSERT_TRUE(a->wait(Id::CovertEnabled, 2)) << daemon->Log();
    EXPECT_EQ(a->status(Id::CovertEnabled, 1), 3);
    EXPECT_EQ(a->status(Id::CovertEnabled, 2), 1);
    EXPECT_TRUE(waitReceived(*factlog, MSG_COVERT_ON));
    EXPECT_TRUE(waitReceived(*panel, MSG_COVERT_ON));
    ASSERT_TRUE(a->send(Id::DisableCovert));
    ASSERT_TRUE(a->wait(Id::CovertDisabled, 2)) << daemon->Log();
    EXPECT_EQ(a->status(Id::CovertDisabled, 1), 3);
    EXPECT_EQ(a->status(Id::CovertDisabled, 2), 1);
    EXPECT_TRUE(waitReceived(*factlog, MSG_COVERT_OFF));

    // State capture: asked by the phone, then the camera's own start and end.
    ASSERT_TRUE(a->send(Id::StartStateCapture));
    ASSERT_TRUE(waitReceived(*life, MSG_STATE_CAPTURE)) << daemon->Log();
    ASSERT_TRUE(a->wait(Id::StateCaptureStarted));
    EXPECT_EQ(a->status(Id::StateCaptureStarted), 3);
    send(MSG_STATE_CAPTURE);
    send(MSG_STATE_CAPTURE_DONE);
    ASSERT_TRUE(a->wait(Id::StateCaptureCompleted)) << daemon->Log();
    EXPECT_EQ(a->status(Id::StateCaptureStarted, 2), 1);
    EXPECT_EQ(a->status(Id::StateCaptureCompleted), 1);

    // Power-down asked by the phone.
    ASSERT_TRUE(a->send(Id::PowerDown));
    ASSERT_TRUE(waitReceived(*life, MSG_SYS_SHUTDOWN)) << daemon->Log();
    EXPECT_EQ(lastPayload(*life, MSG_SYS_SHUTDOWN), (std::vector<uint8_t>{5, 0, 0, 0}));
    ASSERT_TRUE(a->wait(Id::PoweringDown));
    EXPECT_EQ(a->status(Id::PoweringDown), 3);
    powerDown();
    EXPECT_TRUE(daemon->WaitLog("Successfully sent message: RKDepMessageId::PoweringDown to smartphone", 1000, 2));
}

TEST_F(DepProcess, BadRequestsShellSwitchesAndCameraSideIds)
{
    start();
    Phone p(*link, kPhoneAddress, 0xB2);
    ASSERT_TRUE(p.ok());

    // A request without a parseable uid is answered with the alert and
    // changes nothing; an empty uid names no paired phone.
    const std::string kNoUid = "<zel.alert>\n  <alert-type>Error</alert-type>\n"
                               "  <alert-text>Could not parse XML for uid</alert-text>\n</zel.alert>\n";
    const char *bad[] = {"<zel.connection-request><name>x</name></zel.connection-request>", "<<<", "",
                         "<r><uid>x</uid"};
    size_t n = 0;
    for (const char *text : bad) {
        ASSERT_TRUE(p.sendXml(Id::ConnectionRequest, text));
        ASSERT_TRUE(p.wait(Id::Alert, ++n)) << text << daemon->Log();
        EXPECT_EQ(p.xml(Id::Alert, n), kNoUid) << text;
    }
    ASSERT_TRUE(p.request(""));
    ASSERT_TRUE(pressKeyUntilAccepted(p)) << daemon->Log(); // that one waits for the key
    EXPECT_TRUE(WaitUntil(20000, [] { return fileExists(rootPath("/var/lastPairedPhone.txt")); }));
    EXPECT_EQ(zeltest::ReadFile(rootPath("/var/lastPairedPhone.txt")), "");
    ASSERT_TRUE(p.send(Id::Disconnect));
    ASSERT_TRUE(p.wait(Id::Disconnecting));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));

    // Show with nobody connected, the throttle's rounding, the switches.
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: N/A\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Active REID............: NONE\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Transfer Size....: 703120 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Need Pairing...........: YES\n"), std::string::npos) << status;
    shell("dep throttle 8000 10 1000000");
    status = shell("");
    EXPECT_NE(status.find("Event Transfer Size....: 999972 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Throttle Size....: 8000 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Throttle Rate....: 10 (msec)\n"), std::string::npos) << status;
    shell("dep th 1 2 187");
    EXPECT_NE(shell("").find("Event Transfer Size....: 0 (bytes)\n"), std::string::npos);

    // Pairing off: a new phone is accepted without the key, once.
    shell("dep pairing off");
    EXPECT_NE(shell("").find("Need Pairing...........: NO\n"), std::string::npos);
    ASSERT_TRUE(p.request("phone-P"));
    ASSERT_TRUE(p.wait(Id::ConnectionResponse, 2)) << daemon->Log();
    EXPECT_TRUE(shows({"Need Pairing...........: YES"}));
    EXPECT_TRUE(pairedFileHolds("phone-P"));

    // Ids of the camera's own side are refused by name.
    dcp::XmlElement report("<zel.state/>");
    ASSERT_TRUE(p.send(Id::StateReport, &report));
    EXPECT_TRUE(daemon->WaitLog("Unknown DEP request received: 14\n", 20000)) << daemon->Log();
    ASSERT_TRUE(p.send(Id::Alert, &report));
    EXPECT_TRUE(daemon->WaitLog("Unknown DEP request received: 1\n", 20000));
    powerDown();
}

} // namespace
