// ProtoClient against an upload server written apart from it
// (upload_server.py, Python's standard library) on 127.0.0.2:5001 in the
// test's own network namespace. Each scenario scripts the server's side
// with its own time limit; the client runs on a manual clock.
#include "uploadproto/ProtoClient.h"

#include "proto_test_util.h"
#include "upload_server_peer.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace prototest;
using Strings = std::vector<std::string>;

namespace {

// Both constants are named after their length with the newline counted: 40 characters here, with a
// space before the closing mark, and 39 below without it. Frame sizes in the tests are computed
// from these lengths.
const char kDecl40[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
const char kDecl39[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Keeps each log line as "code: text", so one comparison checks both the error code and the
// wording. The lock lets the client log from one thread while the test reads from another.
class FakeBase : public ProtoClientBaseInterface {
public:
    void log(Error_t code, const std::string &text) override
    {
        std::lock_guard<std::mutex> g(lock_);
        logs_.push_back(std::to_string(code) + ": " + text);
    }
    std::string updateSoftware(const std::string &, const std::string &) override { return ""; }
    std::string updateConfig(const std::string &) override { return ""; }
    void updateDateTime(const std::string &) override {}

    Strings logs() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return logs_;
    }
    // Matches the whole line, code prefix included, not a part of it. It searches the copy that
    // logs() returns and must not take lock_ itself, because std::mutex is not recursive.
    bool logged(const std::string &line) const
    {
        Strings l = logs();
        return std::find(l.begin(), l.end(), line) != l.end();
    }

private:
    mutable std::mutex lock_;
    Strings logs_;
};

// An event source whose upload results are scripted per file. events_ and descriptions_ are set
// only in the constructor and so are read without the lock; what changes during a test is guarded
// by lock_ or atomic.
class FakeDvr : public ProtoClientDvrInterface {
public:
    FakeDvr(Strings events, std::map<std::string, std::string> descriptions)
        : events_(std::move(events)), descriptions_(std::move(descriptions))
    {
    }
    void destroySession() override {}
    std::string getEventIdByIndex(int index) override
    {
        // The sign is tested before the cast, since a negative index would turn into a huge
        // size_t. An index past the end yields an empty id.
        return index >= 0 && static_cast<size_t>(index) < events_.size() ? events_[static_cast<size_t>(index)] : "";
    }
    std::string getEventXmlById(const std::string &reid) override
    {
        auto it = descriptions_.find(reid);
        return it == descriptions_.end() ? "" : it->second;
    }
    // Runs on the upload thread: the next scripted result for the file,
    // else 100 bytes.
    int64_t uploadFile(ProtoVersion_t v, const std::string &file, const std::string &path) override
    {
        {
            // The call is recorded before the delay, so a test can see that an upload has started
            // while it is still running. ReconnectWaitsForARunningUpload depends on this.
            std::lock_guard<std::mutex> g(lock_);
            uploads_.emplace_back(v, file, path);
        }
        // The lock is not held during the sleep; otherwise uploads() would block for the whole
        // delay and a running upload could not be observed.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        std::lock_guard<std::mutex> g(lock_);
        ++finished;
        // operator[] creates an empty queue for a file without a script, which then takes the
        // default result below. A scripted file falls back to the same default once its queue is
        // used up.
        auto &q = results_[file];
        if (q.empty())
            return 100;
        int64_t r = q.front();
        q.pop_front();
        return r;
    }
    // Returns the id for a known event and an empty string for an unknown one. events_ stays as it
    // is, so a deleted event is still listed and only deleted_ shows what happened.
    std::string deleteEvent(const std::string &reid) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(events_.begin(), events_.end(), reid) == events_.end())
            return "";
        deleted_.push_back(reid);
        return reid;
    }

    // Replaces whatever was still queued for the file. Each upload attempt takes one result from
    // the front, so the order here is the order of the attempts.
    void script(const std::string &file, std::deque<int64_t> results)
    {
        std::lock_guard<std::mutex> g(lock_);
        results_[file] = std::move(results);
    }
    std::vector<std::tuple<int, std::string, std::string>> uploads() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return uploads_;
    }
    // Counts attempts, not files: an upload that is retried five times counts six.
    size_t uploadsOf(const std::string &file) const
    {
        auto u = uploads();
        return static_cast<size_t>(
            std::count_if(u.begin(), u.end(), [&](const auto &t) { return std::get<1>(t) == file; }));
    }
    Strings deleted() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return deleted_;
    }
    std::atomic<int> delayMs{2};
    std::atomic<int> finished{0}; // uploads that returned

