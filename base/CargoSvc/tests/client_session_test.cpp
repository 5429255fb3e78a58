// The device-side session driven directly, with recording callbacks and a
// manual clock: every row of the state table and the side requests.
#include "uploadproto/ClientSession.h"

#include "proto_test_util.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using prototest::Msg;
using prototest::Reqs;
using prototest::Split;
using Strings = std::vector<std::string>;

namespace {

// One object stands behind all the callbacks, both as baseUser and as dvrUser. A test scripts the
// answers through events, descriptions, known, results and the two version strings, then reads
// what the session asked for from deleted, logs, uploads and calls.
struct Stub {
    Strings events;
    std::map<std::string, std::string> descriptions;
    // Reids that event_delete accepts. Kept apart from events, so a reid can be completable
    // without being listed, or listed without being completable.
    std::set<std::string> known;
    Strings deleted;
    Strings logs; // code: text [detail]
    // Version, file and path of each attempt. A file that is retried appears once per attempt,
    // which is how the tests count retries.
    std::vector<std::tuple<int, std::string, std::string>> uploads;
    // Completions given at once, one per upload; none left: still running.
    std::deque<std::pair<Error_t, int64_t>> results;
    // Filled when file_upload finds results empty. The test then finishes the upload by calling
    // pendingDone with pendingArg; a second unfinished upload would overwrite the pair.
    upload_done_fn pendingDone = nullptr;
    void *pendingArg = nullptr;
    // An empty string makes the matching update callback return null, which the session answers
    // with its error message.
    std::string softwareVersion, configVersion;
    Strings calls;

