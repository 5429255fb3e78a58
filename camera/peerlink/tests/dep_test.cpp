// The companion-app manager in a running peerlink: pairing, keep-alive,
// camera-event notices, bad requests and the shell switches.
#include "dep_phone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace deptest;

const char *const kNotConnectedRequest =
    "Not Connected: Received message from DEP smartphone engine: RKDepMessageId::ConnectionRequest";
const char *const kAccepted = "<zel.connection-response>\n    <status>accepted</status>\n</zel.connection-response>\n";
const char *const kAnotherPhone = "<zel.alert>\n  <alert-type>Error</alert-type>\n"
                                  "  <alert-text>Another phone already connected, disconnect current phone</alert-text>\n"
                                  "</zel.alert>\n";

TEST_F(DepProcess, SavedPairedPhoneIsAcceptedAfterARestart)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    start();
    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);
    EXPECT_EQ(a->xml(Id::ConnectionResponse), kAccepted);
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_DENY_SLEEP));
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: phone-A\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Num Connects...........: 1\n"), std::string::npos) << status;
    powerDown();
    // The phone is told of the power-down (the engine goes with the process
    // at once, so whether the report still reaches it is not certain).
    EXPECT_TRUE(daemon->LogHas("Successfully sent message: RKDepMessageId::PoweringDown to smartphone"));
}

TEST_F(DepProcess, NewPhoneWaitsForThePairingKeyAndSecondPhonesAreTurnedAway)
{
    start();
    auto b = std::make_unique<Phone>(*link, kPhoneAddress, 0xB2);
    ASSERT_TRUE(b->ok());
    ASSERT_TRUE(b->request("phone-B"));
    ASSERT_TRUE(daemon->WaitLog(kNotConnectedRequest, 30000)) << daemon->Log();
    sync();
    EXPECT_EQ(b->received().size(), 0u);
    EXPECT_FALSE(fileExists(rootPath("/var/lastPairedPhone.txt")));

    ASSERT_TRUE(pressKeyUntilAccepted(*b)) << daemon->Log();
    EXPECT_EQ(b->xml(Id::ConnectionResponse), kAccepted);
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_CONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_DENY_SLEEP));
    EXPECT_TRUE(pairedFileHolds("phone-B"));
    EXPECT_FALSE(fileExists(rootPath("/var/lastPairedPhone.txt.tmp")));

    // The key again while connected only logs.
    send(MSG_BACKLIGHT_RELEASED);
    EXPECT_TRUE(daemon->WaitLog("Kavro already paired with device: phone-B", 30000));

    // A second phone gets the alert, whatever uid it names: the paired
    // phone's identity does not take the link over.
    Phone c(*link, kOtherPhoneAddress, 0xC3);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.request("phone-C"));
    ASSERT_TRUE(c.wait(Id::Alert)) << daemon->Log();
    EXPECT_EQ(c.xml(Id::Alert), kAnotherPhone);
    ASSERT_TRUE(c.request("phone-B"));
    ASSERT_TRUE(c.wait(Id::Alert, 2)) << daemon->Log();
    EXPECT_EQ(c.xml(Id::Alert, 2), kAnotherPhone);
    EXPECT_EQ(c.count(Id::ConnectionResponse), 0u);
    EXPECT_TRUE(pairedFileHolds("phone-B"));

    // Its other requests are not served; the connected phone still is.
    send(MSG_COVERT_ON);
    ASSERT_TRUE(b->wait(Id::CovertEnabled));
    ASSERT_TRUE(c.send(Id::EnableCovert));
    ASSERT_TRUE(c.send(Id::Disconnect));
    ASSERT_TRUE(b->send(Id::DisableCovert));
    ASSERT_TRUE(b->wait(Id::CovertDisabled)) << daemon->Log();
    sync();
    EXPECT_EQ(b->count(Id::CovertEnabled), 1u);
    EXPECT_EQ(b->count(Id::Disconnecting), 0u);
    EXPECT_EQ(received(*factlog, MSG_COVERT_ON), 0u);

    // The connected phone asking again is accepted again and counted.
    ASSERT_TRUE(b->request("phone-B"));
    ASSERT_TRUE(b->wait(Id::ConnectionResponse, 2));
    EXPECT_TRUE(shows({"UID....................: phone-B", "Num Connects...........: 2"}));

    // Disconnect from the phone.
    ASSERT_TRUE(b->send(Id::Disconnect));
    ASSERT_TRUE(b->wait(Id::Disconnecting)) << daemon->Log();
    EXPECT_EQ(b->status(Id::Disconnecting), 3);
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_ALLOW_SLEEP));
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: N/A\n"), std::string::npos) << status;

    // Now the other phone may pair: its request waits for the key.
    // (Every phone hears every answer: the camera's replies go to each
    // phone that spoke RKDep.)
    size_t responses = c.count(Id::ConnectionResponse);
    ASSERT_TRUE(c.request("phone-C"));
    ASSERT_TRUE(daemon->WaitLog(kNotConnectedRequest, 30000, 2));
    ASSERT_TRUE(pressKeyUntilAccepted(c, responses + 1)) << daemon->Log();
    EXPECT_TRUE(pairedFileHolds("phone-C"));
    powerDown();
}

