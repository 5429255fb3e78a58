// Device-side upload session; see ClientSession.h.
#include "uploadproto/ClientSession.h"

#include "zelsys/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the device's end of an XML upload conversation, one pass per call of
// client_execute_protocol. A pass parses the incoming message, if there is one, steps the state
// machine until a state ends it, offers an unconsumed request to the side requests, and adds a
// status message when one is due. Replies are heap strings handed on by ownership and merged into
// one. File transfers go through a callback that reports back through upload_status, so the upload
// result and the status counters sit behind the session's lock. State, REID and retry count are
// used without that lock, so passes on one session must not overlap.
constexpr int kMaxRetries = 5;
// In seconds; it applies until the server sends a status interval of its own.
constexpr int32_t kDefaultStatusInterval = 30;

int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(zel::GetClock().Now().time_since_epoch()).count();
}

// Does nothing when no log hook is set. The detail may be null, as in the upload failure message,
// so a hook has to cope with that.
void Log(client_session *s, Error_t code, const char *text, const char *detail)
{
    if (s->cb.log)
        s->cb.log(s->cb.baseUser, code, text, detail);
}

Error_t UploadResult(client_session *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->uploadResult;
}

// Marks the result as incomplete before the transfer starts, so the state loop cannot take the
// result of the previous file for this one. Without an upload hook the file is reported as failed
// at once, and the session answers that it is not available.
void StartUpload(client_session *s)
{
    {
        // The lock ends with this block because the hook may call upload_status before it returns,
        // and that takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(s->lock);
        s->uploadResult = ERROR_INCOMPLETE;
    }
    if (s->cb.file_upload)
        s->cb.file_upload(s->cb.dvrUser, s->serverVersion, s->file, s->path, upload_status, s);
    else
        upload_status(ERROR_FILE_FAILURE, 0, s);
}

// Appends b to a (both heap or null); returns the joined text.
char *Join(char *a, char *b)
{
    // Both arguments are given up to this function: the caller keeps nothing but the returned
    // pointer, which is null only when both were null.
    if (!a)
        return b;
    if (!b)
        return a;
    size_t la = strlen(a), lb = strlen(b);
    // Two texts of 4 characters need 4 + 4 + 1 = 9 bytes; the copy below takes lb + 1 bytes so
    // that b's terminator comes along.
    char *j = static_cast<char *>(realloc(a, la + lb + 1));
    // A failed realloc leaves a intact, so the first message still goes out and b is dropped.
    if (!j) {
        free(b);
        return a;
    }
    memcpy(j + la, b, lb + 1);
    free(b);
    return j;
}

// The parsed request of one pass, released when the pass ends.
struct Request {
    char *buf = nullptr;
    xmldoc *doc = nullptr;
    // True from a successful parse until a state consumes the request. What is still pending after
    // the state loop goes to the side requests.
    bool pending = false;

    ~Request()
    {
        // The tree goes before the buffer because a tree that ezxml builds from a string can point
        // into that string.
        xml_free(doc);
        free(buf);
    }
    // Whether it parsed: a document with a named root and no syntax error.
    bool Parse(const char *text, size_t len)
    {
        // A private, writable copy: ezxml changes the text while parsing, and the caller's text is
        // const and need not be terminated.
        buf = static_cast<char *>(malloc(len + 1));
        if (!buf)
            return false;
        memcpy(buf, text, len);
        buf[len] = '\0';
        doc = xml_parse_string(buf, len);
        // ezxml can return a tree even for broken text, so the error string must be empty as well.
        // The destructor cleans up after a failure.
        if (!doc || !doc->node || !doc->node->name || *ezxml_error(doc->node))
            return false;
        pending = true;
        return true;
    }
    // The document while it is still pending, else null.
    xmldoc *Pending() const { return pending ? doc : nullptr; }
};