private:
    Strings events_;
    std::map<std::string, std::string> descriptions_;
    mutable std::mutex lock_;
    std::map<std::string, std::deque<int64_t>> results_;
    std::vector<std::tuple<int, std::string, std::string>> uploads_;
    Strings deleted_;
};

// Lists the request names in order of arrival, leaving out one kind. Tests use it mostly to drop
// STATUS, whose number depends on the clock and on how many steps were run.
Strings Without(const std::vector<Msg> &msgs, const std::string &req)
{
    Strings r;
    for (auto &m : msgs)
        if (m.req() != req)
            r.push_back(m.req());
    return r;
}

// Shared set-up: a client on a manual clock, fakes for both callback interfaces and one scripted
// server. A test normally calls Start, Connect, Drive or execute, and then Finish, before it looks
// at what the server received.
class UploadClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This is 2024-03-05T14:07:09Z, the time the first greeting must carry as long as nobody
        // moves the clock.
        clock.SetWallTime(zel::Clock::Wall::from_time_t(1709647629));
        zel::SetClock(&clock);
        base = std::make_shared<FakeBase>();
        // The ids are deliberately out of alphabetical order, so a sorted list would be noticed.
        // E1's description holds quotes, an apostrophe and an entity to exercise the escaping.
        dvr = std::make_shared<FakeDvr>(Strings{"E3", "E1", "E2"},
                                        std::map<std::string, std::string>{
                                            {"E1", "<event id=\"E1\" officer=\"O'Neil\">a &lt; b</event>"},
                                            {"E2", "<event id=\"E2\"/>"},
                                            {"E3", "<event id=\"E3\"/>"}});
        client = std::make_unique<ProtoClient>(PROTO_VERSION_2_3, 5, "cfg-1", "3.0.1", "dvr-7", "SN77", "base-A",
                                               true);
    }
    void TearDown() override
    {
        // The client is destroyed while the manual clock is still installed, so its shutdown does
        // not run on a different clock.
        client.reset();
        zel::SetClock(nullptr);
    }
    void Start(const Script &s, int limit = 20) { ASSERT_TRUE(server.Start(s.Text(limit))); }
    // Callbacks are registered after connect, and again after each later connect, because a
    // connect begins a new session. The event total set here appears in STATUS and decides when
    // the pass counts as complete.
    void Connect(int eventsTotal = 3, int port = 5001)
    {
        ASSERT_TRUE(client->connect("127.0.0.2", port));
        client->registerBaseCallbacks(base);
        client->registerDvrCallbacks(dvr);
        client->updateEventTransferStatus(0, eventsTotal);
    }
    // Steps until Failed, Disconnected or Complete (or the limit, -1).
    // advance: every idle step in the DONE state moves the manual clock one
    // second.
    int Drive(int limitMs = 15000, bool advance = false)
    {
        // The limit is measured in real time. The manual clock stands still unless a test moves
        // it, so a limit on that clock might not be reached.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            int r = client->executeSingle();
            if (r == Failed || r == Disconnected || r == Complete)
                return r;
            if (r == Idle) {
                // Time moves only while waiting in DONE, so the greeting and the transfers take no
                // time on the manual clock and the length of the wait can be checked to the
                // second.
                if (advance && client->sessionState() == DONE)
                    clock.Advance(std::chrono::seconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return -1;
    }
    // The client goes away; the server must have run its script.
    void Finish()
    {
        // The client has to go first: a script that ends in ExpectClose waits for this side to
        // close, and waiting for the server before that would hold up both.
        client.reset();
        EXPECT_EQ(0, server.Wait(30000)) << server.Failure();
    }

    // A manual clock that counts the sleeps asked of it.
    class CountingClock : public zel::ManualClock {
    public:
        void SleepFor(std::chrono::milliseconds d) override
        {
            sleeps++;
            // Counts sleeps of a length other than the 1000 ms that ExecutePausesAfterIdleSteps
            // passes to execute; that test expects none.
            if (d != std::chrono::milliseconds(1000))
                otherSleeps++;
            ManualClock::SleepFor(d);
        }
        std::atomic<int> sleeps{0}, otherSleeps{0};
    };

    CountingClock clock;
    std::shared_ptr<FakeBase> base;
    std::shared_ptr<FakeDvr> dvr;
    std::unique_ptr<ProtoClient> client;
    UploadServer server;
};

} // namespace

