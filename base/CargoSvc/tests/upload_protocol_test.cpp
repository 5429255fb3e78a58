// Framing, versions, message texts and request parsing of the upload
// protocol, over socket pairs where bytes travel.
#include "uploadproto/UploadProtocol.h"

#include "proto_test_util.h"
#include "zelsys/clock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using prototest::FrameOf;
using prototest::PrefixOf;
using prototest::Split;

namespace {

// Spaced hex, for readable byte diffs.
std::string Hex(const std::string &s)
{
    return prototest::HexOf(s, " ");
}

// Takes ownership of a heap string from the xml_create functions and frees it after copying. A
// null result becomes the text "<null>", so a refused message can be compared like any other
// string.
std::string Take(char *heap)
{
    std::string s = heap ? heap : "<null>";
    free(heap);
    return s;
}

// A connected stream pair; a is non-blocking like the client's socket.
struct Pair {
    // -1 marks an end as closed. A test that closes b early must set it back to -1, or the
    // destructor would close that descriptor number a second time.
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        a = sv[0];
        b = sv[1];
        // The flags are read first so that O_NONBLOCK is added to them rather than replacing them.
        // Only a is changed; b stays blocking.
        fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    // Bytes written to b become readable on a. ASSERT_EQ needs a function returning void, and its
    // failure leaves only Send, not the calling test.
    void Send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), write(b, s.data(), s.size())); }
    // Everything waiting on b (a must be written first).
    std::string Drain()
    {
        std::string got;
        char buf[65536];
        for (;;) {
            // b is a blocking socket, so without MSG_DONTWAIT the call after the last byte would
            // hang. An empty queue gives -1 and a closed peer gives 0; both end the loop.
            ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Fixes the time that the message builders stamp into the time attribute, so whole messages can be
// compared as literal text.
class UploadTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 2024-03-05T14:07:09Z
        clock.SetWallTime(zel::Clock::Wall::from_time_t(1709647629));
        zel::SetClock(&clock);
    }
    // The global clock points at a member of this fixture, so it is reset here, before the member
    // is destroyed.
    void TearDown() override { zel::SetClock(nullptr); }
    zel::ManualClock clock;
};

// Builds the same identity for a given version, so differences between two OK messages come from
// the version or from a field the test changes itself.
client_identity Identity(ProtoVersion_t v)
{
    client_identity id{};
    id.version = v;
    id.deviceType = 7;
    id.availableForCheckout = 1;
    proto_copy(id.uid, sizeof id.uid, "SN123");
    proto_copy(id.configVersion, sizeof id.configVersion, "cfg-4");
    proto_copy(id.softwareVersion, sizeof id.softwareVersion, "1.2.3");
    proto_copy(id.dvr, sizeof id.dvr, "dvr-9");
    proto_copy(id.source, sizeof id.source, "base-1");
    return id;
}

} // namespace

