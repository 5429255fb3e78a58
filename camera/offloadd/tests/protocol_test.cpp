// The upload protocol pieces in process: framing over a socket pair, the
// request parsers and the documents (read back with the XML parser).
#include "offloadd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <curl/curl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a connected socket pair and a temporary root. Tests play the peer by writing
// frames to fds[1]; get() lets the daemon's reader take one frame from fds[0], and request() shows
// what it stored. A stored request stays in its file until the next one replaces it, so tests put
// a marker there to prove that nothing was written.
class Frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sockets are non-blocking, so a read with no data returns at once and the reader's
        // own waiting and giving up can be tested.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
        zeltest::MakeDirs(root.file(kTransferDir));
    }
    void TearDown() override
    {
        close(fds[0]);
        // A test that closes the peer's end itself sets it to -1, so that it is not closed a
        // second time here.
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // The whole block must fit into the socket in one write. Larger frames need a writer thread
    // beside the reads, as in LongBodiesAndTheFrameAfterThem.
    void send(const Bytes &b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fds[1], b.data(), b.size())); }
    void send(const std::string &s) { send(Bytes(s.begin(), s.end())); }
    int get() { return Txr_GetMessage(fds[0], kRequestFile); }
    std::string request() const { return root.read(kRequestFile); }

    zeltest::TempRoot root;
    int fds[2] = {-1, -1};
};

TEST_F(Frames, LengthPrefixes)
{
    // Seven bits go into each byte, lowest first, and the top bit says that more follow. 300 is 2
    // * 128 + 44: 44 with the top bit set is 0xAC, then comes 0x02. The largest 32-bit value fills
    // four bytes with 28 bits and leaves 4 for the fifth, 0x0F.
    struct {
        uint32_t len;
        Bytes prefix;
    } cases[] = {
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto &c : cases) {
        uint8_t out[5];
        int n = encodeFrameLength(c.len, out);
        EXPECT_EQ(c.prefix, Bytes(out, out + n)) << c.len;
        FrameLength f;
        // Only the result of the last byte is kept: the length must be complete exactly when the
        // prefix ends.
        int rc = FRAME_MORE;
        for (uint8_t b : c.prefix)
            rc = feedFrameLength(f, b);
        EXPECT_EQ(FRAME_DONE, rc);
        EXPECT_EQ(c.len, f.value);
    }
}

TEST_F(Frames, ReadsBodiesOf127And128Bytes)
{
    // 127 is the longest body with a one-byte prefix and 128 the shortest with two.
    for (size_t len : {size_t(127), size_t(128)}) {
        std::string body(len, 'x');
        uint8_t p[5];
        int n = encodeFrameLength(static_cast<uint32_t>(len), p);
        send(Bytes(p, p + n));
        send(body);
        ASSERT_EQ(0, get());
        EXPECT_EQ(body, request());
    }
}

