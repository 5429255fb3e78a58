// Server bytes through the frame reader, written in pieces whose sizes the
// input chooses, and every body the reader yields through the device-side
// session with stub callbacks: no crash, no read outside a buffer, every
// body exactly as long as its prefix said.
#include "uploadproto/ClientSession.h"
#include "zelsys/clock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Ids served for indexes 0 to 2; any other index gets null, which ends the event list.
const char *const kEvents[] = {"E1", "E2", "E3"};

// Not reset between inputs, so the sequence of upload results carries on from one run to the next.
// Its address also serves as the non-null answer of event_delete.
int counter = 0;

client_callbacks Stubs()
{
    client_callbacks cb{};
    cb.log = [](void *, Error_t, const char *text, const char *detail) {
        // The volatile result keeps the strlen calls, so both texts are really read up to their
        // terminators.
        volatile size_t n = strlen(text) + (detail ? strlen(detail) : 0);
        (void)n;
    };
    cb.update_software = [](void *, const char *, const char *file) -> char * {
        return *file == 'x' ? nullptr : strdup("9.9");
    };
    cb.update_config = [](void *, const char *message) -> char * { return *message ? strdup(message) : nullptr; };
    cb.update_date_time = [](void *, const char *) {};
    cb.event_id = [](void *, int i) -> const char * { return i >= 0 && i < 3 ? kEvents[i] : nullptr; };
    cb.event_xml = [](void *, const char *reid) -> char * {
        return strcmp(reid, "E2") == 0 ? nullptr : strdup("<e a=\"1\">x &amp; \"y\"</e>");
    };
    cb.file_upload = [](void *, ProtoVersion_t, const char *, const char *, upload_done_fn done, void *arg) {
        static const Error_t results[] = {ERROR_NONE, ERROR_TRANSFER_ERR, ERROR_FILE_FAILURE, ERROR_INCOMPLETE};
        // Uploads cycle through the four results. The fourth, ERROR_INCOMPLETE, never calls done
        // and leaves the upload pending; the others complete before this callback returns.
        Error_t r = results[counter++ % 4];
        if (r != ERROR_INCOMPLETE)
            done(r, 10, arg);
    };
    cb.event_delete = [](void *u, const char *reid) -> void * { return reid[0] == 'E' ? &counter : nullptr; };
    return cb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks piece sizes, protocol version and clock step; it is not sent.
    const uint8_t seed = data[0];
    data++;
    size--;

    static zel::ManualClock clock;
    zel::SetClock(&clock);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;

    // The writer sends the bytes in pieces of 1 to 64 bytes, then closes.
    std::thread writer([&] {
        int fd = sv[1];
        size_t at = 0;
        while (at < size) {
            // With seed 10 the first piece has 1 + 10 % 64 = 11 bytes, the next 1 + (10 + 77) % 64
            // = 24, unless fewer remain.
            size_t n = std::min<size_t>(size - at, 1 + (seed + at * 7) % 64);
            ssize_t w = send(fd, data + at, n, MSG_NOSIGNAL);
            if (w > 0) {
                at += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                break;
            }
        }
        // Gives the reader its end of stream; without it the loop below would keep polling an idle
        // socket.
        shutdown(fd, SHUT_WR);
    });

    client_identity id{};
    id.version = (seed & 1) ? PROTO_VERSION_2_3 : PROTO_VERSION_2_1;
    strcpy(id.uid, "SN1");
    client_session *s = create_client_session(&id);
    s->cb = Stubs();
    client_session_set_status(s, [](client_status &st) { st.eventsTotal = 2; });

    char buf[2048];
    for (;;) {
        ssize_t n = read_socket(sv[0], buf, sizeof buf);
        if (n == -1 && errno == EAGAIN) {
            pollfd p{sv[0], POLLIN, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n < 0)
            break;
        // A body may hold zero bytes, so a shorter strlen is fine; a longer one means the
        // terminator is not where the length says.
        if (strlen(buf) > static_cast<size_t>(n))
            abort();
        char *out = client_execute_protocol(s, buf, static_cast<size_t>(n));
        free(out);
        // Steps of 0 to 49 seconds: seed 40 passes the session's initial 30-second interval with
        // each body, seed 50 leaves time standing.
        clock.Advance(std::chrono::seconds(seed % 50));
    }
    // The writer uses this function's locals and sv[1] by reference, so it must end before the
    // sockets close.
    writer.join();
    remove_client_session(s);
    close(sv[0]);
    close(sv[1]);
    zel::SetClock(nullptr);
    return 0;
}
