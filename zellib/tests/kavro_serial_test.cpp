// The base end of the dock serial link over a real pty pair: the base opens
// the slave like a USB serial port, a camera emulator answers on the master
// as a docked camera does (ready frames until the base speaks, an
// acknowledgement for every valid frame, a negative one for a bad CRC, data
// frames for the two queries).
#include "log_capture.h"

#include "zellib/KavroSerial.h"
#include "zellib/LogClient.h"

#include "zelsys/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes B(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Hex(const Bytes &b)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 0xf];
        s += ' ';
    }
    return s;
}

const Bytes kEnq = {0x05, 'z', 'e', 'l'};
const Bytes kAck = {0x06, 'z', 'e', 'l'};
const Bytes kNak = {0x15, 'z', 'e', 'l'};

// A data frame as the camera writes it; crc overrides the payload's CRC.
Bytes DataFrame(uint16_t command, const Bytes &payload, long crc = -1)
{
    const uint32_t c = crc >= 0 ? static_cast<uint32_t>(crc)
                       : payload.empty() ? 0
                                         : static_cast<uint32_t>(crc32(0, payload.data(), payload.size()));
    const uint16_t len = static_cast<uint16_t>(payload.size());
    Bytes f = {0x02,
               'z',
               'e',
               'l',
               static_cast<uint8_t>(command),
               static_cast<uint8_t>(command >> 8),
               static_cast<uint8_t>(len),
               static_cast<uint8_t>(len >> 8)};
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<uint8_t>(c >> (8 * i)));
    return Cat(f, payload);
}

// One data frame received from the base.
struct Frame {
    uint16_t command = 0;
    uint32_t crc = 0;
    Bytes payload;
    Bytes raw;
    bool crcOk() const
    {
        return crc == (payload.empty() ? 0 : static_cast<uint32_t>(crc32(0, payload.data(), payload.size())));
    }
};

// The camera's side of the link on the pty master.
class CameraEmulator {
public:
    // Bytes to write (in one write call) in answer to a frame.
    using Reply = std::function<Bytes(const Frame &)>;

    CameraEmulator()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        // the test keeps the slave open so that the master never sees a hang-up
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B9600);
        tcsetattr(slave_, TCSANOW, &t);
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        reply_ = [this](const Frame &f) { return cameraReply(f); };
    }

    ~CameraEmulator()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    void start() { thread_ = std::thread([this] { run(); }); }

    const std::string &path() const { return path_; }
    int slave() const { return slave_; }

    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }

    // The camera's own answers.
    Bytes cameraReply(const Frame &f) const
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!f.crcOk())
            return kNak;
        if (f.command == KavroSerial::DEVICE_STATUS)
            return DataFrame(f.command, B(status_));
        if (f.command == KavroSerial::GET_WIFI_MAC)
            return Cat(kAck, DataFrame(f.command, B(mac_)));
        return kAck;
    }

    void setReply(Reply r)
    {
        std::lock_guard<std::mutex> g(lock_);
        reply_ = std::move(r);
    }
    void setStatus(const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock_);
        status_ = text;
    }
    // Bytes of the camera's own, in one write.
    void send(const Bytes &b) { writeAll(b); }

    std::atomic<bool> sendReady{true};

