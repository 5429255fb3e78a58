// The event list (EVENT_LIST) and event description (EVENT) answers, built
// from the storage manager's contents list "/var/zel/zel-contents.xml" and
// its description file per event, with the hash codes and sizes of the
// staged file nodes.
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

// Answers two requests from the storage manager's XML files. HandleGetEventList writes the ids of
// all listed events that have one, critical events first. BuildEventXmlFile looks up the
// description with FindEventFile, has recordingEvent rebuild it with data from the staged nodes,
// passes the text through eventOrig.xml and embeds it in the reply made by eventMessage; an empty
// text at that point turns the reply into INVALID_EVENT. buildEventDocument does the same
// conversion in memory. ezxml keeps pointers to the strings it is given, so each function holds
// them until the tree is serialised.
constexpr const char *kContentsList = "/var/zel/zel-contents.xml";
constexpr const char *kEventOrigFile = "/tmp/transfer/eventOrig.xml";
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The contents list's recording-event entries, or NULL.
ezxml_t contentsEntries(ezxml_t doc)
{
    if (!doc || *ezxml_error(doc))
        return nullptr;
    // ezxml_child accepts null, so a missing recording-events element also gives null and the
    // callers' loops simply do not run.
    return ezxml_child(ezxml_child(doc, "recording-events"), "recording-event");
}

// Builds a document whose strings live in `keep` until it is serialised.
class Builder {
public:
    const char *keep(const std::string &s)
    {
        // A deque does not move its elements on push_back, so pointers handed out earlier stay
        // valid. A vector would move its strings when it grows, and short strings hold their
        // characters inside the object.
        values_.push_back(s);
        return values_.back().c_str();
    }
    // Only the value is kept; name is stored as a bare pointer, so it must be a literal or outlive
    // the tree.
    void attr(ezxml_t x, const char *name, const std::string &value) { ezxml_set_attr(x, name, keep(value)); }
    // Copies the source attribute when present; logs missing otherwise.
    void copy(ezxml_t x, const char *name, ezxml_t src, const char *srcName, const char *missing)
    {
        const char *v = src ? ezxml_attr(src, srcName) : nullptr;
        if (v)
            attr(x, name, v);
        else if (missing)
            zlog_warn(cat, "%s", missing);
    }

private:
    std::deque<std::string> values_;
};

bool hashed()
{
    // With no configuration loaded, hash codes are still written, while hashType() gives an empty
    // string.
    return !offload.cfg || cfgText(offload.cfg->hashType) != "none";
}

std::string hashType()
{
    return offload.cfg ? cfgText(offload.cfg->hashType) : "";
}

