// Event list and description answers and the configuration download, in
// process, from files written under a temporary root.
#include "offloadd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the event list, event description and configuration code against files in a temporary root,
// then reads back what it wrote. Documents stages a file list and a contents list and lends its
// own configuration to the global offload; both must be in place before a builder is called, since
// expected hashes, offsets and list order come from them. Answers are read from the reply files
// and parsed with Doc. An event description needs a second parse, because the recording-event
// travels as escaped text inside the msg. Config adds stored configuration files to the same
// set-up, and the DecodeConfig test needs no fixture.
class Documents : public ::testing::Test {
protected:
    void SetUp() override
    {
        zeltest::MakeDirs(root.file(kTransferDir));
        cfg.reset(new configParams_t());
        snprintf(cfg->hashType, sizeof cfg->hashType, "MD5");
        snprintf(cfg->deviceId, sizeof cfg->deviceId, "CAM-7");
        offload.cfg = cfg.get();
        // The rows pair with kDescription: s1.ts has both offsets, s2.ts has -1 as its stop, and
        // m1.mtd has -1 for both. The last field of an event row is 1 for the events expected
        // first in the list.
        root.write("/var/zel/staged.lst", "event R1 ev1.xml 1\n"
                                          "event R2 ev2.xml 0\n"
                                          "event R3 ev3.xml 1\n"
                                          "file R1 m1.mtd 300 -1 -1 mhash\n"
                                          "file R1 s1.ts 1000 0 999 h1\n"
                                          "file R1 s2.ts 2000 1000 -1 h2\n"
                                          "file R2 s9.ts 10 0 9 h9\n");
        // Of the seven rows, the four file rows make up the expected result; the three event rows
        // are not counted.
        ASSERT_EQ(4, RestoreStagedFileList());
        // The order here differs from the order of the answer: R2 stands before R3 but is listed
        // after it. The entry without a reid has to vanish from the list.
        root.write("/var/zel/zel-contents.xml",
                   "<contents><recording-events>"
                   "<recording-event reid=\"R1\" name=\"ev1.xml\"/>"
                   "<recording-event reid=\"R2\" name=\"ev2.xml\"/>"
                   "<recording-event name=\"noreid.xml\"/>"
                   "<recording-event reid=\"R3\" name=\"ev3.xml\"/>"
                   "</recording-events></contents>");
    }
    // offload outlives the fixture and merely borrows cfg, so the pointer is cleared before the
    // unique_ptr frees the object.
    void TearDown() override { offload.cfg = nullptr; }

    // The root element of an answer file (after its declaration line).
    struct Doc {
        // ezxml parses in place and its nodes point into this buffer, so text has to live as long
        // as the tree. The destructor body frees x before text is destroyed.
        std::string text;
        ezxml_t x = nullptr;
        explicit Doc(const std::string &t) : text(t) { x = ezxml_parse_str(&text[0], text.size()); }
        ~Doc() { ezxml_free(x); }
        // A missing attribute reads as "-", which keeps it distinct from one that is present but
        // empty. A null tree gives "-" as well.
        std::string attr(const char *n) const
        {
            const char *v = x ? ezxml_attr(x, n) : nullptr;
            return v ? v : "-";
        }
        std::vector<std::string> attrNames(ezxml_t e) const
        {
            std::vector<std::string> out;
            // attrs holds name, value, name, value and a final null, so a step of 2 visits the
            // names. Order is kept, and the tests compare it.
            for (int i = 0; e && e->attrs[i]; i += 2)
                out.push_back(e->attrs[i]);
            return out;
        }
        // Follows document order across differing tag names, where next_same would stay with one
        // name.
        std::vector<std::string> children(ezxml_t e) const
        {
            std::vector<std::string> out;
            for (ezxml_t c = e ? e->first_child : nullptr; c; c = c->next_in_order)
                out.push_back(c->name);
            return out;
        }
    };

    // The embedded recording-event of an EVENT answer, unescaped by parsing.
    std::string embedded(const std::string &answer)
    {
        // The returned string is a copy made before d is destroyed, so it does not depend on the
        // parsed tree. An answer without xmlFile, such as INVALID_EVENT, gives an empty string.
        Doc d(answer);
        ezxml_t f = d.x ? ezxml_child(d.x, "xmlFile") : nullptr;
        return f ? f->text : "";
    }
    std::string eventAnswer(const char *reid, const std::string &description)
    {
        // The description goes to ev1.xml whatever reid is asked for, so an unknown reid fails on
        // its lookup and not for want of a file.
        root.write("/var/zel/ev1.xml", description);
        // An event that cannot be described still returns 0, because a refusal is itself an answer
        // written to the reply file.
        EXPECT_EQ(0, BuildEventXmlFile(reid));
        return root.read(kReplyFiles[REPLY_NEXT_EVENT]);
    }

