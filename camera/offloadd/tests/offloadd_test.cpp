// offloadd as a process in a transfer station (isolated): bring-up, the
// upload protocol, the status cadence, errors 37, 502 and 503, signal 44.
#include "station_fixture.h"

#include <algorithm>

namespace {

using namespace offloadtest;

// The station side is a script that the real process answers, and a step such as expect waits only
// for the answer it names. The test therefore judges the camera after the run: the recorded frames
// give the order and attributes of the answers, and the messages caught at the other processes
// show what the requests set off.
TEST_F(Offloadd, LeaseConfigurationAndEveryRequestAnswered)
{
    attributes();
    // The list names a.ts, but the test writes no such file, and the GET_FILE for it in the script
    // is to be answered with FILE_NOT_AVAILABLE.
    root.write("/var/zel/staged.lst", "event R-1 R-1.xml 1\nfile R-1 a.ts 1000 0 -1 abc\n");
    station->startDhcpServer();
    // Three sends have no expect after them: OK_ACK, BOGUS_REQUEST and a GET_EVENT_LIST cut off
    // before its closing bracket. None of them may add an entry to the answers compared below,
    // where EVENT_LIST stands once, and the EVENT_XFER_COMPLETE that follows must still be
    // answered.
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("OK_ACK", "protocolVersion=\"2.3\""),
        "send " + request("GET_EVENT_LIST"),
        "expect EVENT_LIST",
        "send " + request("NEXT_EVENT", "reid=\"R-1\""),
        "expect INVALID_EVENT",
        "send " + request("GET_FILE", "reid=\"R-1\" path=\"up\" file=\"a.ts\""),
        "expect FILE_NOT_AVAILABLE",
        "send " + request("BOGUS_REQUEST"),
        "send <msg req=\"GET_EVENT_LIST\"",
        "send " + request("EVENT_XFER_COMPLETE", "reid=\"R-1\""),
        "expect EVENT_XFER_ACK",
        "send " + request("UPDATE_CONFIGURATION"),
        "expect CONFIGURATION_UPDATE_ERROR",
        "send " + request("UPDATE_SOFTWARE", "path=\"pkg\" file=\"kavro_3.2.1.45.tar\""),
        "expect SOFTWARE_UPDATE_ERROR",
        "send " + request("REQUEST_STATECAPTURE", "path=\"up\""),
        "expect REQUEST_STATECAPTURE_ERROR",
        "send " + request("REQUEST_FILELIST", "path=\"up\""),
        "expect REQUEST_FILELIST_ERROR",
        "send " + request("SET_STATUS_INTERVAL", "interval=\"-5\""),
        "expect SET_STATUS_INTERVAL_ERROR",
        "send " + request("CHECKOUT_ALERT", "interval=\"30\""),
        "expect CHECKOUT_ALERT_CONFIRM",
        "send " + request("UPDATE_DATETIME", "time=\"2016-05-01T12:34:56Z\""),
        "expect DATETIME_UPDATE_CONFIRM",
        "send " + request("UPDATE_DATETIME", "time=\"2016-05-01 12:34\""),
        "expect DATETIME_UPDATE_ERROR",
        "send " + request("CREATE_EVENT", "start-time=\"2016-05-01T12:00:00Z\""),
        "expect CREATE_EVENT_ERROR",
        "send " + request("CREATE_EVENT", "start-time=\"2016-05-01T12:00:00Z\" stop-time=\"2016-05-01T12:05:00Z\""),
        "expect CREATE_EVENT_CONFIRM",
        "listen 0.3",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();

    std::vector<Frame> frames = station->frames();
    std::vector<std::string> answers;
    // STATUS is sent on a timer, so its place among the answers is not fixed. Without it and the
    // ACCEPT and END entries the list holds the opening OK and one answer per answered request,
    // and can be compared as a whole.
    for (const auto &f : frames)
        if (f.req != "STATUS" && f.req != "ACCEPT" && f.req != "END")
            answers.push_back(f.req);
    EXPECT_EQ((std::vector<std::string>{"OK", "EVENT_LIST", "INVALID_EVENT", "FILE_NOT_AVAILABLE", "EVENT_XFER_ACK",
                                        "CONFIGURATION_UPDATE_ERROR", "SOFTWARE_UPDATE_ERROR",
                                        "REQUEST_STATECAPTURE_ERROR", "REQUEST_FILELIST_ERROR",
                                        "SET_STATUS_INTERVAL_ERROR", "CHECKOUT_ALERT_CONFIRM",
                                        "DATETIME_UPDATE_CONFIRM", "DATETIME_UPDATE_ERROR", "CREATE_EVENT_ERROR",
                                        "CREATE_EVENT_CONFIRM"}),
              answers);
    // OK first, STATUS right after it
    ASSERT_GE(frames.size(), 3u);
    // frames[0] is one of the entries filtered out above, so the camera's own first frame has
    // index 1.
    EXPECT_EQ("OK", frames[1].req);
    EXPECT_EQ("STATUS", frames[2].req);
    // A result of 0 from find means that the document starts with this text, which pins the
    // declaration, the line break and the first two attributes byte by byte while leaving the
    // changing time open.
    EXPECT_EQ(0u, frames[1].body.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"OK\" time=\""));
    // The camera opens with 2.2 and names 2.3 as the highest version it can use; the script's
    // OK_ACK then picks 2.3.
    EXPECT_EQ("2.2", frames[1].attr("protocolVersion"));
    EXPECT_EQ("2.3", frames[1].attr("maxSupportedProtocolVersion"));
    EXPECT_EQ("AB12-12345", frames[1].attr("uid"));
    EXPECT_EQ("CAM-7", frames[1].attr("source"));
    const Frame &status = frames[2];
    EXPECT_EQ("R12", status.attr("RoomID"));
    EXPECT_EQ("S7", status.attr("StationID"));
    EXPECT_EQ("5", status.attr("SlotID"));
    EXPECT_EQ("3", status.attr("eventsTotal"));
    EXPECT_EQ("3000", status.attr("bytesTotal"));
    // Only frames that did arrive are looked up here, and one without an entry passes. That each
    // of these errors was sent at all is proved by the comparison of the answers above.
    const std::map<std::string, std::string> messages = {
        {"SET_STATUS_INTERVAL_ERROR", "invalid interval value"},
        {"DATETIME_UPDATE_ERROR", "invalid time value"},
        {"CREATE_EVENT_ERROR", "stop-time missing"},
        {"REQUEST_STATECAPTURE_ERROR", "Internal Error"},
        {"REQUEST_FILELIST_ERROR", "Internal Error"},
        {"CONFIGURATION_UPDATE_ERROR", "failed to extract configuration file from messages attribute"},
    };
    for (const auto &f : frames) {
        auto m = messages.find(f.req);
        if (m != messages.end()) {
            EXPECT_EQ(m->second, f.attr("message")) << f.req;
        }
    }
    EXPECT_NE(std::string::npos, log().find("rcvd message was not an expected type"));

