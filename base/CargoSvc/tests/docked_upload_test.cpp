// DockedKavroUpload over a camera storage tree written by the test below
// the rooted "/var/zel/kavro", with a recording stand-in of the upload
// manager's context and real transfer peers (pyftpdlib, the HTTP receiver)
// on loopback.
#include "cargosvc/DockedKavroUpload.h"
#include "cargosvc/FileUploader.h"

#include "log_capture.h"
#include "transfer_peers.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace transfertest;

namespace {

// Records what the recording side asks of the context; the deletion mark
// as the message that goes to DockLinkSvc.
class RecordingContext : public DockedUploadContext {
public:
    void updateCompletedByteCount(int64_t done, int64_t total) override { counts.emplace_back(done, total); }
    void sendKavroMfdMessage(const std::string &reid) override { marks.emplace_back(reid); }
    void sendKavroCriticalDone() override { criticalDone++; }
    bool markReidAcked(const std::string &reid) override
    {
        const bool had = acked.count(reid) != 0;
        acked.insert(reid);
        return had;
    }
    int sessionResult() const override { return result; }
    std::mutex &progressLock() override { return lock; }

    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> counts;
    std::vector<MarkForDeletionMsg> marks;
    int criticalDone = 0;
    std::set<std::string> acked;
    int result = 0;
};

std::string Description(const std::string &state, const std::vector<std::string> &sizes)
{
    std::string d = "<?xml version=\"1.0\"?>\n<event" +
                    (state.empty() ? std::string() : " desiredStreamState=\"" + state + "\"") +
                    ">\n <video><streams><stream>\n";
    for (size_t i = 0; i < sizes.size(); i++)
        d += "  <file name=\"f" + std::to_string(i) + ".ts\"" +
             (sizes[i] == "none" ? std::string() : " filesize=\"" + sizes[i] + "\"") + "/>\n";
    return d + " </stream></streams></video>\n</event>\n";
}

std::string Contents(const std::vector<std::pair<std::string, std::string>> &events)
{
    std::string c = "<?xml version=\"1.0\"?>\n<contents><recording-events>\n";
    for (const auto &e : events)
        c += " <recording-event reid=\"" + e.first + "\" name=\"" + e.second +
             "\" groupid=\"g1\" part=\"1\" totalParts=\"2\" dvr=\"dvr-7\"/>\n";
    return c + "</recording-events></contents>\n";
}

class DockedUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        LogClient::Instance()->Level(0xFFFFFFFF);
        zel_ = DockedKavroUpload::ZelDir();
        ASSERT_TRUE(zeltest::MakeDirs(zel_ + "/mfd"));
        progress_ = std::make_shared<KavroUploadProgress>();
        TransferSettings s;
        s.lowSpeedTime = 2;
        FileUploader::SetSettings(s);
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
    }
    void TearDown() override
    {
        FileUploader::SetSettings(TransferSettings());
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    void Put(const std::string &name, const std::string &content)
    {
        const std::string path = zel_ + "/" + name;
        ASSERT_TRUE(zeltest::MakeDirs(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(WriteFile(path, content));
    }

    std::string zel_;
    RecordingContext ctx_;
    std::shared_ptr<KavroUploadProgress> progress_;
    SyslogCapture log_;
};

TEST_F(DockedUploadTest, CriticalEventsFirstAndCriticalDoneAfterTheLastOnly)
{
    Put("zel-contents.xml", Contents({{"R1-1", "tick1.xml"},
                                      {"C1-1", "tick2.xml"},
                                      {"A0-1", "tick0.xml"},
                                      {"R2-1", "tick3.xml"},
                                      {"C2-1", "tick4.xml"},
                                      {"R3-1", "tick5.xml"}}));
    Put("tick0.xml", Description("Critical", {"1"}));
    Put("tick1.xml", Description("Routine", {"1048576", "100"}));
    Put("tick2.xml", Description("Critical", {"2097152"}));
    Put("tick3.xml", Description("critical", {"10"}));
    Put("tick4.xml", Description("Critical", {"1000", "2000", "3000"}));
    Put("tick5.xml", Description("", {"5"}));

    DockedKavroUpload up(&ctx_, "127.0.0.2");
    ASSERT_TRUE(up.parseRecordedEvents({"A0-1"}, progress_));
    EXPECT_EQ(1u, log_.count("Filtering already acked reid [A0-1]"));
    EXPECT_EQ(1u, log_.count("Unable to parse desiredStreamState [critical]"));
    EXPECT_EQ(1u, log_.count("Unable to parse desiredStreamState []"));
    std::vector<std::string> order;
    for (int i = 0; !up.getEventIdByIndex(i).empty(); i++)
        order.push_back(up.getEventIdByIndex(i));
    EXPECT_EQ((std::vector<std::string>{"C1-1", "C2-1", "R1-1", "R2-1", "R3-1"}), order);
    EXPECT_EQ("", up.getEventIdByIndex(-1));
    EXPECT_EQ("C2-1", up.lastCriticalReid);
    const int64_t total = 1048576 + 100 + 2097152 + 10 + 6000 + 5;
    EXPECT_EQ(total, up.getTotalBytesToUpload());
    EXPECT_EQ(3 + 2 + 2 + 4 + 2, up.totalFiles);
    EXPECT_EQ(13, progress_->totalFileCount);
    EXPECT_EQ(5, progress_->eventCount);
    EXPECT_EQ(3, progress_->totalMB);
    EXPECT_TRUE(up.isEventUploadNecessary());

    progress_->eventFileIndex = 7;
    EXPECT_EQ(Description("Critical", {"1000", "2000", "3000"}), up.getEventXmlById("C2-1"));
    EXPECT_EQ(0, progress_->eventFileIndex);
    EXPECT_EQ(4, progress_->eventFileCount);
    EXPECT_EQ("", up.getEventXmlById("nope"));
    EXPECT_EQ(1u, log_.count("Were asked for nope which we can't find"));

    EXPECT_EQ("C1-1", up.deleteEvent("C1-1"));
    EXPECT_EQ(0, ctx_.criticalDone) << "not the last critical event";
    EXPECT_EQ("R1-1", up.deleteEvent("R1-1"));
    EXPECT_EQ(0, ctx_.criticalDone);
    EXPECT_EQ("C2-1", up.deleteEvent("C2-1"));
    EXPECT_EQ(1, ctx_.criticalDone);
    EXPECT_EQ("", up.deleteEvent("C2-1"));
    EXPECT_EQ(1u, log_.count("Could not find matching event to delete [C2-1]"));
    EXPECT_EQ(1, ctx_.criticalDone);
    EXPECT_EQ(1u, log_.count("Now only 2 events left"));

    ASSERT_EQ(3u, ctx_.marks.size());
    EXPECT_EQ("C1-1", ctx_.marks[0].Text());
    EXPECT_EQ(KAVRO_MARK_FOR_DELETION, ctx_.marks[0].type);
    EXPECT_EQ(6 + 65, ctx_.marks[0].length);
    EXPECT_EQ("R1-1", ctx_.marks[1].Text());
    EXPECT_EQ((std::set<std::string>{"C1-1", "R1-1", "C2-1"}), ctx_.acked);
    ASSERT_EQ(3u, ctx_.counts.size());
    EXPECT_EQ(std::make_pair(int64_t{2097152}, total), ctx_.counts[0]);
    const int64_t done = 2097152 + 1048576 + 100 + 6000;
    EXPECT_EQ(std::make_pair(done, total), ctx_.counts[2]);
    EXPECT_EQ(3, progress_->eventIndex);
    EXPECT_EQ(static_cast<int32_t>(done / 1024), progress_->transferredKB);
    EXPECT_EQ(3, progress_->transferredMB);

    // progress gone: the operations go on with a warning
    progress_.reset();
    EXPECT_EQ("R2-1", up.deleteEvent("R2-1"));
    EXPECT_NE(0u, log_.count("Upload progress could not be updated.  Session has been destroyed"));
}

TEST_F(DockedUploadTest, NoCriticalEventAndLongReid)
{
    const std::string longReid = std::string(70, 'X') + "-1";
    Put("zel-contents.xml", Contents({{"R1-1", "tick1.xml"}, {longReid, "tick2.xml"}}));
    Put("tick1.xml", Description("Routine", {"10"}));
    Put("tick2.xml", Description("Routine", {"20"}));
    DockedKavroUpload up(&ctx_, "127.0.0.2");
    ASSERT_TRUE(up.parseRecordedEvents({}, progress_));
    EXPECT_EQ("", up.lastCriticalReid);
    EXPECT_EQ("R1-1", up.deleteEvent("R1-1"));
    EXPECT_EQ(longReid, up.deleteEvent(longReid));
    EXPECT_EQ(0, ctx_.criticalDone);
    ASSERT_EQ(2u, ctx_.marks.size());
    // cut to the field, without a terminator
    EXPECT_EQ(longReid.substr(0, 65), ctx_.marks[1].Text());
    EXPECT_EQ(0, memcmp(ctx_.marks[1].payload, longReid.data(), 65));
    EXPECT_FALSE(up.isEventUploadNecessary());

    // every event acknowledged earlier this dock: nothing to upload
    DockedKavroUpload again(&ctx_, "127.0.0.2");
    ASSERT_TRUE(again.parseRecordedEvents(ctx_.acked, progress_));
    EXPECT_FALSE(again.isEventUploadNecessary());
    EXPECT_EQ(0, again.getTotalBytesToUpload());
}

TEST_F(DockedUploadTest, BadContentsAndDescriptions)
{
    DockedKavroUpload up(&ctx_, "127.0.0.2");
    const std::string contents = zel_ + "/zel-contents.xml";
    EXPECT_FALSE(up.parseRecordedEvents({}, progress_));
    EXPECT_EQ(1u, log_.count("Unable to parse [" + contents + "]"));

    for (const char *bad : {"this is not XML at all", "<contents><other/></contents>", "", "<contents>"}) {
        SCOPED_TRACE(bad);
        log_.clear();
        Put("zel-contents.xml", bad);
        EXPECT_FALSE(up.parseRecordedEvents({}, progress_));
        EXPECT_EQ(1u, log_.count("Unable to retrieve recording-events node") +
                          log_.count("Unable to parse [" + contents + "]"));
    }

    log_.clear();
    Put("zel-contents.xml",
        "<c><recording-events><recording-event reid=\"E1-1\" name=\"bad.xml\"/>"
        "<recording-event name=\"nostream.xml\"/><recording-event reid=\"E3-1\" name=\"sizes.xml\"/>"
        "<recording-event reid=\"E4-1\" name=\"../../../etc/hostname\"/>"
        "<recording-event reid=\"E5-1\" name=\"missing.xml\"/></recording-events></c>");
    Put("bad.xml", "%%% not xml");
    Put("nostream.xml", "<event desiredStreamState=\"Critical\"><video><streams/></video></event>");
    Put("sizes.xml", Description("Routine", {"0", "-5", "none", "abc", "12abc", "100"}));
    ASSERT_TRUE(up.parseRecordedEvents({}, progress_));
    EXPECT_EQ(5u, up.events.size()) << "unparsed events stay listed";
    EXPECT_EQ(1u, log_.count("Unable to parse event bad.xml"));
    EXPECT_EQ(1u, log_.count("Unable to parse event nostream.xml"));
    EXPECT_EQ(1u, log_.count("Unable to parse event ../../../etc/hostname"));
    EXPECT_EQ(1u, log_.count("Unable to parse event missing.xml"));
    for (const char *v : {"[0]", "[-5]", "[]", "[abc]"})
        EXPECT_EQ(1u, log_.count(std::string("Unable to parse filesize for event ") + v)) << v;
    EXPECT_EQ(112, up.getTotalBytesToUpload());
    EXPECT_EQ(7, up.totalFiles) << "only the parsed event's files";
    EXPECT_EQ("", up.getEventIdByIndex(0)) << "the event without a reid keeps its empty id";
    EXPECT_EQ("", up.getEventXmlById("E4-1")) << "nothing outside the storage is read";
    EXPECT_EQ("%%% not xml", up.getEventXmlById("E1-1"));
    EXPECT_EQ("", up.getEventXmlById("E5-1"));
    EXPECT_NE(0u, log_.count("could not open  " + zel_ + "/missing.xml"));
}

TEST_F(DockedUploadTest, UploadsByProtocolVersion)
{
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start("127.0.0.2"));
    ASSERT_TRUE(zeltest::MakeDirs(ftp.root() + "/events/E1"));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080,
                         "[{\"status\": \"HTTP/1.1 201 Created\"}, {\"status\": \"HTTP/1.1 403 Forbidden\"}]"));
    const std::string content = Pattern(70000, 4);
    Put("clip.ts", content);
    Put("empty.ts", "");
    ASSERT_TRUE(WriteFile(DockedKavroUpload::MountDir() + "/secret", "outside the camera's zel directory"));
    Put("zel-contents.xml", Contents({{"E1-1", "tick1.xml"}}));
    Put("tick1.xml", Description("Routine", {"70000", "0"}));
    DockedKavroUpload up(&ctx_, "127.0.0.2");
    ASSERT_TRUE(up.parseRecordedEvents({}, progress_));
    ASSERT_EQ(3, progress_->totalFileCount);

    EXPECT_EQ(70000, up.uploadFile(PROTO_VERSION_2_2, "clip.ts", "events/E1"));
    EXPECT_TRUE(ReadFile(ftp.root() + "/events/E1/clip.ts") == content);
    EXPECT_EQ(1u, log_.count("FTP Url is [ftp://127.0.0.2/events/E1/clip.ts]"));
    EXPECT_EQ(1u, log_.count("TM [202] asked us to upload [clip.ts] to [events/E1]"));
    EXPECT_EQ(1, progress_->uploadType);
    EXPECT_EQ(0, progress_->filePercent);
    EXPECT_EQ(1, progress_->eventFileIndex);
    EXPECT_EQ(1, progress_->totalFileIndex);

    const std::string url = "http://127.0.0.2:8080/api/upload?file=clip.ts&event=E1-1";
    EXPECT_EQ(70000, up.uploadFile(PROTO_VERSION_2_3, "clip.ts", url));
    ASSERT_EQ(1u, rx.Requests().size());
    EXPECT_EQ("/api/upload?file=clip.ts&event=E1-1", rx.Requests()[0].target);
    EXPECT_EQ(2, progress_->uploadType);
    EXPECT_EQ(2, progress_->eventFileIndex);
    EXPECT_EQ(2, progress_->totalFileIndex);
    EXPECT_EQ(-4, up.uploadFile(PROTO_VERSION_2_3, "clip.ts", url)) << "403";
    EXPECT_EQ(2, progress_->eventFileIndex) << "a failed transfer does not advance";

    // 300 and above: nothing sent, counted as 0 bytes
    EXPECT_EQ(0, up.uploadFile(PROTO_VERSION_3_0, "clip.ts", url));
    EXPECT_EQ(1u, log_.count("Unsupported protocol version 300"));
    EXPECT_EQ(2u, rx.Requests().size());
    EXPECT_EQ(3, progress_->eventFileIndex);
    EXPECT_EQ(2, progress_->totalFileIndex) << "kept below the file total";

    // sent with 0 bytes: a failed transfer for the session
    EXPECT_EQ(0, up.uploadFile(PROTO_VERSION_2_2, "empty.ts", "events/E1"));
    EXPECT_EQ(-5, up.uploadFile(PROTO_VERSION_2_2, "missing.ts", "events/E1"));
    for (const char *escape : {"../secret", "a/../../secret", ".."}) {
        SCOPED_TRACE(escape);
        EXPECT_EQ(-5, up.uploadFile(PROTO_VERSION_2_3, escape, "http://127.0.0.2:8080/x"));
    }
    EXPECT_EQ(2u, rx.Requests().size()) << "nothing outside the storage was sent";

    // the session has ended: refused before any transfer
    ctx_.result = 2;
    EXPECT_EQ(0, up.uploadFile(PROTO_VERSION_2_3, "clip.ts", url));
    EXPECT_EQ(1u, log_.count("Upload session has been shut down.  Ignoring retry attempts."));
    EXPECT_EQ(2u, rx.Requests().size());

    std::string logs;
    for (const auto &l : log_.texts())
        logs += l + "\n";
    EXPECT_EQ(std::string::npos, logs.find("wnx")) << logs;
}

