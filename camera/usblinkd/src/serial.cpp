// The dock serial protocol, camera end: frames and control frames, the
// receive machine with its frame timer, the receive and transmit threads,
// and the command handlers (the handshake's are in handshake.cpp).
#include "usblinkd.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

// Talks to the dock over the gadget's serial port. handleSerialOpen starts two threads: one
// repeats ENQ until the base is heard, the other passes received bytes to serialRxFeed, where a
// state machine collects signature, command, length, CRC and payload, answers ACK or NAK and runs
// the command handler. Handlers run with rxLock held; an accepted mode change sets
// SERIAL_STATE_DONE, which the main loop polls. serialStateLock nests inside rxLock. Whoever stops
// the threads holds threadsLock and joins them, so a handler must not do it: the receive thread
// would wait for itself.
std::atomic<int> serialFD{-1};

namespace {

using Ms = std::chrono::milliseconds;

constexpr uint8_t kSignature[3] = {'z', 'e', 'l'};
constexpr size_t kReadMax = 64;
constexpr Ms kEnqTime{2000};
// The longest silence inside a frame; each received chunk and each header field starts it afresh.
constexpr Ms kFrameTimeout{2000};

// Indexed by code ^ 0x8000, so positions are fixed and gaps hold UNKNOWN: 0x800D is entry 13,
// DECRYPTED_PAYLOAD.
const char *const kCommandNames[] = {
    "GO_TO_MASS_STORAGE", "SET_DATE_TIME",    "GO_TO_COMPOSITE",    "ASSOCIATE_WIFI",    "EVT_MFD",
    "SHUT_DOWN",          "FILE_EXP_STATUS",  "EVTS_XFER_DONE",     "DEVICE_STATUS",     "GET_WIFI_MAC",
    "UNKNOWN",            "GO_TO_READ_ONLY_MS", "UNKNOWN",          "DECRYPTED_PAYLOAD", "ENCRYPTED_PAYLOAD",
    "DECRYPTION_FAILURE", "KEY_MATCH_SUCCESS", "KEY_MATCH_FAILURE",
};

std::mutex serialStateLock;
int serialState = SERIAL_STATE_DONE;

// The receiver: touched by the receive thread and the frame timer's
// callback, always under rxLock.
struct Receiver {
    uint16_t command = 0;
    uint16_t length = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> payload; // length bytes and a NUL
    // Bytes of a field that has not fully arrived; serialRxProcess puts them before the next
    // chunk.
    std::vector<uint8_t> carry;
    camTimer_t timer = nullptr;
    // Kept beside the timer itself, because its callback may already be waiting for rxLock when
    // the timer is restarted or stopped. serialRxTimeout checks this flag and the deadline.
    bool timing = false;
    zel::Clock::Steady::time_point deadline;
};
std::mutex rxLock;
Receiver rx;

// The two threads of an open port.
std::mutex threadsLock;
std::thread rxThread, txThread;
std::atomic<bool> stopRequested{false};
// Set by the receive thread at its first byte: the transmitter's ENQs end
// for good (a whole frame can come and go between two of its looks at the
// receive state).
std::atomic<bool> heardBase{false};

// Low byte first: 0x0D, 0x80 gives 0x800D.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void timerSerialTimeoutExpired(void *)
{
    serialRxTimeout();
}

// Frame timer (rxLock held): another 2 s from now.
void restartTimer()
{
    rx.timing = true;
    rx.deadline = zel::GetClock().Now() + kFrameTimeout;
    if (rx.timer)
        startTimerMs(rx.timer, static_cast<uint32_t>(kFrameTimeout.count()));
}

void stopFrameTimer()
{
    rx.timing = false;
    if (rx.timer)
        stopTimer(rx.timer);
}

// resetSerialRx (rxLock held): the timer stops, the buffers go, the state
// returns to 0 unless the serial phase is over.
void resetSerialRx()
{
    stopFrameTimer();
    rx.payload.clear();
    rx.payload.shrink_to_fit();
    rx.carry.clear();
    std::lock_guard<std::mutex> g(serialStateLock);
    // DONE must survive the reset, or the main loop would miss the end of the serial phase.
    if (serialState != SERIAL_STATE_DONE)
        serialState = SERIAL_STATE_IDLE;
}

// 0 valid, 2 bad CRC.
int serialValidatePayload()
{
    // An empty payload is valid whatever the CRC field holds.
    if (rx.length == 0)
        return 0;
    uint32_t calc = serialPayloadCrc(rx.payload.data(), rx.length);
    if (calc != rx.crc) {
        zlog_error(cat, "Serial packet CRC error! Calc:0x%08x vs Given:0x%08x", calc, rx.crc);
        return 2;
    }
    return 0;
}

void publish(uint8_t id, const void *data, size_t length)
{
    if (length > CAM_IPC_PAYLOAD_MAX) {
        zlog_error(cat, "%s payload of %zu bytes does not fit a message (at most %d)", camMsgName(id), length,
                   CAM_IPC_PAYLOAD_MAX);
        return;
    }
    send_msg_to_subsc(id, data, static_cast<uint16_t>(length));
}

void handleSetDateTime(const char *payload)
{
    // the date is the text before the first "T", the time what follows it
    // up to the next "T" or "Z" (at most 8 characters)
    const std::string t = payload;
    const size_t e = t.find('T');
    const std::string date = t.substr(0, e);
    if (date.empty()) {
        zlog_error(cat, "Set Date/time command did not contain time");
        return;
    }
    std::string time;
    if (e != std::string::npos) {
        // With a 10-character date, T, an 8-character time and Z, e is 10 and f is 19, so f - e -
        // 1 = 8 characters are taken. Without a later T or Z the count is npos, which means the
        // rest of the text.
        const size_t f = t.find_first_of("TZ", e + 1);
        time = t.substr(e + 1, f == std::string::npos ? f : f - e - 1).substr(0, 8);
    }
    if (time.empty()) {
        zlog_error(cat, "Set Date/time command did not contain timezone");
        return;
    }

    struct tm tm = {};
    int n1 = 0, n2 = 0;
    // %n stores how many characters were consumed; comparing that with the size refuses trailing
    // text, which sscanf alone would ignore.
    bool ok = sscanf(date.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n1) == 3 &&
              static_cast<size_t>(n1) == date.size() &&
              sscanf(time.c_str(), "%2d:%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n2) == 3 &&
              static_cast<size_t>(n2) == time.size();
    // Kept as received, since timegm rewrites tm: day 30 of month 2 comes back in month 3 and no
    // longer matches.
    struct tm want = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t when = ok ? timegm(&tm) : -1;
    // timegm normalises: a field out of range shows as a different date
    ok = ok && when != -1 && tm.tm_year + 1900 == want.tm_year && tm.tm_mon + 1 == want.tm_mon &&
         tm.tm_mday == want.tm_mday && tm.tm_hour == want.tm_hour && tm.tm_min == want.tm_min &&
         tm.tm_sec == want.tm_sec;
    if (!ok) {
        zlog_error(cat, "Set Date/time command has an invalid date or time");
        return;
    }
    int rc = zel::GetClock().SetWallTime(std::chrono::system_clock::from_time_t(when));
    if (rc != 0)
        zlog_error(cat, "Setting the system clock failed: %s", strerror(-rc));
    // hwclock -w copies the system clock to the hardware clock, so it has to follow the setting
    // above.
    runProgram({"hwclock", "-w", "-u", "--adjfile=/var/log/gpsd.adjtime"});
    zlog_notice(cat, "SET DATE TIME with cmd: %s %s", date.c_str(), time.c_str());
}

void handleComposite()
{
    send_msg("cardkeeper", MSG_READY_TO_STAGE, nullptr, 0);
    zlog_notice(cat, "GO TO COMPOSITE");
    // Stored before DONE, because the main loop may leave the serial phase as soon as it sees that
    // state, and the request later selects the composite gadget.
    usbModeRequest = USB_MODE_COMPOSITE;
    serialSetState(SERIAL_STATE_DONE);
    if (usbCfg)
        usbCfg->usbCompositeActive = 1;
}

void handleAssociateWifi(const char *payload, size_t length)
{
    const char *comma = static_cast<const char *>(memchr(payload, ',', strnlen(payload, length)));
    if (!comma) {
        zlog_error(cat, "Invalid wifi associate command");
        return;
    }
    size_t c = static_cast<size_t>(comma - payload);
    // the key is exactly 64 characters, then the NUL (which the receiver
    // guarantees at payload[length]); never read past the payload
    if (c + 65 > length || payload[c + 65] != '\0' || strnlen(comma + 1, 64) != 64) {
        zlog_warn(cat, "Invalid termination on associate command");
        return;
    }
    // The text before the comma, the comma, the key and the NUL go out: with 4 characters before
    // the comma c is 4, the NUL is at index 69 and 70 bytes are published.
    publish(MSG_WIFI_ASSOCIATE, payload, c + 66);
}

void handleFileExportStatus(const char *text)
{
    if (strcmp(text, "start") == 0) {
        // exitCompositeMode reads this flag to report an export that an undock or suspend cut
        // short.
        exportInProgress = 1;
        send_int_msg("panelctl", MSG_EVENT_UPLOAD_STATUS, -1);
        publish(MSG_TXR_FILE_EXP_START, nullptr, 0);
    } else if (strcmp(text, "done") == 0) {
        exportInProgress = 0;
        publish(MSG_TXR_FILE_EXP_DONE, nullptr, 0);
    } else {
        zlog_error(cat, "unknown file export status (%.64s)!!", text);
    }
}

void handleEventsDone(const char *text)
{
    if (strcmp(text, "critical") == 0) {
        publish(MSG_TXR_CRIT_EVENTS_DONE, nullptr, 0);
    } else if (strcmp(text, "routine") == 0) {
        send_int_msg_to_subsc(MSG_TXR_EVENTS_DONE, 0);
    } else {
        zlog_error(cat, "unknown events export done type (%.64s)!!", text);
    }
}

void handleDeviceStatus()
{
    char text[32];
    // Charge state 1, battery 80 and 75 percent free give the text 1,80,75. The three figures and
    // commas need at most 19 characters, so the buffer cannot overflow.
    int n = snprintf(text, sizeof text, "%d,%d,%u", chargeState.load(), getBatteryPercent(),
                     static_cast<unsigned>(storageFreePercent.load()));
    zlog_notice(cat, "Payload OK, sending STX and status : %s", text);
    sendSerialTxPacket(DEVICE_STATUS, text, static_cast<size_t>(n));
}

void handleWifiMac()
{
    // At most 17 characters, the length of six hexadecimal pairs with colons. Without the
    // configuration the reply has no payload.
    std::string mac = usbCfg ? std::string(usbCfg->macAddressText, strnlen(usbCfg->macAddressText, 17)) : "";
    zlog_notice(cat, "Payload OK, sending STX and wlan mac : %s", mac.c_str());
    sendSerialTxPacket(GET_WIFI_MAC, mac.data(), mac.size());
}

// serialExecutePayload: payload is NUL-terminated at length.
void serialExecutePayload(uint16_t command, const char *payload, size_t length)
{
    zlog_notice(cat, "%s, Received command: %s (0x%x)", "serialExecutePayload", getSerialCommand(command), command);
    // rxLock is held throughout, so the frame timeout and the clean-up wait until the handler
    // returns.
    switch (command) {
    case GO_TO_MASS_STORAGE:
    case GO_TO_READ_ONLY_MS:
        handleMassStorageMode(command);
        break;
    case SET_DATE_TIME:
        handleSetDateTime(payload);
        break;
    case GO_TO_COMPOSITE:
        handleComposite();
        break;
    case ASSOCIATE_WIFI:
        handleAssociateWifi(payload, length);
        break;
    case EVT_MFD:
        // Measured with strlen, not length: text after an inner NUL is left out, and the
        // terminating NUL is sent along.
        publish(MSG_EVENT_MFD, payload, strlen(payload) + 1);
        break;
    case SHUT_DOWN:
        runProgram({"/sbin/poweroff"});
        break;
    case FILE_EXP_STATUS:
        handleFileExportStatus(payload);
        break;
    case EVTS_XFER_DONE:
        handleEventsDone(payload);
        break;
    case DEVICE_STATUS:
        handleDeviceStatus();
        break;
    case GET_WIFI_MAC:
        handleWifiMac();
        break;
    case DECRYPTED_PAYLOAD:
    case ENCRYPTED_PAYLOAD:
    case DECRYPTION_FAILURE:
    case KEY_MATCH_SUCCESS:
    case KEY_MATCH_FAILURE:
        handleHandshakeCommand(command, payload, length);
        break;
    default:
        zlog_error(cat, "Unknown serial command 0x%08x", command);
        resetEncryptedHandshakeProtocol();
        break;
    }
}

// A complete frame (rxLock held): NAK, or ACK (not for DEVICE_STATUS) and
// the handler.
void completeFrame()
{
    if (serialValidatePayload() != 0) {
        zlog_notice(cat, "Payload bad, sending NAK");
        serialTxControlChar(SERIAL_NAK);
    } else {
        // DEVICE_STATUS is answered by its own reply frame in place of an ACK. For other commands
        // the ACK goes out before the handler runs, and so before any reply it sends.
        if (rx.command != DEVICE_STATUS) {
            zlog_notice(cat, "Received Payload OK, sending auto-ACK for command: %s (0x%x)",
                        getSerialCommand(rx.command), rx.command);
            serialTxControlChar(SERIAL_ACK);
        }
        std::vector<uint8_t> payload;
        payload.swap(rx.payload);
        // A frame with length 0 never filled the vector, but the handlers still need a NUL to stop
        // at.
        if (payload.empty())
            payload.push_back(0);
        serialExecutePayload(rx.command, reinterpret_cast<const char *>(payload.data()), rx.length);
    }
    rx.payload.clear();
    rx.payload.shrink_to_fit();
}

// serialRxProcess (rxLock held).
void serialRxProcess(const uint8_t *bytes, size_t n)
{
    // Leftover bytes come first, so a split field reads as if it had arrived whole: two CRC bytes
    // carried over and two new ones make the four.
    std::vector<uint8_t> work;
    work.swap(rx.carry);
    work.insert(work.end(), bytes, bytes + n);
    size_t i = 0;
    for (;;) {
        int state = serialGetState();
        // COMPLETE needs no further byte, so it must run even when the buffer is used up;
        // otherwise a frame that ends with the chunk would wait for the next one.
        if (i >= work.size() && state != SERIAL_STATE_COMPLETE)
            return;
        size_t left = work.size() - i;
        switch (state) {
        case SERIAL_STATE_STX:
            // Bytes before an STX are skipped one by one, without a reset.
            if (work[i++] == SERIAL_STX) {
                restartTimer();
                serialBumpState();
            }
            break;
        case SERIAL_STATE_SIG1:
        case SERIAL_STATE_SIG2:
        case SERIAL_STATE_SIG3:
            if (work[i++] == kSignature[state - SERIAL_STATE_SIG1]) {
                restartTimer();
                serialBumpState();
            } else {
                // The state is now 0, so if bytes remain, the next turn ends in the default case
                // and drops them; the search for STX resumes with the next chunk.
                resetSerialRx();
            }
            break;
        case SERIAL_STATE_COMMAND:
        case SERIAL_STATE_LENGTH:
        case SERIAL_STATE_CRC: {
            size_t need = state == SERIAL_STATE_CRC ? 4 : 2;
            if (left < need) {
                rx.carry.assign(work.begin() + static_cast<long>(i), work.end());
                return;
            }
            if (state == SERIAL_STATE_COMMAND)
                rx.command = le16(&work[i]);
            else if (state == SERIAL_STATE_LENGTH)
                rx.length = le16(&work[i]);
            else
                rx.crc = le32(&work[i]);
            i += need;
            restartTimer();
            // With length 0 the payload state is skipped, as there is no byte to wait for.
            if (state != SERIAL_STATE_CRC)
                serialBumpState();
            else
                serialSetState(rx.length ? SERIAL_STATE_PAYLOAD : SERIAL_STATE_COMPLETE);
            break;
        }
        case SERIAL_STATE_PAYLOAD:
            if (left < rx.length) {
                rx.carry.assign(work.begin() + static_cast<long>(i), work.end());
                return;
            }
            // The payload is all here; without this stop the time spent in a slow handler could
            // count as silence and reset the handshake.
            stopFrameTimer();
            try {
                rx.payload.assign(work.begin() + static_cast<long>(i), work.begin() + static_cast<long>(i + rx.length));
                // The extra NUL lets handlers read the payload as text; rx.length does not count
                // it.
                rx.payload.push_back(0);
            } catch (const std::bad_alloc &) {
                zlog_error(cat, "Could not alloc space for serial payload");
                resetSerialRx();
                break;
            }
            i += rx.length;
            serialSetState(SERIAL_STATE_COMPLETE);
            break;
        case SERIAL_STATE_COMPLETE:
            completeFrame();
            if (serialGetState() == SERIAL_STATE_DONE) {
                resetSerialRx();
                return;
            }
            // Remaining bytes may hold another frame, so the search for STX goes on in this
            // buffer; going back to 0 here would drop them.
            if (i < work.size())
                serialSetState(SERIAL_STATE_STX);
            else
                resetSerialRx();
            break;
        default: // 0 after a reset in this buffer, or 10
            resetSerialRx();
            return;
        }
    }
}

// Sleeps up to d, ending early once the threads are stopped or the
// receiver has left state 0.
void enqSleep(Ms d)
{
    auto &clock = zel::GetClock();
    auto end = clock.Now() + d;
    while (!stopRequested && !heardBase && serialGetState() == SERIAL_STATE_IDLE) {
        auto now = clock.Now();
        if (now >= end)
            return;
        // Short slices let the loop notice a stop or the base early. The added 1 ms makes up for
        // the truncating cast: with 0.4 ms left it gives 0, and the loop would spin.
        clock.SleepFor(std::min(Ms(20), std::chrono::duration_cast<Ms>(end - now) + Ms(1)));
    }
}

void serialTx()
{
    zlog_notice(cat, "%s thread starting", "serialTx");
    serialSetState(SERIAL_STATE_IDLE);
    while (!stopRequested && !heardBase && serialGetState() == SERIAL_STATE_IDLE) {
        serialTxControlChar(SERIAL_ENQ);
        enqSleep(kEnqTime);
    }
    zlog_notice(cat, "%s thread finished", "serialTx_cleanup");
}

void serialRx()
{
    serialSetState(SERIAL_STATE_IDLE);
    zlog_notice(cat, "%s thread starting", "serialRx");
    uint8_t buf[kReadMax];
    while (!stopRequested && serialGetState() != SERIAL_STATE_DONE) {
        struct pollfd p = {serialFD.load(), POLLIN, 0};
        // The 50 ms limit lets the loop look at stopRequested again on a quiet line.
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
            // hang-up or error: wait for the line or for the stop
            zel::GetClock().SleepFor(Ms(50));
            continue;
        }
        heardBase = true;
        serialRxFeed(buf, static_cast<size_t>(n));
    }
    serialRxCleanup();
}

// stopSerialThread with threadsLock held.
void stopThreadsLocked()
{
    // Both threads are joined before the state is forced to DONE, as each sets IDLE when it
    // starts, and before the port is closed, as they still read and write it. The flag is lowered
    // at the end for the next open.
    stopRequested = true;
    if (txThread.joinable())
        txThread.join();
    if (rxThread.joinable())
        rxThread.join();
    serialSetState(SERIAL_STATE_DONE);
    int fd = serialFD.exchange(-1);
    if (fd >= 0)
        close(fd);
    stopRequested = false;
}

} // namespace