    // the lease, and the configuration handed to factlog byte by byte
    auto cfgs = atLeast(*fact, MSG_XFR_CONFIG_COMPLETE);
    // The count is exact, so a second configuration message would fail here, and the length is
    // checked before the fixed offsets below are read.
    ASSERT_EQ(1u, cfgs.size());
    ASSERT_EQ(144u, cfgs[0].payload.size());
    const uint8_t *p = cfgs[0].payload.data();
    // 1 stands for settings that came from a lease; StaticSettings expects 0 in the same byte.
    EXPECT_EQ(1, p[0]);
    // The last number of the address is up to the lease, so only the 11 characters before it are
    // compared.
    EXPECT_EQ(0, strncmp(reinterpret_cast<const char *>(p + 1), "169.254.50.", 11));
    EXPECT_STREQ("255.255.0.0", reinterpret_cast<const char *>(p + 18));
    EXPECT_STREQ(kServer, reinterpret_cast<const char *>(p + 52));
    // The port is stored low byte first: 5001 is 0x1389, so p[72] is 0x89 (137) and p[73] is 0x13
    // (19), and 137 + 19 * 256 gives 5001.
    EXPECT_EQ(5001, p[72] | p[73] << 8);
    EXPECT_STREQ("R12", reinterpret_cast<const char *>(p + 76));
    EXPECT_STREQ("S7", reinterpret_cast<const char *>(p + 108));
    EXPECT_EQ(5, p[140]);
    EXPECT_EQ(1u, atLeast(*fact, MSG_BACKEND_CONNECTED).size());