    zeltest::TempRoot root;
    std::unique_ptr<configParams_t> cfg;
};

// Holds details that must change on the way out: etl comes after eventGroup, eventCreated is to
// become evtCreated, nonode.ts has no staged row, and a second stream follows the first. The
// entities in the officer, dept and eti texts exercise escaping.
const char kDescription[] =
    "<event start-tick=\"10\" stop-tick=\"90\" start-time=\"2016-05-01T12:00:00Z\" stop-time=\"2016-05-01T12:05:00Z\" "
    "groupid=\"G1\">"
    "<info><officer id=\"77\">Jo &quot;Q&quot; Smith</officer><dept>Dept &amp; Co</dept><vehicle>V1</vehicle>"
    "<protected>no</protected></info>"
    "<eventGroup><device dvr=\"kavro\" vehicle=\"V1\" eventCreated=\"1\"><event reid=\"R9\"/></device></eventGroup>"
    "<etl ContentsRevision=\"4\"><eti fld=\"case\">A&lt;B&gt;</eti></etl>"
    "<video><metadata name=\"m1.mtd\"/><streams>"
    "<stream start-tick=\"10\" stop-tick=\"90\"><file name=\"s1.ts\"/><file name=\"nonode.ts\"/><file name=\"s2.ts\"/>"
    "</stream><stream start-tick=\"1\" stop-tick=\"2\"><file name=\"s1.ts\"/></stream>"
    "</streams></video></event>";

TEST_F(Documents, EventListPutsCriticalEventsFirst)
{
    ASSERT_EQ(0, HandleGetEventList());
    // The declaration is 38 characters plus a newline, so 39 is where the root element starts.
    Doc d(root.read(kReplyFiles[REPLY_EVENT_LIST]).substr(39));
    EXPECT_EQ("EVENT_LIST", d.attr("req"));
    std::vector<std::string> reids;
    for (ezxml_t e = ezxml_child(ezxml_child(d.x, "events"), "event"); e; e = e->next_same)
        reids.push_back(e->text);
    // Entries flagged 1 come first and keep their contents order, R1 then R3; R2, flagged 0,
    // follows. The entry without a reid is gone.
    EXPECT_EQ((std::vector<std::string>{"R1", "R3", "R2"}), reids);

    // a missing list or an unreadable one: an empty events element
    for (const char *list : {"", "<contents><recording-events><recording-event reid="}) {
        // An empty string here selects the missing-file case; the other value is written as a
        // truncated list.
        if (*list)
            root.write("/var/zel/zel-contents.xml", list);
        else
            unlink(root.file("/var/zel/zel-contents.xml").c_str());
        ASSERT_EQ(0, HandleGetEventList());
        Doc e(root.read(kReplyFiles[REPLY_EVENT_LIST]).substr(39));
        ASSERT_NE(nullptr, ezxml_child(e.x, "events")) << list;
        EXPECT_EQ(nullptr, ezxml_child(ezxml_child(e.x, "events"), "event")) << list;
    }
}

TEST_F(Documents, EventDescription)
{
    std::string answer = eventAnswer("R1", kDescription);
    ASSERT_EQ(0u, answer.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"EVENT\""));
    Doc msg(answer.substr(39));
    EXPECT_EQ((std::vector<std::string>{"req", "time", "source", "reid"}), msg.attrNames(msg.x));
    // quotes of the embedded document travel as &quot;, the rest as the
    // serialiser's entities
    std::string raw = answer.substr(answer.find("<xmlFile>"));
    EXPECT_EQ(std::string::npos, raw.find('"'));
    EXPECT_NE(std::string::npos, raw.find("&lt;recording-event reid=&quot;R1&quot;"));
    // The text is escaped twice: "Dept & Co" becomes "Dept &amp; Co" in the inner document, and
    // its ampersand is escaped again for the outer one.
    EXPECT_NE(std::string::npos, raw.find("Dept &amp;amp; Co"));

    std::string inner = embedded(answer);
    ASSERT_EQ(0u, inner.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<recording-event"));
    Doc ev(inner.substr(39));
    // The vectors are compared in order, so moving an attribute fails the test just as dropping
    // one does.
    EXPECT_EQ((std::vector<std::string>{"reid", "start-tick", "stop-tick", "groupid", "state", "tagsComplete",
                                        "tagsLocked", "forcedRoutine", "actualStreamState", "desiredStreamState",
                                        "start-time", "stop-time", "dvr"}),
              ev.attrNames(ev.x));
    EXPECT_EQ("true", ev.attr("tagsComplete"));
    EXPECT_EQ("Routine", ev.attr("actualStreamState"));
    // The order is that of the answer, not of the input, where eventGroup precedes etl.
    EXPECT_EQ((std::vector<std::string>{"info", "etl", "eventGroup", "video"}), ev.children(ev.x));
    ezxml_t officer = ezxml_get(ev.x, "info", 0, "officer", -1);
    ASSERT_NE(nullptr, officer);
    EXPECT_STREQ("Jo \"Q\" Smith", officer->text);
    EXPECT_STREQ("77", ezxml_attr(officer, "id"));
    ezxml_t dev = ezxml_get(ev.x, "eventGroup", 0, "device", -1);
    EXPECT_STREQ("1", ezxml_attr(dev, "evtCreated"));
    ezxml_t video = ezxml_child(ev.x, "video");
    EXPECT_STREQ("MD5", ezxml_attr(video, "hashType"));
    EXPECT_STREQ("mhash", ezxml_attr(ezxml_child(video, "metadata"), "hashCode"));
    ezxml_t stream = ezxml_get(video, "streams", 0, "stream", -1);
    EXPECT_EQ(nullptr, stream->next_same); // only the first stream
    std::vector<std::vector<std::string>> files;
    for (ezxml_t f = ezxml_child(stream, "file"); f; f = f->next_same)
        files.push_back(ev.attrNames(f));
    // Three files go in and two come out, as nonode.ts has no staged row. s1.ts spans 0 to 999 and
    // carries both offsets; s2.ts has a stop of -1, so its stop-offset is left out.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"name", "hashCode", "start-offset", "stop-offset", "filesize"},
                                                     {"name", "hashCode", "start-offset", "filesize"}}),
              files);
}

