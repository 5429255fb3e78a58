// The event list and the transfer jobs. Event description documents, file
// export, state-capture and file-list upload, software and configuration
// download are not built yet: their requests are answered as refused
// (file export unavailable, upload or download service unavailable).
#include "offloadd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Writes the event-list and next-event replies, looks up an event's file name by its reid, and
// gives the transfer jobs their starting points. Both readers of the contents list parse it afresh
// on each call and walk its entries through contentsEntries. Both reply builders end in
// writeDocument, whose result tells the request handler whether a reply file is ready. The upload
// and download starters report through the shared fileUploadParams and fileDownloadParams, whose
// state and error text the reply builders read.
constexpr const char *kContentsList = "/var/zel/zel-contents.xml";
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The contents list's recording-event entries, or NULL (doc freed by caller).
ezxml_t contentsEntries(ezxml_t doc)
{
    // ezxml can return a tree that carries error text, so a non-null doc is not enough. A null
    // result simply gives the callers' loops nothing to walk.
    if (!doc || *ezxml_error(doc))
        return nullptr;
    return ezxml_child(ezxml_child(doc, "recording-events"), "recording-event");
}

int writeDocument(const char *path, ezxml_t msg)
{
    int fd = open(zel::RootPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "failed to open %s for write: %d - %s", path, errno, strerror(errno));
        return -1;
    }
    ezxml_pretty(msg);
    char *text = ezxml_toxml(msg);
    std::string out = std::string(kDeclaration) + (text ? text : "");
    free(text);
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // close runs before ok is looked at, so the descriptor is released even after a failed or
    // short write, and an error at close also makes the result -1.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

} // namespace

int HandleGetEventList()
{
    // ezxml keeps the text pointers it is given, so these strings must outlive msg. push_back on a
    // deque leaves earlier elements in place, where a growing vector could move them.
    std::deque<std::string> keep;
    std::string time = currentTimeText();
    std::string source = offload.cfg ? cfgText(offload.cfg->deviceId) : "";
    ezxml_t msg = ezxml_new("msg");
    ezxml_set_attr(msg, "req", "EVENT_LIST");
    ezxml_set_attr(msg, "time", time.c_str());
    ezxml_set_attr(msg, "source", source.c_str());
    ezxml_t events = ezxml_add_child(msg, "events", 0);

    const std::string list = zel::RootPath(kContentsList);
    struct stat sb;
    ezxml_t doc = nullptr;
    // A list that cannot be found is no failure: the reply is still written with an empty events
    // element, and the result depends on that write alone.
    if (stat(list.c_str(), &sb) != 0) {
        zlog_warn(cat, "No events. Failed to stat %s: %d - %s", kContentsList, errno, strerror(errno));
    } else {
        doc = ezxml_parse_file(list.c_str());
        // Critical events go first, and each group keeps the list's order: routine A, critical B,
        // routine C come out as B, A, C at offsets 0, 1, 2. An entry without a name counts as
        // routine.
        std::vector<std::string> critical, routine;
        for (ezxml_t e = contentsEntries(doc); e; e = e->next_same) {
            const char *reid = ezxml_attr(e, "reid");
            const char *name = ezxml_attr(e, "name");
            if (!reid)
                continue;
            (name && IsEvtCritical(name) ? critical : routine).push_back(reid);
        }
        size_t off = 0;
        for (auto *group : {&critical, &routine}) {
            for (const auto &reid : *group) {
                keep.push_back(reid);
                ezxml_set_txt(ezxml_add_child(events, "event", off++), keep.back().c_str());
            }
        }
    }
    int rc = writeDocument(kReplyFiles[REPLY_EVENT_LIST], msg);
    ezxml_free(msg);
    ezxml_free(doc);
    return rc;
}

int FindEventFile(const char *reid, std::string &name)
{
    if (!reid)
        return -1;
    ezxml_t doc = ezxml_parse_file(zel::RootPath(kContentsList).c_str());
    int rc = -1;
    for (ezxml_t e = contentsEntries(doc); e; e = e->next_same) {
        const char *r = ezxml_attr(e, "reid");
        if (!r) {
            zlog_warn(cat, "no REID found for event entry!");
            continue;
        }
        if (strcmp(r, reid) != 0)
            continue;
        // The first entry with the wanted reid ends the search. If it has no name the result stays
        // -1 and the caller's string is untouched.
        if (const char *n = ezxml_attr(e, "name")) {
            zlog_info(cat, "filename: %s", n);
            name = n;
            rc = 0;
        }
        break;
    }
    ezxml_free(doc);
    return rc;
}

int BuildEventXmlFile(const char *reid)
{
    std::string time = currentTimeText();
    std::string id = reid ? reid : "";
    ezxml_t msg = ezxml_new("msg");
    ezxml_set_attr(msg, "req", "INVALID_EVENT");
    ezxml_set_attr(msg, "time", time.c_str());
    ezxml_set_attr(msg, "reid", id.c_str());
    int rc = writeDocument(kReplyFiles[REPLY_NEXT_EVENT], msg);
    ezxml_free(msg);
    return rc;
}

int BuildNewConfigXml(const char *path, char *error, size_t len)
{
    (void)path;
    // handleRequest sends this text as the message of CONFIGURATION_UPDATE_ERROR.
    snprintf(error, len, "configuration update unavailable");
    return -1;
}

void Txr_SetFileExportParameters(const txrFileNode_t *node, const char *path, bool rehash)
{
    (void)node;
    (void)path;
    (void)rehash;
}

void Txr_SetMetricsFileExportParameters(uint32_t tick, const char *path)
{
    (void)tick;
    (void)path;
}

const txrFileNode_t *exportedFileNode()
{
    // buildFileCompleteMsg and buildTransportException return -1 for a null node and write no
    // file.
    return nullptr;
}

const char *exportErrorText()
{
    return "";
}

int Txr_ExportThread(pthread_t *tid, const char *server)
{
    (void)tid;
    (void)server;
    return -1;
}

int Txr_UploadThread(pthread_t *tid, const char *server)
{
    (void)tid;
    (void)server;
    snprintf(fileUploadParams.errorText, sizeof fileUploadParams.errorText, "upload service unavailable");
    // State 3, which handleUpload sets for a state capture, becomes 4; other values become 2. The
    // caller must set its starting state before this call, or it would overwrite the result.
    fileUploadParams.state = fileUploadParams.state == 3 ? 4 : 2;
    return 0;
}

int Txr_DownloadThread(pthread_t *tid, const char *server)
{
    (void)tid;
    (void)server;
    snprintf(fileDownloadParams.errorText, sizeof fileDownloadParams.errorText, "download service unavailable");
    // With state 2 BuildSwUpdateCompleteMsg passes its in-progress test and reports the error text
    // set above.
    fileDownloadParams.state = 2;
    return 0;
}

void startUnsolicitedStateCapture() {}