// The keep-alive in the running daemon, the minute two seconds long. That
// the phone's own messages keep the link, a window in which nothing may
// happen, is DepKeepAlive's (virtual time): here the daemon's clock runs
// on whatever the machine's load does to the test.
TEST_F(DepProcess, SilenceDisconnectsAfterAMinuteAndOtherSendersDoNotKeepTheLink)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    start(30); // the minute lasts two seconds
    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);
    Phone other(*link, kOtherPhoneAddress, 0xC3);
    ASSERT_TRUE(other.ok());

    // Another sender's messages do not keep the link.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a->count(Id::Disconnecting) == 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(other.send(Id::GetState));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(a->count(Id::Disconnecting), 1u) << daemon->Log();
    EXPECT_EQ(a->status(Id::Disconnecting), 1);
    EXPECT_TRUE(daemon->LogHas("No client app keep-alive for one minute, sending app disconnect"));
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*radio, MSG_REMOTE_APP_DISCONNECTED));
    EXPECT_TRUE(waitReceived(*panel, MSG_ALLOW_SLEEP));

    // Not connected: nothing more times out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(a->count(Id::Disconnecting), 1u);

    // The keep-alive switch off: the link stays however quiet it is; the
    // next accepted connection turns it back on.
    shell("dep keepAlive off");
    ASSERT_TRUE(a->request("phone-A"));
    ASSERT_TRUE(a->wait(Id::ConnectionResponse, 2));
    EXPECT_TRUE(shows({"Need Keep Alive........: YES"}));
    ASSERT_TRUE(a->wait(Id::Disconnecting, 2, 20000)) << daemon->Log();
    powerDown();
}