// The recording-event document of one event (compact), or "" when the
// event is invalid.
std::string recordingEvent(const char *reid, ezxml_t src, const char *descName)
{
    // Only a missing video, streams or stream element makes the event invalid; other gaps are
    // logged or passed over and the document is still built. ev is freed at the single exit, while
    // b still holds its strings.
    Builder b;
    ezxml_t ev = ezxml_new("recording-event");
    b.attr(ev, "reid", reid);
    b.copy(ev, "start-tick", src, "start-tick", "no start-tick found!");
    b.copy(ev, "stop-tick", src, "stop-tick", "no stop-tick found!");
    // These three are optional, so null is passed to keep their absence out of the log.
    for (const char *a : {"groupid", "part", "totalParts"})
        b.copy(ev, a, src, a, nullptr);
    ezxml_t etl = ezxml_child(src, "etl");
    // The mere presence of an etl element sets both tag flags, whatever it contains.
    const char *tags = etl ? "true" : "false";
    b.attr(ev, "state", "RecordingComplete");
    b.attr(ev, "tagsComplete", tags);
    b.attr(ev, "tagsLocked", tags);
    b.attr(ev, "forcedRoutine", "false");
    const char *desired = ezxml_attr(src, "desiredStreamState");
    // The source's desired state also fills the actual state, with "Routine" for both when it is
    // absent.
    b.attr(ev, "actualStreamState", desired ? desired : "Routine");
    b.attr(ev, "desiredStreamState", desired ? desired : "Routine");
    b.copy(ev, "start-time", src, "start-time", "no start-time found!");
    b.copy(ev, "stop-time", src, "stop-time", "no stop-time found!");
    b.attr(ev, "dvr", "kavro");

    // info, always with its four children
    ezxml_t info = ezxml_child(src, "info");
    if (!info)
        zlog_warn(cat, "no info field found for event!");
    // Children added with the same offset keep the order of the calls, so the order of the code
    // here is the order of elements in the answer.
    ezxml_t out = ezxml_add_child(ev, "info", 0);
    ezxml_t officer = info ? ezxml_child(info, "officer") : nullptr;
    if (info && !officer)
        zlog_warn(cat, "no officer name found!");
    ezxml_t o = ezxml_add_child(out, "officer", 0);
    if (officer) {
        b.copy(o, "id", officer, "id", "no officer id found!");
        ezxml_set_txt(o, b.keep(officer->text));
    }
    struct {
        const char *name, *missing;
    } fields[] = {{"dept", "no dept name found!"},
                  {"vehicle", "no vehicle name found!"},
                  {"protected", "no protected field found!"}};
    for (const auto &f : fields) {
        // A missing child is logged only when info itself exists, since the absence of info was
        // reported above. The output element is added either way and stays empty.
        ezxml_t s = info ? ezxml_child(info, f.name) : nullptr;
        if (info && !s)
            zlog_warn(cat, "%s", f.missing);
        ezxml_t c = ezxml_add_child(out, f.name, 0);
        if (s)
            ezxml_set_txt(c, b.keep(s->text));
    }

    if (etl) {
        ezxml_t e = ezxml_add_child(ev, "etl", 0);
        b.copy(e, "ContentsRevision", etl, "ContentsRevision", "no content revision found for tags!");
        // next_same steps through siblings with the same element name, so the order of the tags is
        // preserved.
        for (ezxml_t s = ezxml_child(etl, "eti"); s; s = s->next_same) {
            ezxml_t t = ezxml_add_child(e, "eti", 0);
            b.copy(t, "fld", s, "fld", "no fldName found!");
            if (!*s->text)
                zlog_warn(cat, "no fldValue found!");
            ezxml_set_txt(t, b.keep(s->text));
        }
    }
    if (ezxml_t group = ezxml_child(src, "eventGroup")) {
        ezxml_t g = ezxml_add_child(ev, "eventGroup", 0);
        for (ezxml_t d = ezxml_child(group, "device"); d; d = d->next_same) {
            ezxml_t dev = ezxml_add_child(g, "device", 0);
            b.copy(dev, "dvr", d, "dvr", "no dvr found!");
            b.copy(dev, "vehicle", d, "vehicle", "no vehicle found!");
            // The attribute is renamed on the way: eventCreated in the source becomes evtCreated
            // in the answer.
            b.copy(dev, "evtCreated", d, "eventCreated", "no evtCreated found!");
            for (ezxml_t e = ezxml_child(d, "event"); e; e = e->next_same)
                b.copy(ezxml_add_child(dev, "event", 0), "reid", e, "reid", "no reid found!");
        }
    }

    std::string result;
    ezxml_t video = ezxml_child(src, "video");
    ezxml_t streams = video ? ezxml_child(video, "streams") : nullptr;
    ezxml_t stream = streams ? ezxml_child(streams, "stream") : nullptr;
    // Each level was looked up only if its parent exists, so the first missing one is the one
    // named in the log, and result stays empty.
    if (!video) {
        zlog_error(cat, "%s does not contain a <video> element", descName);
    } else if (!streams) {
        zlog_error(cat, "%s does not contain a <streams> tag", descName);
    } else if (!stream) {
        zlog_error(cat, "%s does not contain a <stream> tag", descName);
    } else {
        bool hash = hashed();
        ezxml_t v = ezxml_add_child(ev, "video", 0);
        b.attr(v, "hashType", hashType());
        ezxml_t meta = ezxml_child(video, "metadata");
        if (!meta) {
            zlog_warn(cat, "%s does not contain a <metadata> tag", descName);
        } else if (const char *name = ezxml_attr(meta, "name")) {
            // A metadata file that has no staged node for this event is left out without a log
            // entry.
            if (const txrFileNode_t *node = Txr_FindFileNode(name, reid)) {
                ezxml_t m = ezxml_add_child(v, "metadata", 0);
                b.attr(m, "name", name);
                if (hash)
                    b.attr(m, "hashCode", node->hashCode);
            }
        } else {
            zlog_warn(cat, "no metadata file name found!");
        }
        // Only the first stream of the source is converted, and its number is fixed at 1.
        ezxml_t ss = ezxml_add_child(ezxml_add_child(v, "streams", 0), "stream", 0);
        b.attr(ss, "num", "1");
        b.copy(ss, "start-tick", stream, "start-tick", "no start-tick found!");
        b.copy(ss, "stop-tick", stream, "stop-tick", "no stop-tick found!");
        for (ezxml_t f = ezxml_child(stream, "file"); f; f = f->next_same) {
            const char *name = ezxml_attr(f, "name");
            if (!name) {
                zlog_warn(cat, "no TS file name found!");
                continue;
            }
            // The node is matched on both file name and event id. Files not staged are skipped, so
            // the answer lists only what has a node to take sizes and hashes from.
            const txrFileNode_t *node = Txr_FindFileNode(name, reid);
            if (!node)
                continue;
            ezxml_t file = ezxml_add_child(ss, "file", 0);
            b.attr(file, "name", name);
            if (hash)
                b.attr(file, "hashCode", node->hashCode);
            const struct {
                const char *name;
                int32_t value;
            } numbers[] = {{"start-offset", node->startOffset},
                           {"stop-offset", node->stopOffset},
                           {"filesize", node->size}};
            // A negative value means the field is left out, while 0 is written: with startOffset 0
            // and stopOffset -1, the element gets start-offset="0" and no stop-offset.
            for (const auto &n : numbers)
                if (n.value >= 0)
                    b.attr(file, n.name, std::to_string(n.value));
        }
        char *text = ezxml_toxml(ev);
        result = text ? text : "";
        free(text);
    }
    ezxml_free(ev);
    return result;
}