// Offers a request no state consumed to the side requests. Sets *unhandled
// when none took it; returns the answer.
char *SideRequest(client_session *s, xmldoc *doc, bool *unhandled)
{
    const ProtoVersion_t v = s->identity.version;
    const char *uid = s->identity.uid;
    *unhandled = false;
    {
        char path[512], file[1024];
        if (proto_msg_parse_update_software(doc, path, sizeof path, file, sizeof file) == 0) {
            char *version = s->cb.update_software ? s->cb.update_software(s->cb.baseUser, path, file) : nullptr;
            char *out = version ? xml_create_software_update_confirm(v, version) : xml_create_software_update_error(v);
            // The hook's string is owned here and must come from malloc. It is freed after the
            // reply has been built from it.
            free(version);
            return out;
        }
    }
    {
        char message[1024];
        if (proto_msg_parse_update_configuration(doc, message, sizeof message) == 0) {
            char *cfg = s->cb.update_config ? s->cb.update_config(s->cb.baseUser, message) : nullptr;
            char *out = cfg ? xml_create_config_update_confirm(v, cfg) : xml_create_config_update_error(v);
            free(cfg);
            return out;
        }
    }
    int32_t interval = 0;
    if (proto_msg_parse_set_status_int(doc, &interval) == 0) {
        // Takes effect in this same pass, since the status check in client_execute_protocol runs
        // after the side requests.
        s->statusInterval = interval;
        return xml_create_status_int_confirm(v, uid);
    }
    {
        char time[1024];
        if (proto_msg_parse_update_datetime(doc, time, sizeof time) == 0) {
            if (s->cb.update_date_time)
                s->cb.update_date_time(s->cb.baseUser, time);
            return xml_create_datetime_update_confirm(v, uid);
        }
    }
    *unhandled = true;
    const char *req = xml_get_attr(doc, "req");
    if (req)
        Log(s, ERROR_MSG_UNHANDLED, protocol_string(s->state), req);
    return nullptr;
}

// Moves to EVENT_ACK or EVENT_INVALID for the REID of EVENT_XFER_COMPLETE.
void EventComplete(client_session *s, const char *reid)
{
    // On a mismatch the server's REID wins: it is logged, copied into the session and then used
    // for the deletion and the reply.
    if (strcmp(reid, s->reid) != 0) {
        char detail[640];
        snprintf(detail, sizeof detail, "REID mismatch, expect %s vs %s", s->reid, reid);
        Log(s, ERROR_PARAMETER_MISMATCH, "EVENT COMPLETE:", detail);
        proto_copy(s->reid, sizeof s->reid, reid);
    }
    // Without a delete hook the event counts as not deleted, and the server is told that it is
    // invalid.
    bool deleted = s->cb.event_delete && s->cb.event_delete(s->cb.dvrUser, s->reid);
    s->state = deleted ? EVENT_ACK : EVENT_INVALID;
}

