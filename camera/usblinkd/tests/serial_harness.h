// In-process harness for the camera end of the dock serial link: a
// socket pair stands for the port, a manual clock drives the frame timer,
// programs are recorded instead of run.
#ifndef USBLINKD_SERIAL_HARNESS_H
#define USBLINKD_SERIAL_HARNESS_H

#include "usblinkd.h"

#include "camcore.h"
#include "camcore_cipher.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

// One frame the camera sent: a control frame (kind 5, 6, 0x15) or a data
// frame (kind 2 with command and payload).
struct Frame {
    int kind;
    uint16_t command = 0;
    std::string payload;
    bool operator==(const Frame &o) const { return kind == o.kind && command == o.command && payload == o.payload; }
};

inline std::ostream &operator<<(std::ostream &os, const Frame &f)
{
    os << "{" << f.kind;
    if (f.kind == SERIAL_STX)
        os << " 0x" << std::hex << f.command << std::dec << " '" << f.payload << "'";
    return os << "}";
}

inline Frame Ack() { return {SERIAL_ACK, 0, ""}; }
inline Frame Nak() { return {SERIAL_NAK, 0, ""}; }
inline Frame Data(uint16_t command, const std::string &payload = "") { return {SERIAL_STX, command, payload}; }

// Splits a byte stream into frames; false when it holds anything else.
inline bool ParseFrames(const std::string &bytes, std::vector<Frame> &out)
{
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes.size() - i < 4 || bytes.compare(i + 1, 3, "zel") != 0)
            return false;
        uint8_t kind = static_cast<uint8_t>(bytes[i]);
        if (kind != SERIAL_STX) {
            out.push_back({kind, 0, ""});
            i += 4;
            continue;
        }
        if (bytes.size() - i < kFrameHeaderSize)
            return false;
        auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
        uint16_t cmd = static_cast<uint16_t>(b(4) | b(5) << 8);
        size_t len = static_cast<size_t>(b(6) | b(7) << 8);
        uint32_t crc = static_cast<uint32_t>(b(8) | b(9) << 8 | b(10) << 16) | static_cast<uint32_t>(b(11)) << 24;
        if (bytes.size() - i < kFrameHeaderSize + len)
            return false;
        std::string payload = bytes.substr(i + kFrameHeaderSize, len);
        if (crc != serialPayloadCrc(payload.data(), payload.size()))
            return false;
        out.push_back({SERIAL_STX, cmd, payload});
        i += kFrameHeaderSize + len;
    }
    return true;
}

inline std::string FrameBytes(uint16_t command, const std::string &payload)
{
    auto f = buildSerialFrame(command, payload.data(), payload.size());
    return std::string(f.begin(), f.end());
}

// A text payload as the base sends it: the text and its NUL.
inline std::string Text(const std::string &t) { return std::string(t.c_str(), t.size() + 1); }

inline std::vector<std::vector<std::string>> &ProgramCalls()
{
    static std::vector<std::vector<std::string>> calls;
    return calls;
}
inline int &ProgramStatus(const std::string &name)
{
    static std::map<std::string, int> status;
    return status[name];
}
inline int RecordProgram(const std::vector<std::string> &argv)
{
    ProgramCalls().push_back(argv);
    return ProgramStatus(argv.empty() ? "" : argv[0]);
}

class SerialHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel::SetClock(&clock);
        zel_start_logging("usblinkd");
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        serialFD = sv[0];
        cfg.reset(static_cast<configParams_t *>(calloc(1, sizeof(configParams_t))));
        usbCfg = cfg.get();
        strcpy(usbCfg->serialNumber, "AB12-12345");
        strcpy(usbCfg->macAddressText, "00:11:22:aa:bb:cc");
        usbModeRequest = 0;
        exportInProgress = 0;
        ProgramCalls().clear();
        setProgramRunner(RecordProgram);
        serialSetState(SERIAL_STATE_IDLE);
    }
    void TearDown() override
    {
        serialRxCleanup();
        serialSetState(SERIAL_STATE_DONE);
        serialFD = -1;
        close(sv[0]);
        close(sv[1]);
        usbCfg = nullptr;
        setProgramRunner(nullptr);
        zel::SetClock(nullptr);
    }

    void feed(const std::string &bytes) { serialRxFeed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); }
    // Everything the camera wrote since the last call.
    std::vector<Frame> sent()
    {
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<size_t>(n));
        std::vector<Frame> out;
        EXPECT_TRUE(ParseFrames(bytes, out)) << "unframed bytes from the camera";
        return out;
    }
    // The frame timer fires on the library's timer thread once the manual
    // clock passed its deadline: waits (real time, generously: a loaded
    // machine may hold that thread back) until its callback logged the
    // time-out and reset the receiver. The line is logged before the reset,
    // so the line alone does not say the callback is over.
    bool waitTimeout(size_t before)
    {
        return zeltest::WaitUntil(30000, [&] {
            return log.count("Serial timeout expired. Restarting state machine") > before &&
                   serialGetState() == SERIAL_STATE_IDLE;
        });
    }

    struct FreeDeleter {
        void operator()(void *p) const { free(p); }
    };
    zel::ManualClock clock;
    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
    int sv[2] = {-1, -1};
    std::unique_ptr<configParams_t, FreeDeleter> cfg;
};

} // namespace usbtest

#endif
