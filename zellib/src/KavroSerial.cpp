/*
 * Exchanges framed commands with a device on a 115200 baud serial line, each frame opening with a
 * kind byte and "zel". A command is assembled by buildFrame() and written by writeFrame(); the
 * answer is either an ACK frame, awaited by cmdEnd(), or a data frame that
 * sendCommandWithResponse() has checked by extractReply(). Both paths first call startExchange()
 * to discard old input, while bytes read beyond one frame wait in impl_->pending for the next
 * receive. connect() has to open the line before commands are sent, because reading and writing
 * use the descriptor it stores.
 */
#include "zellib/KavroSerial.h"

#include "LibLog.h"

#include "zelsys/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <iomanip>

// Trace and debug lines of the link go to the journal at their own priority.
#define KS_TRACE_LOG(level) ZEL_LOC_LOG(SystemdLogMsg, level)

// Owns the descriptor and what has to be undone on it. close() may be called repeatedly, since the
// first call sets fd to -1.
class KavroSerialImpl {
public:
    ~KavroSerialImpl() { close(); }

    // Restores the saved line settings and closes an open device.
    void close()
    {
        if (fd < 0)
            return;
        if (haveSaved)
            tcsetattr(fd, TCSANOW, &saved);
        ::close(fd);
        fd = -1;
        haveSaved = false;
        pending.clear();
    }

    int fd = -1;
    termios saved{};
    // Set only after tcgetattr succeeded, so close() never applies the zeroed settings to a device
    // that is not a serial line.
    bool haveSaved = false;
    // Bytes read past the frame a receive returned: the rest of the current
    // exchange, the start of its next receive. Dropped when a command starts.
    std::vector<uint8_t> pending;
};

namespace {

// Slept after each read that brings nothing; times kReceiveAttempts it is the longest a receive
// pauses before giving up.
constexpr std::chrono::milliseconds kReadPause{500};
// Time a frame's write may go without progress (no room on the line).
constexpr std::chrono::milliseconds kWriteStall{2500};

const std::vector<uint8_t> &Signature()
{
    static const std::vector<uint8_t> sig{'z', 'e', 'l'};
    return sig;
}

const std::vector<uint8_t> &DataStart()
{
    static const std::vector<uint8_t> start{KavroSerial::STX, 'z', 'e', 'l'};
    return start;
}

// An empty payload has the CRC 0 and data is not touched, so data may be null when length is 0.
uint32_t PayloadCrc(const uint8_t *data, size_t length)
{
    return length ? static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(length))) : 0;
}

// Assembled byte by byte, low byte first, so the host's byte order does not matter: 0x34 0x12
// gives 0x1234.
uint16_t GetLe16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetLe32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string Hex2(uint8_t b)
{
    static const char kDigits[] = "0123456789abcdef";
    return {kDigits[b >> 4], kDigits[b & 0xf]};
}

// The frame classifyFrames picks, and where it ends.
struct FrameMatch {
    KavroSerial::ProtoHeader kind = KavroSerial::NO_FRAME;
    bool whole = false; // a frame of the expected kind lies wholly in the bytes
    // Equals the buffer size when the expected frame is cut short, and stays 0 when the search
    // ends without the expected kind.
    size_t end = 0;     // one past that frame
};

// classifyFrames; logs the wrong kind bytes it passes when log is set.
FrameMatch FindFrame(const std::vector<uint8_t> &buf, KavroSerial::ProtoHeader expected, bool log)
{
    FrameMatch m;
    if (buf.size() < 2)
        return m;
    const auto &sig = Signature();
    // a "zel" at the first byte has no kind byte before it
    auto it = std::search(buf.begin() + 1, buf.end(), sig.begin(), sig.end());
    while (it != buf.end()) {
        const uint8_t kind = *(it - 1);
        KavroSerial::ProtoHeader cls = KavroSerial::NO_FRAME;
        if (kind == KavroSerial::STX || kind == KavroSerial::ENQ || kind == KavroSerial::ACK)
            cls = static_cast<KavroSerial::ProtoHeader>(kind);
        else if (log)
            ZLIB_LOG(LVL_ERR) << "-Found a wrong cmd byte" << Hex2(kind);
        // Overwritten at each signature, so if the expected kind is missing the caller gets the
        // kind of the last one seen, or NO_FRAME if its kind byte was unknown. Waiting for ACK and
        // finding only ENQ yields ENQ.
        m.kind = cls;
        if (cls == expected) {
            const size_t start = static_cast<size_t>(it - buf.begin()) - 1;
            size_t length = 4; // a control frame
            if (cls == KavroSerial::STX) {
                // The payload length can be read only when the whole header is there. Otherwise
                // length stays at the header size, which already runs past the buffer, so whole
                // becomes false.
                length = KavroSerial::kHeaderSize;
                if (start + length <= buf.size())
                    length += GetLe16(&buf[start + 6]);
            }
            m.whole = cls != KavroSerial::NO_FRAME && start + length <= buf.size();
            m.end = m.whole ? start + length : buf.size();
            return m;
        }
        it = std::search(it + 1, buf.end(), sig.begin(), sig.end());
    }
    return m;
}

} // namespace