TEST_F(DepProcess, CameraEventsReachThePhone)
{
    std::ofstream(rootPath("/var/lastPairedPhone.txt")) << "phone-A";
    std::ofstream(rootPath("/var/hotspotMode.txt")) << "2\n";
    start();
    ASSERT_TRUE(waitReceived(*radio, MSG_WIFI_HOTSPOT_MODE));
    EXPECT_EQ(lastPayload(*radio, MSG_WIFI_HOTSPOT_MODE), (std::vector<uint8_t>{2, 0, 0, 0}));

    // Before a phone connects nothing goes out, but the recording is marked.
    recStart("REID-0");
    sync();
    EXPECT_NE(shell("").find("Active REID............: REID-0\n"), std::string::npos);
    recStop();
    sync();
    EXPECT_NE(shell("").find("Active REID............: NONE\n"), std::string::npos);
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 1));

    auto a = pairedPhone("phone-A", 0xA1, kPhoneAddress);

    // Recording start and stop from the camera.
    recStart("REID-1");
    ASSERT_TRUE(a->wait(Id::EventStarted)) << daemon->Log();
    EXPECT_EQ(a->status(Id::EventStarted), 1);
    EXPECT_NE(shell("").find("Active REID............: REID-1\n"), std::string::npos);

    // The phone's stop: refused while remote stops are not allowed; with
    // hotspot mode 2 the hotspot restarts either way; the recording stays.
    ASSERT_TRUE(life->Command("cfg 45752 u8 0"));
    ASSERT_TRUE(a->send(Id::StopEvent));
    ASSERT_TRUE(waitReceived(*panel, MSG_REC_STOP_IGNORED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 2));
    ASSERT_TRUE(life->Command("cfg 45752 u8 1"));
    ASSERT_TRUE(a->send(Id::StopEvent));
    ASSERT_TRUE(waitReceived(*life, MSG_REMOTE_REC_STOPPED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*factlog, MSG_REMOTE_REC_STOPPED));
    EXPECT_TRUE(waitReceived(*radio, MSG_WIFI_START_HOTSPOT, 3));
    EXPECT_EQ(a->count(Id::EventStopped), 0u);
    EXPECT_NE(shell("").find("Active REID............: REID-1\n"), std::string::npos);

    // A second start while recording does nothing; the stop is reported.
    // (The phone's start and the camera's stop come by different routes:
    // the start is handled before the stop is sent.)
    ASSERT_TRUE(a->send(Id::StartEvent));
    stateMarker(*a);
    recStop();
    ASSERT_TRUE(a->wait(Id::EventStopped)) << daemon->Log();
    EXPECT_EQ(a->status(Id::EventStopped), 1);
    EXPECT_EQ(a->count(Id::EventStarted), 1u);
    // Only the first stop counts.
    send(MSG_EVT_DONE);
    sync();
    stateMarker(*a); // a report behind anything the stop sent the phone
    EXPECT_EQ(a->count(Id::EventStopped), 1u);

    // The phone's start goes to the camera processes as an all-zero record,
    // the first one they get.
    ASSERT_TRUE(a->send(Id::StartEvent));
    ASSERT_TRUE(waitReceived(*life, MSG_REMOTE_REC_STARTED)) << daemon->Log();
    EXPECT_TRUE(waitReceived(*panel, MSG_REMOTE_REC_STARTED));
    EXPECT_TRUE(waitReceived(*factlog, MSG_REMOTE_REC_STARTED));
    EXPECT_EQ(received(*life, MSG_REMOTE_REC_STARTED), 1u);
    EXPECT_EQ(lastPayload(*life, MSG_REMOTE_REC_STARTED), std::vector<uint8_t>(345, 0));

    // Docked: neither the phone's start nor the camera's is acted on.
    std::ofstream(rootPath("/run/camcore/board/binary0")) << 1;
    ASSERT_TRUE(a->send(Id::StartEvent));
    recStart("REID-2");
    sync();
    stateMarker(*a); // handled after the start
    EXPECT_EQ(received(*life, MSG_REMOTE_REC_STARTED), 1u);
    EXPECT_EQ(a->count(Id::EventStarted), 1u);
    EXPECT_NE(shell("").find("Active REID............: NONE\n"), std::string::npos);
    std::ofstream(rootPath("/run/camcore/board/binary0")) << 0;

    // Covert from the phone: two reports, the answer to the phone
    // (RemoteInitiated, 3) from the receive thread and one for the camera's
    // own MSG_COVERT_ON (UserInitiated, 1) from the main loop, in either
    // order.
    ASSERT_TRUE(a->send(Id::EnableCovert));
    ASSERT_TRUE(a->wait(Id::CovertEnabled, 2)) << daemon->Log();
    EXPECT_EQ(a->statuses(Id::CovertEnabled), (std::vector<int>{1, 3}));
    EXPECT_TRUE(waitReceived(*factlog, MSG_COVERT_ON));
    EXPECT_TRUE(waitReceived(*panel, MSG_COVERT_ON));
    ASSERT_TRUE(a->send(Id::DisableCovert));
    ASSERT_TRUE(a->wait(Id::CovertDisabled, 2)) << daemon->Log();
    EXPECT_EQ(a->statuses(Id::CovertDisabled), (std::vector<int>{1, 3}));
    EXPECT_TRUE(waitReceived(*factlog, MSG_COVERT_OFF));

    // State capture: asked by the phone, then the camera's own start and end.
    ASSERT_TRUE(a->send(Id::StartStateCapture));
    ASSERT_TRUE(waitReceived(*life, MSG_STATE_CAPTURE)) << daemon->Log();
    ASSERT_TRUE(a->wait(Id::StateCaptureStarted));
    EXPECT_EQ(a->status(Id::StateCaptureStarted), 3);
    send(MSG_STATE_CAPTURE);
    send(MSG_STATE_CAPTURE_DONE);
    ASSERT_TRUE(a->wait(Id::StateCaptureCompleted)) << daemon->Log();
    EXPECT_EQ(a->status(Id::StateCaptureStarted, 2), 1);
    EXPECT_EQ(a->status(Id::StateCaptureCompleted), 1);

    // Power-down asked by the phone.
    ASSERT_TRUE(a->send(Id::PowerDown));
    ASSERT_TRUE(waitReceived(*life, MSG_SYS_SHUTDOWN)) << daemon->Log();
    EXPECT_EQ(lastPayload(*life, MSG_SYS_SHUTDOWN), (std::vector<uint8_t>{5, 0, 0, 0}));
    ASSERT_TRUE(a->wait(Id::PoweringDown));
    EXPECT_EQ(a->status(Id::PoweringDown), 3);
    powerDown();
    EXPECT_TRUE(daemon->WaitLog("Successfully sent message: RKDepMessageId::PoweringDown to smartphone", 30000, 2));
}

