// Framing of the upload protocol: a length in 7-bit groups (least
// significant first, bit 7 set on every byte but the last, at most 5
// bytes), then that many bytes of XML. One frame per message file.
#include "offloadd.h"

#include "camcore.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxRetries = 200;
constexpr int kRetryPauseMs = 10;

// Waits up to ms (real time) for the socket to become ready for events.
void pauseOn(int sock, short events, int ms)
{
    struct pollfd p = {sock, events, 0};
    poll(&p, 1, ms);
}

// Waits up to one second on the clock seam for the socket to be readable:
// 1 readable, 0 not, -1 error.
int waitReadable(int sock)
{
    zel::Clock &clock = zel::GetClock();
    auto deadline = clock.Now() + std::chrono::seconds(1);
    for (;;) {
        struct pollfd p = {sock, POLLIN, 0};
        int rc = poll(&p, 1, 5);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc > 0)
            return 1;
        if (clock.Now() >= deadline)
            return 0;
    }
}

// One read of up to len bytes: the count (> 0); -2 at the end of the
// stream; -1 after an error or kMaxRetries reads that would block (the
// count kept in retries across the reads of one message).
int readSome(int sock, void *buf, size_t len, int &retries, const char *errorFormat)
{
    for (;;) {
        ssize_t n = read(sock, buf, len);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return -2;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            zlog_error(cat, errorFormat, errno, strerror(errno));
            return -1;
        }
        if (++retries >= kMaxRetries) {
            zlog_error(cat, "Max read retry count reached!");
            return -1;
        }
        pauseOn(sock, POLLIN, kRetryPauseMs);
    }
}

// Reads and drops len bytes of a frame body, counting them in dropped.
// Unlike a stored body, which may wait kMaxRetries times in all, a discard
// only gives up after kMaxRetries waits in a row without data. 0 all
// dropped; -2 at the end of the stream; -1 after an error or such a stall.
int discardBody(int sock, uint64_t len, uint64_t &dropped)
{
    std::vector<char> scratch(65536);
    while (dropped < len) {
        int retries = 0;
        uint64_t left = len - dropped;
        size_t want = left < scratch.size() ? static_cast<size_t>(left) : scratch.size();
        int rc = readSome(sock, scratch.data(), want, retries, "read error: %d - %s\n");
        if (rc <= 0)
            return rc;
        dropped += static_cast<uint64_t>(rc);
    }
    return 0;
}

// A frame given up partway: where the next one begins is unknown.
int leftPartlyRead(uint64_t length, uint64_t got)
{
    zlog_error(cat, "message of %llu bytes left partly read after %llu bytes, connection out of step",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(got));
    return TXR_OUT_OF_STEP;
}

} // namespace

int encodeFrameLength(uint32_t len, uint8_t out[5])
{
    int n = 0;
    do {
        uint8_t b = len & 0x7F;
        len >>= 7;
        out[n++] = static_cast<uint8_t>(len ? b | 0x80 : b);
    } while (len && n < 5);
    return n;
}

int feedFrameLength(FrameLength &f, uint8_t b)
{
    if (f.bytes >= 6)
        return FRAME_TOO_LONG;
    f.value |= static_cast<uint64_t>(b & 0x7F) << (7 * f.bytes);
    ++f.bytes;
    if (!(b & 0x80))
        return FRAME_DONE;
    return f.bytes == 6 ? FRAME_TOO_LONG : FRAME_MORE; // a sixth continuation byte

}