// Fills the header behind the four opening bytes: command at 4, payload length at 6, CRC at 8, low
// byte first. extractReply() reads the same offsets, so both must change together.
bool cmdInjectHelper(std::vector<uint8_t> &frame, const serialPayloadHdr *hdr)
{
    if (frame.size() < KavroSerial::kHeaderSize)
        return false;
    PutLe16(&frame[4], hdr->command);
    PutLe16(&frame[6], hdr->length);
    PutLe32(&frame[8], hdr->crc);
    return true;
}

KavroSerial::KavroSerial(const std::string &device) : device_(device), impl_(std::make_shared<KavroSerialImpl>()) {}

KavroSerial::~KavroSerial() = default;

// True only once an ENQ has arrived. If none comes, the line stays open and configured; another
// connect() closes it first.
bool KavroSerial::connect()
{
    impl_->close();
    // O_NOCTTY keeps the line from becoming the controlling terminal. With O_NONBLOCK an idle line
    // returns EAGAIN, which is why the receive and write loops do their own waiting.
    int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZLIB_LOG(LVL_ERR) << "Cannot open " << device_;
        return false;
    }
    // Stored before the first check so that close() releases the descriptor if that check fails.
    impl_->fd = fd;
    if (tcgetattr(fd, &impl_->saved) != 0) {
        ZLIB_LOG(LVL_ERR) << device_ << " is not a serial line: " << strerror(errno);
        impl_->close();
        return false;
    }
    impl_->haveSaved = true;

    termios t = impl_->saved;
    // Raw mode: no echo, line editing, character translation or software flow control, any of
    // which could alter binary frame bytes. CLOCAL ignores the modem control lines.
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 8;
    t.c_cc[VTIME] = 2;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        ZLIB_LOG(LVL_ERR) << "Cannot configure " << device_ << ": " << strerror(errno);

    return receivePacket(ENQ) == ENQ;
}

bool KavroSerial::cmdStart(std::vector<uint8_t> &frame)
{
    frame.resize(kHeaderSize);
    std::copy(DataStart().begin(), DataStart().end(), frame.begin());
    return true;
}

// Payload may be null when length is 0; such a frame cannot fail the size check, so callers
// without a payload ignore the result. kMaxPayload must stay within 65535, because the header
// stores the length in 16 bits.
bool KavroSerial::buildFrame(SerialCommand command, const uint8_t *payload, size_t length,
                             std::vector<uint8_t> &frame)
{
    if (length > kMaxPayload) {
        ZLIB_LOG(LVL_ERR) << "Payload of " << length << " bytes is over the limit of " << kMaxPayload
                          << "; command 0x" << std::hex << command << " not sent";
        return false;
    }
    // Drops earlier contents so that a reused vector leaves no old payload between the header and
    // the new one.
    frame.clear();
    cmdStart(frame);
    serialPayloadHdr hdr{command, static_cast<uint16_t>(length), PayloadCrc(payload, length)};
    cmdInjectHelper(frame, &hdr);
    if (length)
        frame.insert(frame.end(), payload, payload + length);
    return true;
}

bool KavroSerial::writeFrame(const std::vector<uint8_t> &frame)
{
    // a full line buffer is waited for on the kernel, in real time
    using Steady = std::chrono::steady_clock;
    size_t done = 0;
    auto progress = Steady::now();
    while (done < frame.size()) {
        ssize_t n = write(impl_->fd, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // Restarted whenever bytes are accepted, so kWriteStall limits the time without
            // progress, not the time for the whole frame.
            progress = Steady::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN) {
            if (Steady::now() - progress > kWriteStall) {
                ZLIB_LOG(LVL_ERR) << "Serial line took " << done << " of " << frame.size() << " bytes, then stalled";
                return false;
            }
            pollfd p{impl_->fd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0)
                usleep(1000); // a pty may report room before it takes more
            continue;
        }
        ZLIB_LOG(LVL_ERR) << "Write to serial failed: " << strerror(errno);
        return false;
    }
    return true;
}

// Clears both places where old input can sit, the kernel's queue and pending; a leftover ACK in
// either would pass for the answer to the new command.
void KavroSerial::startExchange()
{
    tcflush(impl_->fd, TCIFLUSH);
    impl_->pending.clear();
}

// Sends the frame once, without a retry. A different kind of frame in reply counts as failure.
bool KavroSerial::cmdEnd(std::vector<uint8_t> &frame)
{
    startExchange();
    if (!writeFrame(frame))
        return false;
    return receivePacket(ACK) == ACK;
}