/* ---- frames ---- */

uint32_t serialPayloadCrc(const void *payload, size_t length)
{
    if (length == 0)
        return 0;
    return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef *>(payload), static_cast<uInt>(length)));
}

std::vector<uint8_t> buildSerialFrame(uint16_t command, const void *payload, size_t length)
{
    // The length field has 16 bits; cutting before the CRC is computed keeps both fields in line
    // with the bytes sent.
    if (length > 0xFFFF)
        length = 0xFFFF;
    uint32_t crc = serialPayloadCrc(payload, length);
    // 12 header bytes, numbers low byte first: a payload of 17 bytes makes a 29-byte frame whose
    // length bytes are 0x11, 0x00.
    std::vector<uint8_t> f = {SERIAL_STX, 'z', 'e', 'l',
                              static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
                              static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    auto *p = static_cast<const uint8_t *>(payload);
    if (length)
        f.insert(f.end(), p, p + length);
    return f;
}

const char *getSerialCommand(uint32_t code)
{
    // Codes without the top bit turn into large numbers that the range test catches: 0x000D
    // becomes 0x800D, far beyond the 18 entries.
    uint32_t index = code ^ 0x8000u;
    if (index >= sizeof kCommandNames / sizeof kCommandNames[0])
        return "UNKNOWN";
    return kCommandNames[index];
}

/* ---- receive state ---- */

int serialGetState()
{
    std::lock_guard<std::mutex> g(serialStateLock);
    return serialState;
}

void serialSetState(int state)
{
    std::lock_guard<std::mutex> g(serialStateLock);
    serialState = state;
}

// Relies on the receive states being consecutive from STX to CRC, just as the signature index
// does.
void serialBumpState()
{
    std::lock_guard<std::mutex> g(serialStateLock);
    ++serialState;
}

/* ---- transmit ---- */

int serialTxHandler(const uint8_t *bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // A write may take only part of the frame, and the loop then sends the rest from done. An
        // error other than EINTR gives up with the remainder unsent.
        ssize_t w = write(serialFD.load(), bytes + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // Saved at once, because the logging calls may change errno.
            int err = errno;
            if (err == EAGAIN)
                zlog_warn(cat, "No one is listening to serial port : %s", strerror(err));
            else
                zlog_error(cat, "Error writing to serial port : %s", strerror(err));
            return -err;
        }
        done += static_cast<size_t>(w);
        if (done < n)
            zlog_warn(cat, "Only wrote %zd bytes to serial port. Continue", w);
    }
    return 0;
}