    // what the other processes were handed
    EXPECT_EQ(1u, atLeast(*life, MSG_EVENT_MFD).size());
    ASSERT_EQ(1u, atLeast(*life, MSG_RATF).size());
    // The payload is two 32-bit times, low byte first. C0 EF 25 57 is 0x5725EFC0, or 1462104000,
    // which is 12:00:00Z; EC F0 25 57 is 300 more, the stop time five minutes later. The
    // CREATE_EVENT without a stop time sent nothing, as the count of one shows.
    EXPECT_EQ((std::vector<uint8_t>{0xC0, 0xEF, 0x25, 0x57, 0xEC, 0xF0, 0x25, 0x57}), at(*life, MSG_RATF)[0].payload);
    EXPECT_EQ(1u, atLeast(*life, MSG_CHECKOUT_ALERT).size());
    EXPECT_EQ(1u, atLeast(*fact, MSG_CHECKOUT_ALERT).size());
    // 1462106096 is 2016-05-01T12:34:56Z, the well-formed request. The malformed one came after it
    // and must neither replace this value nor cause a second hwclock run.
    EXPECT_EQ("1462106096\n", root.read("/run/zel-clock-set"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"smsc75xx"}, {"smsc95xx"}}), stubs.Calls("modprobe"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"start"}}), stubs.Calls("start_sshd"));
    // The file holds the pid in decimal followed by one NUL byte. The byte is added as a counted
    // string because a literal would end before it.
    EXPECT_EQ(std::to_string(pid_) + std::string(1, '\0'), root.read("/sys/class/net/usb0/zel/offld_pid"));
}

// An UPDATE_CONFIGURATION of 216,010 bytes, its configuration doubly
// escaped in the message attribute around a run of filler text.
std::string LongConfigurationRequest(std::string &filler)
{
    // Two rounds of unescaping turn &amp;lt; first into &lt; and then into <. The request parser
    // does the first round as it reads the attribute, and what comes out is still escaped text.
    const std::string head = "message=\"&amp;lt;cfg a=&amp;quot;1&amp;quot;&amp;gt;&amp;lt;p&amp;gt;";
    const std::string tail = "&amp;lt;/p&amp;gt;&amp;lt;/cfg&amp;gt;\"";
    // The request is built once without filler to learn how many bytes everything else takes, so
    // the total stays right if the wording of head or tail changes.
    const size_t frame = request("UPDATE_CONFIGURATION", head + tail).size();
    filler.clear();
    // A lower-case letter needs no escaping and takes one byte, so the loop adds exactly 216010 -
    // frame of them. The filler is handed back so that the test can look for it in the stored
    // configuration.
    for (size_t i = 0; frame + filler.size() < 216010; ++i)
        filler += static_cast<char>('a' + i % 26);
    return request("UPDATE_CONFIGURATION", head + filler + tail);
}

