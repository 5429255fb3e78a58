// DockedKavroUpload: the docked camera's events, files and deletion marks.
#include "cargosvc/DockedKavroUpload.h"

#include "cargosvc/CardFile.h"
#include "cargosvc/CargoLog.h"
#include "cargosvc/FileUploader.h"
#include "zelsys/root.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Turns the contents list on a docked camera's storage into a queue of recording events, critical
// ones first, and serves their descriptions and files for upload. parseRecordedEvents has to run
// first: it fills the queue and the totals that the other methods use. Deleting an event takes it
// off the queue, tells the context and moves the progress on. The progress object is held weakly
// and changed under a lock that is the context's when there is one. Names read from the list or
// sent by the server are checked before they become paths.
const char kProgressGone[] = "Upload progress could not be updated.  Session has been destroyed";

// Lets unique_ptr release documents and child elements through xml_free on every return path.
struct DocFree {
    void operator()(xmldoc *d) const { xml_free(d); }
};
using Doc = std::unique_ptr<xmldoc, DocFree>;

std::string Attr(xmldoc *e, const char *name)
{
    const char *v = xml_get_attr(e, name);
    // A missing attribute becomes an empty string, since a std::string must not be built from
    // null.
    return v ? v : "";
}

// The decimal value of the leading digits (with an optional sign).
int64_t LeadingNumber(const std::string &text)
{
    // Parsing stops at the first character that is not a digit: "1024 bytes" gives 1024, and text
    // without leading digits gives 0.
    return strtoll(text.c_str(), nullptr, 10);
}

} // namespace

// Takes in the list's attributes alone. The priority, file count and size come later from the
// event's own description, in generateFileInfo.
KavroRecordingEvent KavroRecordingEvent::parseXml(xmldoc *element)
{
    KavroRecordingEvent e;
    e.reid = Attr(element, "reid");
    e.name = Attr(element, "name");
    e.groupId = Attr(element, "groupid");
    e.part = Attr(element, "part");
    e.totalParts = Attr(element, "totalParts");
    e.dvr = Attr(element, "dvr");
    return e;
}

// Adds to the counts instead of setting them, so it must run once per event. A false return can
// come after critical and fileCount have changed; the caller then leaves the event out of the
// totals but keeps it in the queue.
bool KavroRecordingEvent::generateFileInfo(const std::string &zelDir)
{
    if (!DockedKavroUpload::NameStaysInside(name))
        return false;
    const std::string path = zelDir + "/" + name;
    Doc doc(xml_parse_filename(path.c_str()));
    if (!doc || !doc->node)
        return false;
    const char *state = xml_get_attr(doc.get(), "desiredStreamState");
    const std::string value = state ? state : "";
    if (value == "Critical") {
        critical = true;
    } else if (value == "Routine") {
        critical = false;
    } else {
        // An unknown or missing value leaves critical as it was and does not fail the event.
        CARGO_LOG(LVL_WRN) << "Unable to parse desiredStreamState [" << value << "] for " << path;
    }
    // Counts the description itself. A description listing two files of 1000 and 500 bytes adds 3
    // to fileCount and 1500 to totalSize, as its own size is not included.
    fileCount += 1;

    // Each step needs the one before it, and a missing level ends in the single check below. Being
    // declared after doc, these elements are released before it.
    Doc video(xml_get_child(doc.get(), "video"));
    Doc streams(video ? xml_get_child(video.get(), "streams") : nullptr);
    Doc stream(streams ? xml_get_child(streams.get(), "stream") : nullptr);
    if (!stream)
        return false;
    // The callback is a plain function pointer, so the lambda captures nothing and gets the event
    // through the context argument.
    xml_for_each_child(stream.get(), "file", this, [](void *ctx, xmldoc *file) -> int {
        auto *self = static_cast<KavroRecordingEvent *>(ctx);
        self->fileCount += 1;
        const char *size = xml_get_attr(file, "filesize");
        const int64_t bytes = size ? LeadingNumber(size) : 0;
        // A missing, zero or negative size still counts as a file but adds no bytes.
        if (bytes > 0)
            self->totalSize += bytes;
        else
            CARGO_LOG(LVL_WRN) << "Unable to parse filesize for event [" << (size ? size : "") << "]";
        return 0;
    });
    return true;
}

DockedKavroUpload::DockedKavroUpload(DockedUploadContext *context, const std::string &serverAddress)
    : context_(context), serverAddress_(serverAddress)
{
}

std::string DockedKavroUpload::MountDir()
{
    return zel::RootPath(std::string("/var/zel/") + "kavro");
}