bool KavroSerial::sendCommand(SerialCommand command)
{
    std::vector<uint8_t> frame;
    buildFrame(command, nullptr, 0, frame);
    return cmdEnd(frame);
}

bool KavroSerial::sendCommand(SerialCommand command, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> frame;
    if (!buildFrame(command, payload.data(), payload.size(), frame))
        return false;
    return cmdEnd(frame);
}

bool KavroSerial::sendStringCommand(SerialCommand command, const std::string &text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    // The closing zero is part of the payload and counted in its length: "done" is sent as 5
    // bytes.
    payload.push_back(0);
    return sendCommand(command, payload);
}

bool KavroSerial::switchToMassStorage()
{
    return sendCommand(GO_TO_MASS_STORAGE);
}

bool KavroSerial::switchToComposite()
{
    return sendCommand(GO_TO_COMPOSITE);
}

bool KavroSerial::sendShutdown()
{
    return sendCommand(SHUT_DOWN);
}

bool KavroSerial::sendDateTime()
{
    time_t now = zel::Clock::Wall::to_time_t(zel::GetClock().WallNow());
    struct tm tm {};
    gmtime_r(&now, &tm);
    char text[64];
    // UTC text of 20 characters for a four-digit year, sent without the closing zero that
    // sendStringCommand() adds.
    size_t n = strftime(text, sizeof text, "%FT%TZ", &tm);
    return sendCommand(SET_DATE_TIME, std::vector<uint8_t>(text, text + n));
}

bool KavroSerial::sendWifiInfo(const std::string &ssid, const std::string &passphrase)
{
    return sendStringCommand(ASSOCIATE_WIFI, ssid + "," + passphrase);
}

bool KavroSerial::sendEventMfd(const std::string &text)
{
    return sendStringCommand(EVT_MFD, text);
}

bool KavroSerial::sendFileExportStatus(bool start)
{
    return sendStringCommand(FILE_EXP_STATUS, start ? "start" : "done");
}

bool KavroSerial::sendCriticalEventsDone()
{
    return sendStringCommand(EVTS_XFER_DONE, "critical");
}

bool KavroSerial::sendRoutineEventsDone()
{
    return sendStringCommand(EVTS_XFER_DONE, "routine");
}

// For callers who need only the kind of frame. The result may differ from expected, so they have
// to compare it.
KavroSerial::ProtoHeader KavroSerial::receivePacket(ProtoHeader expected)
{
    std::vector<uint8_t> buffer(kReceiveSize, 0);
    return receivePacketImpl(buffer, expected);
}

KavroSerial::ProtoHeader KavroSerial::receivePacketImpl(std::vector<uint8_t> &buffer, ProtoHeader expected)
{
    // what an earlier receive read past its frame comes first; it is read
    // on only when that does not hold the whole frame awaited
    buffer.assign(impl_->pending.begin(), impl_->pending.end());
    impl_->pending.clear();
    // Searched without logging because the same bytes are searched again below, where wrong kind
    // bytes are reported once.
    if (!FindFrame(buffer, expected, false).whole) {
        const size_t kept = buffer.size();
        ssize_t n = 0;
        // The first read that yields bytes ends the loop, even if the frame is still incomplete;
        // for data frames extractReply() then reports Incomplete. New bytes go behind the kept
        // ones, so a frame begun in an earlier read can be completed.
        for (int attempt = 0;;) {
            buffer.resize(kept + kReceiveSize);
            n = read(impl_->fd, buffer.data() + kept, kReceiveSize);
            if (n > 0)
                break;
            int err = errno;
            if (!(n < 0 && err == EAGAIN))
                ZLIB_LOG(LVL_INF) << "Read returned " << n << " " << strerror(n < 0 ? err : 0);
            zel::GetClock().SleepFor(kReadPause);
            if (++attempt == kReceiveAttempts) {
                n = 0;
                break;
            }
        }
        // Cuts off the unused room; after a time-out n is 0 and only the kept bytes remain.
        buffer.resize(kept + static_cast<size_t>(n));
        if (n > 0) {
            KS_TRACE_LOG(LVL_TRC) << "Received serial: [" << [&buffer, kept] {
                std::string s;
                for (size_t i = kept; i < buffer.size(); ++i)
                    s += Hex2(buffer[i]) + ":";
                return s;
            }() << "]";
        }
        if (buffer.empty())
            return NO_FRAME;
    }
    const FrameMatch m = FindFrame(buffer, expected, true);
    if (m.whole) {
        // If a 4-byte ACK frame at the front is followed by 20 more bytes, end is 4: the 20 bytes
        // go to pending and the buffer keeps 4. A frame that is not whole leaves the buffer uncut
        // and pending empty.
        impl_->pending.assign(buffer.begin() + static_cast<long>(m.end), buffer.end());
        buffer.resize(m.end);
    }
    return m.kind;
}