// Daemon time runs 20 times as fast as real time here: 30 s pass in 1.5 s and 60 s in 3 s. The
// frame times checked below are real seconds, so each bound has to be read against the shortened
// value.
TEST_F(Offloadd, StatusCadenceDoneWaitReconnectAndLongFrames)
{
    attributes();
    station->startDhcpServer();
    std::string filler;
    const std::string longConfig = LongConfigurationRequest(filler);
    ASSERT_EQ(216010u, longConfig.size());
    // A previous configuration is in place, so the checks at the end show a replacement and not
    // just a first write.
    root.write("/var/zel/currentConfig/config.xml", "old");
    // The first listen lasts 3.4 s to take in two periods of 1.5 s with 0.4 s to spare. The 2 s at
    // interval 0 are longer than one period, so a timer left running would show up as a STATUS.
    station->startServer({
        "accept",
        "expect STATUS",
        "listen 3.4", // two more STATUS, 30 s (1.5 s) apart
        "send " + request("SET_STATUS_INTERVAL", "interval=\"0\""),
        "expect SET_STATUS_INTERVAL_CONFIRM",
        "listen 2",   // none now
        "send " + request("DONE", "duration=\"1\""),
        "expect OK",  // after 60 s (3 s)
        "close",
        "accept",     // the camera comes back
        "expect OK",
        "send " + longConfig,
        "expect CONFIGURATION_UPDATE_CONFIRM",
        "junk 16777217", // one byte over the 16 MiB limit: read past and dropped
        "send " + request("CHECKOUT_ALERT", "interval=\"30\""),
        "expect CHECKOUT_ALERT_CONFIRM", // on the same connection
    });
    start();
    dock();
    // The wait is longer than the default because the script has to push more than 16 MiB through
    // the connection.
    ASSERT_TRUE(station->waitServer(90000)) << station->log();
    std::vector<Frame> frames = station->frames();
    std::vector<double> statusAt;
    double confirmAt = -1, doneSentAt = -1, okAgainAt = -1;
    for (const auto &f : frames) {
        // confirmAt splits the run: STATUS frames before it are measured for their spacing, and
        // those after it, up to the OK of the second connection, are failures.
        if (f.req == "STATUS" && confirmAt < 0)
            statusAt.push_back(f.at);
        if (f.req == "STATUS" && confirmAt >= 0 && okAgainAt < 0)
            ADD_FAILURE() << "STATUS at interval 0, at " << f.at;
        if (f.req == "SET_STATUS_INTERVAL_CONFIRM")
            confirmAt = f.at;
        // The OK of the first connection comes while confirmAt is still -1 and is passed over, so
        // this catches the first OK after the confirmation, the one sent on reconnecting.
        if (f.req == "OK" && confirmAt >= 0 && okAgainAt < 0)
            okAgainAt = f.at;
    }
    // The time at which the script sent DONE is not among the frames. It is worked out from the
    // script, which listens for 2 s after the confirmation and then sends.
    doneSentAt = confirmAt + 2;
    ASSERT_GE(statusAt.size(), 3u) << station->log();
    for (size_t i = 1; i < statusAt.size(); ++i) {
        // Nominal spacing is 1.5 s. The lower bound rules out a doubled timer, and the upper one
        // is wider to allow for a loaded machine.
        EXPECT_GT(statusAt[i] - statusAt[i - 1], 1.2) << i;
        EXPECT_LT(statusAt[i] - statusAt[i - 1], 2.5) << i;
    }
    // The wait should be 3 s; half a second is given away because doneSentAt is an estimate.
    EXPECT_GT(okAgainAt - doneSentAt, 2.5);
    // the server's close ended the first connection; the long frames did not
    // end the second (the script read the last answer on it)
    auto done = atLeast(*life, MSG_TXR_EVENTS_DONE);
    ASSERT_GE(done.size(), 1u);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), done[0].payload);
    const std::string config = root.read("/var/zel/currentConfig/config.xml");
    // The file has to begin with real markup after the declaration. If one layer of escaping were
    // left, it would read &lt;cfg here and find would not return 0.
    EXPECT_EQ(0u, config.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cfg a=\"1\">")) << config.substr(0, 80);
    EXPECT_NE(std::string::npos, config.find(filler)) << "the whole configuration";
    EXPECT_TRUE(logHas("message of 16777217 bytes is over the limit of 16777216 bytes, discarded", 1000));
}