// "<xmlFile>" and one character unchanged, every later quote as "&quot;".
std::string EncodeXml(const std::string &text)
{
    // ezxml escapes quotes in attribute values but not in element text, so those in the embedded
    // document are replaced here. xmlFile is the last element added and the markup after it has no
    // attributes, so its own quotes are not touched. A message without the element is returned as
    // it is.
    size_t at = text.find("<xmlFile>");
    if (at == std::string::npos)
        return text;
    // For <xmlFile>"a" the copy resumes 10 characters on, so the first quote stays and the second
    // becomes &quot;. The minimum covers a text that ends right after the tag.
    size_t from = std::min(text.size(), at + strlen("<xmlFile>") + 1);
    std::string out = text.substr(0, from);
    out.reserve(text.size() + 6 * (text.size() - from));
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '"')
            out += "&quot;";
        else
            out += text[i];
    }
    return out;
}

// The answer's msg element: EVENT with the embedded document, or
// INVALID_EVENT when orig is empty.
std::string eventMessage(const char *reid, const std::string &orig)
{
    // time and source are named locals because ezxml_set_attr keeps the pointer; temporaries would
    // be gone before ezxml_toxml reads them.
    std::string time = currentTimeText();
    std::string source = offload.cfg ? cfgText(offload.cfg->deviceId) : "";
    ezxml_t msg = ezxml_new("msg");
    // Whether orig is empty is the one switch: an INVALID_EVENT reply carries neither source nor
    // xmlFile, but still names the reid.
    ezxml_set_attr(msg, "req", orig.empty() ? "INVALID_EVENT" : "EVENT");
    ezxml_set_attr(msg, "time", time.c_str());
    if (!orig.empty())
        ezxml_set_attr(msg, "source", source.c_str());
    ezxml_set_attr(msg, "reid", reid);
    if (!orig.empty())
        ezxml_set_txt(ezxml_add_child(msg, "xmlFile", 0), orig.c_str());
    ezxml_pretty(msg);
    char *text = ezxml_toxml(msg);
    std::string out = text ? text : "";
    free(text);
    ezxml_free(msg);
    return EncodeXml(out);
}

bool writeText(const char *path, const std::string &text)
{
    // Truncates the existing file in place, so a failed write can leave it empty or partial;
    // callers learn of that through false, which a short write also gives.
    int fd = open(zel::RootPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A description file name from the contents list, kept below "/var/zel/".
bool containedName(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // The added slashes let the first and last components match too: "../x" becomes "/../x/" and
    // is refused, while "a..b" becomes "/a..b/" and passes.
    return ("/" + name + "/").find("/../") == std::string::npos;
}

// The recording-event text read back from eventOrig.xml without its NULs.
bool readBack(std::string &out)
{
    const std::string path = zel::RootPath(kEventOrigFile);
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        zlog_error(cat, "Failed to stat %s: %d - %s", kEventOrigFile, errno, strerror(errno));
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zlog_error(cat, "Failed to open %s for read: %d - %s", kEventOrigFile, errno, strerror(errno));
        return false;
    }
    // The size from stat sets how much is read, and any other count is an error. An empty file is
    // not an error and gives an empty text.
    std::string text(static_cast<size_t>(sb.st_size), '\0');
    ssize_t n = read(fd, &text[0], text.size());
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        zlog_error(cat, "Error reading %s: %d - %s", kEventOrigFile, errno, strerror(errno));
        return false;
    }
    out.clear();
    for (char c : text)
        if (c)
            out += c;
    return true;
}

} // namespace