std::string DockedKavroUpload::ZelDir()
{
    return MountDir() + "/zel";
}

// Looks at the name one path component at a time and refuses a component that is exactly two dots.
// "a/../b" is refused, while "a..b/c" passes because the dots are part of a longer component. An
// empty name passes.
bool DockedKavroUpload::NameStaysInside(const std::string &name)
{
    size_t start = 0;
    // The bound includes size() so that the last component, even an empty one after a trailing
    // slash, is examined. When no slash is left, start becomes size() + 1 and the loop ends.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2)
            return false;
        start = slash + 1;
    }
    return true;
}

// A file that cannot be opened gives the same empty string as an empty file; the log is the only
// difference.
std::string DockedKavroUpload::ReadFullFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        CARGO_LOG(LVL_ERR) << "could not open  " << path;
        return "";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts from a clean state, so it can be called again for another docking. If the list cannot be
// read it returns false with an empty queue and zero totals, and leaves the progress object
// untouched.
bool DockedKavroUpload::parseRecordedEvents(const std::set<std::string> &acked,
                                            std::weak_ptr<KavroUploadProgress> progress)
{
    progress_ = std::move(progress);
    events.clear();
    bytesCompleted = 0;
    totalBytes = 0;
    totalFiles = 0;
    lastCriticalReid.clear();

    const std::string path = ZelDir() + "/zel-contents.xml";
    Doc doc(xml_parse_filename(path.c_str()));
    if (!doc || !doc->node) {
        CARGO_LOG(LVL_ERR) << "Unable to parse [" << path << "]";
        return false;
    }
    Doc list(xml_get_child(doc.get(), "recording-events"));
    if (!list) {
        CARGO_LOG(LVL_ERR) << "Unable to retrieve recording-events node";
        return false;
    }
    xml_for_each_child(list.get(), "recording-event", &events, [](void *ctx, xmldoc *e) -> int {
        static_cast<std::deque<KavroRecordingEvent> *>(ctx)->push_back(KavroRecordingEvent::parseXml(e));
        return 0;
    });

    // Acknowledged events go before the descriptions are read, so they add nothing to the file and
    // byte totals. The iterator moves on by erase or by increment, never both.
    for (auto it = events.begin(); it != events.end();) {
        if (acked.count(it->reid)) {
            CARGO_LOG(LVL_INF) << "Filtering already acked reid [" << it->reid << "]";
            it = events.erase(it);
        } else {
            ++it;
        }
    }

    const std::string zel = ZelDir();
    for (KavroRecordingEvent &e : events) {
        if (e.generateFileInfo(zel)) {
            CARGO_LOG(LVL_DBG) << "Event: " << e.name << " with " << e.fileCount << " total size " << e.totalSize
                               << " " << (e.critical ? "critical" : "routine");
            totalFiles += e.fileCount;
            totalBytes += e.totalSize;
        } else {
            CARGO_LOG(LVL_WRN) << "Unable to parse event " << e.name;
        }
    }
    CARGO_LOG(LVL_DBG) << "Need to upload " << totalFiles << " totalling " << (totalBytes / 1048576)
                       << " megabytes ";

    // Moves critical events to the front and keeps the order within both groups: routine A,
    // critical B, routine C, critical D becomes B, D, A, C. Event indexes follow this order.
    std::stable_partition(events.begin(), events.end(), [](const KavroRecordingEvent &e) { return e.critical; });
    // Searching from the back finds the last critical event, D in that example. deleteEvent
    // compares against its reid to tell when to signal that the critical part is done.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->critical) {
            lastCriticalReid = it->reid;
            CARGO_LOG(LVL_DBG) << "The last critical reid is " << lastCriticalReid;
            break;
        }
    }
    // Comes last because it publishes the totals and the queue length worked out above.
    initializeUploadProgress();
    return true;
}

std::mutex &DockedKavroUpload::progressLock()
{
    // Whoever touches the progress object has to hold this same mutex; the private one serves when
    // there is no context to share it with.
    return context_ ? context_->progressLock() : ownProgressLock_;
}

// The change runs with the progress lock held, so it must not call updateProgress itself. If the
// owner has dropped the object, the change is skipped with a warning and the upload work goes on.
void DockedKavroUpload::updateProgress(const std::function<void(KavroUploadProgress &)> &change)
{
    auto p = progress_.lock();
    if (!p) {
        CARGO_LOG(LVL_WRN) << kProgressGone;
        return;
    }
    std::lock_guard<std::mutex> g(progressLock());
    change(*p);
}