TEST_F(Documents, HashTypeNoneAndDefaults)
{
    snprintf(cfg->hashType, sizeof cfg->hashType, "none");
    std::string answer = eventAnswer("R1", "<event><video><metadata name=\"m1.mtd\"/><streams><stream>"
                                           "<file name=\"s1.ts\"/></stream></streams></video></event>");
    std::string inner = embedded(answer);
    // The staged rows still carry hashes for m1.mtd and s1.ts; the "none" setting alone keeps them
    // out.
    EXPECT_EQ(std::string::npos, inner.find("hashCode"));
    Doc ev(inner.substr(39));
    EXPECT_EQ("false", ev.attr("tagsComplete"));
    EXPECT_EQ("Routine", ev.attr("desiredStreamState"));
    EXPECT_EQ("-", ev.attr("start-tick"));
    // info is created with its four children although the description has none, while the absent
    // etl and eventGroup are not made up.
    EXPECT_EQ((std::vector<std::string>{"info", "video"}), ev.children(ev.x));
    EXPECT_EQ((std::vector<std::string>{"officer", "dept", "vehicle", "protected"}),
              ev.children(ezxml_child(ev.x, "info")));
}

TEST_F(Documents, InvalidEvents)
{
    struct {
        const char *reid;
        const char *description;
    } cases[] = {
        {"R1", "<event><info/></event>"},                             // no video
        {"R1", "<event><video><metadata name=\"m1.mtd\"/></video></event>"}, // no streams
        {"R1", "<event><video><streams/></video></event>"},           // no stream
        {"R1", "<event><video><streams><stream>"},                    // unreadable
        {"R1", "not xml"},
        {"UNKNOWN", kDescription},                                    // no contents entry
        {"", kDescription},
    };
    for (const auto &c : cases) {
        std::string answer = eventAnswer(c.reid, c.description);
        Doc msg(answer.substr(39));
        EXPECT_EQ("INVALID_EVENT", msg.attr("req")) << c.description;
        // For the empty reid this also proves that the attribute is written, since attr would
        // return "-" if it were missing.
        EXPECT_EQ(c.reid, msg.attr("reid")) << c.description;
        EXPECT_EQ((std::vector<std::string>{"req", "time", "reid"}), msg.attrNames(msg.x));
    }
    // a description name that leaves its directory is not read
    root.write("/var/zel/zel-contents.xml",
               "<c><recording-events><recording-event reid=\"R1\" name=\"../ev1.xml\"/></recording-events></c>");
    // A readable description sits exactly where the name leads, so a missing file cannot account
    // for the refusal.
    root.write("/var/ev1.xml", kDescription);
    ASSERT_EQ(0, BuildEventXmlFile("R1"));
    Doc msg(root.read(kReplyFiles[REPLY_NEXT_EVENT]).substr(39));
    EXPECT_EQ("INVALID_EVENT", msg.attr("req"));
}

