// The companion-app manager's event browsing (dep_mgr.h): the contents
// list, event descriptions and tags, thumbnails, offered files and the
// stream table of one event.
#include "camcore_strtok.h"
#include "dcp/NameTables.h"
#include "dep_mgr.h"
#include "ezxml.h"
#include "pl_log.h"
#include "zelsys/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using MsgId = DepMgr::MsgId;

// This path lies inside kEventDir, so isOfferedFile has to test it by its full name before it
// applies the directory's own naming rule.
const char *const kContentsFile = "/var/zel/zel-contents.xml";
const char *const kEventDir = "/var/zel/";
const char *const kRecordingDir = "/mnt/zel/";

const char *yesNo(bool on)
{
    return on ? "true" : "false";
}

bool startsWith(const std::string &s, const char *prefix)
{
    // A string shorter than the prefix compares unequal, so no length test is needed here.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    // The length test comes first because s.size() - n is unsigned and would wrap for a string
    // shorter than the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A rooted text file read in pieces of at most 255 characters, each ending
// at a line end when the line is shorter; pieces holding skip (when not
// empty) are left out. False when the file cannot be opened.
bool readPieces(const std::string &devicePath, const std::string &skip, std::string &out)
{
    FILE *f = fopen(zel::RootPath(devicePath).c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) {
        // strstr finds an empty string in every piece, so without the empty test a call with no
        // skip text would return nothing at all.
        if (!skip.empty() && strstr(buf, skip.c_str()))
            continue;
        out += buf;
    }
    fclose(f);
    return true;
}

} // namespace

// Builds the path from the second field of a two-field REID, used twice: "7-1234" gives
// /var/zel/tick1234-tick1234.xml. Any other number of fields leaves the tick empty and still
// returns a path, so a caller that needs a valid REID checks it first, as loadEventInfo does.
std::string DepMgr::descriptionPath(const std::string &reid)
{
    StringTok fields(reid, "-");
    const std::string tick = fields.count() == 2 ? fields[1] : std::string();
    return std::string(kEventDir) + "tick" + tick + "-tick" + tick + ".xml";
}