    static Stub *Of(void *u) { return static_cast<Stub *>(u); }
};

// The lambdas capture nothing, so they convert to plain function pointers and reach the test's
// data through the user pointer alone. The Stub must therefore outlive any session that holds
// these callbacks.
client_callbacks Callbacks(Stub *st)
{
    client_callbacks cb{};
    cb.baseUser = st;
    cb.dvrUser = st;
    cb.log = [](void *u, Error_t code, const char *text, const char *detail) {
        Stub::Of(u)->logs.push_back(std::to_string(code) + ": " + text + (detail ? std::string(" ") + detail : ""));
    };
    cb.update_software = [](void *u, const char *path, const char *file) -> char * {
        Stub::Of(u)->calls.push_back(std::string("software ") + path + " " + file);
        // The copy comes from malloc and the stub keeps no pointer to it, so releasing it falls to
        // whoever called the callback.
        return Stub::Of(u)->softwareVersion.empty() ? nullptr : strdup(Stub::Of(u)->softwareVersion.c_str());
    };
    cb.update_config = [](void *u, const char *message) -> char * {
        Stub::Of(u)->calls.push_back(std::string("config ") + message);
        return Stub::Of(u)->configVersion.empty() ? nullptr : strdup(Stub::Of(u)->configVersion.c_str());
    };
    cb.update_date_time = [](void *u, const char *time) { Stub::Of(u)->calls.push_back(std::string("time ") + time); };
    cb.event_id = [](void *u, int i) -> const char * {
        Stub *s = Stub::Of(u);
        // The pointer goes straight into events, so it holds only while that vector and its string
        // stay unchanged. A negative index or one past the end gives null.
        return i >= 0 && static_cast<size_t>(i) < s->events.size() ? s->events[static_cast<size_t>(i)].c_str()
                                                                     : nullptr;
    };
    cb.event_xml = [](void *u, const char *reid) -> char * {
        auto &d = Stub::Of(u)->descriptions;
        auto it = d.find(reid);
        return it == d.end() ? nullptr : strdup(it->second.c_str());
    };
    cb.file_upload = [](void *u, ProtoVersion_t v, const char *file, const char *path, upload_done_fn done,
                        void *arg) {
        Stub *s = Stub::Of(u);
        s->uploads.emplace_back(v, file, path);
        if (s->results.empty()) {
            s->pendingDone = done;
            s->pendingArg = arg;
            return;
        }
        // Taken off the queue before done runs: if done leads straight to another upload, that one
        // finds the next result and not the same one again.
        auto r = s->results.front();
        s->results.pop_front();
        done(r.first, r.second, arg);
    };
    cb.event_delete = [](void *u, const char *reid) -> void * {
        Stub *s = Stub::Of(u);
        // Null says the event is unknown. Otherwise the stub's own address serves as an arbitrary
        // non-null success value. The reid stays in known, so deleting it twice would succeed
        // twice and be recorded twice.
        if (!s->known.count(reid))
            return nullptr;
        s->deleted.push_back(reid);
        return s;
    };
    return cb;
}

class UploadSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the session is created, so that any time the session reads comes from
        // the manual clock.
        zel::SetClock(&clock);
        client_identity id{};
        id.version = PROTO_VERSION_2_3;
        id.deviceType = 5;
        proto_copy(id.uid, sizeof id.uid, "SN1");
        proto_copy(id.source, sizeof id.source, "base");
        s = create_client_session(&id);
        s->cb = Callbacks(&stub);
        stub.events = {"E1", "E2"};
        // E9 can be deleted but is neither listed nor described, which lets a test complete an
        // event other than the current one.
        stub.known = {"E1", "E2", "E9"};
        stub.descriptions = {{"E1", "<event id=\"E1\"/>"}, {"E2", "<event id=\"E2\"/>"}};
        SetTotals(0, 2);
    }
    void TearDown() override
    {
        // The session goes first, while its clock and stub still exist. The global clock pointer
        // must then be dropped, because the clock is a member and dies with the fixture.
        remove_client_session(s);
        zel::SetClock(nullptr);
    }
    void SetTotals(int done, int total)
    {
        client_session_set_status(s, [&](client_status &st) {
            st.eventsTransferred = done;
            st.eventsTotal = total;
        });
    }
    // One pass; the messages it sends.
    std::vector<Msg> Call(const std::string &req)
    {
        // The returned text belongs to the caller and is freed here, so it has to be split into
        // messages first.
        char *out = client_execute_protocol(s, req.c_str(), req.size());
        auto m = Split(out);
        free(out);
        return m;
    }
    std::vector<Msg> Idle()
    {
        // Null input means a pass with nothing received: the session still greets, reports
        // finished uploads and checks its timers. An empty string passed to Call is different, as
        // it counts as unparsable input.
        char *out = client_execute_protocol(s, nullptr, 0);
        auto m = Split(out);
        free(out);
        return m;
    }
    static std::string R(const std::string &inner) { return "<msg " + inner + "/>"; }
    // Greeting and event list: the session ends in EVENT_REQ.
    void ToEventReq(const char *version = "2.3")
    {
        // This pass moves the session to CONNECTED and uses up the first STATUS. With the clock
        // standing still, the passes after it return just the answer to their request.
        Idle();
        Call(R("req=\"OK_ACK\" protocolVersion=\"" + std::string(version) + "\""));
        auto m = Call(R("req=\"GET_EVENT_LIST\""));
        // A fatal assertion leaves only this helper, not the test that called it, so the test goes
        // on and may fail again further down.
        ASSERT_EQ(Strings{"EVENT_LIST"}, Reqs(m));
        ASSERT_EQ(EVENT_REQ, s->state);
    }
    // Ends in FILE_TRANSPORT with reid as the current event. The single message is not checked for
    // its kind, since an event without a description reaches the same state.
    void ToFileTransport(const char *reid)
    {
        ToEventReq();
        auto m = Call(R(std::string("req=\"NEXT_EVENT\" reid=\"") + reid + "\""));
        ASSERT_EQ(1u, m.size());
        ASSERT_EQ(FILE_TRANSPORT, s->state);
    }

    zel::ManualClock clock;
    Stub stub;
    client_session *s = nullptr;
};

} // namespace

TEST_F(UploadSessionTest, FirstCallSendsOkAndStatus)
{
    auto m = Idle();
    ASSERT_EQ((Strings{"OK", "STATUS"}), Reqs(m));
    EXPECT_EQ("base", m[0].attr("source"));
    EXPECT_EQ("SN1", m[0].attr("uid"));
    EXPECT_EQ("5", m[0].attr("deviceType"));
    EXPECT_EQ("SN1", m[1].attr("source"));
    EXPECT_EQ("2", m[1].attr("eventsTotal"));
    EXPECT_EQ(CONNECTED, s->state);
    EXPECT_TRUE(Idle().empty()) << "STATUS waits for its interval";
    // The default interval is 30 seconds: nothing at 29, STATUS at 29 + 1 = 30.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_TRUE(Idle().empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Strings{"STATUS"}, Reqs(Idle()));
}