class Config : public Documents {
protected:
    void SetUp() override
    {
        Documents::SetUp();
        root.write("/var/zel/currentConfig/config.xml", "old");
        root.write("/var/zel/currentConfig/config.bin", "bin");
    }
    // Returns the error text, which starts out empty, so "" means that nothing was reported.
    // expect is the builder's return value, 0 or -1.
    std::string update(const std::string &request, int expect)
    {
        root.write(kRequestFile, request);
        char error[256] = "";
        EXPECT_EQ(expect, BuildNewConfigXml(kRequestFile, error, sizeof error));
        return error;
    }
};

TEST_F(Config, ExampleIsUnescapedAndReplacesTheDocument)
{
    // Parsing the request turns &amp;lt; into &lt;, and a second decoding turns that into a real
    // bracket. The result is then serialised afresh, which is why the empty cfg element comes back
    // with a closing tag and a declaration.
    EXPECT_EQ("", update("<msg req=\"UPDATE_CONFIGURATION\" message=\"&amp;lt;cfg a=&amp;quot;1&amp;quot;/&amp;gt;\"/>",
                         0));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cfg a=\"1\"></cfg>",
              root.read("/var/zel/currentConfig/config.xml"));
    // A successful update removes config.bin; the refusals below must leave it in place.
    EXPECT_FALSE(root.exists("/var/zel/currentConfig/config.bin"));
}

TEST_F(Config, RefusalsLeaveBothFiles)
{
    // The cases fail at different stages: the embedded document has no tags or mismatched ones,
    // the message attribute is absent, or the request itself does not parse.
    struct {
        const char *request;
        const char *error;
    } cases[] = {
        {"<msg req=\"UPDATE_CONFIGURATION\" message=\"not xml\"/>",
         "failed to parse configuration file embedded in message attribute"},
        {"<msg req=\"UPDATE_CONFIGURATION\" message=\"&lt;a&gt;&lt;b&gt;&lt;/a&gt;\"/>",
         "failed to parse configuration file embedded in message attribute"},
        {"<msg req=\"UPDATE_CONFIGURATION\"/>", "failed to extract configuration file from messages attribute"},
        {"<msg req=", "failed to parse UPDATE_CONFIGURATION message"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error, update(c.request, -1)) << c.request;
        EXPECT_EQ("old", root.read("/var/zel/currentConfig/config.xml"));
        EXPECT_EQ("bin", root.read("/var/zel/currentConfig/config.bin"));
    }
}

// The new document gets the mode a created file gets (0666 less the
// umask), or the mode and owner of the document it replaces.
TEST_F(Config, ModeOfACreatedOrReplacedDocument)
{
    const std::string xml = root.file("/var/zel/currentConfig/config.xml");
    struct {
        bool existing;
        mode_t umask, mode;
        uid_t uid;
        gid_t gid;
        mode_t want;
    } cases[] = {
        {false, 022, 0, 0, 0, 0644},
        {false, 027, 0, 0, 0, 0640},
        {true, 022, 0600, 1234, 5678, 0600},
        {true, 077, 0664, 0, 0, 0664},
    };
    // The mask belongs to the whole process, so the previous value is kept and put back after the
    // loop.
    const mode_t saved = umask(022);
    for (const auto &c : cases) {
        unlink(xml.c_str());
        if (c.existing) {
            root.write("/var/zel/currentConfig/config.xml", "old");
            // The mode is set explicitly because the mask left by the preceding case affects how
            // the old file is created.
            ASSERT_EQ(0, chmod(xml.c_str(), c.mode));
        }
        // another owner only where that user exists (not in a user
        // namespace that maps root alone)
        const bool owned = c.existing && chown(xml.c_str(), c.uid, c.gid) == 0;
        umask(c.umask);
        EXPECT_EQ("", update("<msg req=\"UPDATE_CONFIGURATION\" message=\"&lt;cfg/&gt;\"/>", 0));
        struct stat sb;
        ASSERT_EQ(0, stat(xml.c_str(), &sb));
        // 07777 strips the file type bits from st_mode and leaves the permission and special bits.
        EXPECT_EQ(c.want, sb.st_mode & 07777) << std::oct << c.umask << " " << c.mode;
        if (owned) {
            EXPECT_EQ(c.uid, sb.st_uid);
            EXPECT_EQ(c.gid, sb.st_gid);
        }
        EXPECT_FALSE(root.exists("/var/zel/currentConfig/config.xml.tmp"));
    }
    umask(saved);
}

TEST(DecodeConfig, OnlyThreeEntities)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"&lt;a b=&quot;c&quot;&gt;", "<a b=\"c\">"},
        {"&amp;lt;", "&amp;lt;"},
        {"&lt", "&lt"},
        {"&quot", "&quot"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The result is a heap string that the caller frees, also for empty input, which gives an
        // empty string and not null.
        char *d = DecodeConfigFile(c.in);
        ASSERT_NE(nullptr, d);
        EXPECT_STREQ(c.out, d) << c.in;
        free(d);
    }
}

} // namespace