TEST_F(UploadClientTest, ConnectGreetAndServerClose)
{
    EXPECT_EQ(Disconnected, client->executeSingle()) << "before connect";
    // Must come before Start, while the port is still closed. The next two checks show that a
    // failed connect leaves the client disconnected, for a single step as well as for execute.
    EXPECT_FALSE(client->connect("127.0.0.2", 5001)) << "nobody listens yet";
    EXPECT_EQ(Disconnected, client->executeSingle());
    EXPECT_EQ(Disconnected, client->execute(0));

    Start(Script().Expect("OK").Expect("STATUS").Req("\"OK_ACK\" protocolVersion=\"2.3\"").Idle(0.2));
    Connect();
    // Set between connect and the first step, so the values are already in the first STATUS, which
    // goes out with that step.
    client->updateBatteryStatus(1, 87);
    client->updateFreeStoragePercent(40);
    // The room name is 80 characters long on purpose: STATUS must carry only the first 63, as
    // checked at the end of the test.
    client->updateAssortedStatus(12, 2, std::string(80, 'r'), "station");
    EXPECT_EQ(Progressed, client->executeSingle()) << "OK and STATUS go out";
    EXPECT_EQ(Disconnected, Drive()) << "the server's close ends the session";
    EXPECT_TRUE(base->logged("0: Received OK_ACK 2.3")) << ::testing::PrintToString(base->logs());
    // The server's close is reported under code 8 with ECONNRESET as the error number.
    EXPECT_TRUE(base->logged("8: Socket error [" + std::to_string(ECONNRESET) + "]"));
    EXPECT_EQ(Disconnected, client->executeSingle());
    Finish();

    auto got = server.Received();
    ASSERT_EQ((Strings{"OK", "STATUS"}), Reqs(got));
    // Comparing the whole list fixes the order of the attributes and also fails if one is added or
    // missing.
    EXPECT_EQ((Strings{"req", "time", "protocolVersion", "maxSupportedProtocolVersion", "configVersion",
                       "softwareVersion", "source", "dvr", "uid", "deviceType", "availableForCheckout"}),
              got[0].attrNames());
    // The greeting speaks 2.2 and offers 2.3 as its maximum; the server's OK_ACK then settles on
    // 2.3.
    EXPECT_EQ("2.2", got[0].attr("protocolVersion"));
    EXPECT_EQ("2.3", got[0].attr("maxSupportedProtocolVersion"));
    EXPECT_EQ("2024-03-05T14:07:09Z", got[0].attr("time"));
    EXPECT_EQ("base-A", got[0].attr("source"));
    EXPECT_EQ("SN77", got[0].attr("uid"));
    EXPECT_EQ("true", got[0].attr("availableForCheckout"));
    // The source attribute differs by request: the greeting names the base, "base-A", while STATUS
    // carries the serial "SN77" that the greeting sends as uid.
    EXPECT_EQ("SN77", got[1].attr("source"));
    EXPECT_EQ("87", got[1].attr("batChargePct"));
    EXPECT_EQ("1", got[1].attr("chargedState"));
    EXPECT_EQ("40", got[1].attr("freeStoragePct"));
    EXPECT_EQ("3", got[1].attr("eventsTotal"));
    EXPECT_EQ("12", got[1].attr("deviceType"));
    EXPECT_EQ(std::string(63, 'r'), got[1].attr("RoomID"));
    EXPECT_EQ("2", got[1].attr("SlotID"));
}