TEST_F(UploadSessionTest, ExtendedOkBelow203AndNoneAt300)
{
    // Changed before the first pass, so the greeting is already built for 2.2: OK loses deviceType
    // and STATUS gains unitType.
    s->identity.version = PROTO_VERSION_2_2;
    auto m = Idle();
    ASSERT_EQ((Strings{"OK", "STATUS"}), Reqs(m));
    EXPECT_EQ("<absent>", m[0].attr("deviceType"));
    EXPECT_NE("<absent>", m[1].attr("unitType"));

    client_identity id{};
    id.version = PROTO_VERSION_3_0;
    client_session *t = create_client_session(&id);
    char *out = client_execute_protocol(t, nullptr, 0);
    // At 3.0 the session goes to CONNECTED without sending OK.
    EXPECT_EQ(Strings{"STATUS"}, Reqs(Split(out)));
    free(out);
    EXPECT_EQ(CONNECTED, t->state);
    remove_client_session(t);
}

TEST_F(UploadSessionTest, FullPass)
{
    // One result for each of the three files in this pass, so every upload completes inside the
    // call that requests it. The sizes add up to the 1570 bytes checked below.
    stub.results = {{ERROR_NONE, 1000}, {ERROR_NONE, 500}, {ERROR_NONE, 70}};
    ToEventReq();
    EXPECT_EQ(PROTO_VERSION_2_3, s->serverVersion);
    EXPECT_EQ(Strings{"0: Received OK_ACK 2.3"}, stub.logs);

    auto m = Call(R("req=\"NEXT_EVENT\" reid=\"E1\""));
    ASSERT_EQ(Strings{"EVENT"}, Reqs(m));
    EXPECT_EQ("E1", m[0].attr("reid"));
    EXPECT_EQ("<event id=\"E1\"/>", m[0].children.at(0).second);
    // After each FILE_COMPLETE the session is ready for another GET_FILE of the same event, so
    // several files can follow one NEXT_EVENT.
    for (const char *f : {"a.ts", "a.xml"}) {
        m = Call(R(std::string("req=\"GET_FILE\" file=\"") + f + "\" path=\"http://srv/up\""));
        ASSERT_EQ(Strings{"FILE_COMPLETE"}, Reqs(m));
        EXPECT_EQ(f, m[0].attr("file"));
        EXPECT_EQ("E1", m[0].attr("reid"));
    }
    m = Call(R("req=\"EVENT_XFER_COMPLETE\" reid=\"E1\""));
    ASSERT_EQ(Strings{"EVENT_XFER_ACK"}, Reqs(m));
    EXPECT_EQ("E1", m[0].attr("reid"));
    // The completed event is forgotten, and the next NEXT_EVENT sets a new one.
    EXPECT_EQ("", std::string(s->reid));

    Call(R("req=\"NEXT_EVENT\" reid=\"E2\""));
    Call(R("req=\"GET_FILE\" file=\"b.ts\" path=\"http://srv/up\""));
    m = Call(R("req=\"EVENT_XFER_COMPLETE\" reid=\"E2\""));
    ASSERT_EQ(Strings{"EVENT_XFER_ACK"}, Reqs(m));

    client_status st = client_session_get_status(s);
    EXPECT_EQ(2, st.eventsTransferred);
    EXPECT_EQ(1570, st.bytesTransferred);
    EXPECT_EQ((Strings{"E1", "E2"}), stub.deleted);
    ASSERT_EQ(3u, stub.uploads.size());
    // Uploads carry the version the server gave in OK_ACK, here 2.3 as 203.
    EXPECT_EQ(std::make_tuple(203, std::string("a.ts"), std::string("http://srv/up")), stub.uploads[0]);

    // With no duration given now or earlier, DONE ends the session for good instead of starting a
    // wait.
    EXPECT_TRUE(Call(R("req=\"DONE\"")).empty());
    EXPECT_EQ(1, s->done);
    EXPECT_EQ(ERROR_NONE, s->error);
    EXPECT_EQ("0: Session is complete Completed 2 of 2", stub.logs.back());
    // A further pass over a finished session must not repeat the closing log line.
    Idle();
    EXPECT_EQ(1u, std::count(stub.logs.begin(), stub.logs.end(), stub.logs.back())) << "logged once";
}