// A request whose body stops partway: the camera drops the connection (it
// cannot tell where the next frame begins), connects again and announces
// itself; the new connection is in step.
TEST_F(Offloadd, FrameLeftPartlyReadReconnects)
{
    attributes();
    station->startDhcpServer();
    // The raw step is in hex: 64 is a one-byte length of 100, and twenty digits of 7 make ten
    // bytes of 0x77. The other 90 bytes never come. The 40 in the listen step is only an upper
    // limit, as the camera is expected to hang up first.
    station->startServer({
        "accept",
        "expect STATUS",
        "raw 64" + std::string(20, '7'), // 100 bytes announced, 10 sent
        "listen 40",                     // until the camera closes
        "accept",
        "expect OK",
        "send " + request("SET_STATUS_INTERVAL", "interval=\"30\""),
        "expect SET_STATUS_INTERVAL_CONFIRM",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer(90000)) << station->log();
    const std::vector<std::string> got = reqs(station->frames());
    auto eof = std::find(got.begin(), got.end(), "EOF");
    // The ranges counted below both use eof as a bound, so the test has to stop here if there is
    // none.
    ASSERT_NE(got.end(), eof) << "the camera closed the first connection";
    // One OK on each side of the EOF shows that the camera announced itself once per connection
    // and did not carry on with the old one.
    EXPECT_EQ(1, std::count(got.begin(), eof, "OK"));
    EXPECT_EQ(1, std::count(eof, got.end(), "OK")) << "and announced itself on the second";
    EXPECT_TRUE(logHas("message of 100 bytes left partly read after 10 bytes, connection out of step"));
    EXPECT_TRUE(logHas("connection out of step, try to reconnect"));
    // factlog hears of the drop between the two connections (the server's
    // close at the script's end may add more)
    auto links = [this] {
        std::vector<int> ids;
        for (const auto &m : fact->Received())
            if (m.id == MSG_BACKEND_CONNECTED || m.id == MSG_BACKEND_DISCONNECTED)
                ids.push_back(m.id);
        return ids;
    };
    // The message about the second connection may reach factlog after the script has ended, so the
    // test waits for three entries before it compares them.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return links().size() >= 3; }));
    const std::vector<int> seen = links();
    EXPECT_EQ((std::vector<int>{MSG_BACKEND_CONNECTED, MSG_BACKEND_DISCONNECTED, MSG_BACKEND_CONNECTED}),
              std::vector<int>(seen.begin(), seen.begin() + 3));
    auto done = atLeast(*life, MSG_TXR_EVENTS_DONE);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), done[0].payload);
}

// No DHCP server is started. An address given in the attributes has to be enough to reach the
// server, with no udhcpc run at all.
TEST_F(Offloadd, StaticSettings)
{
    attributes("169.254.50.2");
    station->startServer({"accept", "expect STATUS"});
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto cfgs = atLeast(*fact, MSG_XFR_CONFIG_COMPLETE);
    ASSERT_EQ(1u, cfgs.size());
    const uint8_t *p = cfgs[0].payload.data();
    EXPECT_EQ(0, p[0]);
    EXPECT_STREQ("169.254.50.2", reinterpret_cast<const char *>(p + 1));
    // The server's address is looked for at offset 35 here, while the lease test reads it at
    // offset 52.
    EXPECT_STREQ(kServer, reinterpret_cast<const char *>(p + 35));
    EXPECT_TRUE(stubs.Calls("udhcpc").empty());
}

TEST_F(Offloadd, Signal44SoftRedocks)
{
    attributes();
    station->startDhcpServer();
    station->startServer({"accept", "expect STATUS", "listen 0.5", "accept", "expect STATUS", "listen 1"});
    start();
    dock();
    // The signal must arrive while the camera is docked and connected. The STATUS in the station's
    // log proves that before the signal is sent.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return station->log().find(" STATUS ") != std::string::npos; }));
    kill(pid_, 44);
    ASSERT_TRUE(station->waitServer()) << station->log();
    EXPECT_NE(std::string::npos, log().find("!! LAN7500 driver unbound, soft redocking !!"));
    EXPECT_EQ(2u, atLeast(*fact, MSG_BACKEND_CONNECTED, 2).size());
    // the undock removed the loaded driver only
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"smsc75xx"}}), stubs.Calls("rmmod"));
    // Each dock loads two drivers, so four modprobe calls are two docks: the first one and the
    // soft redock.
    EXPECT_EQ(2u, stubs.Calls("modprobe").size() / 2);

    // undocked, the signal only logs
    size_t mark = log().size();
    ASSERT_TRUE(life->Command("send offloadd 87 -"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return log().find("to \"Idle\"", mark) != std::string::npos; }));
    mark = log().size();
    kill(pid_, 44);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return log().find("processKernelSignal: 44", mark) != std::string::npos; }));
    // A dock that should not happen leaves nothing to wait for, so the test gives it time to show
    // itself before counting again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, stubs.Calls("modprobe").size() / 2) << "no dock after the second signal";
}