int Txr_SendMessage(int sock, const char *path)
{
    const std::string file = zel::RootPath(path);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        zlog_error(cat, "failed to stat %s", path);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size ? size : 1]);
    if (!buf) {
        zlog_error(cat, "failed to allocate memory to read %s prior to sending on socket", path);
        return -1;
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "failed to open %s for reading: %d - %s", path, errno, strerror(errno));
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            zlog_error(cat, "failed to read %s after %d bytes: %d - %s", path, static_cast<int>(got), errno,
                       strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0) {
            zlog_error(cat, "unexpected EOF while reading %s after reading %d bytes", path, static_cast<int>(got));
            close(fd);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        zlog_error(cat, "failed to close %s after reading: %d- %s", path, errno, strerror(errno));

    uint8_t prefix[5];
    int plen = encodeFrameLength(static_cast<uint32_t>(size), prefix);
    if (write(sock, prefix, static_cast<size_t>(plen)) != plen) {
        zlog_error(cat, "failed to write encoded msg size of %d bytes: %d - %s", plen, errno, strerror(errno));
        return -2;
    }
    size_t sent = 0;
    int retries = 0;
    while (sent < size) {
        ssize_t n = write(sock, buf.get() + sent, size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (++retries < kMaxRetries) {
                pauseOn(sock, POLLOUT, kRetryPauseMs);
                continue;
            }
            zlog_error(cat, "Max write retry count reached!");
        } else if (n == 0) {
            zlog_error(cat, "socket write returned a 0");
        } else {
            zlog_error(cat, "failed to write message: %d - %s", errno, strerror(errno));
        }
        zlog_error(cat, "Failed to send complete message: size = %d, sent = %d", static_cast<int>(size),
                   static_cast<int>(sent));
        return -2;
    }
    return 0;
}

int Txr_GetMessage(int sock, const char *path)
{
    int ready = waitReadable(sock);
    if (ready < 0) {
        zlog_error(cat, "socket select error: %d - %s", errno, strerror(errno));
        return -1;
    }
    if (ready == 0)
        return -1;

    FrameLength f;
    int retries = 0;
    for (;;) {
        uint8_t b;
        int rc = readSome(sock, &b, 1, retries, "read error: %d - %s");
        if (rc == -1 && f.bytes > 0) {
            zlog_error(cat, "message length left partly read after %d bytes, connection out of step", f.bytes);
            return TXR_OUT_OF_STEP;
        }
        if (rc <= 0)
            return rc;
        rc = feedFrameLength(f, b);
        if (rc == FRAME_DONE)
            break;
        if (rc == FRAME_TOO_LONG) {
            zlog_error(cat, "header too long!");
            return -1;
        }
    }
    if (f.value == 0xFFFFFFFFull) {
        zlog_error(cat, "failed to extract the message size\n");
        return -1;
    }
    if (f.value == 0)
        return -1;
    if (f.value > 0x7FFFFFFFull) {
        zlog_error(cat, "message length %llu does not fit in 31 bits, ignored",
                   static_cast<unsigned long long>(f.value));
        return -1;
    }
    // A body over the limit is read past and dropped, so that the next
    // frame is read as a frame; the connection stays.
    if (f.value > kMaxRequestBytes) {
        zlog_error(cat, "message of %llu bytes is over the limit of %u bytes, discarded",
                   static_cast<unsigned long long>(f.value), kMaxRequestBytes);
        uint64_t dropped = 0;
        int rc = discardBody(sock, f.value, dropped);
        if (rc == -1)
            return leftPartlyRead(f.value, dropped);
        return rc == -2 ? -2 : -1;
    }
    size_t len = static_cast<size_t>(f.value);
    std::vector<char> body(len + 1);
    size_t got = 0;
    retries = 0;
    while (got < len) {
        int rc = readSome(sock, body.data() + got, len - got, retries, "read error: %d - %s\n");
        if (rc == -1)
            return leftPartlyRead(f.value, got);
        if (rc <= 0)
            return rc;
        got += static_cast<size_t>(rc);
    }

    const std::string file = zel::RootPath(path);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "failed to open %s: %d - %s", path, errno, strerror(errno));
        return -1;
    }
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd, body.data() + off, len - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            zlog_error(cat, "error writing %s: %d - %s", path, errno, strerror(errno));
            close(fd);
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        zlog_error(cat, "error when closing %s: %d - %s", path, errno, strerror(errno));
        return -1;
    }
    return 0;
}
