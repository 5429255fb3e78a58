// Upload protocol: framing, envelope, versions and every message the base
// exchanges with the upload server.
//
// A frame is the byte count of its body in 7-bit groups (least significant
// first, bit 7 on every byte but the last, 1 to 5 bytes), then the body: the
// 40-byte XML declaration with its line feed and one `msg` element. A
// receiver takes the length from the prefix and hands on the body whole,
// whatever declaration it starts with (the camera writes a 39-byte one).
//
// Requests are parsed from documents of xml_parse_string; answers are built
// with the ezxml element calls and written compact (no indentation). Every
// text returned is heap memory the caller frees with free(). The parse
// functions return 0 when the document is that request (values copied into
// the caller's buffers, cut to the buffer size less one byte), 1 when it is
// another message or there is no document, 2 when it is that request but a
// required attribute is missing.
//
// Sockets are non-blocking. read_socket waits for the rest of a frame that
// has begun to arrive; write_socket continues short writes; both give up
// after kFrameStallMs without progress.
#ifndef UPLOADPROTO_UPLOADPROTOCOL_H
#define UPLOADPROTO_UPLOADPROTOCOL_H

#include "ezxml.h"
#include "xmldoc.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Protocol version a*100+b of text "a.b"; other values are kept as read.
enum ProtoVersion_t : int32_t {
    PROTO_VERSION_UNKNOWN = 0,
    PROTO_VERSION_1_0 = 100,
    PROTO_VERSION_2_0 = 200,
    PROTO_VERSION_2_1 = 201,
    PROTO_VERSION_2_2 = 202,
    PROTO_VERSION_2_3 = 203,
    PROTO_VERSION_3_0 = 300,
    PROTO_VERSION_TOO_NEW = 1000,
};

// Result codes of transfers; first argument of every protocol log callback.
enum Error_t : int32_t {
    ERROR_NONE = 0,
    ERROR_WRONG_MSG = 1,
    ERROR_PARSE_ERR = 2,
    ERROR_INCOMPLETE = 3,
    ERROR_TRANSFER_ERR = 4,
    ERROR_FILE_FAILURE = 5,
    ERROR_MSG_UNHANDLED = 6,
    ERROR_PARAMETER_MISMATCH = 7,
    ERROR_TRANSMISSION_ERR = 8,
    ERROR_GENERIC_FAILURE = 9,
    ERROR_INVALID_EVENT = 10,
};

// The declaration every frame this side writes carries (40 bytes).
constexpr char kProtoDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
constexpr size_t kProtoDeclarationLen = sizeof kProtoDeclaration - 1;
static_assert(kProtoDeclarationLen == 40, "declaration is 40 bytes");
constexpr int kMaxLengthBytes = 5;
// How long a frame being read or written may stall before the connection
// counts as failed.
constexpr int kFrameStallMs = 10000;

// The identity a device presents (copied into each session).
struct client_identity {
    ProtoVersion_t version;
    int32_t deviceType;
    int32_t availableForCheckout;
    char uid[64];
    char configVersion[32];
    char softwareVersion[32];
    char dvr[64];
    char source[64];
    char server[512];
};

// Status values carried by STATUS.
struct client_status {
    int32_t batChargePct;
    int32_t chargedState;
    int32_t freeStoragePct;
    int32_t eventsTransferred;
    int32_t eventsTotal;
    int64_t bytesTransferred;
    int64_t bytesTotal;
    int32_t deviceType;
    char roomId[64];
    char stationId[64];
    int32_t slotId;
};

// --- transport and framing ---

// IPv4 stream socket, blocking connect to address:port, then non-blocking.
// The descriptor, or -1 when the address is not a dotted quad or the
// connect fails (errno kept).
int open_client_socket(const char *address, int port);
// Writes each `msg` element of text (through its "</msg>") as one frame.
// Total bytes written; the first negative result; 0 when text holds no
// "</msg>".
ssize_t write_socket(int fd, const char *text);
// One frame of the len bytes at element: bytes written or -1.
ssize_t write_socket_impl(int fd, const char *element, size_t len);
// Reads one frame's body into buf with a terminating zero. Body length;
// -1 read error, nothing waiting (errno EAGAIN) or connection closed (errno
// ECONNRESET); -2 bad length encoding; -3 the body does not fit (only the
// length bytes were consumed; bodyLength, when given, receives the length of
// the body left unread).
ssize_t read_socket(int fd, char *buf, size_t size, uint64_t *bodyLength = nullptr);
// Encodes len into out[0..5); the number of bytes written (1 to 5).
int convert_len_to_7bit(uint32_t len, uint8_t *out);
// Decodes a length from the avail bytes at in. The length, or -1 when a
// fifth byte still has bit 7 set, or -2 when more bytes are needed. count
// (optional) receives the number of length bytes.
int64_t convert_7bit_to_len(const uint8_t *in, size_t avail, int *count);

