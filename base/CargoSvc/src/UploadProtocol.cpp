// Upload protocol framing and messages; see UploadProtocol.h.
#include "uploadproto/UploadProtocol.h"

#include "zelsys/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Marks where one message ends in a text that may hold several; write_socket cuts the text behind
// each of these tags.
constexpr char kMsgEnd[] = "</msg>";
constexpr size_t kMsgEndLen = sizeof kMsgEnd - 1;

// poll for one event: >0 ready, 0 timed out, <0 error.
int WaitFd(int fd, short events, int ms)
{
    // A signal restarts the poll with the full time, so ms bounds the wait since the last
    // interruption. Error and hang-up events also count as ready; the caller's next recv or
    // sendmsg then reports the actual error.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Reads exactly n bytes, waiting while the frame trickles in. n, or -1
// (errno ECONNRESET when the peer closed, ETIMEDOUT when it stalled).
ssize_t RecvExact(int fd, char *p, size_t n)
{
    // Tries recv first and polls only when the socket has nothing to give. The stall time
    // therefore applies to each gap between pieces and not to the whole read: a slow frame is
    // accepted as long as bytes keep coming. With n of 0 nothing is read and 0 is returned.
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int w = WaitFd(fd, POLLIN, kFrameStallMs);
        if (w == 0)
            errno = ETIMEDOUT;
        if (w <= 0)
            return -1;
    }
    return static_cast<ssize_t>(n);
}

// The texts are the inverse of proto_version_from_string for the listed versions. Every other
// value, listed in the enum or not, becomes "ERROR", which msg_begin would then send as the
// protocolVersion.
const char *VersionText(int32_t v)
{
    switch (v) {
    case PROTO_VERSION_1_0: return "1.0";
    case PROTO_VERSION_2_0: return "2.0";
    case PROTO_VERSION_2_1: return "2.1";
    case PROTO_VERSION_2_2: return "2.2";
    case PROTO_VERSION_2_3: return "2.3";
    case PROTO_VERSION_3_0: return "3.0";
    default: return "ERROR";
    }
}

// Null becomes an empty heap string, so the result can be freed in either case.
char *Dup(const char *s)
{
    return strdup(s ? s : "");
}

// Element text set from a heap copy the element owns.
void SetText(ezxml_t e, const char *text)
{
    ezxml_set_txt(e, Dup(text));
    ezxml_set_flag(e, EZXML_OWN_TEXT);
}

// Rewrites every '"' between "<xmlFile>" and "</xmlFile>" as "&quot;".
char *QuoteXmlFile(char *text)
{
    // Takes over the heap text: the result is either the same pointer or a new block with the old
    // one freed, so callers must go on with the returned pointer only. A text without the element
    // comes back unchanged; null, or a failed allocation, gives null.
    if (!text)
        return nullptr;
    static const char open[] = "<xmlFile>";
    static const char close[] = "</xmlFile>";
    char *start = strstr(text, open);
    if (!start)
        return text;
    start += sizeof open - 1;
    char *end = strstr(start, close);
    if (!end)
        return text;
    // The quotes are counted first so that the new block can be allocated once at its final size.
    size_t quotes = 0;
    for (const char *p = start; (p = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)))); p++)
        quotes++;
    if (!quotes)
        return text;
    size_t len = strlen(text);
    // Each quote grows from one character to six, hence five extra per quote. For a"b between the
    // tags, 3 characters become 8: a&quot;b. The last byte is for the terminator.
    char *out = static_cast<char *>(malloc(len + 5 * quotes + 1));
    if (!out) {
        free(text);
        return nullptr;
    }
    size_t head = static_cast<size_t>(start - text);
    memcpy(out, text, head);
    char *w = out + head;
    // Copies the run up to the next quote, then the entity in its place, and steps over the quote.
    // The run after the last quote reaches up to end, which finishes the loop.
    for (const char *p = start; p < end;) {
        const char *q = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
        size_t run = static_cast<size_t>((q ? q : end) - p);
        memcpy(w, p, run);
        w += run;
        p += run;
        if (q) {
            memcpy(w, "&quot;", 6);
            w += 6;
            p++;
        }
    }
    size_t tail = len - static_cast<size_t>(end - text);
    // The extra byte carries the terminator over along with the closing tag and the rest.
    memcpy(w, end, tail + 1);
    free(text);
    return out;
}

