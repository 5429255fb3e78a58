// Device side of one upload session: the session record and the state
// machine that answers the server's requests.
//
// client_execute_protocol takes at most one received body and returns the
// text to send (one or more `msg` elements, heap, freed by the caller) or
// null. Everything the session needs from its owner comes through the
// callback table. Times are whole seconds of the clock seam's monotonic
// clock.
//
// Threads: client_execute_protocol and the callback table belong to the
// client's thread; upload_status may run on an upload thread; the status
// block is written by the owner through client_session_set_status. The
// upload result and the status block are kept under the session's lock.
#ifndef UPLOADPROTO_CLIENTSESSION_H
#define UPLOADPROTO_CLIENTSESSION_H

#include "uploadproto/UploadProtocol.h"

#include <functional>
#include <mutex>

enum ProtoState_t : int32_t {
    INIT = 0,
    CONNECTED = 1,
    EVENT_LIST = 2,
    EVENT_REQ = 3,
    EVENT_SEND = 4,
    FILE_TRANSPORT = 5,
    FILE_COMPLETE = 6,
    EVENT_COMPLETE = 7,
    EVENT_ACK = 8,
    EVENT_INVALID = 9,
    DONE = 10,
    OUT_OF_BAND = 11,
    SW_UPGRADE = 12,
    SW_UPGRADE_COMPLETE = 13,
    CONFIG_UPGRADE = 14,
    CONFIG_UPGRADE_COMPLETE = 15,
    DEINIT = 16,
};

// Completion of an upload: (result, bytes sent, argument given with it).
typedef void (*upload_done_fn)(Error_t result, int64_t bytes, void *arg);

// Callbacks of the owner; any may be null. The base side gets baseUser,
// the recording side dvrUser, as first argument.
struct client_callbacks {
    void *baseUser;
    void (*log)(void *user, Error_t code, const char *text, const char *detail);
    // Heap text of the new version, or null when rejected.
    char *(*update_software)(void *user, const char *path, const char *file);
    // Heap text of the configuration version, or null when not supported.
    char *(*update_config)(void *user, const char *message);
    void (*update_date_time)(void *user, const char *time);

    void *dvrUser;
    void (*cleanup)(void *user);
    // REID at index (owned by the callee), or null past the end.
    const char *(*event_id)(void *user, int index);
    // Heap text of the event's description, or null.
    char *(*event_xml)(void *user, const char *reid);
    // Starts an upload that later calls done(result, bytes, arg).
    void (*file_upload)(void *user, ProtoVersion_t serverVersion, const char *file, const char *path,
                        upload_done_fn done, void *arg);
    // Non-null when the event was known and is now marked for deletion.
    void *(*event_delete)(void *user, const char *reid);
};

struct client_session {
    ProtoState_t state;
    int32_t done;
    Error_t error;
    char reid[64];
    char file[512];
    char path[512];
    client_callbacks cb;
    client_identity identity;
    int64_t lastStatusTime;
    int32_t statusInterval;
    int64_t doneDeadline;
    ProtoVersion_t serverVersion;
    // Upload attempts after the first one for the current file.
    int32_t retries;

    std::mutex lock; // guards status and uploadResult
    client_status status;
    Error_t uploadResult;
};

// New session in INIT with interval 30 and everything else zero.
client_session *create_client_session(const client_identity *identity);
// Calls the cleanup callback (when set), then frees the session.
void remove_client_session(client_session *session);
// Runs one pass; see the file comment. text may be null (idle poll).
char *client_execute_protocol(client_session *session, const char *text, size_t len);
// Heap description of the current REID through the callback, or null.
char *get_session_event_xml(client_session *session);
// REID at index through the callback, or null.
const char *iterate_events(client_session *session, int index);
// Completion of an upload (arg is the session).
void upload_status(Error_t result, int64_t bytes, void *session);
// Name of a state ("UNKNOWN" for other values).
const char *protocol_string(int32_t state);
// Writes the status block under the session's lock.
void client_session_set_status(client_session *session, const std::function<void(client_status &)> &fn);
client_status client_session_get_status(client_session *session);

#endif
