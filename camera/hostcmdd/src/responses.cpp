// The response file: one msg element per answer under the root "responses",
// rewritten whole (under a temporary name, then renamed) at each answer.
#include "hostcmdd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

namespace {

// Adds an answer by reading the whole response file, parsing it, appending one element and
// replacing the file. The OK and error answers are fixed attribute sets passed through
// writeResponse, which supplies the request name, source and UTC time. A missing, empty or
// unparsable file leads to a new document, so an answer does not depend on what was there before.
// The configuration comes from the global hostcmd and may be null, which leaves the source empty.
std::string utcNow()
{
    time_t t = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%FT%TZ", &tm);
    return buf;
}

// The current document text, or "" when the file is missing or empty.
std::string readResponses(const std::string &path, bool *missing)
{
    *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        // An empty file also yields "", but with missing false, so the caller then skips creating
        // the directories.
        return "";
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Writes text to a temporary file beside path and renames it over path.
int replaceFile(const std::string &path, const std::string &text)
{
    // The temporary file sits in the same directory because rename replaces atomically only within
    // one file system; a reader sees the old document or the new one.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return -1;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        // write may take only part of the text or be interrupted by a signal; off counts what is
        // already written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    // mkstemp creates the file with mode 0600, and fchmod is not reduced by the umask. fsync comes
    // before the rename so that the final name does not point to unwritten data after a power cut.
    bool ok = off == text.size() && fchmod(fd, 0666) == 0 && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when ok is already false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int writeResponse(const char *req, const Attributes &extra)
{
    const std::string path = zel::RootPath(kResponseFile);
    bool missing = false;
    std::string text = readResponses(path, &missing);
    if (missing) {
        zlog_notice(cat, "responses.xml file does not exist, creating ...");
        std::string dir = zel::RootPath(kResponseDir);
        // Creates each level in turn: "/var/zel/protocol/" gives "/var", "/var/zel" and
        // "/var/zel/protocol". Starting at 1 skips the leading slash, and levels that exist just
        // make mkdir fail harmlessly.
        for (size_t i = 1; i < dir.size(); ++i) {
            if (dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0777);
        }
    }
    // ezxml parses in place and keeps pointers into text, so text must stay unchanged until doc is
    // freed.
    ezxml_t doc = text.empty() ? nullptr : ezxml_parse_str(&text[0], text.size());
    if (doc && (*ezxml_error(doc) || !doc->name || strcmp(doc->name, "responses") != 0)) {
        zlog_error(cat, "responses.xml unreadable (%s), starting it again", ezxml_error(doc));
        ezxml_free(doc);
        doc = nullptr;
    }
    if (!doc)
        doc = ezxml_new("responses");
    if (!doc)
        return -1;

    // ezxml keeps pointers to the values: they live here until the write
    std::deque<std::string> values;
    // A deque does not move its elements on push_back, so earlier c_str() pointers stay valid; a
    // growing vector would move them.
    auto keep = [&values](const std::string &s) { values.push_back(s); return values.back().c_str(); };
    // The offset is the end of the root's text, which places the new element after the earlier
    // answers.
    ezxml_t msg = ezxml_add_child(doc, "msg", strlen(doc->text));
    const configParams_t *cfg = hostcmd.cfg;
    ezxml_set_attr(msg, "req", req);
    ezxml_set_attr(msg, "source", keep(cfg ? cfgText(cfg->deviceId) : ""));
    ezxml_set_attr(msg, "time", keep(utcNow()));
    // Setting a name that already exists replaces its value in place, so extra can override source
    // without moving it.
    for (const auto &a : extra)
        ezxml_set_attr(msg, keep(a.first), keep(a.second));
    ezxml_pretty(doc);
    char *out = ezxml_toxml(doc);
    int rc = out ? replaceFile(path, out) : -1;
    if (rc != 0)
        zlog_error(cat, "cannot write %s: %s", kResponseFile, strerror(errno));
    free(out);
    ezxml_free(doc);
    return rc;
}

int writeOkResponse()
{
    const configParams_t *cfg = hostcmd.cfg;
    if (!cfg)
        return writeResponse("OK");
    // uid is filled from serialNumber, whereas the MFD file name uses cameraUid.
    return writeResponse("OK", {
        {"source", cfgText(cfg->deviceId)},
        {"configVersion", cfgText(cfg->configVersion)},
        {"protocolVersion", "2.1"},
        {"maxSupportedProtocolVersion", "2.3"},
        {"softwareVersion", cfgText(cfg->softwareVersion)},
        {"dvr", "kavro"},
        {"deviceType", std::to_string(cfg->deviceType)},
        {"uid", cfgText(cfg->serialNumber)},
    });
}

int writeErrorResponse(const char *req, const std::string &message)
{
    return writeResponse(req, {{"message", message}});
}

void deleteResponseFile()
{
    unlink(zel::RootPath(kResponseFile).c_str());
}