ezxml_t WithSource(ProtoVersion_t v, const char *req, const char *source)
{
    ezxml_t m = msg_begin(v, req);
    set_attr(m, "source", source);
    return m;
}

char *ReidFile(ProtoVersion_t v, const char *req, const char *reid, const char *file)
{
    ezxml_t m = msg_begin(v, req);
    set_attr(m, "reid", reid);
    set_attr(m, "file", file);
    return msg_end(m);
}

} // namespace

// --- transport and framing ---

int open_client_socket(const char *address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address passes, as inet_pton does not resolve names. The port is
    // range-checked here, before the narrowed value in sa is used.
    if (!address || port < 0 || port > 65535 || inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    // The socket turns non-blocking only after connect, so connect itself can wait for its result.
    // errno is kept across close, which may overwrite it. On success the caller owns the
    // descriptor.
    if (r < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int convert_len_to_7bit(uint32_t len, uint8_t *out)
{
    // Writes seven bits per byte, lowest group first, with the top bit set on each byte but the
    // last. 300 becomes 0xAC 0x02: 300 & 0x7F is 44, with the top bit 0xAC, and 300 >> 7 is 2.
    // Zero still takes one byte, and a 32-bit length takes at most five.
    int n = 0;
    while (len >= 0x80) {
        out[n++] = static_cast<uint8_t>((len & 0x7F) | 0x80);
        len >>= 7;
    }
    out[n++] = static_cast<uint8_t>(len);
    return n;
}

int64_t convert_7bit_to_len(const uint8_t *in, size_t avail, int *count)
{
    // Returns -2 when the bytes end before the length does, so more input can help, and -1 when
    // kMaxLengthBytes bytes all have the top bit set, so it cannot. From 0xAC 0x02 it adds 44 and
    // 2 << 7, which is 300, and sets count to 2.
    int64_t len = 0;
    for (int i = 0; i < kMaxLengthBytes; i++) {
        if (static_cast<size_t>(i) >= avail)
            return -2;
        // Widened before the shift, because the fifth group moves by 28 bits and could leave the
        // range of a 32-bit value.
        len |= static_cast<int64_t>(in[i] & 0x7F) << (7 * i);
        if (!(in[i] & 0x80)) {
            if (count)
                *count = i + 1;
            return len;
        }
    }
    return -1;
}

ssize_t write_socket_impl(int fd, const char *element, size_t len)
{
    // The length on the wire counts the declaration as well as the element, so it is the sum that
    // has to fit in 32 bits.
    if (len > UINT32_MAX - kProtoDeclarationLen) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t prefix[kMaxLengthBytes];
    int plen = convert_len_to_7bit(static_cast<uint32_t>(len + kProtoDeclarationLen), prefix);
    // Prefix, declaration and element go out from where they lie, without being copied together.
    // sendmsg only reads the buffers, which is why the const_casts do no harm.
    iovec iov[3] = {{prefix, static_cast<size_t>(plen)},
                    {const_cast<char *>(kProtoDeclaration), kProtoDeclarationLen},
                    {const_cast<char *>(element), len}};
    const size_t total = static_cast<size_t>(plen) + kProtoDeclarationLen + len;
    size_t sent = 0;
    iovec *cur = iov;
    size_t left = 3;
    // Continue a short write until the whole frame is out.
    while (sent < total) {
        msghdr mh{};
        mh.msg_iov = cur;
        mh.msg_iovlen = left;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise the SIGPIPE signal could
        // end the process.
        ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            int w = WaitFd(fd, POLLOUT, kFrameStallMs);
            if (w == 0)
                errno = ETIMEDOUT;
            if (w <= 0)
                return -1;
            continue;
        }
        sent += static_cast<size_t>(r);
        size_t k = static_cast<size_t>(r);
        // Steps over the buffers that went out whole, then trims the one cut in the middle. With
        // buffers of 2, 40 and 100 bytes and 50 sent, k falls to 48 and then 8, so the next call
        // starts 8 bytes into the third with 92 left.
        while (left && k >= cur->iov_len) {
            k -= cur->iov_len;
            cur++;
            left--;
        }
        if (left) {
            cur->iov_base = static_cast<char *>(cur->iov_base) + k;
            cur->iov_len -= k;
        }
    }
    // The count includes prefix and declaration, so it is larger than len.
    return static_cast<ssize_t>(total);
}

ssize_t write_socket(int fd, const char *text)
{
    // Sends each message of the text in a frame of its own. Anything behind the last end tag is
    // not sent, and a text without an end tag, such as a self-closed <msg/>, sends nothing and
    // returns 0. If a frame fails, the ones before it have already gone out.
    if (!text)
        return 0;
    ssize_t total = 0;
    const char *pos = text;
    for (const char *end = strstr(pos, kMsgEnd); end; end = strstr(pos, kMsgEnd)) {
        size_t len = static_cast<size_t>(end - pos) + kMsgEndLen;
        ssize_t r = write_socket_impl(fd, pos, len);
        if (r < 0)
            return r;
        total += r;
        pos += len;
    }
    return total;
}

ssize_t read_socket(int fd, char *buf, size_t size, uint64_t *bodyLength)
{
    // Returns the body length, -1 with errno set, -2 for a length prefix that never ends, or -3
    // for a body that does not fit. A socket with nothing to read gives -1 with EAGAIN, while a
    // closed peer gives ECONNRESET, so 0 can only mean an empty body.
    uint8_t prefix[kMaxLengthBytes];
    ssize_t n;
    do {
        // Only peeks, because the bytes behind a short prefix already belong to the body. Once the
        // prefix is decoded, just its count bytes are taken off the socket.
        n = recv(fd, prefix, sizeof prefix, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n == 0) {
        errno = ECONNRESET;
        return -1;
    }
    int count = 0;
    int64_t len = convert_7bit_to_len(prefix, static_cast<size_t>(n), &count);
    if (len == -1)
        return -2;
    if (len == -2) {
        // The prefix itself is split: take what is there, await the rest.
        size_t have = static_cast<size_t>(n);
        if (RecvExact(fd, reinterpret_cast<char *>(prefix), have) < 0)
            return -1;
        // One byte at a time, so that no body byte is swallowed. The loop stays inside prefix:
        // when the array is full, the decoder answers with a length or -1, but no longer with -2.
        while (len == -2) {
            if (RecvExact(fd, reinterpret_cast<char *>(prefix) + have, 1) < 0)
                return -1;
            len = convert_7bit_to_len(prefix, ++have, &count);
        }
        if (len == -1)
            return -2;
    } else if (RecvExact(fd, reinterpret_cast<char *>(prefix), static_cast<size_t>(count)) < 0) {
        return -1;
    }
    // The body needs room for a terminator, so a 4096-byte buffer takes at most 4095. At this
    // point the prefix has been consumed and the body is still unread in the socket; bodyLength
    // tells the caller how much that is.
    if (static_cast<uint64_t>(len) >= size) {
        if (bodyLength)
            *bodyLength = static_cast<uint64_t>(len);
        return -3;
    }
    if (len > 0 && RecvExact(fd, buf, static_cast<size_t>(len)) < 0)
        return -1;
    buf[len] = '\0';
    return static_cast<ssize_t>(len);
}

// --- envelope and texts ---

void set_attr(ezxml_t e, const char *name, const char *value)
{
    // Quietly does nothing on a null element, name or value. The message builders rely on this:
    // they need no check after a failed msg_begin, and an optional value that is null leaves its
    // attribute out.
    if (!e || !name || !value)
        return;
    // The flag marks name and value as heap copies belonging to the element, so callers may pass
    // buffers that do not outlive the call, as set_int_attr does.
    ezxml_set_flag(e, EZXML_OWN_ATTR);
    ezxml_set_attr(e, strdup(name), strdup(value));
}

void set_int_attr(ezxml_t e, const char *name, int32_t value)
{
    // The longest value, -2147483648, needs 11 characters and a terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    set_attr(e, name, buf);
}

void set_int64_attr(ezxml_t e, const char *name, int64_t value)
{
    // The longest 64-bit value has 20 characters including the sign, plus the terminator.
    char buf[24];
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    set_attr(e, name, buf);
}

ezxml_t msg_begin(ProtoVersion_t version, const char *req)
{
    ezxml_t m = ezxml_new("msg");
    if (!m)
        return nullptr;
    // The stamp is in UTC, as the trailing Z says. If the conversion fails, stamp stays empty and
    // the message still goes out with an empty time.
    time_t now = zel::Clock::Wall::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    char stamp[32] = "";
    if (gmtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%FT%TZ", &tm);
    set_attr(m, "req", req);
    set_attr(m, "time", stamp);
    set_attr(m, "protocolVersion", VersionText(version));
    return m;
}

char *msg_end(ezxml_t msg)
{
    // Consumes the tree, so msg must not be used afterwards. The text is on the heap and belongs
    // to the caller. Null passes through, which lets a failed msg_begin surface as a null result.
    if (!msg)
        return nullptr;
    char *text = ezxml_toxml(msg);
    ezxml_free(msg);
    return text;
}

bool proto_msg_is_type(xmldoc *doc, const char *name)
{
    const char *req = doc ? xml_get_attr(doc, "req") : nullptr;
    return req && name && strcmp(req, name) == 0;
}

const char *proto_version_string(int32_t version)
{
    return VersionText(version);
}

ProtoVersion_t proto_version_from_string(const char *text)
{
    // Tested from left to right, so a shorter string stops at its terminator before anything
    // behind it is read. Characters after the third are ignored.
    if (!text || text[0] < '0' || text[0] > '9' || text[1] != '.' || text[2] < '0' || text[2] > '9')
        return PROTO_VERSION_UNKNOWN;
    // "2.3" gives 2 * 100 + 3 = 203. A number up to 3.0 without an enum name is still returned as
    // it is, and VersionText shows it as "ERROR".
    int v = (text[0] - '0') * 100 + (text[2] - '0');
    return v > PROTO_VERSION_3_0 ? PROTO_VERSION_TOO_NEW : static_cast<ProtoVersion_t>(v);
}

const char *error_string(int32_t error)
{
    // Indexed by the error number, so the order of the names must follow the numeric values of the
    // error codes.
    static const char *const names[] = {
        "ERROR_NONE",          "ERROR_WRONG_MSG",     "ERROR_PARSE_ERR",          "ERROR_INCOMPLETE",
        "ERROR_TRANSFER_ERR",  "ERROR_FILE_FAILURE",  "ERROR_MSG_UNHANDLED",      "ERROR_PARAMETER_MISMATCH",
        "ERROR_TRANSMISSION_ERR", "ERROR_GENERIC_FAILURE", "ERROR_INVALID_EVENT",
    };
    if (error < 0 || static_cast<size_t>(error) >= sizeof names / sizeof names[0])
        return "ERROR_UNKNOWN";
    return names[error];
}

void proto_copy(char *dst, size_t size, const char *src)
{
    if (!dst || !size)
        return;
    // Cuts the text to size - 1 characters and always terminates it: with size 4, "abcdef" becomes
    // "abc". strnlen keeps a long source from being scanned beyond what is copied.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

int32_t proto_atoi(const char *text)
{
    if (!text)
        return 0;
    // Parsed in 64 bits and then clamped, so an oversized number ends at the nearest 32-bit limit
    // and does not wrap. Text that does not start with a number gives 0, and "12ab" gives 12.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// --- requests from the server ---

int proto_msg_parse_ok_ack(xmldoc *doc, ProtoVersion_t *serverVersion)
{
    if (!proto_msg_is_type(doc, "OK_ACK"))
        return 1;
    // The version is optional: without the attribute the message is still accepted and
    // serverVersion keeps its old value.
    const char *v = xml_get_attr(doc, "protocolVersion");
    if (v && serverVersion)
        *serverVersion = proto_version_from_string(v);
    return 0;
}

int proto_msg_parse_get_event_list(xmldoc *doc)
{
    return proto_msg_is_type(doc, "GET_EVENT_LIST") ? 0 : 1;
}

// A request with one required attribute copied into buf.
static int ParseOne(xmldoc *doc, const char *req, const char *attr, char *buf, size_t size)
{
    // Return codes shared by the request parsers: 0 for success, 1 for a message of another type,
    // 2 for a missing attribute. A value longer than the buffer is cut and still counts as
    // success.
    if (!proto_msg_is_type(doc, req))
        return 1;
    const char *v = xml_get_attr(doc, attr);
    if (!v)
        return 2;
    proto_copy(buf, size, v);
    return 0;
}

int proto_msg_parse_next_event(xmldoc *doc, char *reid, size_t reidSize)
{
    return ParseOne(doc, "NEXT_EVENT", "reid", reid, reidSize);
}

int proto_msg_parse_get_file(xmldoc *doc, char *file, size_t fileSize, char *path, size_t pathSize)
{
    int r = ParseOne(doc, "GET_FILE", "file", file, fileSize);
    if (r)
        return r;
    // file has already been filled at this point, so a result of 2 does not mean that the buffers
    // are untouched.
    const char *p = xml_get_attr(doc, "path");
    if (!p)
        return 2;
    proto_copy(path, pathSize, p);
    return 0;
}

int proto_msg_parse_event_complete(xmldoc *doc, char *reid, size_t reidSize)
{
    return ParseOne(doc, "EVENT_XFER_COMPLETE", "reid", reid, reidSize);
}

int proto_msg_parse_done(xmldoc *doc, int64_t now, int64_t *deadline)
{
    if (!proto_msg_is_type(doc, "DONE"))
        return 1;
    const char *d = xml_get_attr(doc, "duration");
    // The duration is multiplied by 60 and added to now: with now at 1000, "5" gives 1300. The
    // cast to 64 bits comes before the product, which could overflow 32 bits. Without a duration
    // the old deadline stays.
    if (d && deadline)
        *deadline = now + static_cast<int64_t>(proto_atoi(d)) * 60;
    return 0;
}

int proto_msg_parse_update_software(xmldoc *doc, char *path, size_t pathSize, char *file, size_t fileSize)
{
    int r = ParseOne(doc, "UPDATE_SOFTWARE", "path", path, pathSize);
    if (r)
        return r;
    const char *f = xml_get_attr(doc, "file");
    if (!f)
        return 2;
    proto_copy(file, fileSize, f);
    return 0;
}

int proto_msg_parse_update_configuration(xmldoc *doc, char *message, size_t messageSize)
{
    return ParseOne(doc, "UPDATE_CONFIGURATION", "message", message, messageSize);
}

int proto_msg_parse_set_status_int(xmldoc *doc, int32_t *interval)
{
    if (!proto_msg_is_type(doc, "SET_STATUS_INTERVAL"))
        return 1;
    const char *v = xml_get_attr(doc, "interval");
    if (!v)
        return 2;
    if (interval)
        *interval = proto_atoi(v);
    return 0;
}

int proto_msg_parse_update_datetime(xmldoc *doc, char *time, size_t timeSize)
{
    return ParseOne(doc, "UPDATE_DATETIME", "time", time, timeSize);
}

// --- answers of the device ---

ezxml_t xml_create_ok_base(ProtoVersion_t v)
{
    if (v >= PROTO_VERSION_3_0)
        return nullptr;
    if (v < PROTO_VERSION_2_3)
        return msg_begin(v, "OK");
    // A 2.3 device answers in the 2.2 format and names its real version in an extra attribute.
    // Below 2.3 the attribute is missing, and from 3.0 on there is no such message, so the result
    // is null.
    ezxml_t m = msg_begin(PROTO_VERSION_2_2, "OK");
    set_attr(m, "maxSupportedProtocolVersion", VersionText(v));
    return m;
}

static ezxml_t OkIdentity(const client_identity *id)
{
    ezxml_t m = xml_create_ok_base(id->version);
    set_attr(m, "configVersion", id->configVersion);
    set_attr(m, "softwareVersion", id->softwareVersion);
    set_attr(m, "source", id->source);
    set_attr(m, "dvr", id->dvr);
    set_attr(m, "uid", id->uid);
    return m;
}

char *xml_create_ok_extended(const client_identity *id)
{
    return id ? msg_end(OkIdentity(id)) : nullptr;
}

char *xml_create_ok_23(const client_identity *id)
{
    if (!id)
        return nullptr;
    ezxml_t m = OkIdentity(id);
    set_int_attr(m, "deviceType", id->deviceType);
    // Only the value 1 counts as available; any other number is reported as "false".
    set_attr(m, "availableForCheckout", id->availableForCheckout == 1 ? "true" : "false");
    return msg_end(m);
}

char *xml_create_event_list(ProtoVersion_t v, const char *source, const char *(*next)(void *ctx, int index),
                            void *ctx)
{
    ezxml_t m = WithSource(v, "EVENT_LIST", source);
    if (!m)
        return nullptr;
    ezxml_t events = ezxml_add_child(m, "events", 0);
    // Asks for entries 0, 1, 2 and so on until next returns null; a null next gives an empty list.
    // The text is copied before the following call, so the callback may reuse one buffer.
    for (int i = 0; next && events; i++) {
        const char *reid = next(ctx, i);
        if (!reid)
            break;
        ezxml_t e = ezxml_add_child(events, "event", 0);
        if (e)
            SetText(e, reid);
    }
    return msg_end(m);
}

char *xml_create_event(ProtoVersion_t v, const char *source, const char *reid, const char *description)
{
    // Null stands for an event that cannot be described and yields INVALID_EVENT; an empty
    // description is still sent as an EVENT.
    if (!description)
        return xml_create_invalid_event(v, reid);
    ezxml_t m = WithSource(v, "EVENT", source);
    if (!m)
        return nullptr;
    set_attr(m, "reid", reid);
    ezxml_t f = ezxml_add_child(m, "xmlFile", 0);
    if (f)
        SetText(f, description);
    // The quotes are replaced in the finished text. Done before, the & of each &quot; would itself
    // be escaped when ezxml writes the element.
    return QuoteXmlFile(msg_end(m));
}

char *xml_create_invalid_event(ProtoVersion_t v, const char *reid)
{
    ezxml_t m = msg_begin(v, "INVALID_EVENT");
    set_attr(m, "reid", reid);
    return msg_end(m);
}

char *xml_create_file_complete(ProtoVersion_t v, const char *reid, const char *file)
{
    return ReidFile(v, "FILE_COMPLETE", reid, file);
}

char *xml_create_file_not_available(ProtoVersion_t v, const char *reid, const char *file)
{
    return ReidFile(v, "FILE_NOT_AVAILABLE", reid, file);
}

char *xml_create_event_ack(ProtoVersion_t v, const char *reid)
{
    ezxml_t m = msg_begin(v, "EVENT_XFER_ACK");
    set_attr(m, "reid", reid);
    return msg_end(m);
}

static char *OneAttr(ProtoVersion_t v, const char *req, const char *name, const char *value)
{
    ezxml_t m = msg_begin(v, req);
    set_attr(m, name, value);
    return msg_end(m);
}

char *xml_create_software_update_confirm(ProtoVersion_t v, const char *version)
{
    return OneAttr(v, "SOFTWARE_UPDATE_CONFIRM", "version", version);
}

char *xml_create_software_update_error(ProtoVersion_t v)
{
    return OneAttr(v, "SOFTWARE_UPDATE_ERROR", "message", "Upgrade rejected");
}

char *xml_create_config_update_confirm(ProtoVersion_t v, const char *configVersion)
{
    return OneAttr(v, "CONFIGURATION_UPDATE_CONFIRM", "configVersion", configVersion);
}

char *xml_create_config_update_error(ProtoVersion_t v)
{
    return OneAttr(v, "CONFIGURATION_UPDATE_ERROR", "message", "Configuration not supported");
}

char *xml_create_status_int_confirm(ProtoVersion_t v, const char *source)
{
    return OneAttr(v, "SET_STATUS_INTERVAL_CONFIRM", "source", source);
}

char *xml_create_datetime_update_confirm(ProtoVersion_t v, const char *source)
{
    return OneAttr(v, "DATETIME_UPDATE_CONFIRM", "source", source);
}

char *xml_create_status_msg(ProtoVersion_t v, const char *source, const client_status *s)
{
    if (!s)
        return nullptr;
    ezxml_t m = WithSource(v, "STATUS", source);
    if (!m)
        return nullptr;
    set_int_attr(m, "batChargePct", s->batChargePct);
    set_int_attr(m, "chargedState", s->chargedState);
    set_int_attr(m, "freeStoragePct", s->freeStoragePct);
    set_int_attr(m, "eventsTransferred", s->eventsTransferred);
    set_int_attr(m, "eventsTotal", s->eventsTotal);
    set_int64_attr(m, "bytesTransferred", s->bytesTransferred);
    set_int64_attr(m, "bytesTotal", s->bytesTotal);
    // The same number goes out as deviceType from 2.3 up to but not including 3.0, and as unitType
    // for every other version.
    bool v23 = v >= PROTO_VERSION_2_3 && v < PROTO_VERSION_3_0;
    set_int_attr(m, v23 ? "deviceType" : "unitType", s->deviceType);
    set_attr(m, "RoomID", s->roomId);
    set_attr(m, "StationID", s->stationId);
    set_int_attr(m, "SlotID", s->slotId);
    return msg_end(m);
}