TEST_F(DepProcess, BadRequestsShellSwitchesAndCameraSideIds)
{
    start();
    Phone p(*link, kPhoneAddress, 0xB2);
    ASSERT_TRUE(p.ok());

    // A request without a parseable uid is answered with the alert and
    // changes nothing; an empty uid names no paired phone.
    const std::string kNoUid = "<zel.alert>\n  <alert-type>Error</alert-type>\n"
                               "  <alert-text>Could not parse XML for uid</alert-text>\n</zel.alert>\n";
    const char *bad[] = {"<zel.connection-request><name>x</name></zel.connection-request>", "<<<", "",
                         "<r><uid>x</uid"};
    size_t n = 0;
    for (const char *text : bad) {
        ASSERT_TRUE(p.sendXml(Id::ConnectionRequest, text));
        ASSERT_TRUE(p.wait(Id::Alert, ++n)) << text << daemon->Log();
        EXPECT_EQ(p.xml(Id::Alert, n), kNoUid) << text;
    }
    ASSERT_TRUE(p.request(""));
    ASSERT_TRUE(pressKeyUntilAccepted(p)) << daemon->Log(); // that one waits for the key
    EXPECT_TRUE(WaitUntil(30000, [] { return fileExists(rootPath("/var/lastPairedPhone.txt")); }));
    EXPECT_EQ(zeltest::ReadFile(rootPath("/var/lastPairedPhone.txt")), "");
    ASSERT_TRUE(p.send(Id::Disconnect));
    ASSERT_TRUE(p.wait(Id::Disconnecting));
    EXPECT_TRUE(waitReceived(*card, MSG_REMOTE_APP_CONNECTED));

    // Show with nobody connected, the throttle's rounding, the switches.
    std::string status = shell("");
    EXPECT_NE(status.find("UID....................: N/A\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Active REID............: NONE\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Transfer Size....: 703120 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Need Pairing...........: YES\n"), std::string::npos) << status;
    shell("dep throttle 8000 10 1000000");
    status = shell("");
    EXPECT_NE(status.find("Event Transfer Size....: 999972 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Throttle Size....: 8000 (bytes)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Event Throttle Rate....: 10 (msec)\n"), std::string::npos) << status;
    shell("dep th 1 2 187");
    EXPECT_NE(shell("").find("Event Transfer Size....: 0 (bytes)\n"), std::string::npos);

    // Pairing off: a new phone is accepted without the key, once.
    shell("dep pairing off");
    EXPECT_NE(shell("").find("Need Pairing...........: NO\n"), std::string::npos);
    ASSERT_TRUE(p.request("phone-P"));
    ASSERT_TRUE(p.wait(Id::ConnectionResponse, 2)) << daemon->Log();
    EXPECT_TRUE(shows({"Need Pairing...........: YES"}));
    EXPECT_TRUE(pairedFileHolds("phone-P"));

    // Ids of the camera's own side are refused by name.
    dcp::XmlElement report("<zel.state/>");
    ASSERT_TRUE(p.send(Id::StateReport, &report));
    EXPECT_TRUE(daemon->WaitLog("Unknown DEP request received: 14\n", 30000)) << daemon->Log();
    ASSERT_TRUE(p.send(Id::Alert, &report));
    EXPECT_TRUE(daemon->WaitLog("Unknown DEP request received: 1\n", 30000));
    powerDown();
}

} // namespace