// Decides whether a path named by the phone may be sent: a recording, the contents list or an
// event description. The path is tested before RootPath is applied, so it is the device path that
// counts. For example /mnt/zel/a.jpg passes if it is a regular file, while /mnt/zel/sub/a.jpg and
// /var/zel/other.xml do not.
bool DepMgr::isOfferedFile(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    StringTok parts(path, "/");
    // Whole components are compared, so a name such as "a..b" is still accepted.
    for (const auto &p : parts.tokens())
        if (p == "..")
            return false;
    std::string name;
    if (startsWith(path, kRecordingDir)) {
        name = path.substr(strlen(kRecordingDir));
    } else if (path == kContentsFile) {
        name = "zel-contents.xml";
    } else if (startsWith(path, kEventDir)) {
        name = path.substr(strlen(kEventDir));
        if (!startsWith(name, "tick") || !endsWith(name, ".xml"))
            return false;
    } else {
        return false;
    }
    // Directly in its directory, and a regular file (not a link).
    if (name.empty() || name.find('/') != std::string::npos || name == ".")
        return false;
    struct stat st {};
    // lstat describes a link itself rather than its target, so S_ISREG fails for a link. A missing
    // file fails here too.
    return lstat(zel::RootPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ------------------------------------------------------------ handlers

void DepMgr::sendEventList()
{
    if (!isConnected.load())
        return;
    std::string skip;
    if (isRecording.load()) {
        // The REID is copied under the lock, so the file is read without holding it.
        std::lock_guard<std::mutex> g(strLock);
        skip = activeReid;
    }
    std::string doc;
    if (!readPieces(kContentsFile, skip, doc)) {
        PL_INFO("Event list file: zel-contents.xml not found");
        doc = "<zel.contents ConfigSource=\"TMX\">\n";
        doc += "  <recording-events>\n";
        doc += "  </recording-events>\n";
        doc += "</zel.contents>\n";
    }
    sendXml(MsgId::EventList, std::make_unique<dcp::XmlElement>(std::move(doc)));
}

void DepMgr::sendEventDescription()
{
    if (!isConnected.load())
        return;
    // The cast gives null both for a missing element and for one of another type; either is then
    // handled as an empty REID.
    auto *s = dynamic_cast<const dcp::StringElement *>(rxElement.get());
    const std::string reid = s ? s->text : std::string();
    PL_INFO("Requesting event description: reid: %s", reid.c_str());
    const std::string path = descriptionPath(reid);
    std::string doc;
    if (!readPieces(path, std::string(), doc)) {
        PL_ERROR("Could not open event description file: %s", path.c_str());
        sendAlert("Error", "Could not open event description file");
        return;
    }
    sendXml(MsgId::EventDescription, std::make_unique<dcp::XmlElement>(std::move(doc)));
}

// Splits the phone's tag report into one message per answer. The report's REID and critical flag
// are repeated in each message, because a subscriber gets the answers one at a time. A report
// without answers posts nothing.
void DepMgr::setEventDescription()
{
    if (!isConnected.load())
        return;
    auto *report = dynamic_cast<const dcp::RKDepEventTagReportElement *>(rxElement.get());
    if (!report)
        return;
    PL_INFO("Event tag list: reid: %s, critical: %s(%d), size: %d", report->reid.c_str(), yesNo(report->critical),
            report->critical ? 1 : 0, static_cast<int>(report->answers.size()));
    for (size_t i = 0; i < report->answers.size(); ++i) {
        const auto &a = report->answers[i];
        remoteEvtTag_t tag{};
        // snprintf cuts a long tag or answer to its field and still ends it with a zero.
        snprintf(tag.tag, sizeof tag.tag, "%s", a.tag.c_str());
        snprintf(tag.answer, sizeof tag.answer, "%s", a.answer.c_str());
        strncpy(tag.reid, report->reid.c_str(), sizeof tag.reid);
        tag.critical = report->critical ? 1 : 0;
        // Marks the end of the series for the receiver: three answers carry last = 0, 0, 1.
        tag.last = i + 1 == report->answers.size() ? 1 : 0;
        PL_INFO("Event[%d]: tag: %s, answer: %s, done: %s", static_cast<int>(i), tag.tag, tag.answer,
                yesNo(tag.last != 0));
        // A failed post is logged and the loop goes on with the next answer.
        if (send_msg_to_subsc(MSG_REMOTE_EVT_TAG, &tag, sizeof tag) != 0)
            PL_ERROR("write_msg_queue error: errno: %s", strerror(errno));
    }
}

// Sends the first picture found among the event's recordings, in stream table order. loadEventInfo
// has cut the extension off each name, so a recording clip1.mp4 is looked up as
// /mnt/zel/clip1.jpg.
void DepMgr::sendEventThumbnail()
{
    if (!isConnected.load())
        return;
    auto *s = dynamic_cast<const dcp::StringElement *>(rxElement.get());
    const std::string reid = s ? s->text : std::string();
    if (loadEventInfo(reid)) {
        for (const auto &info : streams) {
            const std::string path = std::string(kRecordingDir) + info.name + ".jpg";
            if (access(zel::RootPath(path).c_str(), F_OK) == 0) {
                // The REID goes out as the file name, so the phone can match the picture to its
                // request. A failure in this call raises its own alert, hence the return whatever
                // the result.
                sendFileContent(MsgId::EventThumbnail, path, reid);
                return;
            }
        }
        // The table loaded but no picture exists. The table is logged, then the same alert follows
        // as for an event that could not be loaded.
        showEventInfo();
    }
    PL_ERROR("Could not find thumbnail file for REID: %s", reid.c_str());
    sendAlert("Error", "No thumbnail found");
}

void DepMgr::sendFileContent()
{
    if (!isConnected.load())
        return;
    auto *s = dynamic_cast<const dcp::StringElement *>(rxElement.get());
    const std::string path = s ? s->text : std::string();
    PL_INFO("Requesting file content: filename: %s", path.c_str());
    // The sendFileContent overloads open whatever path they are given, so a path that comes from
    // the phone has to pass this test first.
    if (!isOfferedFile(path)) {
        PL_ERROR("Could not open file: %s", path.c_str());
        sendAlert("Error", "Could not open file");
        return;
    }
    sendFileContent(MsgId::FileContent, path);
}

bool DepMgr::sendFileContent(MsgId id, const std::string &path)
{
    return sendFileContent(id, path, path);
}

// Reads the whole file into one element and sends it under fileName, which may differ from the
// path. Each failure sends the phone an alert and returns false.
bool DepMgr::sendFileContent(MsgId id, const std::string &path, const std::string &fileName)
{
    FILE *f = fopen(zel::RootPath(path).c_str(), "rbe");
    if (!f) {
        PL_ERROR("Could not open file: %s", path.c_str());
        sendAlert("Error", "Could not open file");
        return false;
    }
    // The end position is the file size; -1 stands for a failed seek or tell and is handled below
    // like an empty file.
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    auto element = std::make_unique<dcp::FileContentElement>();
    element->fileName = fileName;
    try {
        // The memory needed follows the file size, so a failed allocation is caught and reported
        // to the phone instead of ending the process.
        element->content.resize(size > 0 ? static_cast<size_t>(size) : 0);
    } catch (const std::exception &) {
        fclose(f);
        PL_ERROR("Could not resize vector for file: %s, required fileSize: %d", path.c_str(), static_cast<int>(size));
        sendAlert("Error", "Could not resize vector for file");
        return false;
    }
    size_t items = 0;
    // The file is read as a single item of size bytes, so fread returns 1 for a complete read and
    // 0 for a short one. An empty file skips the read, leaves items at 0 and is reported as
    // incomplete.
    if (size > 0 && fseek(f, 0, SEEK_SET) == 0)
        items = fread(element->content.data(), static_cast<size_t>(size), 1, f);
    fclose(f);
    if (items != 1) {
        PL_ERROR("Could not read in complete file: %s, readSize: %d, fileSize: %d", path.c_str(),
                 static_cast<int>(items), static_cast<int>(size));
        sendAlert("Error", "Could not read in complete file");
        return false;
    }
    PL_INFO("Sending file content: %s, size: %d, message: %s, to smartphone", fileName.c_str(),
            static_cast<int>(size), dcp::MsgIdMapper<dcp::RKDep>(static_cast<dcp::u16>(id)).c_str());
    return sendToPhone(id, std::move(element));
}

// ------------------------------------------------------------ stream table

bool DepMgr::loadEventInfo(const std::string &reid)
{
    if (reid == loadedReid)
        return eventInfoLoaded;
    eventInfoLoaded = false;
    // The name is cleared before parsing and set again after success, so a failed load is tried
    // afresh on the next call instead of being taken from the cache.
    loadedReid.clear();
    if (StringTok(reid, "-").count() != 2) {
        PL_ERROR("Could not parse REID string: %s", reid.c_str());
        return false;
    }
    const std::string path = descriptionPath(reid);
    ezxml_t doc = ezxml_parse_file(zel::RootPath(path).c_str());
    // ezxml can return a document even when parsing failed, so the error text is tested as well,
    // and the document is freed on that path too.
    if (!doc || ezxml_error(doc)[0] != '\0' || !doc->name) {
        if (doc)
            ezxml_free(doc);
        PL_ERROR("Could not open or parse event description file: %s", path.c_str());
        return false;
    }
    streams.clear();
    // ezxml_child accepts null and returns null, so one test at the end covers a missing element
    // at any level. The first stream element is the one used.
    ezxml_t stream = ezxml_child(ezxml_child(ezxml_child(doc, "video"), "streams"), "stream");
    if (!stream) {
        ezxml_free(doc);
        PL_ERROR("Could not find video stream information in event description file: %s", path.c_str());
        return false;
    }
    uint64_t total = 0;
    for (ezxml_t file = ezxml_child(stream, "file"); file; file = file->next_same) {
        const char *name = ezxml_attr(file, "name");
        const char *start = ezxml_attr(file, "start-offset");
        const char *stop = ezxml_attr(file, "stop-offset");
        // An incomplete entry ends the walk, but the entries before it stay and the table still
        // counts as loaded.
        if (!name || !start || !stop) {
            PL_ERROR("Could not find video file information in event description file: %s", path.c_str());
            break;
        }
        StreamInfo info;
        // The name is copied into the entry, since the attribute text belongs to the document
        // freed below.
        info.name = StringTok(name, ".")[0];
        info.relStartOffset = static_cast<uint64_t>(static_cast<int64_t>(atoi(start)));
        info.relStopOffset = static_cast<uint64_t>(static_cast<int64_t>(atoi(stop)));
        // Two files with offsets 100 to 600 and 0 to 400 have lengths 500 and 400. They take the
        // absolute ranges 0 to 500 and 500 to 900, and total ends at 900.
        info.length = info.relStopOffset - info.relStartOffset;
        info.absStartOffset = total;
        info.absStopOffset = total + info.length;
        total = info.absStopOffset;
        streams.push_back(std::move(info));
        eventInfoLoaded = true;
    }
    ezxml_free(doc);
    if (!eventInfoLoaded) {
        PL_ERROR("Could not load event info for REID: %s", reid.c_str());
        return false;
    }
    loadedReid = reid;
    totalLength = total;
    showEventInfo();
    return true;
}

// Finds the file that holds a position of the whole event. With ranges 0 to 500 (relative start
// 100) and 500 to 900 (relative start 0), position 120 gives index 0, offset 220, and position 550
// gives index 1, offset 50.
bool DepMgr::getEventOffset(uint64_t absOffset, uint32_t &index, uint64_t &offset) const
{
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto &s = streams[i];
        // The end is exclusive, so a position on a boundary belongs to the later file, and a file
        // of length 0 never matches. At or past the total length the result is false, with both
        // outputs left untouched.
        if (s.absStartOffset <= absOffset && absOffset < s.absStopOffset) {
            index = static_cast<uint32_t>(i);
            offset = absOffset - s.absStartOffset + s.relStartOffset;
            return true;
        }
    }
    return false;
}

void DepMgr::showEventInfo() const
{
    if (!eventInfoLoaded)
        return;
    PL_INFO("reid: %s, totalLength: %llu bytes", loadedReid.c_str(), static_cast<unsigned long long>(totalLength));
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto &s = streams[i];
        PL_INFO("file[%d]: %s, absStartOffset: %llu, absStopOffset: %llu, relStartOffset: %llu, relStopOffset: %llu",
                static_cast<int>(i), s.name.c_str(), static_cast<unsigned long long>(s.absStartOffset),
                static_cast<unsigned long long>(s.absStopOffset), static_cast<unsigned long long>(s.relStartOffset),
                static_cast<unsigned long long>(s.relStopOffset));
    }
}