TEST_F(Frames, BodySplitAcrossWritesArrivesWhole)
{
    const std::string body = "<msg req=\"OK_ACK\" protocolVersion=\"2.3\"/>";
    std::thread writer([&] {
        uint8_t p[5];
        int n = encodeFrameLength(static_cast<uint32_t>(body.size()), p);
        Bytes all(p, p + n);
        all.insert(all.end(), body.begin(), body.end());
        // One byte per write, with a pause after each, splits the frame at every possible place,
        // so the reader has to gather it from many short reads.
        for (uint8_t b : all) {
            (void)!write(fds[1], &b, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int rc = get();
    // The thread is joined before the first ASSERT, because a failing ASSERT returns and
    // destroying a thread that is still joinable ends the program.
    writer.join();
    ASSERT_EQ(0, rc);
    EXPECT_EQ(body, request());
}

TEST_F(Frames, RefusedPrefixes)
{
    // zero length: nothing stored, the next frame is read normally
    root.write(kRequestFile, "before");
    send(Bytes{0x00});
    EXPECT_EQ(-1, get());
    EXPECT_EQ("before", request());
    // The refused zero length must have used up just its own byte. If it took more, or left it,
    // this frame would not come out as hi.
    send(Bytes{0x02, 'h', 'i'});
    EXPECT_EQ(0, get());
    EXPECT_EQ("hi", request());

    // a sixth continuation byte
    send(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
    EXPECT_EQ(-1, get());
}

// Long frames on one connection, each followed by a short one: a
// configuration of 216,010 bytes is stored; a body over the limit is read
// past and dropped, and a length that does not fit in 31 bits reads no body;
// either way the next frame is read as a frame.
TEST_F(Frames, LongBodiesAndTheFrameAfterThem)
{
    // The third length, 0x80000000, is the first that needs a 32nd bit. No body follows its
    // prefix, so if the reader tried to skip one it would swallow the next frame.
    static const struct {
        const char *what;
        uint32_t length;
        bool bodySent; // the body's bytes follow the prefix
        int result;
        const char *logLine;
    } kCases[] = {
        {"a configuration of 216,010 bytes", 216010, true, 0, nullptr},
        {"one byte over the limit", kMaxRequestBytes + 1, true, -1,
         "message of 16777217 bytes is over the limit of 16777216 bytes, discarded"},
        {"32 bits", 0x80000000u, false, -1, "message length 2147483648 does not fit in 31 bits, ignored"},
    };
    const std::string next = "<msg req=\"GET_EVENT_LIST\"/>";
    // the reader's wait for a frame to begin never runs out: a writer that
    // falls behind on a loaded machine is no empty line
    zel::ManualClock clock;
    // The test never moves this clock forward. The clock is a local object, so the real one is put
    // back at the end before it goes out of scope.
    zel::SetClock(&clock);
    ASSERT_EQ(0, zel_start_logging("offloadd"));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        zeltest::ZlogCapture log(true);
        // The marker shows whether a refused frame touched the file.
        root.write(kRequestFile, "before");
        std::string body;
        if (c.bodySent) {
            body.resize(c.length);
            // A repeating alphabet makes lost or shifted bytes visible, which a body of one letter
            // would hide.
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = static_cast<char>('a' + i % 26);
        }
        // more than the socket holds: written beside the reads
        std::thread writer([&] {
            uint8_t p[5];
            // The prefix is written into p while the arguments are worked out, so p is filled
            // before the vector copies from it.
            Bytes all(p, p + encodeFrameLength(c.length, p));
            all.insert(all.end(), body.begin(), body.end());
            // The short request has 27 characters, below 128, so its size is its whole prefix.
            all.push_back(static_cast<uint8_t>(next.size()));
            all.insert(all.end(), next.begin(), next.end());
            for (size_t off = 0; off < all.size();) {
                ssize_t n = write(fds[1], all.data() + off, all.size() - off);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                } else {
                    // A full socket makes the write fail at once. Waiting until it can take data
                    // again, for up to a second each time, avoids spinning while the reader
                    // catches up.
                    pollfd w{fds[1], POLLOUT, 0};
                    poll(&w, 1, 1000);
                }
            }
        });
        const int rc = get();
        // The file is read before the second get(), which overwrites it with the next request.
        const std::string stored = request();
        const int nextRc = get();
        // Both frames are taken before the join: the writer can finish only while somebody empties
        // the socket.
        writer.join();
        EXPECT_EQ(c.result, rc);
        if (c.result == 0) {
            EXPECT_EQ(body.size(), stored.size());
            // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies of 216,010
            // bytes.
            EXPECT_TRUE(body == stored) << "body stored unchanged";
        } else {
            EXPECT_EQ("before", stored) << "nothing stored";
        }
        EXPECT_EQ(0, nextRc) << "the next frame on the same connection";
        EXPECT_EQ(next, request());
        if (c.logLine) {
            EXPECT_EQ((std::vector<std::string>{c.logLine}), log.texts());
        } else {
            // The message after << is evaluated only when the check fails, so texts()[0] is not
            // read from an empty list.
            EXPECT_TRUE(log.texts().empty()) << log.texts()[0];
        }
    }
    zel_stop_logging();
    zel::SetClock(nullptr);
}

// A frame given up partway, its length or its body (stored or dropped)
// stalled: the stream is out of step, nothing is stored, and the caller is
// told to drop the connection.
TEST_F(Frames, PartlyReadFramesPutTheStreamOutOfStep)
{
    static const struct {
        const char *what;
        Bytes sent; // all the peer sends
        std::vector<std::string> logLines;
    } kCases[] = {
        {"the length stalls",
         {0x80},
         {"Max read retry count reached!", "message length left partly read after 1 bytes, connection out of step"}},
        {"a stored body stalls",
         {100, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'},
         {"Max read retry count reached!",
          "message of 100 bytes left partly read after 10 bytes, connection out of step"}},
        {"a dropped body stalls",
         {},
         {"message of 16777217 bytes is over the limit of 16777216 bytes, discarded", "Max read retry count reached!",
          "message of 16777217 bytes left partly read after 1000 bytes, connection out of step"}},
    };
    ASSERT_EQ(0, zel_start_logging("offloadd"));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        zeltest::ZlogCapture log(true);
        root.write(kRequestFile, "before");
        Bytes sent = c.sent;
        // An empty entry stands for the case that is built here. 16777217 takes a four-byte
        // prefix, and 1000 of its body bytes follow. The log counts the body alone, hence 1000 and
        // not 1004.
        if (sent.empty()) {
            uint8_t p[5];
            sent.assign(p, p + encodeFrameLength(kMaxRequestBytes + 1, p));
            sent.resize(sent.size() + 1000, 'y');
        }
        send(sent); // one write: all of it is there when the read begins
        // The result differs from the -1 of a refused frame, after which the next frame could
        // still be read on the same connection.
        EXPECT_EQ(TXR_OUT_OF_STEP, get());
        EXPECT_EQ("before", request()) << "nothing stored";
        EXPECT_EQ(c.logLines, log.texts());
    }
    zel_stop_logging();
}

TEST_F(Frames, EndOfStreamAndNothingWaiting)
{
    EXPECT_EQ(-1, get()); // a second of nothing
    // Five bytes are announced and two are sent before the end of the stream. A closed peer is
    // reported as -2 even in the middle of a frame, not as out of step.
    send(Bytes{0x05, 'a', 'b'});
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(-2, get());
}

TEST_F(Frames, SendWritesPrefixAndFile)
{
    std::string body(200, 'y');
    root.write("/tmp/transfer/out.xml", body);
    // The sender writes to the peer's end, so the daemon's own reader can take the frame back. 200
    // bytes need the two-byte prefix C8 01, so that both sides must agree on more than the simple
    // case.
    ASSERT_EQ(0, Txr_SendMessage(fds[1], "/tmp/transfer/out.xml"));
    ASSERT_EQ(0, get());
    EXPECT_EQ(body, request());
    EXPECT_EQ(-1, Txr_SendMessage(fds[1], "/tmp/transfer/missing.xml"));
}

// Request parsers.
class Requests : public Frames {
protected:
    // Writes the request where the reader would have stored it, so the parsers are tested without
    // a socket.
    void req(const std::string &xml) { root.write(kRequestFile, xml); }
    zeltest::StubDir stubs;
};

TEST_F(Requests, Types)
{
    // Names are matched exactly, so the lower-case one is unknown. The cut-off DONE must not be
    // recognised either, although its name can be read.
    struct {
        const char *xml;
        int type;
    } cases[] = {
        {"<msg req=\"GET_EVENT_LIST\"/>", REQ_GET_EVENT_LIST},
        {"<msg req=\"OK_ACK\" protocolVersion=\"2.3\"/>", REQ_OK_ACK},
        {"<msg req=\"UPDATE_DATETIME\"/>", REQ_UPDATE_DATETIME},
        {"<msg req=\"get_event_list\"/>", REQ_UNKNOWN},
        {"<msg/>", REQ_UNKNOWN},
        {"<msg req=\"DONE\"", REQ_UNKNOWN},
        {"not xml at all", REQ_UNKNOWN},
    };
    for (const auto &c : cases) {
        req(c.xml);
        EXPECT_EQ(c.type, getReqMsgType(kRequestFile)) << c.xml;
    }
}

TEST_F(Requests, Intervals)
{
    struct {
        const char *xml;
        const char *message;
        int interval;
    } cases[] = {
        {"<msg req=\"SET_STATUS_INTERVAL\" interval=\"45\"/>", "", 45},
        {"<msg req=\"SET_STATUS_INTERVAL\" interval=\"0\"/>", "", 0},
        {"<msg req=\"SET_STATUS_INTERVAL\" interval=\"-5\"/>", "invalid interval value", -1},
        {"<msg req=\"SET_STATUS_INTERVAL\" interval=\"ten\"/>", "invalid interval value", -1},
        {"<msg req=\"SET_STATUS_INTERVAL\"/>", "interval field not found", -1},
        {"<msg req=", "xml parsing error", -1},
    };
    for (const auto &c : cases) {
        req(c.xml);
        std::string message;
        // The start value is -1, so the error cases pass only if no usable interval was written to
        // it. 0 is a valid interval and has to be told apart from a failure.
        int interval = -1;
        HandleIntervalRequest(kRequestFile, message, interval);
        EXPECT_EQ(c.message, message) << c.xml;
        EXPECT_EQ(c.interval, interval) << c.xml;
    }
}

TEST_F(Requests, RatfTimes)
{
    req("<msg req=\"CREATE_EVENT\" start-time=\"2016-05-01T12:34:56Z\" stop-time=\"2016-05-01T12:44:56Z\"/>");
    std::string message;
    ratfTimes_t t = {};
    EXPECT_EQ(0, HandleRatf(kRequestFile, message, t));
    EXPECT_EQ(1462106096u, t.start);
    // The stop time is ten minutes after the start, 600 s more than 1462106096.
    EXPECT_EQ(1462106696u, t.stop);
    req("<msg req=\"CREATE_EVENT\" start-time=\"2016-05-01T12:34:56Z\"/>");
    // message and t are used again from call to call, so each error text must replace the one
    // before and not be added to it.
    EXPECT_EQ(-1, HandleRatf(kRequestFile, message, t));
    EXPECT_EQ("stop-time missing", message);
    req("<msg req=\"CREATE_EVENT\" stop-time=\"2016-05-01T12:34:56Z\"/>");
    EXPECT_EQ(-1, HandleRatf(kRequestFile, message, t));
    EXPECT_EQ("start-time missing", message);
}

TEST_F(Requests, DateTimeSetsTheClockOnlyForTheExactForm)
{
    // With the stub in place the accepted time does not run the machine's own hwclock, and the
    // call can be counted.
    stubs.Add("hwclock");
    // Besides wrong punctuation there are dates that have the right form but do not exist, such as
    // 30 February. They must be refused and not carried over into March.
    struct {
        const char *time;
        const char *message;
    } cases[] = {
        {"2016-05-01T12:34:56Z", ""},
        {"2016-05-01 12:34:56Z", "invalid time value"},
        {"2016-13-01T12:34:56Z", "invalid time value"},
        {"2016-02-30T12:34:56Z", "invalid time value"},
        {"2016-5-1T12:34:56Z", "invalid time value"},
        {"2016-05-01T12:34:56", "invalid time value"},
        {"", "invalid time value"},
    };
    for (const auto &c : cases) {
        req(std::string("<msg req=\"UPDATE_DATETIME\" time=\"") + c.time + "\"/>");
        std::string message;
        HandleDateTime(kRequestFile, message);
        EXPECT_EQ(c.message, message) << c.time;
    }
    // A missing attribute gets a message of its own, unlike the empty value in the table.
    req("<msg req=\"UPDATE_DATETIME\"/>");
    std::string message;
    HandleDateTime(kRequestFile, message);
    EXPECT_EQ("time field not found", message);
    // one setting, one hwclock run
    EXPECT_EQ("1462106096\n", root.read("/run/zel-clock-set"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
}

TEST(SwUpdateVersion, FromPackageNames)
{
    // The version starts after the first underscore and takes up to four parts, split at dots or
    // dashes and joined with dots. fw_3-2-1-45.tar gives 3.2.1.45. With fewer than four parts the
    // result ends in a dot, as in 3.2., and without an underscore it is empty.
    struct {
        const char *file;
        const char *version;
    } cases[] = {
        {"kavro_3.2.1.45.tar", "3.2.1.45"},
        {"fw_3-2-1-45.tar", "3.2.1.45"},
        {"fw_3.2.tar", "3.2.tar."},
        {"fw_3.2", "3.2."},
        {"noseparator.tar", ""},
        {"a_b_c.d.e.f.g", "b_c.d.e.f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.version, getSwUpdateVersion(c.file)) << c.file;
}

// Attribute names of the root element, in order.
std::vector<std::string> attrOrder(const std::string &text)
{
    // The XML parser works inside the buffer it is given and changes it, so it gets a copy, which
    // has to live as long as doc.
    std::string copy = text;
    ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
    std::vector<std::string> names;
    // attrs holds names and values in turn and ends with a null pointer, so steps of two visit
    // just the names. A document that could not be parsed gives an empty list.
    for (int i = 0; doc && doc->attrs[i]; i += 2)
        names.push_back(doc->attrs[i]);
    ezxml_free(doc);
    return names;
}

TEST_F(Requests, OkAndStatusAttributesInOrder)
{
    ASSERT_EQ(0, GenerateOkMsg());
    std::string ok = root.read(kOkFile);
    // The declaration has 38 characters and the line break is one more, so substr(39) below starts
    // exactly at the root element.
    EXPECT_EQ(0u, ok.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg "));
    EXPECT_EQ((std::vector<std::string>{"req", "time", "configVersion", "protocolVersion",
                                        "maxSupportedProtocolVersion", "softwareVersion", "source", "dvr",
                                        "deviceType", "deviceSubType", "uid", "availableForCheckout"}),
              attrOrder(ok.substr(39)));
    ASSERT_EQ(0, buildStatusMsg());
    EXPECT_EQ((std::vector<std::string>{"req", "time", "source", "batChargePct", "chargedState", "freeStoragePct",
                                        "eventsTransferred", "eventsTotal", "bytesTransferred", "bytesTotal",
                                        "deviceType", "deviceSubType", "RoomID", "StationID", "SlotID"}),
              attrOrder(root.read(kStatusFile).substr(39)));
}

TEST(BatteryCharge, ServerScale)
{
    zeltest::TempRoot root;
    struct {
        int percent, shown;
    } cases[] = {{0, 0}, {3, 8}, {50, 64}, {84, 99}, {85, 100}, {100, 100}, {150, 100}};
    // The scale shown to the server is not the raw percentage: 50 is shown as 64, 85 already as
    // 100, and readings above that, even 150, stay at 100.
    for (const auto &c : cases) {
        root.write("/run/camcore/board/battery_percent", std::to_string(c.percent));
        EXPECT_EQ(c.shown, getBatteryChargePct()) << c.percent;
    }
}

} // namespace

namespace {

CamIpcMsg message(uint8_t id, const void *payload = nullptr, size_t len = 0)
{
    CamIpcMsg m = {};
    m.id = id;
    // The payload starts out all zero and a null pointer never reaches memcpy. The caller has to
    // keep len within the payload's size.
    if (len)
        memcpy(m.payload, payload, len);
    return m;
}

// The daemon's handlers in process (no queues: sends fail and only log).
class Daemon : public Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        // The handlers work on global state, which would otherwise carry over from one test to the
        // next. currXferProtocol lies outside offload and is reset on its own.
        offload = Offload();
        currXferProtocol = 0;
    }
    void TearDown() override
    {
        // The socket may be one end of the pair, which the base class closes next; the global must
        // not keep its number.
        offload.sock = -1;
        Requests::TearDown();
    }
};

TEST_F(Daemon, OkAckChoosesTheFileChannelOnlyUpwards)
{
    // The steps build on each other. 2.25 counts as lower than 2.3, so the version is compared as
    // a decimal number and not part by part. Once 2.3 has set the protocol to 1, a later 2.2
    // leaves it there.
    struct {
        const char *version;
        int protocol;
    } steps[] = {{"2.2", 0}, {"2.25", 0}, {"2.3", 1}, {"2.2", 1}, {"3.0", 1}};
    for (const auto &s : steps) {
        req(std::string("<msg req=\"OK_ACK\" protocolVersion=\"") + s.version + "\"/>");
        EXPECT_EQ(0, handleRequest()) << s.version;
        EXPECT_EQ(REPLY_NONE, offload.pendingReply);
        EXPECT_EQ(s.protocol, currXferProtocol) << s.version;
    }
    req("<msg req=\"OK_ACK\"/>");
    EXPECT_EQ(-1, handleRequest());
}

TEST_F(Daemon, UndockKeepsTheSocketOnlyWhileStaging)
{
    offload.sock = fds[0];
    offload.state = TXR_STAGING;
    offload.announced = true;
    stationUndock();
    EXPECT_EQ(fds[0], offload.sock);
    EXPECT_EQ(TXR_IDLE, offload.state);
    EXPECT_FALSE(offload.announced);

    int other[2];
    // This pair is separate from the fixture's, so the undock can close one end without the
    // tear-down closing it again.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    offload.sock = other[0];
    offload.state = TXR_WAIT_MSG;
    stationUndock();
    EXPECT_EQ(-1, offload.sock);
    char b;
    // A read of 0 bytes is the end of the stream, which proves that the socket was really closed
    // and not just forgotten.
    EXPECT_EQ(0, read(other[1], &b, 1)); // closed
    close(other[1]);
}

// The export thread read 6 (the main thread took the last result) and the
// main thread then sets the next job before the thread goes back to idle:
// the job stays set for the thread.
TEST_F(Daemon, JobSetWhileTheExportThreadReturnsToIdleIsKept)
{
    root.write("/mnt/zel/event1.ts", "0123456789");
    root.write("/var/zel/staged.lst", "event R1 ev1.xml 0\nfile R1 event1.ts 10 0 -1 h1\n");
    ASSERT_EQ(1, RestoreStagedFileList());
    // The flag is set by hand because this test does not initialise curl itself.
    offload.curlUsable = true;

    setJobState(g_FileExportState, 6);
    ASSERT_EQ(6, jobState(g_FileExportState)); // what the thread read
    // The thread's and the main thread's steps are played out in one thread, in the bad order.
    // GET_FILE sets the job to 1 between the thread's reading of 6 and its return to idle, so
    // exportResultTaken may put 0 in place of a 6 only.
    req("<msg req=\"GET_FILE\" reid=\"R1\" path=\"up\" file=\"event1.ts\"/>");
    ASSERT_EQ(1, handleRequest());
    exportResultTaken();
    EXPECT_EQ(1, jobState(g_FileExportState));
    ASSERT_NE(nullptr, exportedFileNode());
    EXPECT_STREQ("event1.ts", exportedFileNode()->file);

    // with no job set meanwhile the thread is ready again
    setJobState(g_FileExportState, 6);
    exportResultTaken();
    EXPECT_EQ(0, jobState(g_FileExportState));
    // The state is global and is left idle for the tests that follow.
    setJobState(g_FileExportState, 0);
}

long vmSizeKb()
{
    std::istringstream in(zeltest::ReadFile("/proc/self/status"));
    // The kernel gives the size in kB after the label. stol skips the blanks in front of the
    // number and stops at the unit.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 7, "VmSize:") == 0)
            return std::stol(line.substr(7));
    return -1;
}

// Upload and download threads end after each job; the next job's thread
// in the same slot releases them. An ended thread never joined keeps its
// stack mapped, so unreleased ones show as address space.
TEST_F(Daemon, EndedTransferThreadsAreReleased)
{
    ASSERT_EQ(CURLE_OK, curl_global_init(CURL_GLOBAL_ALL));
    snprintf(xferStationCfg.serverAddress, sizeof xferStationCfg.serverAddress, "127.0.0.1");
    // both fail at once: no file list to send, a package name refused
    auto transfers = [&] {
        req("<msg req=\"REQUEST_FILELIST\" path=\"lists\"/>");
        ASSERT_EQ(1, handleRequest());
        ASSERT_TRUE(zeltest::WaitUntil(30000, [] { return jobState(fileUploadParams.state) == 2; }));
        setJobState(fileUploadParams.state, 0);
        // The leading dash makes the name one that is refused, so the thread ends without a
        // transfer.
        req("<msg req=\"UPDATE_SOFTWARE\" path=\"pkg\" file=\"-kavro_1.2.3.4.tar\"/>");
        ASSERT_EQ(1, handleRequest());
        ASSERT_TRUE(zeltest::WaitUntil(30000, [] { return jobState(fileDownloadParams.state) == 2; }));
        EXPECT_STREQ("Internal Error", fileDownloadParams.errorText);
        setJobState(fileDownloadParams.state, 0);
    };
    transfers(); // the first stacks, which the C library keeps for reuse
    const long before = vmSizeKb();
    constexpr int kRounds = 8;
    // An ASSERT inside the lambda only leaves the lambda, so the loop itself has to check for a
    // fatal failure.
    for (int i = 0; i < kRounds && !HasFatalFailure(); ++i)
        transfers();
    const long grownKb = vmSizeKb() - before;

    pthread_attr_t attr;
    size_t stack = 0;
    // The limit is given in units of the default stack size, which depends on the system. With 8
    // MiB stacks, 16 unreleased threads would add 128 MiB, well over the limit of 32 MiB.
    ASSERT_EQ(0, pthread_getattr_default_np(&attr));
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ASSERT_GT(stack, 0u);
    // 2 x kRounds stacks when none is released; at most the two running
    // threads' stacks otherwise
    EXPECT_LT(grownKb * 1024, static_cast<long>(4 * stack)) << grownKb << " kB for " << 2 * kRounds << " threads";
    // The threads are stopped before curl's global state is torn down, since they may still use
    // it.
    stopTxrThreads(txrTids, 4);
    curl_global_cleanup();
}

TEST_F(Daemon, Messages)
{
    // staging done in Idle is ignored
    CamIpcMsg m = message(MSG_STAGING_DONE);
    handleMessage(&m);
    EXPECT_EQ(TXR_IDLE, offload.state);

    // the server's address and port; without a colon nothing changes
    const char addr[] = "169.254.9.9:5001";
    // sizeof counts the closing NUL, so the text arrives terminated.
    m = message(MSG_TXR_SET_ETH_ADDR, addr, sizeof addr);
    handleMessage(&m);
    EXPECT_STREQ("169.254.9.9", xferStationCfg.serverAddress);
    EXPECT_EQ(5001, xferStationCfg.serverPort);
    const char bad[] = "169.254.1.1";
    m = message(MSG_TXR_SET_ETH_ADDR, bad, sizeof bad);
    handleMessage(&m);
    EXPECT_STREQ("169.254.9.9", xferStationCfg.serverAddress);

    // free storage needs maxTsFiles
    configParams_t *cfg = open_cfg_shared_mem();
    ASSERT_NE(nullptr, cfg);
    offload.cfg = cfg;
    cfg->maxTsFiles = 40;
    uint32_t count = 10;
    m = message(MSG_STORAGE, &count, 4);
    handleMessage(&m);
    // A count of 10 with a maximum of 40 leaves 30, which is 75 percent.
    EXPECT_EQ(75, offload.freeStoragePct);
    cfg->maxTsFiles = 0;
    count = 30;
    m = message(MSG_STORAGE, &count, 4);
    // With a maximum of 0 there is nothing to divide by and the old 75 stays. The count was
    // changed to 30 so that a recalculation with the earlier maximum would show as 25.
    handleMessage(&m);
    EXPECT_EQ(75, offload.freeStoragePct);

    // metrics files queue up until an undock, then are dropped until a dock
    metricsFileReady_t ready = {7, "/var/zel/metrics/m1.xml"};
    m = message(MSG_METRICS_FILE_READY, &ready, sizeof ready);
    handleMessage(&m);
    // The same message is handled twice and counts as two entries: the queue does not look for
    // duplicates.
    handleMessage(&m);
    EXPECT_EQ(2u, metricsQueueLength());
    CamIpcMsg undock = message(MSG_TXR_STATION_UNDOCK);
    handleMessage(&undock);
    EXPECT_EQ(0u, metricsQueueLength());
    // This is the same message as before, now arriving after the undock, so only the docking state
    // decides whether it is queued.
    handleMessage(&m);
    EXPECT_EQ(0u, metricsQueueLength());

    // battery states
    for (auto [id, state] : {std::pair<int, int>{MSG_BATT_LOW, 0}, {MSG_BATT_FULL, 2}, {MSG_BATT_OK, 1}}) {
        m = message(static_cast<uint8_t>(id));
        handleMessage(&m);
        EXPECT_EQ(state, offload.chargedState);
    }

    // power down ends the loop
    m = message(MSG_PWR_DOWN);
    handleMessage(&m);
    EXPECT_FALSE(offload.running);
}

} // namespace