TEST_F(UploadClientTest, FullPass)
{
    // One complete pass with two files, one file and no file per event. Each EVENT_XFER_COMPLETE
    // deletes the event and is acknowledged, and the final DONE without a duration ends the
    // session because 3 of 3 are completed.
    Script s;
    s.Greeting();
    s.Req("\"NEXT_EVENT\" reid=\"E3\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"e3/a.ts\" path=\"http://srv/up/a\"").Expect("FILE_COMPLETE");
    s.Req("\"GET_FILE\" file=\"e3/b.ts\" path=\"http://srv/up/b\"").Expect("FILE_COMPLETE");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E3\"").Expect("EVENT_XFER_ACK");
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"e1/a.ts\" path=\"http://srv/up/c\"").Expect("FILE_COMPLETE");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E1\"").Expect("EVENT_XFER_ACK");
    s.Req("\"NEXT_EVENT\" reid=\"E2\"").Expect("EVENT");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E2\"").Expect("EVENT_XFER_ACK");
    s.Req("\"DONE\"").ExpectClose();
    Start(s);
    Connect();
    // A positive result other than the default 100 must also be answered with FILE_COMPLETE.
    dvr->script("e3/b.ts", {5000});
    EXPECT_EQ(Complete, client->execute(0));
    EXPECT_TRUE(base->logged("0: Session is complete Completed 3 of 3")) << ::testing::PrintToString(base->logs());
    Finish();

    auto got = server.Received();
    EXPECT_EQ((Strings{"OK", "EVENT_LIST", "EVENT", "FILE_COMPLETE", "FILE_COMPLETE", "EVENT_XFER_ACK", "EVENT",
                       "FILE_COMPLETE", "EVENT_XFER_ACK", "EVENT", "EVENT_XFER_ACK"}),
              Without(got, "STATUS"));
    EXPECT_EQ("STATUS", got.at(1).req());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"events", "E3 E1 E2"}}), got.at(2).children)
        << "the event source's order";
    const Msg *event1 = nullptr;
    for (auto &m : got)
        if (m.req() == "EVENT" && m.attr("reid") == "E1")
            event1 = &m;
    ASSERT_NE(nullptr, event1);
    // The description travels as text inside xmlFile, so it is escaped once more: the "&lt;" it
    // already contains becomes "&amp;lt;", and quotes become "&quot;", while the apostrophe stays.
    // Reading the element back, as checked below, must give the original string.
    EXPECT_NE(std::string::npos,
              event1->raw.find("<xmlFile>&lt;event id=&quot;E1&quot; officer=&quot;O'Neil&quot;&gt;a &amp;lt; "
                               "b&lt;/event&gt;</xmlFile>"))
        << event1->raw;
    EXPECT_EQ("<event id=\"E1\" officer=\"O'Neil\">a &lt; b</event>", event1->children.at(0).second);

    // The first field is the protocol version as a number, 203 for 2.3, so the uploads use the
    // negotiated version and not the 2.2 of the greeting. The order is that of the GET_FILE
    // requests.
    EXPECT_EQ((std::vector<std::tuple<int, std::string, std::string>>{
                  {203, "e3/a.ts", "http://srv/up/a"}, {203, "e3/b.ts", "http://srv/up/b"}, {203, "e1/a.ts", "http://srv/up/c"}}),
              dvr->uploads());
    EXPECT_EQ((Strings{"E3", "E1", "E2"}), dvr->deleted());
}

TEST_F(UploadClientTest, UploadFailuresAndRetries)
{
    Script s;
    s.Greeting().Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"gone.ts\" path=\"/in\"").Expect("FILE_NOT_AVAILABLE");
    s.Req("\"GET_FILE\" file=\"flaky.ts\" path=\"/in\"").Expect("FILE_COMPLETE");
    s.Req("\"GET_FILE\" file=\"dead.ts\" path=\"/in\"").ExpectClose();
    Start(s);
    Connect();
    // A negative error code is final: one attempt, then FILE_NOT_AVAILABLE, and the session goes
    // on to the next file.
    dvr->script("gone.ts", {-ERROR_FILE_FAILURE});
    // A result of 0 is retried. Five zeros followed by 2048 make the sixth attempt succeed, which
    // is the last one allowed.
    dvr->script("flaky.ts", {0, 0, 0, 0, 0, 2048});
    // One zero more than the six attempts, so a seventh attempt would also fail instead of getting
    // the default 100. After the sixth zero the step returns Failed and the server sees the
    // connection close.
    dvr->script("dead.ts", {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Failed, Drive());
    EXPECT_EQ(1u, dvr->uploadsOf("gone.ts"));
    EXPECT_EQ(6u, dvr->uploadsOf("flaky.ts"));
    EXPECT_EQ(6u, dvr->uploadsOf("dead.ts"));
    EXPECT_TRUE(base->logged("4: File upload failure.  Terminating state machine\n"));
    Finish();

    auto got = server.Received();
    EXPECT_EQ((Strings{"OK", "EVENT_LIST", "EVENT", "FILE_NOT_AVAILABLE", "FILE_COMPLETE"}), Without(got, "STATUS"))
        << "nothing is sent for the file that failed six times";
    auto na = std::find_if(got.begin(), got.end(), [](const Msg &m) { return m.req() == "FILE_NOT_AVAILABLE"; });
    ASSERT_NE(got.end(), na);
    EXPECT_EQ("gone.ts", na->attr("file"));
    EXPECT_EQ("E1", na->attr("reid"));
}