// --- envelope and texts ---

// New `msg` element with req, time (UTC now of the clock seam) and
// protocolVersion. Free it with msg_end or ezxml_free.
ezxml_t msg_begin(ProtoVersion_t version, const char *req);
// The element's text; the element is freed.
char *msg_end(ezxml_t msg);
// Sets an attribute from copies of name and value; a null value sets none.
void set_attr(ezxml_t e, const char *name, const char *value);
void set_int_attr(ezxml_t e, const char *name, int32_t value);
void set_int64_attr(ezxml_t e, const char *name, int64_t value);
// Whether doc has a `req` attribute equal to name.
bool proto_msg_is_type(xmldoc *doc, const char *name);
const char *proto_version_string(int32_t version);
ProtoVersion_t proto_version_from_string(const char *text);
const char *error_string(int32_t error);
// Bounded copy: at most size-1 bytes and a terminator (nothing for size 0).
void proto_copy(char *dst, size_t size, const char *src);
// Decimal text to int: a number that is not one gives 0, values beyond the
// 32-bit range are clamped.
int32_t proto_atoi(const char *text);

// --- requests from the server ---

int proto_msg_parse_ok_ack(xmldoc *doc, ProtoVersion_t *serverVersion);
int proto_msg_parse_get_event_list(xmldoc *doc);
int proto_msg_parse_next_event(xmldoc *doc, char *reid, size_t reidSize);
int proto_msg_parse_get_file(xmldoc *doc, char *file, size_t fileSize, char *path, size_t pathSize);
int proto_msg_parse_event_complete(xmldoc *doc, char *reid, size_t reidSize);
// DONE: with `duration` (minutes) sets *deadline to now + duration*60.
int proto_msg_parse_done(xmldoc *doc, int64_t now, int64_t *deadline);
int proto_msg_parse_update_software(xmldoc *doc, char *path, size_t pathSize, char *file, size_t fileSize);
int proto_msg_parse_update_configuration(xmldoc *doc, char *message, size_t messageSize);
int proto_msg_parse_set_status_int(xmldoc *doc, int32_t *interval);
int proto_msg_parse_update_datetime(xmldoc *doc, char *time, size_t timeSize);

// --- answers of the device (null when nothing is to be sent) ---

// Bare OK for version v: below 203 the envelope carries v; 203..299 carry
// "2.2" and maxSupportedProtocolVersion; 300 and above give null.
ezxml_t xml_create_ok_base(ProtoVersion_t v);
char *xml_create_ok_extended(const client_identity *id);
char *xml_create_ok_23(const client_identity *id);
// EVENT_LIST of the REIDs next(ctx, 0), next(ctx, 1)... until null.
char *xml_create_event_list(ProtoVersion_t v, const char *source, const char *(*next)(void *ctx, int index),
                            void *ctx);
// EVENT with the description in `xmlFile` (every quote in it as &quot;),
// or INVALID_EVENT when description is null.
char *xml_create_event(ProtoVersion_t v, const char *source, const char *reid, const char *description);
char *xml_create_invalid_event(ProtoVersion_t v, const char *reid);
char *xml_create_file_complete(ProtoVersion_t v, const char *reid, const char *file);
char *xml_create_file_not_available(ProtoVersion_t v, const char *reid, const char *file);
char *xml_create_event_ack(ProtoVersion_t v, const char *reid);
char *xml_create_software_update_confirm(ProtoVersion_t v, const char *version);
char *xml_create_software_update_error(ProtoVersion_t v);
char *xml_create_config_update_confirm(ProtoVersion_t v, const char *configVersion);
char *xml_create_config_update_error(ProtoVersion_t v);
char *xml_create_status_int_confirm(ProtoVersion_t v, const char *source);
char *xml_create_datetime_update_confirm(ProtoVersion_t v, const char *source);
char *xml_create_status_msg(ProtoVersion_t v, const char *source, const client_status *status);

#endif