TEST_F(UploadSessionTest, UploadResults)
{
    ToFileTransport("E1");
    // Still running: nothing until the result arrives.
    EXPECT_TRUE(Call(R("req=\"GET_FILE\" file=\"a.ts\" path=\"/in\"")).empty());
    // FILE_COMPLETE is also the state in which the session waits for a running upload.
    EXPECT_EQ(FILE_COMPLETE, s->state);
    EXPECT_TRUE(Idle().empty());
    ASSERT_NE(nullptr, stub.pendingDone);
    // The result is given between passes; the message for it goes out with the next pass.
    stub.pendingDone(ERROR_FILE_FAILURE, 0, stub.pendingArg);
    auto m = Idle();
    ASSERT_EQ(Strings{"FILE_NOT_AVAILABLE"}, Reqs(m));
    EXPECT_EQ("a.ts", m[0].attr("file"));
    EXPECT_EQ(1u, stub.uploads.size()) << "no retry for a missing file";

    // Five failed transfers, then a success.
    stub.results = {{ERROR_TRANSFER_ERR, 0}, {ERROR_TRANSFER_ERR, 0}, {ERROR_TRANSFER_ERR, 0},
                    {ERROR_TRANSFER_ERR, 0}, {ERROR_TRANSFER_ERR, 0}, {ERROR_NONE, 9}};
    m = Call(R("req=\"GET_FILE\" file=\"b.ts\" path=\"/in\""));
    EXPECT_EQ(Strings{"FILE_COMPLETE"}, Reqs(m));
    // One upload from before, five failures and the success make 7. The stub completes at once, so
    // all the retries run within the one call.
    EXPECT_EQ(7u, stub.uploads.size());

    // Six failures end the session without a message.
    stub.results.assign(6, {ERROR_TRANSFER_ERR, 0});
    // The limit is six attempts for a file: 7 + 6 = 13 uploads, and no seventh try.
    EXPECT_TRUE(Call(R("req=\"GET_FILE\" file=\"c.ts\" path=\"/in\"")).empty());
    EXPECT_EQ(13u, stub.uploads.size());
    EXPECT_EQ(1, s->done);
    EXPECT_EQ(ERROR_TRANSFER_ERR, s->error);
    EXPECT_EQ(DONE, s->state);
    EXPECT_EQ("4: File upload failure.  Terminating state machine\n", stub.logs.back());
}

TEST_F(UploadSessionTest, WithoutOkAckVersionFilesGoAtVersionZero)
{
    Idle();
    Call(R("req=\"OK_ACK\""));
    // An OK_ACK without protocolVersion still lets the session go on, but the server version stays
    // unknown and the upload callback receives 0.
    EXPECT_EQ(PROTO_VERSION_UNKNOWN, s->serverVersion);
    EXPECT_EQ("0: Received OK_ACK ERROR", stub.logs.back());
    Call(R("req=\"GET_EVENT_LIST\""));
    stub.results = {{ERROR_NONE, 1}};
    // GET_FILE straight from EVENT_REQ is handled in the same call.
    auto m = Call(R("req=\"GET_FILE\" file=\"x.ts\" path=\"/in\""));
    EXPECT_EQ(Strings{"FILE_COMPLETE"}, Reqs(m));
    ASSERT_EQ(1u, stub.uploads.size());
    EXPECT_EQ(0, std::get<0>(stub.uploads[0]));
    EXPECT_EQ(FILE_TRANSPORT, s->state);
}

TEST_F(UploadSessionTest, GetFileWithoutPathIsUnhandled)
{
    ToFileTransport("E1");
    // Makes a STATUS due, so that its absence after the unhandled request means something. It is
    // postponed, not lost: the next idle pass sends it, once, although ten intervals have gone by.
    clock.Advance(std::chrono::minutes(5));
    EXPECT_TRUE(Call(R("req=\"GET_FILE\" file=\"x.ts\"")).empty()) << "no STATUS after an unhandled request";
    EXPECT_EQ("6: FILE_TRANSPORT GET_FILE", stub.logs.back());
    EXPECT_TRUE(stub.uploads.empty());
    EXPECT_EQ(Strings{"STATUS"}, Reqs(Idle()));
}

TEST_F(UploadSessionTest, EventCompleteForAnotherReid)
{
    ToFileTransport("E1");
    // E9 is known to the stub, so the mismatch is merely logged. The acknowledgement and the
    // deletion follow the reid in the request, not the current event.
    auto m = Call(R("req=\"EVENT_XFER_COMPLETE\" reid=\"E9\""));
    ASSERT_EQ(Strings{"EVENT_XFER_ACK"}, Reqs(m));
    EXPECT_EQ("E9", m[0].attr("reid"));
    EXPECT_EQ("7: EVENT COMPLETE: REID mismatch, expect E1 vs E9", stub.logs.back());
    EXPECT_EQ(Strings{"E9"}, stub.deleted);

    // An unknown event is answered INVALID_EVENT.
    Call(R("req=\"NEXT_EVENT\" reid=\"E2\""));
    m = Call(R("req=\"EVENT_XFER_COMPLETE\" reid=\"E2x\""));
    ASSERT_EQ(Strings{"INVALID_EVENT"}, Reqs(m));
    EXPECT_EQ("E2x", m[0].attr("reid"));
    // The count is 1 of 2 because completing E9 was counted, while the rejected E2x was not.
    EXPECT_EQ("7: Event Invalid: Invalid event 1 of 2 [E2x]", stub.logs.back());
    EXPECT_EQ(EVENT_REQ, s->state);
}