// The adapter's attributes are left out at first, so the dock finds no device. They are added
// later without a new dock, and the daemon has to notice them by itself.
TEST_F(Offloadd, NoDeviceRaisesAndClears37Once)
{
    start();
    dock();
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return errors(*life, MSG_ERROR, 37) > 0; })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a few more 24 s periods
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 37));
    std::string journal = root.read("/run/camcore/journal");
    size_t toggles = 0;
    // Each search starts one past the last hit, or it would find the same entry for ever.
    for (size_t p = 0; (p = journal.find("usbChangeMode 1 1", p)) != std::string::npos; ++p)
        ++toggles;
    // The count is taken after the extra wait, so it also shows that the toggling stopped at
    // three.
    EXPECT_EQ(3u, toggles);
    attributes(); // the adapter shows up
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return errors(*life, MSG_ERROR_CLEARED, 37) > 0; })) << log();
    EXPECT_TRUE(logHas("LAN7500 USB module"));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 37));
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return at(*card, MSG_READY_TO_STAGE).size() == 1; }));
}

// The upload server is up from the start and only DHCP is missing, so once a lease is given the
// connection can go through without further help.
TEST_F(Offloadd, DhcpFailureRaises502OnceAndALeaseClearsIt)
{
    attributes();
    station->startServer({"accept", "expect STATUS"});
    start();
    dock();
    ASSERT_TRUE(zeltest::WaitUntil(40000, [&] { return errors(*life, MSG_ERROR, 502) > 0; })) << log();
    // Error 502 comes with the third failed run, not with the first.
    EXPECT_EQ(3u, stubs.Calls("udhcpc").size());
    EXPECT_TRUE(logHas("USB net device recovery triggered"));
    // more runs, silently
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return stubs.Calls("udhcpc").size() >= 5; }));
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 502));
    // The daemon is still retrying at this point, so the late server is found by one of the
    // following runs.
    station->startDhcpServer();
    ASSERT_TRUE(station->waitServer()) << station->log();
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 502));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 502));
}

TEST_F(Offloadd, LinkNeverUpRaises503AndUndockClearsIt)
{
    attributes("169.254.50.2");
    // Taking down the station's end of the link leaves usb0 present but without a carrier, which
    // is a different failure from a missing device or lease.
    ASSERT_TRUE(station->Run({"ip", "link", "set", "st0", "down"}));
    start();
    dock();
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return errors(*life, MSG_ERROR, 503) > 0; })) << log();
    EXPECT_TRUE(logHas("Transition from state \"Waiting for Link Up\" to \"Idle\""));
    size_t restarts = 0;
    std::string journal = root.read("/run/camcore/journal");
    for (size_t p = 0; (p = journal.find("restartIface usb0", p)) != std::string::npos; ++p)
        ++restarts;
    EXPECT_EQ(10u, restarts);
    ASSERT_TRUE(life->Command("send offloadd 87 -")); // undock
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return errors(*life, MSG_ERROR_CLEARED, 503) > 0; })) << log();
    // The pause lets a repeated raise or clear arrive before the exact counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 503));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 503));
    // 502 was never raised in this run, so the undock must not clear it.
    EXPECT_EQ(0, errors(*life, MSG_ERROR_CLEARED, 502));
}

// TCP connections this namespace has begun: offloadd's connect attempts
// (nothing else in the test's namespace opens one).
unsigned long ConnectAttempts()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
        // The file has two lines starting with Tcp:, first the column names and then the values in
        // the same order.
        if (line.compare(0, 4, "Tcp:") != 0)
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    // Both lines are read word by word in step. The values are read as strings because the first
    // word of each line is the label Tcp:. With names "Tcp: A ActiveOpens" and values "Tcp: 1 5"
    // the third pair gives 5.
    for (std::string name, value; n >> name && v >> value;)
        if (name == "ActiveOpens")
            return std::stoul(value);
    return 0;
}