KavroSerial::ProtoHeader KavroSerial::classifyFrames(const std::vector<uint8_t> &buf, ProtoHeader expected)
{
    return FindFrame(buf, expected, true).kind;
}

// Removes whatever precedes the data frame from buf, then checks header, command, payload length
// and CRC in that order. A wrong command is therefore reported even when its payload is cut short.
// receivedCommand may be null and is set once the header is complete.
KavroSerial::Reply KavroSerial::extractReply(std::vector<uint8_t> &buf, uint16_t command, std::string &response,
                                             uint16_t *receivedCommand)
{
    const auto &start = DataStart();
    auto it = std::search(buf.begin(), buf.end(), start.begin(), start.end());
    if (it == buf.end())
        return Reply::NoFrame;
    buf.erase(buf.begin(), it);
    if (buf.size() < kHeaderSize)
        return Reply::Incomplete;
    const uint16_t got = GetLe16(&buf[4]);
    const uint16_t length = GetLe16(&buf[6]);
    const uint32_t crc = GetLe32(&buf[8]);
    if (receivedCommand)
        *receivedCommand = got;
    if (got != command)
        return Reply::WrongCommand;
    if (buf.size() - kHeaderSize < length)
        return Reply::Incomplete;
    const uint8_t *payload = buf.data() + kHeaderSize;
    // Filled before the CRC is compared, so after BadCrc response holds the damaged payload.
    response.assign(reinterpret_cast<const char *>(payload), length);
    return PayloadCrc(payload, length) == crc ? Reply::Ok : Reply::BadCrc;
}

bool KavroSerial::sendCommandWithResponse(SerialCommand command, int attempts, std::string &response)
{
    std::vector<uint8_t> frame;
    buildFrame(command, nullptr, 0, frame);
    // Done once, not per attempt, so a late reply to one attempt can still be picked up by the
    // next.
    startExchange();
    if (attempts < 1)
        return false;

    std::vector<uint8_t> buffer(kReceiveSize, 0);
    for (int i = 0; i < attempts; ++i) {
        if (!writeFrame(frame))
            continue;
        // Only NO_FRAME is handled here; if a control frame came instead of data, extractReply()
        // finds no data start and the NoFrame case retries.
        if (receivePacketImpl(buffer, STX) == NO_FRAME) {
            ZLIB_LOG(LVL_ERR) << "Error on serial receive";
            continue;
        }
        uint16_t got = 0;
        // Missing or cut replies lead to another attempt, while a wrong command or a bad CRC ends
        // the call at once.
        switch (extractReply(buffer, command, response, &got)) {
        case Reply::NoFrame:
            KS_TRACE_LOG(LVL_DBG) << "Will need to retry command retrieval";
            continue;
        case Reply::Incomplete:
            ZLIB_LOG(LVL_ERR) << "Reply to command 0x" << std::hex << command << std::dec << " cut short at "
                              << buffer.size() << " bytes";
            continue;
        case Reply::WrongCommand:
            ZLIB_LOG(LVL_ERR) << "Command ID unsupported  " << got;
            return false;
        case Reply::BadCrc:
            ZLIB_LOG(LVL_ERR) << "CRC for payload was invalid";
            return false;
        case Reply::Ok:
            return true;
        }
    }
    return false;
}

// "3,12,7" gives 3, 12 and 7; a field without a leading number gives 0. With fewer than two commas
// the result is false, yet a is already set if there was one: "1,2" stores 1 in a.
bool KavroSerial::parseStatus(const std::string &text, unsigned &a, unsigned &b, unsigned &c)
{
    const size_t first = text.find(',');
    if (first == std::string::npos)
        return false;
    a = static_cast<unsigned>(strtol(text.substr(0, first).c_str(), nullptr, 10));
    const size_t second = text.find(',', first + 1);
    if (second == std::string::npos)
        return false;
    b = static_cast<unsigned>(strtol(text.substr(first + 1, second - first - 1).c_str(), nullptr, 10));
    c = static_cast<unsigned>(strtol(text.substr(second + 1).c_str(), nullptr, 10));
    return true;
}

bool KavroSerial::queryKavroStatus(unsigned &a, unsigned &b, unsigned &c, int attempts)
{
    std::string text;
    if (!sendCommandWithResponse(DEVICE_STATUS, attempts, text))
        return false;
    if (!parseStatus(text, a, b, c)) {
        ZLIB_LOG(LVL_ERR) << "Error parsing response [" << text << "]";
        return false;
    }
    return true;
}

// Use mac only when this returns true, since a reply with a bad CRC also writes to it.
bool KavroSerial::queryWiFiMac(std::string &mac, int attempts)
{
    return sendCommandWithResponse(GET_WIFI_MAC, attempts, mac);
}