void serialTxControlChar(uint8_t code)
{
    const uint8_t frame[kControlFrameSize] = {code, 'z', 'e', 'l'};
    serialTxHandler(frame, sizeof frame);
}

void sendSerialTxPacket(uint16_t command, const void *payload, size_t length)
{
    std::vector<uint8_t> frame = buildSerialFrame(command, payload, length);
    if (length == 0)
        zlog_notice(cat, "Sending serial command: %s (0x%x), no payload", getSerialCommand(command), command);
    else if (command >= DECRYPTED_PAYLOAD && command <= KEY_MATCH_FAILURE) // handshake texts stay out of the log
        zlog_notice(cat, "Sending serial command: %s (0x%x), payload: '%s', length: %d", getSerialCommand(command),
                    command, "<hidden>", static_cast<int>(length));
    else
        zlog_notice(cat, "Sending serial command: %s (0x%x), payload: '%.*s', length: %d", getSerialCommand(command),
                    command, static_cast<int>(length), static_cast<const char *>(payload), static_cast<int>(length));
    serialTxHandler(frame.data(), frame.size());
}

/* ---- receive ---- */

void serialRxFeed(const uint8_t *bytes, size_t n)
{
    std::lock_guard<std::mutex> g(rxLock);
    {
        // Only state 0 is moved on. A machine in mid-frame continues where it was, and DONE stays,
        // so bytes arriving after the end of the phase are discarded.
        std::lock_guard<std::mutex> s(serialStateLock);
        if (serialState == SERIAL_STATE_IDLE)
            serialState = SERIAL_STATE_STX;
    }
    if (!rx.timer)
        rx.timer = createTimer(timerSerialTimeoutExpired);
    restartTimer();
    serialRxProcess(bytes, n);
}