private:
    void run()
    {
        Bytes in;
        bool heard = false;
        auto nextReady = std::chrono::steady_clock::now();
        while (!stop_) {
            if (!heard && sendReady && std::chrono::steady_clock::now() >= nextReady) {
                writeAll(kEnq);
                nextReady += 20ms;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            uint8_t buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                continue;
            heard = true;
            in.insert(in.end(), buf, buf + n);
            Frame f;
            while (takeFrame(in, f)) {
                Reply reply;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    frames_.push_back(f);
                    reply = reply_;
                }
                Bytes answer = reply(f);
                if (!answer.empty())
                    writeAll(answer);
            }
        }
    }

    // Takes the first whole data frame from in; bytes before it are dropped.
    static bool takeFrame(Bytes &in, Frame &f)
    {
        static const Bytes start = {0x02, 'z', 'e', 'l'};
        auto it = std::search(in.begin(), in.end(), start.begin(), start.end());
        in.erase(in.begin(), it);
        if (in.size() < 12)
            return false;
        const size_t len = in[6] | (in[7] << 8);
        if (in.size() < 12 + len)
            return false;
        f.command = static_cast<uint16_t>(in[4] | (in[5] << 8));
        f.crc = static_cast<uint32_t>(in[8] | (in[9] << 8) | (in[10] << 16)) | (static_cast<uint32_t>(in[11]) << 24);
        f.payload.assign(in.begin() + 12, in.begin() + 12 + static_cast<long>(len));
        f.raw.assign(in.begin(), in.begin() + 12 + static_cast<long>(len));
        in.erase(in.begin(), in.begin() + 12 + static_cast<long>(len));
        return true;
    }

    void writeAll(const Bytes &b)
    {
        // one call, as the camera sends each frame
        ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Frame> frames_;
    Reply reply_;
    std::string status_ = "2,87,40";
    std::string mac_ = "00:1a:2b:3c:4d:5e";
};

// Manual time that also lets the emulator's thread run: each sleep waits in
// real time until the camera has written something on the line (or for at
// most patience), so answers are never missed on a loaded machine while
// silent lines still take little time.
class PacedClock : public zel::ManualClock {
public:
    void SleepFor(std::chrono::milliseconds d) override
    {
        if (line >= 0) {
            pollfd p{line, POLLIN, 0};
            poll(&p, 1, static_cast<int>(patience.count()));
        } else {
            std::this_thread::sleep_for(patience);
        }
        sleeps.push_back(d);
        ManualClock::SleepFor(d);
    }
    std::vector<std::chrono::milliseconds> sleeps;
    int line = -1; // the slave end the base reads
    std::chrono::milliseconds patience{30};
};

// Connects link to cam. The emulator sends ready frames far more often than
// a camera (every 2 s): once connected they stop, and the ones still on the
// line are dropped, as if the first command had followed at once.
void DockTo(CameraEmulator &cam, KavroSerial &link, PacedClock &clock)
{
    clock.line = cam.slave();
    clock.patience = 2000ms;
    cam.start();
    ASSERT_TRUE(link.connect());
    cam.sendReady = false;
    std::this_thread::sleep_for(30ms);
    tcflush(cam.slave(), TCIFLUSH);
}

class DockLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(camera.path().empty());
        zel::SetClock(&clock);
        savedMask = LogClient::Instance()->Level();
    }
    void TearDown() override
    {
        LogClient::Instance()->Level(savedMask);
        zel::SetClock(nullptr);
    }
    void Dock(KavroSerial &link)
    {
        DockTo(camera, link, clock);
        clock.sleeps.clear();
    }

    PacedClock clock;
    CameraEmulator camera;
    SyslogCapture log;
    uint32_t savedMask = 0;
};