TEST_F(UploadClientTest, ReidMismatchAndGetFileInEventReq)
{
    Script s;
    s.Greeting();
    // A file may be requested before the first NEXT_EVENT. It is uploaded and answered, with an
    // empty reid because there is no current event.
    s.Req("\"GET_FILE\" file=\"early.ts\" path=\"/in\"").Expect("FILE_COMPLETE");
    s.Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    // The current event is E1, but the server completes E2. The mismatch is only logged: the event
    // the server named is the one deleted and acknowledged.
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E2\"").Expect("EVENT_XFER_ACK");
    s.Req("\"NEXT_EVENT\" reid=\"E3\"").Expect("EVENT");
    // The event source does not know E404 and returns an empty id from deleteEvent, which becomes
    // INVALID_EVENT in place of an acknowledgement.
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E404\"").Expect("INVALID_EVENT");
    Start(s);
    Connect();
    EXPECT_EQ(Disconnected, Drive());
    EXPECT_TRUE(base->logged("7: EVENT COMPLETE: REID mismatch, expect E1 vs E2")) << ::testing::PrintToString(base->logs());
    EXPECT_TRUE(base->logged("7: Event Invalid: Invalid event 1 of 3 [E404]"));
    EXPECT_EQ((Strings{"E2"}), dvr->deleted());
    EXPECT_EQ(1u, dvr->uploadsOf("early.ts"));
    Finish();

    auto got = server.Received();
    EXPECT_EQ((Strings{"OK", "EVENT_LIST", "FILE_COMPLETE", "EVENT", "EVENT_XFER_ACK", "EVENT", "INVALID_EVENT"}),
              Without(got, "STATUS"));
    for (auto &m : got) {
        if (m.req() == "EVENT_XFER_ACK") {
            EXPECT_EQ("E2", m.attr("reid"));
        }
        if (m.req() == "FILE_COMPLETE") {
            EXPECT_EQ("", m.attr("reid")) << "no event was named yet";
        }
    }
}

// DONE with a duration while events remain: silence apart from STATUS for
// ten minutes of the manual clock (one second per idle step while waiting),
// then a new greeting.
TEST_F(UploadClientTest, DoneWithDurationWaitsThenGreetsAgain)
{
    Script s;
    s.Greeting().Req("\"DONE\" duration=\"10\"").Expect("OK");
    s.Req("\"OK_ACK\" protocolVersion=\"2.3\"").Req("\"GET_EVENT_LIST\"").Expect("EVENT_LIST");
    s.Req("\"NEXT_EVENT\" reid=\"E3\"").Expect("EVENT");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E3\"").Expect("EVENT_XFER_ACK");
    s.Req("\"DONE\"").ExpectClose();
    // The limits here and in Drive are above their defaults because the wait takes some 600 idle
    // steps, each with a real sleep of at least a millisecond.
    Start(s, 40);
    // With a total of one, the DONE with a duration arrives at 0 of 1 and starts the wait, while
    // the plain DONE after E3 arrives at 1 of 1 and completes the session.
    Connect(1);
    EXPECT_EQ(Complete, Drive(30000, true));
    Finish();

    auto got = server.Received();
    EXPECT_EQ((Strings{"OK", "EVENT_LIST", "OK", "EVENT_LIST", "EVENT", "EVENT_XFER_ACK"}), Without(got, "STATUS"));
    auto list = std::find_if(got.begin(), got.end(), [](const Msg &m) { return m.req() == "EVENT_LIST"; });
    // The search starts at the first EVENT_LIST, so it finds the second greeting and not the one
    // that opened the session.
    auto again = std::find_if(list, got.end(), [](const Msg &m) { return m.req() == "OK"; });
    ASSERT_NE(got.end(), again);
    auto seconds = [](const std::string &t) {
        struct tm tm{};
        strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
        // timegm reads the fields as UTC, matching the Z in the format, so the result does not
        // depend on the machine's time zone.
        return static_cast<long>(timegm(&tm));
    };
    long waited = seconds(again->attr("time")) - seconds(list->attr("time"));
    // Ten minutes are 600 seconds. At exactly 600 the client still waits; the greeting goes out at
    // 601.
    EXPECT_EQ(601, waited) << "the first idle step later than the deadline";
    // Nineteen STATUS frames in 601 seconds mean at least one about every 31 seconds, so the
    // client keeps reporting during the wait.
    EXPECT_GE(std::count_if(list, again, [](const Msg &m) { return m.req() == "STATUS"; }), 19);
    EXPECT_TRUE(base->logged("0: Waited long enough, send OK and try again"));
}