// The event count includes events whose description could not be parsed, while the file and
// megabyte totals leave them out. Megabytes are rounded down.
void DockedKavroUpload::initializeUploadProgress()
{
    updateProgress([this](KavroUploadProgress &p) {
        p.clear();
        p.totalFileCount = totalFiles;
        p.eventCount = static_cast<int32_t>(events.size());
        p.totalMB = static_cast<int32_t>(totalBytes / 1048576);
    });
}

// Returns the first match, or end() when there is none. The iterator is good until the queue next
// changes.
std::deque<KavroRecordingEvent>::iterator DockedKavroUpload::find(const std::string &reid)
{
    return std::find_if(events.begin(), events.end(), [&](const KavroRecordingEvent &e) { return e.reid == reid; });
}

// Indexes shift as deleteEvent removes entries, so an index is meaningful only for the queue as it
// stands. Outside the range the result is empty.
std::string DockedKavroUpload::getEventIdByIndex(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= events.size())
        return "";
    return events[static_cast<size_t>(index)].reid;
}

std::string DockedKavroUpload::getEventXmlById(const std::string &reid)
{
    auto it = find(reid);
    if (it == events.end()) {
        CARGO_LOG(LVL_ERR) << "Were asked for " << reid << " which we can't find";
        return "";
    }
    const int fileCount = it->fileCount;
    // Asking for a description marks the start of an event, so its file counter restarts here.
    updateProgress([fileCount](KavroUploadProgress &p) {
        p.eventFileIndex = 0;
        p.eventFileCount = fileCount;
    });
    if (!NameStaysInside(it->name)) {
        CARGO_LOG(LVL_ERR) << "Refusing the description name [" << it->name << "]";
        return "";
    }
    return ReadFullFile(ZelDir() + "/" + it->name);
}

// Returns the byte count on success. It returns 0 when the session has been shut down or the
// protocol version is unsupported, and a negative code when the file is refused or the transfer
// fails.
int64_t DockedKavroUpload::uploadFile(ProtoVersion_t serverVersion, const std::string &file, const std::string &path)
{
    const int version = static_cast<int>(serverVersion);
    CARGO_LOG(LVL_INF) << "TM [" << version << "] asked us to upload [" << file << "] to [" << path << "]";
    if (context_ && context_->sessionResult() != 0) {
        CARGO_LOG(LVL_INF) << "Upload session has been shut down.  Ignoring retry attempts.";
        return 0;
    }
    if (!NameStaysInside(file)) {
        CARGO_LOG(LVL_ERR) << "Refusing to read [" << file << "] outside the camera's storage";
        return -5;
    }
    const std::string local = ZelDir() + "/" + file;

    // Held for the whole transfer because the uploader gets a raw pointer; the owner may let go of
    // the object meanwhile. It may be null.
    std::shared_ptr<KavroUploadProgress> progress = progress_.lock();
    TransferResult result;
    // Versions 203 to 299 use the server's path as the destination as it stands. Lower ones, such
    // as 202, get an FTP address built from server, path and file, and 300 and above send nothing.
    if (version >= 203 && version <= 299) {
        result = FileUploader::UploadFile(path, local, progress.get(), &progressLock());
    } else if (version >= 300) {
        CARGO_LOG(LVL_CRI) << "Unsupported protocol version " << version;
        result.status = 0;
        result.bytes = 0;
    } else {
        CARGO_LOG(LVL_INF) << "FTP Url is [ftp://" << serverAddress_ << "/" << path << "/" << file << "]";
        result = FileUploader::UploadFile(FileUploader::FtpUrl(serverAddress_, path, file), local, progress.get(),
                                          &progressLock());
    }

    if (result.bytes < 0) {
        CARGO_LOG(LVL_ERR) << "UploadFile returned " << result.bytes;
    } else {
        CARGO_LOG(LVL_DBG) << "Uploaded [" << result.bytes << "] bytes";
        if (progress) {
            std::lock_guard<std::mutex> g(progressLock());
            progress->filePercent = 0;
            progress->eventFileIndex += 1;
            // Stops at the last file, so repeated uploads cannot push it past the total: with 3
            // files it goes 0, 1, 2 and stays at 2.
            if (progress->totalFileIndex + 1 < progress->totalFileCount)
                progress->totalFileIndex += 1;
        } else {
            CARGO_LOG(LVL_WRN) << kProgressGone;
        }
    }
    if (result.status == 0)
        return static_cast<int64_t>(result.bytes);
    // Status 1 shares the code -5 with a refused file name; other nonzero statuses give -4.
    return result.status == 1 ? -5 : -4;
}

