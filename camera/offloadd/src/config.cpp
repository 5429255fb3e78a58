// Configuration download: the document carried escaped in the `message`
// attribute of UPDATE_CONFIGURATION becomes "/var/zel/currentConfig/
// config.xml" (written under a temporary name and renamed, so no reader
// sees half a document) and the binary form config.bin is removed.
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
#include <string>

namespace {

// Turns a received request file into the installed configuration. BuildNewConfigXml parses the
// request and hands the tree to BuildNewConfigXml_int, which has DecodeConfigFile undo the escapes
// in the message attribute, parses the result as a second document and writes it out reformatted.
// A failure returns -1 with a short text in the caller's buffer, and until the rename succeeds the
// installed document is left as it was.
constexpr const char *kConfigFile = "/var/zel/currentConfig/config.xml";
constexpr const char *kConfigBin = "/var/zel/currentConfig/config.bin";
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Returns -1 so that callers can report and leave in one statement; snprintf cuts the text to len.
int fail(char *error, size_t len, const char *text)
{
    snprintf(error, len, "%s", text);
    return -1;
}

// Takes ownership of request, which may be null after a failed parse, and frees it on every path.
int BuildNewConfigXml_int(ezxml_t request, const char *path, char *error, size_t len)
{
    if (!request || *ezxml_error(request) || !request->name) {
        zlog_error(cat, "failed to parse the received XML message %s", path);
        ezxml_free(request);
        return fail(error, len, "failed to parse UPDATE_CONFIGURATION message");
    }
    const char *message = ezxml_attr(request, "message");
    if (!message) {
        zlog_error(cat, "failed to extract message attribute from rcvd XML message");
        ezxml_free(request);
        return fail(error, len, "failed to extract configuration file from messages attribute");
    }
    char *decoded = DecodeConfigFile(message);
    // message points into the request tree, so the tree can go only after decoding has made its
    // own copy.
    ezxml_free(request);
    if (!decoded)
        return fail(error, len, "failed to decode configuration file embedded in message attribute");
    // ezxml parses in place and its nodes point into decoded, so that buffer must outlive doc.
    ezxml_t doc = ezxml_parse_str(decoded, strlen(decoded));
    if (!doc || *ezxml_error(doc) || !doc->name) {
        zlog_error(cat, "failed to parse decoded embedded XML file");
        ezxml_free(doc);
        free(decoded);
        return fail(error, len, "failed to parse configuration file embedded in message attribute");
    }
    ezxml_pretty(doc);
    char *text = ezxml_toxml(doc);
    std::string out = std::string(kDeclaration) + (text ? text : "");
    free(text);
    ezxml_free(doc);
    free(decoded);

    // Created with 0666 as a new config.xml would be (the umask applies);
    // an existing document's mode and owner carry over to its replacement.
    // Only this thread writes it, so a fixed temporary name serves; one
    // left by an interrupted write is removed first.
    const std::string target = zel::RootPath(kConfigFile);
    const std::string tmp = target + ".tmp";
    unlink(tmp.c_str());
    // O_EXCL refuses an existing name, which is why the unlink comes first.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "failed to open %s: %d - %s", kConfigFile, errno, strerror(errno));
        return fail(error, len, "Internal error");
    }
    struct stat old;
    if (stat(target.c_str(), &old) == 0) {
        struct stat now;
        // The owner is set before the mode because a change of owner can clear set-ID bits.
        // Failing at either is only logged, and the update goes on.
        if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            fchown(fd, old.st_uid, old.st_gid) != 0)
            zlog_warn(cat, "could not keep the owner of %s: %d - %s", kConfigFile, errno, strerror(errno));
        if (fchmod(fd, old.st_mode & 07777) != 0)
            zlog_warn(cat, "could not keep the mode of %s: %d - %s", kConfigFile, errno, strerror(errno));
    }
    // A short write counts as failure. fsync comes before the rename so that the final name does
    // not refer to data still unwritten after a power loss.
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        zlog_error(cat, "failed to write %s: %d - %s", kConfigFile, errno, strerror(errno));
        unlink(tmp.c_str());
        return fail(error, len, "failed to write configuration file");
    }
    // Removed only after the new document is in place; the result is ignored since there may be no
    // binary form.
    unlink(zel::RootPath(kConfigBin).c_str());
    return 0;
}

} // namespace

char *DecodeConfigFile(const char *text)
{
    size_t n = strlen(text);
    // Each entity shrinks to one character, so the output never exceeds the input: "&lt;a" takes 5
    // bytes and becomes "<a", 2 bytes.
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) {
        zlog_error(cat, "failed to allocate decode buffer: %d - %s", errno, strerror(errno));
        return nullptr;
    }
    // "&amp;" is not in the table and passes through unchanged, left for the XML parser that reads
    // the result.
    static const struct {
        const char *entity;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    size_t o = 0;
    // One pass from left to right; replaced characters go straight to the output and are not
    // scanned again.
    for (size_t i = 0; i < n;) {
        bool replaced = false;
        for (const auto &e : kEntities) {
            size_t len = strlen(e.entity);
            if (strncmp(text + i, e.entity, len) == 0) {
                out[o++] = e.c;
                i += len;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out[o++] = text[i++];
    }
    out[o] = '\0';
    return out;
}

int BuildNewConfigXml(const char *path, char *error, size_t len)
{
    ezxml_t request = ezxml_parse_file(zel::RootPath(path).c_str());
    return BuildNewConfigXml_int(request, path, error, len);
}