int HandleGetEventList()
{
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
    // A missing contents list is not a failure: the answer then has an empty events element. Only
    // a failure to write the reply returns -1.
    if (stat(list.c_str(), &sb) != 0) {
        zlog_warn(cat, "No events. Failed to stat %s: %d - %s", kContentsList, errno, strerror(errno));
    } else {
        doc = ezxml_parse_file(list.c_str());
        // Two lists put critical events first while keeping the file's order within each: routine
        // A, critical B, routine C are answered as B, A, C. An entry without a name counts as
        // routine.
        std::vector<std::string> critical, routine;
        for (ezxml_t e = contentsEntries(doc); e; e = e->next_same) {
            const char *reid = ezxml_attr(e, "reid");
            const char *name = ezxml_attr(e, "name");
            if (!reid)
                continue;
            (name && IsEvtCritical(name) ? critical : routine).push_back(reid);
        }
        for (auto *group : {&critical, &routine}) {
            for (const auto &reid : *group) {
                // The vectors end with this block, before the tree is serialised, so the ids are
                // copied to keep, which lives until the function returns.
                keep.push_back(reid);
                ezxml_set_txt(ezxml_add_child(events, "event", 0), keep.back().c_str());
            }
        }
    }
    ezxml_pretty(msg);
    char *text = ezxml_toxml(msg);
    std::string out = std::string(kDeclaration) + (text ? text : "");
    free(text);
    ezxml_free(msg);
    ezxml_free(doc);
    if (!writeText(kReplyFiles[REPLY_EVENT_LIST], out)) {
        zlog_error(cat, "failed to open %s for write: %d - %s", kReplyFiles[REPLY_EVENT_LIST], errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Gives 0 and fills name when the event is listed with a file name; otherwise returns -1 and
// leaves name as it was.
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
        if (const char *n = ezxml_attr(e, "name")) {
            zlog_info(cat, "filename: %s", n);
            name = n;
            rc = 0;
        }
        // The first entry with this id decides. If it has no name the search still ends, and a
        // later duplicate is not tried.
        break;
    }
    ezxml_free(doc);
    return rc;
}

std::string buildEventDocument(const char *reid, const std::string &description)
{
    // The parser writes into its input, so it works on a copy, which must live until src is freed.
    std::string copy = description;
    ezxml_t src = ezxml_parse_str(&copy[0], copy.size());
    std::string orig;
    if (src && !*ezxml_error(src) && src->name)
        orig = recordingEvent(reid, src, "description");
    ezxml_free(src);
    // The embedded document gets a declaration but the outer message does not, unlike the reply
    // file written by BuildEventXmlFile.
    return eventMessage(reid, orig.empty() ? orig : kDeclaration + orig);
}

// A reply is written even for a null, unknown or invalid event. The return value tells only
// whether the reply file could be written, not whether the event was found.
int BuildEventXmlFile(const char *reid)
{
    std::string id = reid ? reid : "";
    std::string name, orig;
    if (!id.empty() && FindEventFile(id.c_str(), name) == 0) {
        // A refused name gives a null tree, which fails the check below just like a file that
        // cannot be parsed.
        ezxml_t src = containedName(name) ? ezxml_parse_file(zel::RootPath("/var/zel/" + name).c_str()) : nullptr;
        if (src && !*ezxml_error(src) && src->name) {
            std::string compact = recordingEvent(id.c_str(), src, name.c_str());
            if (!compact.empty()) {
                std::string file = std::string(kDeclaration) + compact;
                // The file gets one trailing NUL, which readBack drops again.
                file.push_back('\0');
                // orig is filled only through readBack, so a failed write or read leaves it empty
                // and the event is answered as invalid.
                if (!writeText(kEventOrigFile, file))
                    zlog_error(cat, "failed to open %s for write: %d - %s", kEventOrigFile, errno, strerror(errno));
                else if (!readBack(orig))
                    orig.clear();
            }
        }
        ezxml_free(src);
    }
    std::string out = std::string(kDeclaration) + eventMessage(id.c_str(), orig);
    if (!writeText(kReplyFiles[REPLY_NEXT_EVENT], out)) {
        zlog_error(cat, "Failed to open response XML file: %d - %s", errno, strerror(errno));
        return -1;
    }
    return 0;
}