TEST_F(DockedUploadTest, DeletionListFile)
{
    DockedKavroUpload up(&ctx_, "127.0.0.2");
    const std::string file = zel_ + "/mfd/mfd-AB-CD-EF.xml";
    up.deleteEventMfdFile("AB:CD:EF-0001");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<events>\n\t<reid>AB:CD:EF-0001</reid>\n</events>",
              ReadFile(file));
    EXPECT_EQ(1u, log_.count("Creating new MFD file"));
    up.deleteEventMfdFile("AB:CD:EF-0002-x");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<events>\n\t<reid>AB:CD:EF-0001</reid>\n"
              "\t<reid>AB:CD:EF-0002-x</reid>\n</events>",
              ReadFile(file));

    ASSERT_TRUE(WriteFile(file, "<events>\n\t<reid>AB:CD:EF-0001</reid>\n"));
    up.deleteEventMfdFile("AB:CD:EF-0003");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<events>\n\t<reid>AB:CD:EF-0003</reid>\n</events>",
              ReadFile(file));
    EXPECT_EQ(1u, log_.count("Creating new MFD file, because closing tag was missing"));

    up.deleteEventMfdFile("NODASH");
    EXPECT_EQ(1u, log_.count("Could not parse reid for delete [NODASH]"));
    up.deleteEventMfdFile("..-1");
    up.deleteEventMfdFile("a/b-1");
    EXPECT_EQ(3u, log_.count("Could not parse reid for delete ["));
}