TEST_F(UploadClientTest, StatusIntervalZeroAndUnknownRequest)
{
    Script s;
    // An unknown request is logged under code 6 with the session state and the request's name. It
    // gets no answer, and the next request is handled as usual.
    s.Expect("OK").Expect("STATUS").Req("\"FROBNICATE\" x=\"1\"").Pause(0.2);
    s.Req("\"SET_STATUS_INTERVAL\" interval=\"0\"").Expect("SET_STATUS_INTERVAL_CONFIRM").Idle(0.5);
    Start(s);
    Connect();
    EXPECT_EQ(Disconnected, Drive());
    EXPECT_TRUE(base->logged("6: CONNECTED FROBNICATE")) << ::testing::PrintToString(base->logs());
    Finish();

    auto got = server.Received();
    // Fatal on purpose: the ranges below reach begin() + 6 and would run past the end of a shorter
    // list.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ((Strings{"OK", "STATUS", "SET_STATUS_INTERVAL_CONFIRM", "STATUS", "STATUS", "STATUS"}),
              Reqs(std::vector<Msg>(got.begin(), got.begin() + 6)))
        << "STATUS with every step once the interval is 0, the clock standing still";
    EXPECT_EQ(Strings{"SET_STATUS_INTERVAL_CONFIRM"}, Without(std::vector<Msg>(got.begin() + 2, got.end()), "STATUS"));
}

// A frame whose body needs the whole receive buffer or more is refused;
// one byte less still fits.
TEST_F(UploadClientTest, FrameTooLarge)
{
    const std::string head = "<msg req=\"PADDED\" pad=\"";
    const std::string tail = "\"/>";
    // The body is the 40-byte declaration plus this element. With a buffer of 131072 bytes the
    // padding is 131071 - 40 - 23 - 3 = 131005 characters, which makes the body exactly one byte
    // smaller than the buffer.
    std::string element = head + std::string(kReceiveBufferSize - 1 - 40 - head.size() - tail.size(), 'p') + tail;
    Script s;
    s.Expect("OK").Expect("STATUS").Send(element).Pause(0.3);
    // Only the first 100 bytes of the frame are sent, so the refusal has to follow from the
    // announced length and not from the body's arrival.
    s.Raw(FrameOf(std::string(kReceiveBufferSize, 'x')).substr(0, 100)).ExpectClose();
    Start(s);
    Connect();
    EXPECT_EQ(Failed, Drive());
    EXPECT_TRUE(base->logged("6: CONNECTED PADDED")) << "a body of 131071 bytes is taken";
    EXPECT_TRUE(base->logged("8: Socket buffer size was insufficient for the message"))
        << ::testing::PrintToString(base->logs());
    Finish();
}