// The state loop: runs until a state ends the pass; returns its message.
char *RunStates(client_session *s, Request &req)
{
    const ProtoVersion_t v = s->identity.version;
    const char *uid = s->identity.uid;
    for (;;) {
        xmldoc *doc = req.Pending();
        switch (s->state) {
        case INIT:
            // The request is not looked at here, so one that arrives in this pass stays pending
            // and goes to the side requests after the OK.
            s->state = CONNECTED;
            return v <= PROTO_VERSION_2_2 ? xml_create_ok_extended(&s->identity) : xml_create_ok_23(&s->identity);

        case CONNECTED:
            if (proto_msg_parse_ok_ack(doc, &s->serverVersion) == 0) {
                req.pending = false;
                Log(s, ERROR_NONE, "Received OK_ACK", proto_version_string(s->serverVersion));
                // Stays in CONNECTED: the acknowledgement records the server version, and the
                // event list request is what moves the session on.
                return nullptr;
            }
            if (proto_msg_parse_get_event_list(doc) == 0) {
                req.pending = false;
                s->state = EVENT_LIST;
                continue;
            }
            return nullptr;

        case EVENT_LIST:
            s->state = EVENT_REQ;
            // The lambda captures nothing so that it can serve as a plain function pointer; the
            // session travels as the context argument.
            return xml_create_event_list(
                v, uid, [](void *ctx, int i) { return iterate_events(static_cast<client_session *>(ctx), i); }, s);

        case EVENT_REQ:
        case FILE_TRANSPORT:
            if (proto_msg_parse_next_event(doc, s->reid, sizeof s->reid) == 0) {
                req.pending = false;
                s->state = EVENT_SEND;
                continue;
            }
            if (proto_msg_parse_done(doc, NowSeconds(), &s->doneDeadline) == 0) {
                req.pending = false;
                s->state = DONE;
                continue;
            }
            if (s->state == EVENT_REQ) {
                if (!proto_msg_is_type(doc, "GET_FILE"))
                    return nullptr;
                // The request stays pending on purpose: the next turn parses the same GET_FILE in
                // FILE_TRANSPORT.
                s->state = FILE_TRANSPORT;
                continue;
            }
            if (proto_msg_parse_get_file(doc, s->file, sizeof s->file, s->path, sizeof s->path) == 0) {
                req.pending = false;
                s->retries = 0;
                s->state = FILE_COMPLETE;
                StartUpload(s);
                // If the hook has already reported, FILE_COMPLETE answers in this pass. If not, it
                // finds the incomplete result, and a later pass asks again.
                continue;
            }
            {
                char reid[512];
                if (proto_msg_parse_event_complete(doc, reid, sizeof reid) == 0) {
                    req.pending = false;
                    EventComplete(s, reid);
                    continue;
                }
            }
            return nullptr;

        case EVENT_SEND: {
            char *description = get_session_event_xml(s);
            char *out = xml_create_event(v, uid, s->reid, description);
            free(description);
            s->state = FILE_TRANSPORT;
            return out;
        }

        case FILE_COMPLETE:
            switch (UploadResult(s)) {
            case ERROR_NONE:
                s->state = FILE_TRANSPORT;
                return xml_create_file_complete(v, s->reid, s->file);
            case ERROR_FILE_FAILURE:
                s->state = FILE_TRANSPORT;
                return xml_create_file_not_available(v, s->reid, s->file);
            case ERROR_TRANSFER_ERR:
                // Allows five retries after the first attempt, six uploads in all: with retries at
                // 4 the test is 5 <= 5 and passes, with 5 it is 6 <= 5 and fails. A new GET_FILE
                // sets the count back to 0.
                if (s->retries + 1 <= kMaxRetries) {
                    s->retries++;
                    StartUpload(s);
                    continue;
                }
                Log(s, ERROR_TRANSFER_ERR, "File upload failure.  Terminating state machine\n", nullptr);
                s->error = ERROR_TRANSFER_ERR;
                s->done = 1;
                s->state = DONE;
                return nullptr;
            // Covers an upload still under way: the state stays, and the next pass checks again.
            default:
                return nullptr;
            }

        case EVENT_ACK: {
            char *out = xml_create_event_ack(v, s->reid);
            {
                std::lock_guard<std::mutex> g(s->lock);
                s->status.eventsTransferred++;
            }
            // Cleared after the message is built, because the message needs it.
            s->reid[0] = '\0';
            s->state = EVENT_REQ;
            return out;
        }

        // Unlike EVENT_ACK this leaves eventsTransferred alone, so the event still counts as
        // outstanding when DONE compares the totals.
        case EVENT_INVALID: {
            char *out = xml_create_invalid_event(v, s->reid);
            client_status st = client_session_get_status(s);
            char detail[128];
            snprintf(detail, sizeof detail, "Invalid event %d of %d [%s]", st.eventsTransferred, st.eventsTotal,
                     s->reid);
            Log(s, ERROR_PARAMETER_MISMATCH, "Event Invalid:", detail);
            s->reid[0] = '\0';
            s->state = EVENT_REQ;
            return out;
        }

        case DONE: {
            client_status st = client_session_get_status(s);
            // With events outstanding the session waits for the deadline set by the DONE request,
            // then goes back to INIT and offers OK again.
            if (st.eventsTransferred == st.eventsTotal) {
                // Keeps later passes from logging the completion again.
                if (!s->done) {
                    char detail[64];
                    snprintf(detail, sizeof detail, "Completed %d of %d", st.eventsTotal, st.eventsTotal);
                    Log(s, ERROR_NONE, "Session is complete", detail);
                }
                s->done = 1;
                return nullptr;
            }
            if (NowSeconds() > s->doneDeadline) {
                Log(s, ERROR_NONE, "Waited long enough, send OK and try again", nullptr);
                s->state = INIT;
                continue;
            }
            return nullptr;
        }

        default:
            return nullptr;
        }
    }
}

} // namespace