TEST_F(UploadSessionTest, EventWithoutDescription)
{
    ToEventReq();
    auto m = Call(R("req=\"NEXT_EVENT\" reid=\"E7\""));
    ASSERT_EQ(Strings{"INVALID_EVENT"}, Reqs(m));
    EXPECT_EQ("E7", m[0].attr("reid"));
    // The state advances even though the event was rejected, and a new NEXT_EVENT is accepted from
    // there.
    EXPECT_EQ(FILE_TRANSPORT, s->state);
    // A long REID is cut to the field.
    m = Call(R("req=\"NEXT_EVENT\" reid=\"" + std::string(100, 'z') + "\""));
    EXPECT_EQ(std::string(63, 'z'), m.at(0).attr("reid"));
}

TEST_F(UploadSessionTest, DoneWithDurationWaitsThenGreetsAgain)
{
    ToEventReq();
    // The duration is in minutes, so the wait ends after 600 seconds. Until then done stays 0, as
    // the session is pausing and not finished.
    auto m = Call(R("req=\"DONE\" duration=\"10\""));
    EXPECT_EQ(DONE, s->state);
    EXPECT_EQ(0, s->done);
    int statuses = 0;
    for (int i = 0; i < 599; i++) {
        clock.Advance(std::chrono::seconds(1));
        m = Idle();
        for (auto &x : m) {
            ASSERT_EQ("STATUS", x.req()) << "silent apart from STATUS, " << i << " s";
            statuses++;
        }
    }
    // STATUS falls due at 30, 60 and so on up to 570 seconds, which is 19 times within 599. The
    // twentieth comes at 600, together with the deadline.
    EXPECT_EQ(19, statuses);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Strings{"STATUS"}, Reqs(Idle())) << "exactly at the deadline is not later";
    clock.Advance(std::chrono::seconds(1));
    m = Idle();
    EXPECT_EQ("OK", m.at(0).req());
    EXPECT_EQ(CONNECTED, s->state);
    EXPECT_EQ("0: Waited long enough, send OK and try again", stub.logs.back());

    // A DONE without duration keeps the passed deadline: OK again at once.
    Call(R("req=\"GET_EVENT_LIST\""));
    // The earlier deadline of 600 seconds already lies in the past at 601, so there is nothing
    // left to wait for. This differs from a session that never had a duration, where the same
    // request ends it.
    m = Call(R("req=\"DONE\""));
    EXPECT_EQ("OK", m.at(0).req());
    EXPECT_EQ(CONNECTED, s->state);
}

TEST_F(UploadSessionTest, StatusIntervalZeroSendsStatusEveryCall)
{
    Idle();
    auto m = Call(R("req=\"SET_STATUS_INTERVAL\" interval=\"0\""));
    // The new interval takes effect in the same pass, so STATUS follows the confirmation although
    // the clock has not moved.
    ASSERT_EQ((Strings{"SET_STATUS_INTERVAL_CONFIRM", "STATUS"}), Reqs(m));
    EXPECT_EQ("SN1", m[0].attr("source"));
    EXPECT_EQ(0, s->statusInterval);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Strings{"STATUS"}, Reqs(Idle()));
    EXPECT_EQ(CONNECTED, s->state) << "side requests keep the state";
}