// The body of a frame too large is skipped whole, also when it arrives in
// parts: the request after it is read as a frame and answered.
TEST_F(UploadClientTest, FrameTooLargeIsSkippedWhole)
{
    // The body has 200066 bytes and its length takes 3 more. The filler is "<", 0x3C: if the skip
    // ended too early, the next byte would be read as the length of a 60-byte frame and the later
    // request would be lost.
    const std::string frame =
        FrameOf(std::string(kDecl40) + "<msg req=\"PADDED\" pad=\"" + std::string(200000, '<') + "\"/>");
    Script s;
    s.Expect("OK").Expect("STATUS").Raw(frame.substr(0, 70000)).Pause(0.3).Raw(frame.substr(70000));
    s.Req("\"GET_EVENT_LIST\"").Expect("EVENT_LIST").Idle(0.3);
    Start(s);
    Connect();
    std::vector<int> results;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The list sent, the session awaits the server's NEXT_EVENT.
    while (client->sessionState() != EVENT_REQ && std::chrono::steady_clock::now() < end) {
        const int r = client->executeSingle();
        results.push_back(r);
        if (r == Disconnected)
            break;
        if (r == Idle)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(EVENT_REQ, client->sessionState()) << ::testing::PrintToString(base->logs());
    EXPECT_EQ(1, std::count(results.begin(), results.end(), Failed)) << "the frame too large, once";
    EXPECT_EQ(0, std::count(results.begin(), results.end(), Disconnected));
    EXPECT_TRUE(base->logged("8: Socket buffer size was insufficient for the message"));
    EXPECT_EQ(1u, base->logs().size()) << ::testing::PrintToString(base->logs());
    Finish();
    EXPECT_EQ((Strings{"OK", "EVENT_LIST"}), Without(server.Received(), "STATUS"));
}

// A frame too large whose body stops coming (none of it, or a part): the
// skip waits while STATUS goes on, for the read time-out on the clock seam
// and not a millisecond less; then the read fails as a transmission error
// and the step drops the connection. A new connect starts a fresh session
// on a connection in step.
TEST_F(UploadClientTest, StalledSkipDropsTheConnection)
{
    static const struct {
        const char *what;
        size_t bodySent;
    } kCases[] = {{"no byte of the body", 0}, {"a part of the body", 1000}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // A new log for each case, since the checks below compare the complete list of lines.
        base = std::make_shared<FakeBase>();
        const std::string frame = FrameOf(std::string(kDecl40) + "<msg req=\"PADDED\" pad=\"" +
                                          std::string(200000, 'p') + "\"/>");
        UploadServer first, second;
        // one write: what is sent arrives with the length
        ASSERT_TRUE(first.Start(
            Script().Expect("OK").Expect("STATUS").Raw(frame.substr(0, 3 + c.bodySent)).ExpectClose().Text(30)));
        ASSERT_TRUE(second.Start(Script().Greeting().Idle(0.2).Text(30, 5002)));
        Connect();
        int r = Idle;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r != Failed && r != Disconnected && std::chrono::steady_clock::now() < end) {
            r = client->executeSingle();
            if (r == Idle)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(Failed, r) << "the frame too large";

        // The manual clock stood still during the loop, so the stall time counts from the refusal.
        // One millisecond short of it the connection must hold; the next one brings it to exactly
        // kFrameStallMs.
        clock.Advance(std::chrono::milliseconds(kFrameStallMs - 1));
        // Checks only that the connection is kept, not that the step was idle, because the clock's
        // jump may also make a STATUS due.
        EXPECT_NE(Disconnected, client->executeSingle()) << "the skip still waits";
        EXPECT_EQ((Strings{"8: Socket buffer size was insufficient for the message"}), base->logs());
        clock.Advance(std::chrono::milliseconds(1));
        EXPECT_EQ(Disconnected, client->executeSingle());
        EXPECT_EQ((Strings{"8: Socket buffer size was insufficient for the message",
                           "8: Socket error [" + std::to_string(ETIMEDOUT) + "]"}),
                  base->logs());
        EXPECT_EQ(Disconnected, client->executeSingle()) << "the connection stays dropped";

        Connect(3, 5002); // replaces the stalled connection, which closes
        // Waited for only after the new connect: the first server's script ends when the old
        // connection closes.
        EXPECT_EQ(0, first.Wait(30000)) << first.Failure();
        EXPECT_EQ(Disconnected, Drive());
        EXPECT_EQ(0, second.Wait(30000)) << second.Failure();
        EXPECT_EQ((Strings{"OK", "EVENT_LIST"}), Without(second.Received(), "STATUS"));
    }
}

TEST_F(UploadClientTest, BadLengthEncoding)
{
    // Each of the first five bytes has its top bit set, announcing another one. Five groups of 7
    // bits are already 35, more than a 32-bit length can need, so this cannot be a valid length.
    Start(Script().Expect("OK").Expect("STATUS").Raw(std::string("\x80\x81\x82\x83\x84\x01", 6)).ExpectClose());
    Connect();
    EXPECT_EQ(Failed, Drive());
    EXPECT_TRUE(base->logged("8: Unable to decode 7bit encoded message length"))
        << ::testing::PrintToString(base->logs());
    Finish();
}

// Not XML: no answer, no change of state; a frame trickling in over pauses
// (here with the camera's 39-byte declaration) is awaited whole.
TEST_F(UploadClientTest, AwkwardFrames)
{
    // The length is correct and only the content is not XML, so the stream stays in step and the
    // next frame can be read.
    std::string garbage = FrameOf(std::string(kDecl40) + "this is <not xml");
    std::string list = FrameOf(std::string(kDecl39) + "<msg req=\"GET_EVENT_LIST\"/>");
    ASSERT_EQ(39u, sizeof kDecl39 - 1);
    Script s;
    s.Expect("OK").Expect("STATUS").Raw(garbage).Pause(0.2);
    // The frame has 67 bytes: one for the length and 66 of body. It arrives as 1, 30 and 36 bytes,
    // so the first pause follows the bare length and the second falls inside the declaration.
    s.Raw(list.substr(0, 1)).Pause(0.2).Raw(list.substr(1, 30)).Pause(0.2).Raw(list.substr(31));
    s.Expect("EVENT_LIST").Idle(0.2);
    Start(s);
    Connect();
    EXPECT_EQ(Disconnected, Drive());
    Finish();
    // STATUS is not filtered out here: the clock stands still, so exactly one is expected.
    EXPECT_EQ((Strings{"OK", "STATUS", "EVENT_LIST"}), Reqs(server.Received()));
    for (const std::string &l : base->logs())
        EXPECT_EQ(std::string::npos, l.find("decode")) << l;
}

// The owner sets status values from its own thread while the session runs
// and uploads run on theirs (clean under ThreadSanitizer).
TEST_F(UploadClientTest, StatusSettersFromAnotherThread)
{
    Script s;
    // With an interval of 0 a STATUS goes out with every step, so the session reads the values
    // constantly while the other thread writes them.
    s.Expect("OK").Req("\"SET_STATUS_INTERVAL\" interval=\"0\"").Expect("SET_STATUS_INTERVAL_CONFIRM");
    s.Req("\"GET_EVENT_LIST\"").Expect("EVENT_LIST").Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    for (int i = 0; i < 5; i++)
        s.Req("\"GET_FILE\" file=\"f" + std::to_string(i) + ".ts\" path=\"/in\"").Expect("FILE_COMPLETE");
    s.Req("\"EVENT_XFER_COMPLETE\" reid=\"E1\"").Expect("EVENT_XFER_ACK");
    Start(s);
    Connect();
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        for (int i = 0; !stop; i++) {
            client->updateBatteryStatus(i % 3, i % 100);
            client->updateFreeStoragePercent(i % 100);
            client->updateBytesTransferStatus(i, 1000000);
            client->updateAssortedStatus(5, i % 4, "room", "station");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int r = Drive();
    stop = true;
    // The thread must be joined before Finish, which destroys the client that the setters are
    // called on.
    owner.join();
    EXPECT_EQ(Disconnected, r);
    EXPECT_EQ(5u, dvr->uploads().size());
    Finish();
    EXPECT_EQ("", server.Failure());
}

// A second connect while an upload still runs: the upload reports into the
// old session, which is kept until the upload has ended.
TEST_F(UploadClientTest, ReconnectWaitsForARunningUpload)
{
    Script s;
    s.Greeting().Req("\"NEXT_EVENT\" reid=\"E1\"").Expect("EVENT");
    s.Req("\"GET_FILE\" file=\"slow.ts\" path=\"/in\"").Idle(2);
    Start(s);
    UploadServer second;
    ASSERT_TRUE(second.Start(Script().Expect("OK").Text(15, 5002)));
    Connect();
    // Long enough for the second connect to find the upload still running, yet shorter than the 2
    // seconds for which the first server keeps its connection open.
    dvr->delayMs = 600;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dvr->uploads().empty() && std::chrono::steady_clock::now() < end) {
        ASSERT_NE(Disconnected, client->executeSingle());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1u, dvr->uploads().size());

    ASSERT_TRUE(client->connect("127.0.0.2", 5002));
    // Read directly after connect returns: a count of 1 proves that connect itself blocked until
    // the upload was over.
    EXPECT_EQ(1, dvr->finished.load()) << "waited for the upload";
    client->registerBaseCallbacks(base);
    client->registerDvrCallbacks(dvr);
    // The new session starts from INIT and keeps nothing of the old one's state; its first step
    // sends the greeting the second server waits for.
    EXPECT_EQ(INIT, client->sessionState());
    EXPECT_EQ(Progressed, client->executeSingle());
    EXPECT_EQ(0, second.Wait(30000)) << second.Failure();
    Finish();
}

// execute sleeps pauseMs on the clock seam after each idle step only, never
// for a pause of 0, and ends when the server closes.
TEST_F(UploadClientTest, ExecutePausesAfterIdleSteps)
{
    // The silent stretches give the client idle steps to pause after; the request between them
    // shows that it still answers after pausing.
    Start(Script().Expect("OK").Idle(0.3).Req("\"GET_EVENT_LIST\"").Expect("EVENT_LIST").Idle(0.3));
    Connect();
    EXPECT_EQ(Disconnected, client->execute(1000));
    EXPECT_GT(clock.sleeps.load(), 0);
    EXPECT_EQ(0, clock.otherSleeps.load());
    // The script ends by itself, so the server can be waited for while the client still exists. It
    // has to be finished before the next one listens on the same port.
    EXPECT_EQ(0, server.Wait(30000)) << server.Failure();

    UploadServer again;
    ASSERT_TRUE(again.Start(Script().Expect("OK").Idle(0.3).Text(10)));
    Connect();
    // Clears the count left by the first run, so what follows belongs to execute(0) alone.
    clock.sleeps = 0;
    EXPECT_EQ(Disconnected, client->execute(0));
    EXPECT_EQ(0, clock.sleeps.load());
    client.reset();
    EXPECT_EQ(0, again.Wait(30000)) << again.Failure();
}