TEST_F(DockLink, ConnectWaitsForTheCameraReadyAndRestoresTheLine)
{
    {
        KavroSerial link(camera.path());
        Dock(link);
        termios t{};
        ASSERT_EQ(tcgetattr(camera.slave(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    }
    termios t{};
    ASSERT_EQ(tcgetattr(camera.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(DockLink, SilentCameraGivesUpAfterFiveReads)
{
    camera.sendReady = false;
    camera.setReply([](const Frame &) { return Bytes(); });
    camera.start();
    KavroSerial link(camera.path());
    const auto t0 = clock.Now();
    EXPECT_FALSE(link.connect());
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(5, 500ms));
    EXPECT_EQ(clock.Now() - t0, std::chrono::milliseconds(2500));

    clock.sleeps.clear();
    EXPECT_FALSE(link.sendShutdown());
    EXPECT_EQ(clock.sleeps.size(), 5u);
    unsigned a = 1, b = 2, c = 3;
    clock.sleeps.clear();
    EXPECT_FALSE(link.queryKavroStatus(a, b, c, 2));
    EXPECT_EQ(clock.sleeps.size(), 10u);
    EXPECT_EQ(log.count("Error on serial receive"), 2u);
    // unanswered, the last frame is taken on the emulator's thread, however late
    for (int i = 0; i < 3000 && camera.frames().size() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(camera.frames().size(), 3u);
}

TEST_F(DockLink, CommandFramesByteForByte)
{
    KavroSerial link(camera.path());
    Dock(link);
    struct Row {
        const char *what;
        std::function<bool(KavroSerial &)> send;
        Bytes frame;
    };
    const Row kRows[] = {
        {"shutdown", [](KavroSerial &l) { return l.sendShutdown(); },
         {0x02, 0x7A, 0x65, 0x6C, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"mass storage", [](KavroSerial &l) { return l.switchToMassStorage(); }, DataFrame(0x8000, {})},
        {"composite", [](KavroSerial &l) { return l.switchToComposite(); }, DataFrame(0x8002, {})},
        {"export start", [](KavroSerial &l) { return l.sendFileExportStatus(true); },
         Cat({0x02, 'z', 'e', 'l', 0x06, 0x80, 0x06, 0x00, 0x69, 0x08, 0x9a, 0xaf}, Bytes{'s', 't', 'a', 'r', 't', 0})},
        {"export done", [](KavroSerial &l) { return l.sendFileExportStatus(false); },
         DataFrame(0x8006, {'d', 'o', 'n', 'e', 0})},
        {"date and time",
         [this](KavroSerial &l) {
             // 2016-05-04T12:34:56Z
             clock.SetWallTime(zel::Clock::Wall::from_time_t(1462365296));
             return l.sendDateTime();
         },
         Cat({0x02, 'z', 'e', 'l', 0x01, 0x80, 20, 0x00, 0x91, 0xa3, 0x6c, 0xa6}, B("2016-05-04T12:34:56Z"))},
        {"wifi", [](KavroSerial &l) { return l.sendWifiInfo("patrol-7", std::string(64, 'k')); },
         DataFrame(0x8003, Cat(B("patrol-7," + std::string(64, 'k')), {0}))},
        {"deletion list", [](KavroSerial &l) { return l.sendEventMfd("mfd-12.xml"); },
         DataFrame(0x8004, Cat(B("mfd-12.xml"), {0}))},
        {"empty text", [](KavroSerial &l) { return l.sendStringCommand(KavroSerial::EVT_MFD, ""); },
         DataFrame(0x8004, {0})},
        {"critical done", [](KavroSerial &l) { return l.sendCriticalEventsDone(); },
         DataFrame(0x8007, Cat(B("critical"), {0}))},
        {"routine done", [](KavroSerial &l) { return l.sendRoutineEventsDone(); },
         DataFrame(0x8007, Cat(B("routine"), {0}))},
    };
    size_t n = 0;
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(row.send(link));
        auto frames = camera.frames();
        ASSERT_EQ(frames.size(), ++n);
        EXPECT_EQ(Hex(frames.back().raw), Hex(row.frame));
        EXPECT_TRUE(frames.back().crcOk());
    }
}

TEST_F(DockLink, NegativeAcknowledgementIsARefusal)
{
    KavroSerial link(camera.path());
    Dock(link);
    camera.setReply([](const Frame &) { return kNak; });
    EXPECT_FALSE(link.sendShutdown());
    auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("-Found a wrong cmd byte15"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "15");
    EXPECT_EQ(camera.frames().size(), 1u);
}

TEST_F(DockLink, StatusQuery)
{
    KavroSerial link(camera.path());
    Dock(link);
    unsigned a = 7, b = 7, c = 7;
    ASSERT_TRUE(link.queryKavroStatus(a, b, c, 3));
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 87u);
    EXPECT_EQ(c, 40u);
    ASSERT_EQ(camera.frames().size(), 1u);
    EXPECT_EQ(Hex(camera.frames()[0].raw), Hex(DataFrame(0x8008, {})));

    struct Row {
        const char *text;
        bool ok;
        unsigned a, b, c;
    };
    static const Row kRows[] = {
        {"2;87", false, 7, 7, 7}, {"2,87", false, 2, 7, 7}, {"", false, 7, 7, 7},
        {"0,5,100", true, 0, 5, 100}, {"1,x,", true, 1, 0, 0},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.text);
        camera.setStatus(row.text);
        a = b = c = 7;
        log.clear();
        EXPECT_EQ(link.queryKavroStatus(a, b, c, 3), row.ok);
        EXPECT_EQ(a, row.a);
        EXPECT_EQ(b, row.b);
        EXPECT_EQ(c, row.c);
        EXPECT_EQ(log.count(std::string("Error parsing response [") + row.text + "]"), row.ok ? 0u : 1u);
    }

    // no attempt: nothing is sent
    const size_t sent = camera.frames().size();
    EXPECT_FALSE(link.queryKavroStatus(a, b, c, 0));
    EXPECT_FALSE(link.queryKavroStatus(a, b, c, -1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(camera.frames().size(), sent);
}

TEST_F(DockLink, AcknowledgementAndDataFrameInOneRead)
{
    KavroSerial link(camera.path());
    Dock(link);
    std::string mac;
    ASSERT_TRUE(link.queryWiFiMac(mac, 1));
    EXPECT_EQ(mac, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(camera.frames().size(), 1u);
}

// A frame right behind the acknowledgement (an answer the camera sends
// after acknowledging the command) arrives in the same read: it stays for
// the next receive, which takes it without reading, once. A query drops it
// with the line's input.
TEST_F(DockLink, FrameBehindTheAcknowledgementIsKept)
{
    KavroSerial link(camera.path());
    Dock(link);
    constexpr uint16_t kAsked = 0x800E; // answered by a frame of the camera's own
    const auto command = static_cast<KavroSerial::SerialCommand>(kAsked);
    const uint16_t answer = 0x800D;
    const Bytes frame = DataFrame(answer, B("KVA1-12345-4711"));
    struct Row {
        const char *what;
        Bytes first; // written in one go in answer to the command
        Bytes later; // written once the acknowledgement was taken
    };
    const Row kRows[] = {
        {"acknowledgement and frame", Cat(kAck, frame), {}},
        {"ready, acknowledgement and frame", Cat(Cat(kEnq, kAck), frame), {}},
        {"frame cut after its header", Cat(kAck, Bytes(frame.begin(), frame.begin() + 12)),
         Bytes(frame.begin() + 12, frame.end())},
        {"frame cut inside the signature", Cat(kAck, Bytes(frame.begin(), frame.begin() + 2)),
         Bytes(frame.begin() + 2, frame.end())},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        camera.setReply([this, first = row.first](const Frame &f) {
            return f.command == kAsked ? first : camera.cameraReply(f);
        });
        ASSERT_TRUE(link.sendCommand(command, B("challenge")));
        if (!row.later.empty())
            camera.send(row.later);
        clock.sleeps.clear();
        Bytes buf;
        ASSERT_EQ(link.receivePacketImpl(buf, KavroSerial::STX), KavroSerial::STX);
        if (row.later.empty()) {
            EXPECT_TRUE(clock.sleeps.empty()) << "taken without a read";
        }
        std::string text;
        EXPECT_EQ(KavroSerial::extractReply(buf, answer, text), KavroSerial::Reply::Ok) << Hex(buf);
        EXPECT_EQ(text, "KVA1-12345-4711");
    }
    EXPECT_EQ(log.count("-Found a wrong cmd byte"), 0u);

    // taken once: nothing is left for a receive on a silent line
    clock.patience = 20ms;
    Bytes buf;
    EXPECT_EQ(link.receivePacketImpl(buf, KavroSerial::STX), KavroSerial::NO_FRAME);
    EXPECT_EQ(clock.sleeps.size(), 5u);

    // a frame kept from before a query is not its answer
    clock.patience = 2000ms;
    camera.setReply([this](const Frame &f) {
        return f.command == kAsked ? Cat(kAck, DataFrame(KavroSerial::GET_WIFI_MAC, B("stale")))
                                   : camera.cameraReply(f);
    });
    ASSERT_TRUE(link.sendCommand(command, B("challenge")));
    std::string mac;
    ASSERT_TRUE(link.queryWiFiMac(mac, 1));
    EXPECT_EQ(mac, "00:1a:2b:3c:4d:5e");
}

// A query answered late: its first attempt sees only the acknowledgement,
// so it asks again, and the answer to the first request comes back with
// the acknowledgement and answer of the second. What is left over from the
// query, kept past its frame or still on the line, is no answer to the
// next command: the camera refuses the date and time, and so does the call.
TEST_F(DockLink, LeftoversOfARetriedQueryDoNotAnswerTheNextCommand)
{
    const Bytes macFrame = DataFrame(KavroSerial::GET_WIFI_MAC, B("00:1a:2b:3c:4d:5e"));
    struct Row {
        const char *what;
        Bytes second; // the camera's answer to the query's second request
        Bytes late;   // bytes arriving once the query is over
    };
    const Row kRows[] = {
        {"left over in the query's read", Cat(Cat(macFrame, kAck), macFrame), {}},
        {"left over on the line", macFrame, Cat(kAck, macFrame)},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        CameraEmulator cam;
        int macRequests = 0; // the emulator's thread alone uses it
        cam.setReply([&](const Frame &f) {
            if (f.command == KavroSerial::SET_DATE_TIME)
                return kNak;
            if (f.command == KavroSerial::GET_WIFI_MAC && ++macRequests <= 2)
                return macRequests == 1 ? kAck : row.second;
            return cam.cameraReply(f);
        });
        KavroSerial link(cam.path());
        DockTo(cam, link, clock);
        std::string mac;
        ASSERT_TRUE(link.queryWiFiMac(mac, 3));
        EXPECT_EQ(mac, "00:1a:2b:3c:4d:5e");
        ASSERT_EQ(cam.frames().size(), 2u) << "asked twice";
        if (!row.late.empty()) {
            cam.send(row.late);
            pollfd p{cam.slave(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "the late bytes are on the line";
        }
        log.clear();
        EXPECT_FALSE(link.sendDateTime());
        EXPECT_EQ(log.count("-Found a wrong cmd byte15"), 1u) << "the refusal was read";
        EXPECT_EQ(cam.frames().back().command, KavroSerial::SET_DATE_TIME);

        // the line is in step again: the next command gets its own answer
        EXPECT_TRUE(link.sendShutdown());
    }
}

// Replies that end the query at once, and ones that cost an attempt.
TEST_F(DockLink, FaultyReplies)
{
    LogClient::Instance()->Level(LogClient::Instance()->Level() | LVL_DBG);
    struct Row {
        const char *what;
        Bytes first;  // answer to the first frame
        bool ok;      // result with 3 attempts
        size_t sent;  // frames the camera received
        const char *log;
    };
    const Bytes mac = B("00:1a:2b:3c:4d:5e");
    const Bytes macFrame = DataFrame(0x8009, mac);
    const Row kRows[] = {
        {"other command", DataFrame(0x8008, B("2,87,40")), false, 1, "Command ID unsupported  32776"},
        {"bad crc", DataFrame(0x8009, mac, 0x1234), false, 1, "CRC for payload was invalid"},
        {"acknowledgement only", kAck, true, 2, "Will need to retry command retrieval"},
        {"header cut short", Bytes{0x06, 'z', 'e', 'l', 0x02, 'z', 'e', 'l', 0x09, 0x80}, true, 2,
         "cut short at 6 bytes"},
        {"payload cut short", Bytes(macFrame.begin(), macFrame.end() - 3), true, 2,
         "cut short at 26 bytes"},
        {"noise before the frame", Cat(B("xx\x02zeq"), DataFrame(0x8009, mac)), true, 1, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        CameraEmulator cam;
        bool first = true; // the emulator's thread alone uses it
        cam.setReply([&](const Frame &f) {
            if (!first)
                return cam.cameraReply(f);
            first = false;
            return row.first;
        });
        KavroSerial l(cam.path());
        DockTo(cam, l, clock);
        log.clear();
        std::string got = "kept";
        EXPECT_EQ(l.queryWiFiMac(got, 3), row.ok);
        if (row.ok) {
            EXPECT_EQ(got, "00:1a:2b:3c:4d:5e");
        }
        EXPECT_EQ(cam.frames().size(), row.sent);
        if (*row.log) {
            EXPECT_EQ(log.count(row.log), 1u) << ::testing::PrintToString(log.texts());
        }
    }
}

TEST_F(DockLink, PayloadLimitAndLongFrames)
{
    KavroSerial link(camera.path());
    Dock(link);
    // 65535 payload bytes with the terminator: the most a frame holds, more
    // than the pty takes in one write
    const std::string longest(65534, 'e');
    EXPECT_TRUE(link.sendEventMfd(longest));
    auto frames = camera.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 65535u);
    EXPECT_TRUE(frames[0].crcOk());

    EXPECT_FALSE(link.sendEventMfd(longest + "e"));
    EXPECT_FALSE(link.sendCommand(KavroSerial::EVT_MFD, Bytes(70000, 1)));
    EXPECT_EQ(log.count("Payload of 65536 bytes is over the limit of 65535"), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(camera.frames().size(), 1u);
}

TEST(DockLinkDevice, MissingDevice)
{
    SyslogCapture log;
    zel::ManualClock clock;
    zel::SetClock(&clock);
    {
        KavroSerial link("/dev/zel-no-such-dock");
        EXPECT_FALSE(link.connect());
        EXPECT_EQ(log.count("Cannot open /dev/zel-no-such-dock"), 1u);
        EXPECT_FALSE(link.sendShutdown());
        std::string mac;
        EXPECT_FALSE(link.queryWiFiMac(mac, 2));
    }
    zel::SetClock(nullptr);

    // a file that is no serial line
    KavroSerial file("/dev/null");
    EXPECT_FALSE(file.connect());
}

TEST(DockSerialFrames, Classification)
{
    struct Row {
        const char *what;
        Bytes bytes;
        KavroSerial::ProtoHeader expected;
        KavroSerial::ProtoHeader result;
        size_t errors;
    };
    using P = KavroSerial;
    const Row kRows[] = {
        {"ack", kAck, P::ACK, P::ACK, 0},
        {"ready then ack", Cat(kEnq, kAck), P::ACK, P::ACK, 0},
        {"other kind: the last one", Cat(kAck, kEnq), P::STX, P::ENQ, 0},
        {"zel at the first byte only", B("zel"), P::ACK, P::NO_FRAME, 0},
        {"nak", kNak, P::ACK, P::NO_FRAME, 1},
        {"nak after ready", Cat(kEnq, kNak), P::ACK, P::NO_FRAME, 1},
        {"data frame after nak", Cat(kNak, DataFrame(0x8008, B("1,2,3"))), P::STX, P::STX, 1},
        {"no signature", B("\x06ze"), P::ACK, P::NO_FRAME, 0},
        {"empty", {}, P::ACK, P::NO_FRAME, 0},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        SyslogCapture log;
        EXPECT_EQ(KavroSerial::classifyFrames(row.bytes, row.expected), row.result);
        EXPECT_EQ(log.count("-Found a wrong cmd byte"), row.errors);
    }
}

TEST(DockSerialFrames, CommandStartAndHeader)
{
    Bytes f;
    EXPECT_TRUE(KavroSerial::cmdStart(f));
    EXPECT_EQ(Hex(f), "02 7a 65 6c 00 00 00 00 00 00 00 00 ");
    serialPayloadHdr hdr{0x8003, 0x0102, 0xa1b2c3d4};
    EXPECT_TRUE(cmdInjectHelper(f, &hdr));
    EXPECT_EQ(Hex(f), "02 7a 65 6c 03 80 02 01 d4 c3 b2 a1 ");
    Bytes shortFrame(11);
    EXPECT_FALSE(cmdInjectHelper(shortFrame, &hdr));
}

} // namespace