TEST_F(UploadSessionTest, SideRequests)
{
    Idle();
    // One request with the versions the stub returns, the expected answers and the one callback
    // record it should leave.
    struct Row {
        std::string req;
        std::string software, config;
        Strings answers;
        std::string call;
    };
    // The software and configuration requests each come twice, first with an empty version for the
    // failure, then with one for the success. The callback must be reached in both cases. The time
    // callback returns nothing, so that request can only be confirmed.
    const Row rows[] = {
        {R("req=\"UPDATE_SOFTWARE\" path=\"fw\" file=\"pkg.zip\""), "", "", {"SOFTWARE_UPDATE_ERROR"},
         "software fw pkg.zip"},
        {R("req=\"UPDATE_SOFTWARE\" path=\"fw\" file=\"pkg.zip\""), "5.1", "", {"SOFTWARE_UPDATE_CONFIRM"},
         "software fw pkg.zip"},
        {R("req=\"UPDATE_CONFIGURATION\" message=\"m\""), "", "", {"CONFIGURATION_UPDATE_ERROR"}, "config m"},
        {R("req=\"UPDATE_CONFIGURATION\" message=\"m\""), "", "c2", {"CONFIGURATION_UPDATE_CONFIRM"}, "config m"},
        {R("req=\"UPDATE_DATETIME\" time=\"2025-01-01T00:00:00Z\""), "", "", {"DATETIME_UPDATE_CONFIRM"},
         "time 2025-01-01T00:00:00Z"},
    };
    for (const Row &r : rows) {
        stub.softwareVersion = r.software;
        stub.configVersion = r.config;
        stub.calls.clear();
        auto m = Call(r.req);
        EXPECT_EQ(r.answers, Reqs(m)) << r.req;
        EXPECT_EQ(Strings{r.call}, stub.calls) << r.req;
        if (r.answers[0] == "SOFTWARE_UPDATE_CONFIRM") {
            EXPECT_EQ("5.1", m[0].attr("version"));
        }
        if (r.answers[0] == "CONFIGURATION_UPDATE_CONFIRM") {
            EXPECT_EQ("c2", m[0].attr("configVersion"));
        }
    }
    // Missing attribute: not that request, reported as unhandled.
    stub.calls.clear();
    EXPECT_TRUE(Call(R("req=\"UPDATE_SOFTWARE\" path=\"fw\"")).empty());
    EXPECT_TRUE(stub.calls.empty());
    EXPECT_EQ("6: CONNECTED UPDATE_SOFTWARE", stub.logs.back());
}

TEST_F(UploadSessionTest, UnknownAndUnparsableInput)
{
    Idle();
    // Longer than the status interval, so a STATUS is due during all the calls below, and an empty
    // answer shows that it was held back.
    clock.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(Call(R("req=\"FROBNICATE\"")).empty());
    EXPECT_EQ("6: CONNECTED FROBNICATE", stub.logs.back());
    size_t logs = stub.logs.size();
    EXPECT_TRUE(Call(R("nothing=\"1\"")).empty()) << "no req: nothing logged";
    EXPECT_EQ(logs, stub.logs.size());

    // Not XML: no answer (not even a due STATUS), no state change.
    for (const std::string bad : {"", "not xml", "<msg req=\"GET_EVENT_LIST\"", "<msg req='GET_EVENT_LIST'></ms>"}) {
        EXPECT_TRUE(Call(bad).empty()) << bad;
        EXPECT_EQ(CONNECTED, s->state) << bad;
    }
    EXPECT_EQ(logs, stub.logs.size());
    // The camera's declaration in front of a request is fine.
    auto m = Call("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"GET_EVENT_LIST\"/>");
    // The STATUS held back since the clock moved goes out after the first request that is handled.
    EXPECT_EQ((Strings{"EVENT_LIST", "STATUS"}), Reqs(m));
}

TEST_F(UploadSessionTest, FinishedUploadAndSideRequestBothGoOut)
{
    ToFileTransport("E1");
    Call(R("req=\"GET_FILE\" file=\"a.ts\" path=\"/in\""));
    // The upload finishes between passes, so the next pass has both a result to report and a
    // request to answer. The result goes first, and the request must not be dropped because of it.
    stub.pendingDone(ERROR_NONE, 5, stub.pendingArg);
    auto m = Call(R("req=\"UPDATE_DATETIME\" time=\"t\""));
    EXPECT_EQ((Strings{"FILE_COMPLETE", "DATETIME_UPDATE_CONFIRM"}), Reqs(m));
    EXPECT_EQ(FILE_TRANSPORT, s->state);
}

TEST(UploadSessionNames, StateNames)
{
    EXPECT_STREQ("INIT", protocol_string(INIT));
    EXPECT_STREQ("FILE_TRANSPORT", protocol_string(FILE_TRANSPORT));
    EXPECT_STREQ("DEINIT", protocol_string(DEINIT));
    // Values outside the known states, above or below, get a fixed name instead of reading past a
    // table.
    EXPECT_STREQ("UNKNOWN", protocol_string(17));
    EXPECT_STREQ("UNKNOWN", protocol_string(-1));
}