// Returns the reid when the event was found and an empty string when it was not. The argument must
// not refer to a string inside the queue, since it is still used after the entry is erased.
std::string DockedKavroUpload::deleteEvent(const std::string &reid)
{
    auto it = find(reid);
    if (it == events.end()) {
        CARGO_LOG(LVL_ERR) << "Could not find matching event to delete [" << reid << "]";
        return "";
    }
    CARGO_LOG(LVL_INF) << "Marking " << reid << " for deletion";
    // Progress in bytes moves by whole events, on deletion and not on upload. The size has to be
    // read before the erase below invalidates the iterator.
    bytesCompleted += it->totalSize;
    if (context_)
        context_->updateCompletedByteCount(bytesCompleted, totalBytes);
    // The signal depends on this one reid, not on a count of the critical events left, so it
    // relies on the queue order.
    if (!lastCriticalReid.empty() && lastCriticalReid == reid && context_)
        context_->sendKavroCriticalDone();
    deleteEventSerialCmd(reid);
    events.erase(it);
    CARGO_LOG(LVL_INF) << "Now only " << events.size() << " events left";
    if (context_)
        context_->markReidAcked(reid);
    const int64_t done = bytesCompleted;
    updateProgress([done](KavroUploadProgress &p) {
        p.eventFileIndex = 0;
        // Both figures round down: 3145728 bytes give 3072 KB and 3 MB.
        p.transferredKB = static_cast<int32_t>(done / 1024);
        p.transferredMB = static_cast<int32_t>(done / 1048576);
        p.eventIndex += 1;
    });
    return reid;
}

// Passes the deletion mark on through the context; without a context nothing is sent.
void DockedKavroUpload::deleteEventSerialCmd(const std::string &reid)
{
    if (context_)
        context_->sendKavroMfdMessage(reid);
}

// Adds the reid to a mark file named after the part before its first dash, with colons turned into
// dashes. The reid "12:34-5" goes into mfd-12-34.xml, and the entry holds the full reid.
void DockedKavroUpload::deleteEventMfdFile(const std::string &reid)
{
    const size_t dash = reid.find('-');
    if (dash == std::string::npos) {
        CARGO_LOG(LVL_ERR) << "Could not parse reid for delete [" << reid << "]";
        return;
    }
    std::string id = reid.substr(0, dash);
    std::replace(id.begin(), id.end(), ':', '-');
    // The id becomes part of a file name, so a slash in it is refused too; it would lead into
    // another directory.
    if (!NameStaysInside(id) || id.find('/') != std::string::npos) {
        CARGO_LOG(LVL_ERR) << "Could not parse reid for delete [" << reid << "]";
        return;
    }
    const std::string path = ZelDir() + "/mfd/mfd-" + id + ".xml";

    // Having no mark file yet is normal, so it is probed first; ReadFullFile would log that as an
    // error.
    std::ifstream probe(path, std::ios::binary);
    std::string content = probe ? ReadFullFile(path) : std::string();
    const size_t close = content.find("</events>");
    if (close == std::string::npos) {
        if (!content.empty())
            CARGO_LOG(LVL_WRN) << "Creating new MFD file, because closing tag was missing";
        else
            CARGO_LOG(LVL_INF) << "Creating new MFD file";
        // Without a closing tag there is no place to insert, so an empty list replaces whatever
        // was read.
        content = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<events>\n</events>";
    }
    // Inserting before the closing tag keeps earlier marks and puts the new one last. The search
    // cannot fail here, because the tag was either found or has just been written.
    content.insert(content.find("</events>"), "\t<reid>" + reid + "</reid>\n");

    // A list that did not reach the card whole (a full card) never
    // replaces the one there: the marks already made stay.
    const std::string bak = path + ".bak";
    const CardWrite written = ReplaceCardFile(bak, path, content);
    // Saved at once, because the logging below can change errno before strerror reads it.
    const int err = errno;
    switch (written) {
    case CardWrite::OpenFailed:
        CARGO_LOG(LVL_ERR) << "Could not open backup MFD file [" << bak << "]";
        return;
    case CardWrite::WriteFailed:
        CARGO_LOG(LVL_ERR) << "Could not write backup MFD file [" << bak << "]: " << strerror(err) << "; keeping ["
                           << path << "]";
        return;
    case CardWrite::RenameFailed:
        CARGO_LOG(LVL_ERR) << "Unable to rename backup MFD file to correct name";
        break;
    case CardWrite::Done:
        break;
    }
    CARGO_LOG(LVL_DBG) << "MFD file was [" << content << "]";
}