// A full card: a small tmpfs over the deletion lists' directory, filled
// up behind the first list. The mark that does not fit leaves the list on
// the card as it was (no half-written or empty list replaces it) and no
// ".bak"; once there is room the next mark goes in beside the earlier ones.
TEST_F(DockedUploadTest, DeletionListOnAFullCardKeepsTheEarlierMarks)
{
    const std::string mfd = zel_ + "/mfd";
    ASSERT_EQ(0, mount("fullcard", mfd.c_str(), "tmpfs", 0, "size=64k,mode=0755")) << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mfd};
    DockedKavroUpload up(&ctx_, "127.0.0.2");
    const std::string file = mfd + "/mfd-AB-CD-EF.xml";
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<events>\n\t<reid>AB:CD:EF-0001</reid>\n";
    up.deleteEventMfdFile("AB:CD:EF-0001");
    ASSERT_EQ(head + "</events>", ReadFile(file));

    const std::string filler = mfd + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(ENOSPC, errno);
    close(fd);

    up.deleteEventMfdFile("AB:CD:EF-0002");
    EXPECT_EQ(head + "</events>", ReadFile(file)) << "the earlier marks stay";
    EXPECT_NE(0, access((file + ".bak").c_str(), F_OK)) << "no .bak left";
    EXPECT_EQ(1u, log_.count("Could not write backup MFD file [" + file + ".bak]"));

    ASSERT_EQ(0, unlink(filler.c_str()));
    up.deleteEventMfdFile("AB:CD:EF-0003");
    EXPECT_EQ(head + "\t<reid>AB:CD:EF-0003</reid>\n</events>", ReadFile(file));
}

} // namespace