void serialRxTimeout()
{
    std::lock_guard<std::mutex> g(rxLock);
    // If the timer fired at 2000 ms but a byte had moved the deadline to 2100, the frame is still
    // alive and nothing is reset.
    if (!rx.timing || zel::GetClock().Now() < rx.deadline)
        return; // restarted or stopped since it fired
    zlog_warn(cat, "Serial timeout expired. Restarting state machine");
    resetEncryptedHandshakeProtocol();
    resetSerialRx();
}

void serialRxCleanup()
{
    camTimer_t timer;
    {
        std::lock_guard<std::mutex> g(rxLock);
        zlog_notice(cat, "%s thread finished", "serialRx_cleanup");
        resetEncryptedHandshakeProtocol();
        resetSerialRx();
        // Taken out under the lock, so that a later feed creates a new timer instead of using the
        // deleted one.
        timer = rx.timer;
        rx.timer = nullptr;
    }
    if (timer)
        deleteTimer(timer); // outside rxLock: waits for a running callback
}

/* ---- port and threads ---- */

int handleSerialOpen()
{
    std::lock_guard<std::mutex> g(threadsLock);
    stopThreadsLocked(); // an earlier phase's threads and port, if any
    std::string path = zel::RootPath(kSerialDevice);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "%s: Could not open %s, %s", "handleSerialOpen", kSerialDevice, strerror(errno));
        return -1;
    }
    struct termios tio = {};
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // Raw mode, because frames are binary and line editing or CR and LF translation would change
    // their bytes.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    // The threads read the descriptor and the flags, so these are set before the threads start.
    serialFD = fd;
    stopRequested = false;
    heardBase = false;
    serialSetState(SERIAL_STATE_IDLE); // not the 10 of an earlier phase
    rxThread = std::thread(serialRx);
    txThread = std::thread(serialTx);
    return 0;
}

void stopSerialThread()
{
    // The main loop and the key thread both come here; the lock makes the second caller wait and
    // then find the threads already joined.
    std::lock_guard<std::mutex> g(threadsLock);
    stopThreadsLocked();
}

bool serialPortOpen()
{
    return serialFD.load() >= 0;
}