// A null identity is accepted and leaves the identity as constructed. The session must be released
// with remove_client_session, which also runs the cleanup hook.
client_session *create_client_session(const client_identity *identity)
{
    client_session *s = new client_session();
    s->state = INIT;
    s->statusInterval = kDefaultStatusInterval;
    s->error = ERROR_NONE;
    s->uploadResult = ERROR_NONE;
    if (identity)
        s->identity = *identity;
    return s;
}

// No upload may still be running for the session, because upload_status would then write through a
// dangling pointer.
void remove_client_session(client_session *session)
{
    if (!session)
        return;
    if (session->cb.cleanup)
        session->cb.cleanup(session->cb.dvrUser);
    delete session;
}

// A null text is a pass without a request, which lets upload results, deadlines and status
// messages move on. Text that does not parse returns null before any state runs. The caller owns
// the returned string and frees it.
char *client_execute_protocol(client_session *s, const char *text, size_t len)
{
    if (!s)
        return nullptr;
    Request req;
    if (text && !req.Parse(text, len))
        return nullptr;

    char *out = RunStates(s, req);

    if (req.pending) {
        bool unhandled = false;
        // The pass's own message (an OK, a FILE_COMPLETE) still goes out,
        // followed by the side request's answer.
        out = Join(out, SideRequest(s, req.doc, &unhandled));
        // An unrecognised request also skips the status message, which then waits for a later
        // pass.
        if (unhandled)
            return out;
    }

    int64_t now = NowSeconds();
    // A zero time means that no status has been sent, so the first pass to get here sends one.
    // With an interval of 30, 29 seconds fail the test 29 > 29 and 30 seconds pass it. The
    // subtraction is done in double, so the smallest int32_t interval cannot overflow.
    if (s->lastStatusTime == 0 ||
        static_cast<double>(now - s->lastStatusTime) > static_cast<double>(s->statusInterval) - 1) {
        client_status st = client_session_get_status(s);
        out = Join(out, xml_create_status_msg(s->identity.version, s->identity.uid, &st));
        s->lastStatusTime = now;
    }
    return out;
}

// The caller frees the result; EVENT_SEND does so once the event message is built.
char *get_session_event_xml(client_session *s)
{
    return s && s->cb.event_xml ? s->cb.event_xml(s->cb.dvrUser, s->reid) : nullptr;
}

const char *iterate_events(client_session *s, int index)
{
    return s && s->cb.event_id ? s->cb.event_id(s->cb.dvrUser, index) : nullptr;
}

// The session comes back as the untyped pointer that StartUpload gave to the hook. Bytes are added
// on success alone, so failed attempts do not raise the transferred total.
void upload_status(Error_t result, int64_t bytes, void *session)
{
    client_session *s = static_cast<client_session *>(session);
    if (!s)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    s->uploadResult = result;
    if (result == ERROR_NONE)
        s->status.bytesTransferred += bytes;
}

const char *protocol_string(int32_t state)
{
    // The position in this table is the state number, so a state added to the enumeration needs
    // its name at the same place.
    static const char *const names[] = {
        "INIT",       "CONNECTED",     "EVENT_LIST", "EVENT_REQ",   "EVENT_SEND",          "FILE_TRANSPORT",
        "FILE_COMPLETE", "EVENT_COMPLETE", "EVENT_ACK", "EVENT_INVALID", "DONE",            "OUT_OF_BAND",
        "SW_UPGRADE", "SW_UPGRADE_COMPLETE", "CONFIG_UPGRADE", "CONFIG_UPGRADE_COMPLETE", "DEINIT",
    };
    // The negative test comes first because the cast would turn a negative state into a huge
    // index.
    if (state < 0 || static_cast<size_t>(state) >= sizeof names / sizeof names[0])
        return "UNKNOWN";
    return names[state];
}

void client_session_set_status(client_session *s, const std::function<void(client_status &)> &fn)
{
    if (!s || !fn)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    // Runs under the session's lock, so fn must not call upload_status or
    // client_session_get_status on this session; that would deadlock.
    fn(s->status);
}

// Returns a copy, so the counters used together in one message belong to the same moment. The
// session must not be null.
client_status client_session_get_status(client_session *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->status;
}