// The server does not answer while the adapter's TX error counter grows:
// each growth seen after a failed connect restarts the interface and waits
// for the link again; a counter that stays, or a dock that is no transfer
// station, changes nothing; the 10th restart raises 503 and gives up.
TEST_F(Offloadd, TxErrorsRestartTheStationLink)
{
    const std::string txErrors = "/sys/class/net/usb0/statistics/tx_errors";
    attributes("169.254.50.2"); // no upload server listens
    start();
    dock();
    ASSERT_TRUE(logHas("Transition from state \"Waiting for Link Up\" to \"Ready to Connect\"")) << log();
    auto count = [this](const std::string &text) {
        // The log is copied once, so the positions found stay valid while the daemon goes on
        // writing.
        const std::string l = log();
        size_t n = 0;
        for (size_t p = 0; (p = l.find(text, p)) != std::string::npos; ++p)
            ++n;
        return n;
    };
    auto restarts = [&] { return count("TX errors detected, restarting usb0"); };
    // waits until offloadd has made at least two more failed connects, so
    // that the check after one of them saw what the test wrote before
    auto twoMoreConnects = [] {
        const unsigned long from = ConnectAttempts();
        // The counter goes up when a connect begins. The one counted in from may still be running,
        // but once from + 3 has begun, from + 1 and from + 2 have both failed, and both began
        // after the test's write.
        return zeltest::WaitUntil(30000, [&] { return ConnectAttempts() >= from + 3; });
    };

    ASSERT_TRUE(twoMoreConnects()) << "connect retried every pass";
    EXPECT_EQ(0u, restarts()) << "no counter yet";

    root.write(txErrors, "4");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return restarts() == 1; })) << log();
    EXPECT_EQ(1u, count("4 TX errors detected, restarting usb0"));
    ASSERT_TRUE(logHas("Transition from state \"Ready to Connect\" to \"Waiting for Link Up\""));
    ASSERT_TRUE(twoMoreConnects()) << "the link came back and connects go on";
    EXPECT_EQ(1u, restarts()) << "the same count again";

    root.write(txErrors, "3");
    ASSERT_TRUE(twoMoreConnects());
    EXPECT_EQ(1u, restarts()) << "a lower count";

    // The counter rises to 9 while the dock type is U, and nothing may happen. After the change to
    // T the same 9 causes a restart, so a growth passed over in the wrong dock must not be taken
    // as already seen.
    root.write("/run/camcore/board/dock_type", "U");
    root.write(txErrors, "9");
    ASSERT_TRUE(twoMoreConnects());
    EXPECT_EQ(1u, restarts()) << "not a transfer station";
    root.write("/run/camcore/board/dock_type", "T");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return restarts() == 2; })) << log();
    EXPECT_EQ(1u, count("9 TX errors detected, restarting usb0"));

    // restarts 3 to 10: the 10th raises 503 and gives up in Idle
    for (size_t n = 3; n <= 10; ++n) {
        // The values run from 13 to 20, each higher than the last and all above 9, so every write
        // counts as one growth.
        root.write(txErrors, std::to_string(10 + n));
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return restarts() == n; })) << n << "\n" << log();
        if (n < 10) {
            EXPECT_EQ(0, errors(*life, MSG_ERROR, 503)) << n;
        }
    }
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return errors(*life, MSG_ERROR, 503) == 1; })) << log();
    EXPECT_TRUE(logHas("Transition from state \"Ready to Connect\" to \"Idle\""));
    // Ten restarts give nine returns to waiting, because the tenth goes to Idle instead.
    EXPECT_EQ(9u, count("Transition from state \"Ready to Connect\" to \"Waiting for Link Up\""));
    const unsigned long attempts = ConnectAttempts();
    // 100 is higher than any count before, so it would cause another restart if the daemon still
    // looked at the counter in Idle.
    root.write(txErrors, "100");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a few passes in Idle
    EXPECT_EQ(attempts, ConnectAttempts()) << "no more connects";
    EXPECT_EQ(10u, restarts());
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 503));
    EXPECT_EQ(0, errors(*life, MSG_ERROR, 502)) << "every restart worked";
}

} // namespace