// Lengths are written seven bits at a time, lowest group first, with bit 7 set on each byte that
// has a successor. For 300 = 2 * 128 + 44 the bytes are 44 | 0x80 = 0xAC and then 0x02. The rows
// sit on both sides of the points where the prefix grows, such as 127 and 128.
TEST(UploadFraming, LengthTable)
{
    struct Row {
        uint32_t len;
        std::string bytes;
    };
    // Length 0 is still one byte. It is built with an explicit count because the literal "\0"
    // would convert to an empty string.
    static const Row rows[] = {
        {0, std::string(1, '\0')},
        {1, "\x01"},
        {127, "\x7F"},
        {128, "\x80\x01"},
        {300, "\xAC\x02"},
        {16383, "\xFF\x7F"},
        {16384, std::string("\x80\x80\x01", 3)},
        {131112, "\xA8\x80\x08"},
        {0xFFFFFFFFu, "\xFF\xFF\xFF\xFF\x0F"},
    };
    for (const Row &r : rows) {
        std::string enc = PrefixOf(r.len);
        EXPECT_EQ(Hex(r.bytes), Hex(enc)) << r.len;
        int count = 0;
        // The decoder returns a signed 64-bit value, which leaves room for negative error codes
        // beside the largest length, 0xFFFFFFFF.
        EXPECT_EQ(static_cast<int64_t>(r.len),
                  convert_7bit_to_len(reinterpret_cast<const uint8_t *>(enc.data()), enc.size(), &count));
        EXPECT_EQ(static_cast<int>(enc.size()), count);
    }
    // Five continuation bytes and a sixth. Given whole, it is malformed for good (-1); given only
    // its first three bytes, it could still become valid (-2). A reader must wait only in the
    // second case.
    const uint8_t five[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    EXPECT_EQ(-1, convert_7bit_to_len(five, sizeof five, nullptr)) << "a fifth byte with bit 7 is refused";
    EXPECT_EQ(-2, convert_7bit_to_len(five, 3, nullptr)) << "three continuation bytes need more";
}

TEST(UploadFraming, EachElementIsOneFrameWithTheDeclaration)
{
    Pair p;
    const std::string ok = "<msg req=\"OK\"></msg>";
    const std::string status = "<msg req=\"STATUS\" a=\"1\"></msg>";
    // The return value counts prefixes and declarations as well as the elements. The bodies are 60
    // and 70 bytes, both under 128, so each prefix takes one byte: 2 * 41 + 20 + 30 = 132.
    EXPECT_EQ(static_cast<ssize_t>(2 * (1 + 40) + ok.size() + status.size()),
              write_socket(p.a, (ok + status).c_str()));
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
    ASSERT_EQ(40u, decl.size());
    const std::string want = FrameOf(decl + ok) + FrameOf(decl + status);
    EXPECT_EQ(Hex(want), Hex(p.Drain()));

    EXPECT_EQ(0, write_socket(p.a, "<msg req=\"OK\">")) << "no end tag, nothing written";
    EXPECT_EQ("", p.Drain());
}

TEST(UploadFraming, ReadResults)
{
    Pair p;
    char buf[256];
    // errno is cleared before the call so that a value left by an earlier call cannot satisfy the
    // check below.
    errno = 0;
    EXPECT_EQ(-1, read_socket(p.a, buf, sizeof buf));
    EXPECT_EQ(EAGAIN, errno);

    // The camera's 39-byte declaration: the length alone delimits the body.
    const std::string camera = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"GET_EVENT_LIST\"/>";
    p.Send(FrameOf(camera));
    EXPECT_EQ(static_cast<ssize_t>(camera.size()), read_socket(p.a, buf, sizeof buf));
    // Building the string from a bare pointer relies on read_socket having put a terminator after
    // the body.
    EXPECT_EQ(camera, std::string(buf));

    // An empty frame is a successful read of length 0. It differs from an idle or closed socket,
    // which gives -1.
    p.Send(FrameOf(""));
    EXPECT_EQ(0, read_socket(p.a, buf, sizeof buf));

    // Too large: only the length is consumed.
    p.Send(PrefixOf(300) + "xyz");
    // The body stays queued after -3. A caller that went on reading frames would take "xyz" for
    // the next length prefix, so the test removes it by hand.
    EXPECT_EQ(-3, read_socket(p.a, buf, sizeof buf));
    char rest[8] = {};
    EXPECT_EQ(3, recv(p.a, rest, sizeof rest, 0));
    EXPECT_STREQ("xyz", rest);
    p.Send(PrefixOf(255) + std::string(255, 'a'));
    // A body of 255 bytes needs a buffer of 256 because of the terminator, so a size of exactly
    // 255 is refused.
    EXPECT_EQ(-3, read_socket(p.a, buf, 255)) << "the body and its terminator must fit";
    EXPECT_EQ(255, recv(p.a, buf, sizeof buf, 0));

    p.Send(std::string("\x80\x80\x80\x80\x80\x01", 6));
    EXPECT_EQ(-2, read_socket(p.a, buf, sizeof buf));
    // All six bytes are still there: a malformed prefix is left unread, unlike the oversized frame
    // above, whose valid prefix is consumed.
    EXPECT_EQ(6, recv(p.a, buf, sizeof buf, MSG_DONTWAIT));

    close(p.b);
    p.b = -1;
    errno = 0;
    EXPECT_EQ(-1, read_socket(p.a, buf, sizeof buf)) << "a closed peer is not 'nothing waiting'";
    // Both an idle socket and a closed one return -1, so callers have to look at errno: EAGAIN
    // means try later, ECONNRESET means the connection is gone.
    EXPECT_EQ(ECONNRESET, errno);
}

TEST(UploadFraming, FrameSplitOverPausesIsReadWhole)
{
    Pair p;
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<msg req=\"NEXT_EVENT\" reid=\"" +
                       std::string(300, 'r') + "\"></msg>";
    std::string frame = FrameOf(body);
    // The first cut falls after one byte, so it splits the prefix only if the prefix has at least
    // two. The body here is 376 bytes, which gives exactly two.
    ASSERT_GE(PrefixOf(static_cast<uint32_t>(body.size())).size(), 2u);
    // One byte of the prefix, the rest of it with part of the body, the end.
    std::thread writer([&] {
        // These are end offsets in the frame, not piece lengths: byte 0, then bytes 1 to 59, then
        // the rest.
        const size_t cuts[] = {1, 60, frame.size()};
        size_t at = 0;
        for (size_t c : cuts) {
            ASSERT_EQ(static_cast<ssize_t>(c - at), write(p.b, frame.data() + at, c - at));
            at = c;
            // The pause keeps the pieces apart. Without it they could all be queued before the
            // reader looks, and the split would go untested.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<char> buf(1024);
    ssize_t n;
    // Only "nothing waiting" is retried. Any other result ends the loop, so a frame returned short
    // would fail the length check below.
    while ((n = read_socket(p.a, buf.data(), buf.size())) == -1 && errno == EAGAIN)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The join comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    writer.join();
    ASSERT_EQ(static_cast<ssize_t>(body.size()), n);
    EXPECT_EQ(body, std::string(buf.data()));

    // The peer goes away in the middle of a body.
    p.Send(PrefixOf(100) + "partial");
    close(p.b);
    p.b = -1;
    errno = 0;
    // Seven of the declared 100 bytes arrived before the close. The partial body is reported as a
    // lost connection and not as a short read.
    EXPECT_EQ(-1, read_socket(p.a, buf.data(), buf.size()));
    EXPECT_EQ(ECONNRESET, errno);
}

// A frame larger than the socket's buffer goes out whole although the
// non-blocking socket takes it in pieces.
TEST(UploadFraming, ShortWritesAreContinued)
{
    Pair p;
    int small = 4096;
    // A small send buffer makes the non-blocking writes fill up long before the 600 kB element is
    // out.
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string element = "<msg req=\"EVENT\"><xmlFile>" + std::string(600000, 'x') + "</xmlFile></msg>";
    std::string got;
    // The reader must run beside write_socket, since the frame does not fit in the socket buffers.
    // got is shared without a lock, so the main thread looks at it only after the join.
    std::thread reader([&] {
        char buf[8192];
        // 40 bytes of declaration plus a 3-byte prefix: the body of 600082 bytes lies between
        // 16384 and 2097151, the range that needs three groups of seven bits.
        size_t want = element.size() + 40 + 3;
        while (got.size() < want) {
            pollfd pf{p.b, POLLIN, 0};
            // The time limit of 30 seconds keeps a sender that stops early from hanging the
            // reader; the size check after the join then fails.
            if (poll(&pf, 1, 30000) != 1)
                break; // the rest never came
            ssize_t n = read(p.b, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            // Reading slowly for the first 200000 bytes lets the sender run into a full buffer
            // repeatedly; after that the reader goes at full speed to keep the test short.
            if (got.size() < 200000)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ssize_t w = write_socket(p.a, element.c_str());
    reader.join();
    EXPECT_EQ(static_cast<ssize_t>(element.size() + 43), w);
    ASSERT_EQ(element.size() + 43, got.size());
    EXPECT_EQ(PrefixOf(static_cast<uint32_t>(element.size() + 40)) + kProtoDeclaration + element, got);

    close(p.b);
    p.b = -1;
    EXPECT_LT(write_socket(p.a, element.c_str()), 0) << "a closed peer fails the write, without SIGPIPE";
}

TEST(UploadTexts, Versions)
{
    struct Row {
        const char *text;
        int value;
    };
    // A version is major * 100 + minor, so "2.3" gives 203. Text after the minor digit is ignored,
    // while "10.0", "2" and "2,3" lack the digit, dot, digit start and give 0. Versions newer than
    // 3.0, such as "3.5", collapse to 1000.
    static const Row reads[] = {
        {"1.0", 100}, {"2.2", 202}, {"2.3", 203}, {"3.0", 300}, {"3.5", 1000}, {"9.9", 1000},
        {"2.3-beta", 203}, {"10.0", 0}, {"2", 0}, {"", 0}, {"2,3", 0}, {"a.b", 0},
    };
    for (const Row &r : reads)
        EXPECT_EQ(r.value, proto_version_from_string(r.text)) << r.text;
    EXPECT_EQ(0, proto_version_from_string(nullptr));

    // The way back is not symmetric: 1000, which the parser returns for newer versions, has no
    // text of its own and becomes "ERROR", as do 0 and the unlisted 204.
    static const Row writes[] = {
        {"1.0", 100}, {"2.0", 200}, {"2.1", 201}, {"2.2", 202}, {"2.3", 203}, {"3.0", 300},
        {"ERROR", 204}, {"ERROR", 0}, {"ERROR", 1000},
    };
    for (const Row &r : writes)
        EXPECT_STREQ(r.text, proto_version_string(r.value)) << r.value;
    EXPECT_STREQ("ERROR_NONE", error_string(ERROR_NONE));
    EXPECT_STREQ("ERROR_INVALID_EVENT", error_string(ERROR_INVALID_EVENT));
}

TEST_F(UploadTextTest, OkForms)
{
    client_identity id = Identity(PROTO_VERSION_2_3);
    // protocolVersion stays at 2.2 in this form, and the identity's own version goes out as
    // maxSupportedProtocolVersion.
    EXPECT_EQ("<msg req=\"OK\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.2\" "
              "maxSupportedProtocolVersion=\"2.3\" configVersion=\"cfg-4\" softwareVersion=\"1.2.3\" "
              "source=\"base-1\" dvr=\"dvr-9\" uid=\"SN123\" deviceType=\"7\" availableForCheckout=\"true\"></msg>",
              Take(xml_create_ok_23(&id)));

    // Only 1 gives "true" here; the nonzero value 2 gives "false", so the field is not treated as
    // a C truth value.
    id.availableForCheckout = 2;
    auto m = Split(Take(xml_create_ok_23(&id)).c_str());
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("false", m[0].attr("availableForCheckout"));

    // A number below 300 that has no text still yields a message, with "ERROR" in the place of the
    // version.
    id.version = static_cast<ProtoVersion_t>(250);
    m = Split(Take(xml_create_ok_23(&id)).c_str());
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("2.2", m[0].attr("protocolVersion"));
    EXPECT_EQ("ERROR", m[0].attr("maxSupportedProtocolVersion"));

    // The extended form states the identity's version directly as protocolVersion, and leaves out
    // maxSupportedProtocolVersion, deviceType and availableForCheckout.
    id.version = PROTO_VERSION_2_1;
    EXPECT_EQ("<msg req=\"OK\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.1\" configVersion=\"cfg-4\" "
              "softwareVersion=\"1.2.3\" source=\"base-1\" dvr=\"dvr-9\" uid=\"SN123\"></msg>",
              Take(xml_create_ok_extended(&id)));

    // From 300 up both builders return null instead of a message, so their callers have to handle
    // a null result.
    for (int v : {300, 301, 1000}) {
        id.version = static_cast<ProtoVersion_t>(v);
        EXPECT_EQ("<null>", Take(xml_create_ok_23(&id))) << v;
        EXPECT_EQ("<null>", Take(xml_create_ok_extended(&id))) << v;
    }
}

TEST_F(UploadTextTest, StatusAttributes)
{
    client_status s{};
    s.batChargePct = 80;
    s.chargedState = 1;
    s.freeStoragePct = 55;
    s.eventsTransferred = 2;
    s.eventsTotal = 5;
    // Both byte counts exceed 32 bits, so a narrower type or format anywhere on the way would show
    // up in the text.
    s.bytesTransferred = 5000000000LL;
    s.bytesTotal = 9000000000LL;
    s.deviceType = 12;
    proto_copy(s.roomId, sizeof s.roomId, "R&D");
    proto_copy(s.stationId, sizeof s.stationId, "st-2");
    s.slotId = 3;
    EXPECT_EQ("<msg req=\"STATUS\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.3\" source=\"SN123\" "
              "batChargePct=\"80\" chargedState=\"1\" freeStoragePct=\"55\" eventsTransferred=\"2\" "
              "eventsTotal=\"5\" bytesTransferred=\"5000000000\" bytesTotal=\"9000000000\" deviceType=\"12\" "
              "RoomID=\"R&amp;D\" StationID=\"st-2\" SlotID=\"3\"></msg>",
              Take(xml_create_status_msg(PROTO_VERSION_2_3, "SN123", &s)));
    // The same field is called deviceType in 2.3 but unitType in 2.2 and in 3.0, so the name
    // cannot be chosen with a simple "2.3 or later" test.
    for (int v : {202, 300}) {
        auto m = Split(Take(xml_create_status_msg(static_cast<ProtoVersion_t>(v), "SN123", &s)).c_str());
        ASSERT_EQ(1u, m.size());
        EXPECT_EQ("12", m[0].attr("unitType")) << v;
        EXPECT_EQ("<absent>", m[0].attr("deviceType")) << v;
    }
}

TEST_F(UploadTextTest, Escapes)
{
    // Attribute values escape & < > " LF TAB CR.
    EXPECT_EQ("<msg req=\"EVENT_XFER_ACK\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.3\" "
              "reid=\"a&amp;b&lt;c&gt;d&quot;e&#xA;f&#x9;g&#xD;h'\"></msg>",
              Take(xml_create_event_ack(PROTO_VERSION_2_3, "a&b<c>d\"e\nf\tg\rh'")));

    // Text escapes & < > CR, and then every quote inside xmlFile is &quot;.
    const std::string description = "<?xml version=\"1.0\"?>\n<event id=\"E1\" note='x'>a&b\r\t</event>";
    // LF and TAB stay raw in element text but are escaped in attributes, where an XML parser would
    // turn them into spaces. CR is escaped in both places, because a parser would otherwise read
    // it as a line feed.
    EXPECT_EQ("<msg req=\"EVENT\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.3\" source=\"SN123\" "
              "reid=\"E&quot;1\"><xmlFile>&lt;?xml version=&quot;1.0&quot;?&gt;\n&lt;event id=&quot;E1&quot; "
              "note='x'&gt;a&amp;b&#xD;\t&lt;/event&gt;</xmlFile></msg>",
              Take(xml_create_event(PROTO_VERSION_2_3, "SN123", "E\"1", description.c_str())));

    // The replaced text reads back as the description.
    auto m = Split(Take(xml_create_event(PROTO_VERSION_2_3, "SN123", "E1", description.c_str())).c_str());
    ASSERT_EQ(1u, m.size());
    ASSERT_EQ(1u, m[0].children.size());
    EXPECT_EQ("xmlFile", m[0].children[0].first);
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<event id=\"E1\" note='x'>a&b\r\t</event>", m[0].children[0].second);

    // An empty description is still an event, with an empty xmlFile; only a null one turns the
    // answer into INVALID_EVENT.
    EXPECT_EQ("<msg req=\"EVENT\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.3\" source=\"SN123\" "
              "reid=\"E1\"><xmlFile></xmlFile></msg>",
              Take(xml_create_event(PROTO_VERSION_2_3, "SN123", "E1", "")));
    EXPECT_EQ("<msg req=\"INVALID_EVENT\" time=\"2024-03-05T14:07:09Z\" protocolVersion=\"2.3\" reid=\"E1\"></msg>",
              Take(xml_create_event(PROTO_VERSION_2_3, "SN123", "E1", nullptr)));
}

TEST_F(UploadTextTest, AnswerTexts)
{
    static const char *const ids[] = {"E1", "E2", "E3"};
    // The builder calls this with rising indexes until it returns null. The lambda captures
    // nothing, since ids is static, so it can convert to a plain function pointer; the count
    // travels through ctx.
    auto next = [](void *ctx, int i) -> const char * {
        return i < *static_cast<int *>(ctx) ? ids[i] : nullptr;
    };
    int n = 3;
    auto m = Split(Take(xml_create_event_list(PROTO_VERSION_2_3, "SN123", next, &n)).c_str());
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((std::vector<std::string>{"req", "time", "protocolVersion", "source"}), m[0].attrNames());
    EXPECT_NE(std::string::npos, m[0].raw.find("<events><event>E1</event><event>E2</event><event>E3</event></events>"));
    // ctx points at n, so changing n is enough: the first call now returns null and the list
    // element is written empty.
    n = 0;
    EXPECT_NE(std::string::npos, Take(xml_create_event_list(PROTO_VERSION_2_3, "SN123", next, &n)).find("<events></events>"));

    struct Row {
        std::string text;
        std::string req;
        // The attributes a message carries after the three common ones, in the order they are
        // written.
        std::vector<std::pair<std::string, std::string>> own;
    };
    const ProtoVersion_t v = PROTO_VERSION_2_3;
    // The texts are built here, after SetUp has fixed the clock, which is why one time value fits
    // every row.
    const Row rows[] = {
        {Take(xml_create_file_complete(v, "E1", "a.ts")), "FILE_COMPLETE", {{"reid", "E1"}, {"file", "a.ts"}}},
        {Take(xml_create_file_not_available(v, "E1", "a.ts")), "FILE_NOT_AVAILABLE", {{"reid", "E1"}, {"file", "a.ts"}}},
        {Take(xml_create_invalid_event(v, "E1")), "INVALID_EVENT", {{"reid", "E1"}}},
        {Take(xml_create_software_update_confirm(v, "4.0")), "SOFTWARE_UPDATE_CONFIRM", {{"version", "4.0"}}},
        {Take(xml_create_software_update_error(v)), "SOFTWARE_UPDATE_ERROR", {{"message", "Upgrade rejected"}}},
        {Take(xml_create_config_update_confirm(v, "c7")), "CONFIGURATION_UPDATE_CONFIRM", {{"configVersion", "c7"}}},
        {Take(xml_create_config_update_error(v)), "CONFIGURATION_UPDATE_ERROR",
         {{"message", "Configuration not supported"}}},
        {Take(xml_create_status_int_confirm(v, "SN123")), "SET_STATUS_INTERVAL_CONFIRM", {{"source", "SN123"}}},
        {Take(xml_create_datetime_update_confirm(v, "SN123")), "DATETIME_UPDATE_CONFIRM", {{"source", "SN123"}}},
    };
    for (const Row &r : rows) {
        auto msgs = Split(r.text.c_str());
        ASSERT_EQ(1u, msgs.size()) << r.text;
        std::vector<std::pair<std::string, std::string>> want = {
            {"req", r.req}, {"time", "2024-03-05T14:07:09Z"}, {"protocolVersion", "2.3"}};
        want.insert(want.end(), r.own.begin(), r.own.end());
        // Comparing the complete lists checks names, values and order, and also that no extra
        // attribute is present.
        EXPECT_EQ(want, msgs[0].attrs) << r.text;
    }
}

namespace {

// A parsed request that owns its text.
struct Doc {
    // The text lives beside the tree so that it lasts as long as doc does. The destructor body
    // frees the tree first, and buf is released only afterwards.
    std::vector<char> buf;
    xmldoc *doc;
    explicit Doc(const std::string &s) : buf(s.begin(), s.end())
    {
        buf.push_back('\0');
        // The length passed is that of the text alone; the terminator added above is not counted.
        doc = xml_parse_string(buf.data(), s.size());
    }
    ~Doc() { xml_free(doc); }
};

} // namespace

// The parsers share their result codes: 0 for success, 1 when the document is null or holds a
// different request, 2 when a required attribute is missing.
TEST(UploadRequests, Parse)
{
    char a[64], b[8];
    {
        Doc d("<msg req=\"NEXT_EVENT\" time=\"x\" protocolVersion=\"9\" reid=\"E42\"/>");
        EXPECT_EQ(0, proto_msg_parse_next_event(d.doc, a, sizeof a));
        EXPECT_STREQ("E42", a);
        EXPECT_EQ(1, proto_msg_parse_get_event_list(d.doc));
        EXPECT_EQ(1, proto_msg_parse_next_event(nullptr, a, sizeof a));
    }
    {
        Doc d("<msg req=\"NEXT_EVENT\" reid=\"0123456789abcdef\"/>");
        // Truncation is not reported: the result is still 0, with seven characters and the
        // terminator in the 8-byte buffer.
        EXPECT_EQ(0, proto_msg_parse_next_event(d.doc, b, sizeof b));
        EXPECT_STREQ("0123456", b) << "cut to the buffer less one byte";
    }
    {
        Doc d("<msg req=\"NEXT_EVENTS\" reid=\"E\"/>");
        EXPECT_EQ(1, proto_msg_parse_next_event(d.doc, a, sizeof a)) << "req must match exactly";
        Doc e("<msg req=\"NEXT_EVENT\"/>");
        EXPECT_EQ(2, proto_msg_parse_next_event(e.doc, a, sizeof a));
    }
    {
        char file[512] = "", path[512] = "";
        Doc d("<msg req=\"GET_FILE\" file=\"v/a.ts\"/>");
        EXPECT_EQ(2, proto_msg_parse_get_file(d.doc, file, sizeof file, path, sizeof path));
        EXPECT_STREQ("v/a.ts", file) << "file is kept although path is missing";
        Doc e("<msg req=\"GET_FILE\" path=\"http://h/u\" file=\"v/b.ts\"/>");
        EXPECT_EQ(0, proto_msg_parse_get_file(e.doc, file, sizeof file, path, sizeof path));
        EXPECT_STREQ("v/b.ts", file);
        EXPECT_STREQ("http://h/u", path);
    }
    {
        ProtoVersion_t v = PROTO_VERSION_UNKNOWN;
        Doc d("<msg req=\"OK_ACK\"/>");
        // protocolVersion is optional in this request. When it is absent the caller's variable is
        // left as it was, so it has to be initialised before the call.
        EXPECT_EQ(0, proto_msg_parse_ok_ack(d.doc, &v));
        EXPECT_EQ(PROTO_VERSION_UNKNOWN, v);
        Doc e("<msg req=\"OK_ACK\" protocolVersion=\"2.3\"/>");
        EXPECT_EQ(0, proto_msg_parse_ok_ack(e.doc, &v));
        EXPECT_EQ(PROTO_VERSION_2_3, v);
    }
    {
        int64_t deadline = 0;
        Doc d("<msg req=\"DONE\"/>");
        EXPECT_EQ(0, proto_msg_parse_done(d.doc, 1000, &deadline));
        EXPECT_EQ(0, deadline) << "no duration keeps the deadline";
        Doc e("<msg req=\"DONE\" duration=\"10\"/>");
        EXPECT_EQ(0, proto_msg_parse_done(e.doc, 1000, &deadline));
        // The duration is multiplied by 60 and added to the time passed in: 1000 + 10 * 60 = 1600.
        EXPECT_EQ(1600, deadline);
        Doc f("<msg req=\"DONE\" duration=\"99999999999999\"/>");
        EXPECT_EQ(0, proto_msg_parse_done(f.doc, 1000, &deadline)) << "a huge duration does not overflow";
        // The duration is capped at INT32_MAX before the multiplication, which is done in 64 bits:
        // 1000 + 2147483647 * 60 = 128849019820.
        EXPECT_EQ(1000 + int64_t(INT32_MAX) * 60, deadline);
    }
    {
        int32_t interval = 30;
        Doc d("<msg req=\"SET_STATUS_INTERVAL\" interval=\"abc\"/>");
        EXPECT_EQ(0, proto_msg_parse_set_status_int(d.doc, &interval));
        // Text that is not a number counts as 0 and overwrites the earlier 30, still with result
        // 0, so a caller must be ready for an interval of 0. Only a missing attribute gives 2.
        EXPECT_EQ(0, interval);
        Doc e("<msg req=\"SET_STATUS_INTERVAL\" interval=\"45\"/>");
        EXPECT_EQ(0, proto_msg_parse_set_status_int(e.doc, &interval));
        EXPECT_EQ(45, interval);
        Doc f("<msg req=\"SET_STATUS_INTERVAL\"/>");
        EXPECT_EQ(2, proto_msg_parse_set_status_int(f.doc, &interval));
    }
    {
        char path[512], file[1024], msg[1024], time[1024];
        Doc d("<msg req=\"UPDATE_SOFTWARE\" path=\"p\"/>");
        EXPECT_EQ(2, proto_msg_parse_update_software(d.doc, path, sizeof path, file, sizeof file));
        Doc e("<msg req=\"UPDATE_SOFTWARE\" file=\"f\" path=\"p\"/>");
        EXPECT_EQ(0, proto_msg_parse_update_software(e.doc, path, sizeof path, file, sizeof file));
        EXPECT_STREQ("p", path);
        EXPECT_STREQ("f", file);
        Doc g("<msg req=\"UPDATE_CONFIGURATION\" message=\"&lt;cfg/&gt;\"/>");
        EXPECT_EQ(0, proto_msg_parse_update_configuration(g.doc, msg, sizeof msg));
        // Entities are already decoded when the value is copied out, so the caller receives the
        // markup itself.
        EXPECT_STREQ("<cfg/>", msg);
        Doc h("<msg req=\"UPDATE_DATETIME\" time=\"2024-01-01T00:00:00Z\"/>");
        EXPECT_EQ(0, proto_msg_parse_update_datetime(h.doc, time, sizeof time));
        EXPECT_STREQ("2024-01-01T00:00:00Z", time);
        // The temporary Doc lives until the end of the full expression, so its tree is still valid
        // while the parser copies from it.
        EXPECT_EQ(0, proto_msg_parse_event_complete(Doc("<msg req=\"EVENT_XFER_COMPLETE\" reid=\"E\"/>").doc, msg,
                                                    sizeof msg));
    }
}
