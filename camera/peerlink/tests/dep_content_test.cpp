// The companion-app manager's reports, preference change, event files,
// playback and live streaming in a running peerlink: a paired phone in its
// own namespace speaks raw DCP, and its playback listener there keeps what
// the camera pushes.
#include "cam_common.h"
#include "camcore.h"
#include "dep_documents.h"
#include "dep_event_files.h"
#include "dep_phone.h"
#include "playback_listener.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace deptest;
using peerlinktest::alertDoc;
using peerlinktest::EventFiles;
using peerlinktest::PipedStreamFile;
using peerlinktest::PlaybackListener;
using peerlinktest::SilentTarget;
using Clock = std::chrono::steady_clock;

const char *const kConfig = "/var/zel/currentConfig/config.xml";
const char *const kConfigBin = "/var/zel/currentConfig/config.bin";
const char *const kJournal = "/run/camcore/journal";
const char *const kOfficerEntry = "<Officer><Name>jdoe</Name><Preferences><DisplaySettings>"
                                  "<DisplayBrightness>1</DisplayBrightness><AutoAdjust>false</AutoAdjust>"
                                  "</DisplaySettings><AudioSettings><Beep>0</Beep></AudioSettings>"
                                  "<AlertType>0</AlertType><HotspotMode>1</HotspotMode></Preferences></Officer>";
const std::string kConfigText = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                            "<Config>\n"
                                            "  <DepartmentInfo><etl><eti id=\"1\" visible=\"false\">Traffic</eti>"
                                            "<eti id=\"2\">Other</eti></etl></DepartmentInfo>\n"
                                            "  <OfficerList>") +
                                kOfficerEntry + "</OfficerList>\n</Config>\n";

void writeFile(const std::string &path, const std::string &text)
{
    const std::string p = rootPath(path);
    zeltest::MakeDirs(p.substr(0, p.rfind('/')));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string &path)
{
    return fileExists(rootPath(path)) ? zeltest::ReadFile(rootPath(path)) : "";
}

// The daemon's clock, not time(): that one reads the kernel's tick-coarse
// copy, which lags it by up to a tick across a second's turn.
long wallSeconds()
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The number right after the first occurrence of after; -1 when after is
// not there.
long numberAfter(const std::string &text, const std::string &after)
{
    size_t at = text.find(after);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + after.size());
}

// peerlink with its fake camera processes, the event files, the
// configuration and the shared record filled in; the paired phone
// connected.
class DepContentProcess : public DepProcess {
protected:
    void SetUp() override
    {
        DepProcess::SetUp();
        if (HasFatalFailure())
            return;
        writeFile(kConfig, kConfigText);
        writeFile(kConfigBin, "bin");
        writeFile("/var/zel/tick123-tick123.xml", peerlinktest::kDescription);
        writeFile("/mnt/zel/100.ts", files.file100);
        writeFile("/mnt/zel/101.ts", files.file101);
        writeFile("/run/camcore/board/disp_battery_percent", "81\n");
        writeFile("/var/lastPairedPhone.txt", "phone-A");
        for (const char *c : {"cfg 46016 text CAM-0001", "cfg 1084 text Unit <7> & Co", "cfg 48130 text SN42",
                              "cfg 44668 text jdoe", "cfg 46272 text 2.1.0", "cfg 1340 text Metro PD",
                              "cfg 45188 u32 3", "cfg 45196 u8 1", "cfg 45204 u32 2", "cfg 45200 u32 1",
                              "cfg 820 u8 1", "cfg 515 u8 0"})
            ASSERT_TRUE(life->Command(c)) << c;
        start();
        if (HasFatalFailure())
            return;
        phone = pairedPhone("phone-A", 0xA1, kPhoneAddress);
        ASSERT_TRUE(phone->ok());
    }
    void TearDown() override
    {
        if (daemon && !HasFatalFailure())
            powerDown();
        phone.reset();
    }

    // Sends the request and returns the text of the n-th answer of that id.
    std::string ask(Id request, Id answer, size_t n)
    {
        EXPECT_TRUE(phone->send(request));
        EXPECT_TRUE(phone->wait(answer, n)) << daemon->Log();
        return phone->xml(answer, n);
    }
    std::string askFile(Id request, const std::string &text, Id answer, size_t n)
    {
        dcp::StringElement s(text);
        EXPECT_TRUE(phone->send(request, &s));
        EXPECT_TRUE(phone->wait(answer, n)) << daemon->Log();
        if (answer != Id::FileContent && answer != Id::EventThumbnail)
            return phone->xml(answer, n);
        dcp::FileContentElement f;
        if (f.Decode(phone->payload(answer, n), 0) != dcp::Status::Success)
            return "undecodable";
        return f.fileName + "|" + std::string(f.content.begin(), f.content.end());
    }
    // "reid|status" of the n-th EventContent, "" before it came.
    std::string content(size_t n) const
    {
        dcp::RKDepEventContentElement e;
        dcp::ByteVector p = phone->payload(Id::EventContent, n);
        if (p.empty() || e.Decode(p, 0) != dcp::Status::Success)
            return "";
        return e.reid + "|" + std::to_string(static_cast<int>(e.status));
    }
    std::string waitContent(size_t n)
    {
        EXPECT_TRUE(phone->wait(Id::EventContent, n)) << daemon->Log();
        return content(n);
    }
    void play(uint64_t offset, uint16_t port, const std::string &reid = "ABC-123")
    {
        dcp::RKDepGetEventContentElement e;
        e.reid = reid;
        e.offset = offset;
        e.target = dcp::IpAddrPortElement(inet_addr(kPhoneAddress), port);
        ASSERT_TRUE(phone->send(Id::GetEventContent, &e));
    }
    // The phone's listener, in its namespace.
    std::unique_ptr<PlaybackListener> listen()
    {
        return std::make_unique<PlaybackListener>(kPhoneAddress, link->Socket(SOCK_STREAM));
    }
    // Plays the whole event held in the middle: the second stream file is
    // a pipe, so the run sends the first file's 5000 bytes on the
    // listener's connection'th connection, then waits until the test
    // feeds the pipe.
    void playHeld(const PlaybackListener &l, size_t connection)
    {
        pipe = std::make_unique<PipedStreamFile>(rootPath("/mnt/zel/101.ts"));
        ASSERT_TRUE(pipe->ok());
        play(0, l.port());
        ASSERT_TRUE(WaitUntil(20000, [&] { return l.bytes(connection).size() == 5000; })) << daemon->Log();
    }
    // The same, paused there; the n-th EventContent is the pause. Returns
    // the bytes sent before it.
    size_t playAndPause(const PlaybackListener &l, size_t connection, size_t n)
    {
        playHeld(l, connection);
        EXPECT_TRUE(phone->send(Id::PauseEventContent));
        stateMarker(*phone); // paused before the run goes on
        EXPECT_TRUE(pipe->Feed(files.file101, [&] { return phone->count(Id::EventContent) >= n; }));
        EXPECT_EQ(waitContent(n), "ABC-123|3");
        return l.bytes(connection).size();
    }
    // The phone connects again once the DCP network is back (after a
    // docking), sending first before each probe until a state report came.
    void reconnect(Id first)
    {
        phone = std::make_unique<Phone>(*link, kPhoneAddress, 0xA1);
        ASSERT_TRUE(phone->ok());
        ASSERT_TRUE(WaitUntil(20000, [&] {
            phone->send(first);
            phone->send(Id::GetState);
            return phone->wait(Id::StateReport, 1, 500);
        })) << daemon->Log();
    }

    EventFiles files;
    std::unique_ptr<PipedStreamFile> pipe; // the second stream file, while a run is held
    std::unique_ptr<Phone> phone;
};

class DepReportsProcess : public DepContentProcess {};
class DepEventsProcess : public DepContentProcess {};
class DepPlaybackProcess : public DepContentProcess {};

// ------------------------------------------------------------ reports

TEST_F(DepReportsProcess, ReportTextsByteForByteWithAndWithoutARecording)
{
    ASSERT_TRUE(life->Command("sendint peerlink " + std::to_string(MSG_STORAGE) + " 370")); // of 1000 files
    sync();
    const struct {
        Id request, answer;
        std::string text;
    } reports[] = {
        {Id::GetCameraInfo, Id::CameraInfoReport,
         "<zel.info>\n"
         "  <camera-uid>CAM-0001</camera-uid>\n"
         "  <friendly-name>Unit &lt;7&gt; &amp; Co</friendly-name>\n"
         "  <serial>SN42</serial>\n"
         "  <model>KAVRO</model>\n"
         "  <paired-phone>phone-A</paired-phone>\n"
         "  <officer>jdoe</officer>\n"
         "  <firmware-version>2.1.0</firmware-version>\n"
         "  <!-- Optional -->\n"
         "  <cust-svc-url>https://support.invalid/camera</cust-svc-url>\n"
         "  <cust-svc-phone>+1-800-555-0100</cust-svc-phone>\n"
         "</zel.info>\n"},
        {Id::GetPreferences, Id::PreferenceReport, peerlinktest::preferenceReport(3, true, 2, 1)},
        {Id::GetConfiguration, Id::ConfigurationReport,
         "<zel.config>\n"
         "    <remote.config>\n"
         "        <SnapshotsAllowed>true</SnapshotsAllowed>\n"
         "    </remote.config>\n"
         "<etl><eti id=\"1\" visible=\"true\">Traffic</eti><eti id=\"2\">Other</eti></etl></zel.config>\n"},
    };
    for (const auto &r : reports) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ask(r.request, r.answer, 1), r.text);
    }
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING)); // before the camera information
    EXPECT_EQ(readFile(kConfig), kConfigText);

    // The state: the time stamps are the camera's wall clock.
    auto state = [](long now, const std::string &playback, const std::string &record) {
        return "<zel.state>\n"
               "  <!-- Timestamp in Unix epoch time -->\n"
               "  <state-ts>" +
               std::to_string(now) +
               "</state-ts>\n"
               "  <officer>jdoe</officer>\n"
               "  <agency>Metro PD</agency>\n"
               "  <streaming allowed=\"true\" reason=\"\" />\n" +
               playback + record +
               "  <covert active=\"false\"/>\n"
               "  <battery pctRemaining=\"81\" />\n"
               "  <memory pctUsed=\"37\" />\n"
               "</zel.state>\n";
    };
    long before = wallSeconds();
    std::string got = ask(Id::GetState, Id::StateReport, 1);
    long now = numberAfter(got, "<state-ts>");
    EXPECT_TRUE(now >= before && now <= wallSeconds()) << got;
    EXPECT_EQ(got, state(now, "  <playback allowed=\"true\" reason=\"\" />\n", "  <record active=\"false\" />\n"));

    before = wallSeconds();
    recStart("R-1");
    ASSERT_TRUE(phone->wait(Id::EventStarted)) << daemon->Log();
    const long started = wallSeconds();
    got = ask(Id::GetState, Id::StateReport, 2);
    now = numberAfter(got, "<state-ts>");
    const long startTs = numberAfter(got, "startTs=\"");
    EXPECT_TRUE(startTs >= before && startTs <= started) << got;
    EXPECT_EQ(got, state(now, "  <playback allowed=\"false\" reason=\"Recording in progress\" />\n",
                         "  <record active=\"true\" startTs=\"" + std::to_string(startTs) + "\" />\n"));

    recStop();
    ASSERT_TRUE(phone->wait(Id::EventStopped)) << daemon->Log();
    got = ask(Id::GetState, Id::StateReport, 3);
    EXPECT_EQ(got, state(numberAfter(got, "<state-ts>"), "  <playback allowed=\"true\" reason=\"\" />\n",
                         "  <record active=\"false\" />\n"));
}

std::string prefsDoc(const std::string &brightness, const std::string &beep)
{
    return "<SetPreferences><Preferences><DisplaySettings><DisplayBrightness>" + brightness +
           "</DisplayBrightness><AutoAdjust>false</AutoAdjust></DisplaySettings><AudioSettings><Beep>" + beep +
           "</Beep></AudioSettings><AlertType>2</AlertType></Preferences></SetPreferences>";
}

// A change reaches the shared record, the microcontroller, mediacore and
// the officer's entry of the configuration file; a preference document
// that lacks an element, and an officer that the file does not list, get
// their alerts.
TEST_F(DepReportsProcess, PreferenceChangeReachesRecordMicrocontrollerAndFile)
{
    configParams_t *cfg = open_cfg_shared_mem();
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(phone->sendXml(Id::SetPreferences, prefsDoc("5", "4")));
    ASSERT_TRUE(waitReceived(*media, MSG_SENSOR_LED_BRIGHTNESS_UPDATED)) << daemon->Log();
    EXPECT_EQ(cfg->displayBrightness, 5u);
    EXPECT_EQ(cfg->sensorLedBrightness, 5u);
    EXPECT_EQ(cfg->autoAdjust, 0);
    EXPECT_EQ(cfg->beepSetting, 4u);
    EXPECT_EQ(cfg->alertMode, 2u);
    EXPECT_NE(readFile(kJournal).find("peerlink zelSendSystemCommand 18 5\n"), std::string::npos)
        << readFile(kJournal);
    ASSERT_TRUE(WaitUntil(20000, [] { return !fileExists(rootPath(kConfigBin)); }));
    std::string entry = kOfficerEntry;
    for (auto [from, to] : {std::pair<const char *, const char *>{">1</DisplayBrightness>", ">5</DisplayBrightness>"},
                            {">0</Beep>", ">4</Beep>"},
                            {">0</AlertType>", ">2</AlertType>"}})
        entry.replace(entry.find(from), strlen(from), to);
    const std::string file = readFile(kConfig);
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u) << file;
    EXPECT_NE(file.find(entry), std::string::npos) << file;
    EXPECT_NE(file.find("visible=\"false\">Traffic"), std::string::npos) << file;
    EXPECT_FALSE(fileExists(rootPath(std::string(kConfig) + ".tmp")));
    EXPECT_EQ(phone->count(Id::Alert), 0u);
    EXPECT_EQ(ask(Id::GetPreferences, Id::PreferenceReport, 1), peerlinktest::preferenceReport(5, false, 4, 2));

    const std::string changed = readFile(kConfig);
    writeFile(kConfigBin, "bin");
    const struct {
        const char *officer;
        std::string doc;
        const char *alert;
        bool recordChanges;
    } refused[] = {
        {"jdoe", "<SetPreferences><Preferences><DisplaySettings><DisplayBrightness>6</DisplayBrightness>"
                 "</DisplaySettings></Preferences></SetPreferences>",
         "Could not parse received AutoAdjust", false},
        {"nobody", prefsDoc("7", "1"), "Officer not found in config file", true},
    };
    size_t alerts = 0;
    for (const auto &r : refused) {
        SCOPED_TRACE(r.alert);
        ASSERT_TRUE(life->Command(std::string("cfg 44668 text ") + r.officer));
        ASSERT_TRUE(phone->sendXml(Id::SetPreferences, r.doc));
        ASSERT_TRUE(phone->wait(Id::Alert, ++alerts)) << daemon->Log();
        EXPECT_EQ(phone->xml(Id::Alert, alerts), alertDoc(r.alert));
        EXPECT_EQ(cfg->displayBrightness, r.recordChanges ? 7u : 5u);
        EXPECT_EQ(readFile(kJournal).find("zelSendSystemCommand 18 6"), std::string::npos);
        EXPECT_EQ(readFile(kConfig), changed);
        EXPECT_TRUE(fileExists(rootPath(kConfigBin)));
    }
}

// ------------------------------------------------------------ event files

TEST_F(DepEventsProcess, DescriptionByReidAndOfferedFilesOnly)
{
    EXPECT_EQ(askFile(Id::GetEventDescription, "ABC-123", Id::EventDescription, 1), peerlinktest::kDescription);
    writeFile("/mnt/zel/100.jpg", "");
    const struct {
        Id request;
        const char *text;
        Id answer;
        std::string got; // file name and bytes, or the alert
    } cases[] = {
        {Id::GetFileContent, "/mnt/zel/101.ts", Id::FileContent, "/mnt/zel/101.ts|" + files.file101},
        {Id::GetFileContent, "/var/zel/currentConfig/config.xml", Id::Alert, alertDoc("Could not open file")},
        {Id::GetFileContent, "/mnt/zel/../var/zel/currentConfig/config.xml", Id::Alert,
         alertDoc("Could not open file")},
        {Id::GetFileContent, "/var/zel/../zel/tick123-tick123.xml", Id::Alert, alertDoc("Could not open file")},
        {Id::GetEventThumbnail, "ABC-123", Id::Alert, alertDoc("Could not read in complete file")},
        {Id::GetEventDescription, "ABC", Id::Alert, alertDoc("Could not open event description file")},
    };
    size_t alerts = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = c.answer == Id::Alert ? ++alerts : 1;
        EXPECT_EQ(askFile(c.request, c.text, c.answer, n), c.got);
    }
    EXPECT_EQ(phone->count(Id::FileContent), 1u);
    EXPECT_EQ(phone->count(Id::EventThumbnail), 0u);
}

// ------------------------------------------------------------ playback

TEST_F(DepPlaybackProcess, FromAnOffsetToTheEndThenCompleted)
{
    auto listener = listen();
    play(4999, listener->port());
    EXPECT_EQ(waitContent(1), "ABC-123|1");
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0); }));
    EXPECT_EQ(listener->bytes(0), files.file100.substr(8999, 1) + files.file101.substr(0, 2500));
    EXPECT_EQ(listener->bytes(0).size(), 2501u);
    EXPECT_TRUE(waitReceived(*life, MSG_ALLOW_ENCODE));
    EXPECT_EQ(received(*life, MSG_DENY_ENCODE), 1u);

    // The event's total length: Aborted at once, no connection.
    play(7500, listener->port());
    EXPECT_EQ(waitContent(2), "ABC-123|4");
    EXPECT_TRUE(daemon->WaitLog("Could not get event file offset: 7500", 20000));
    EXPECT_EQ(listener->connections(), 1u);
}

TEST_F(DepPlaybackProcess, PauseAndResumeLeaveNoGapAndNoRepeat)
{
    auto listener = listen();
    const size_t paused = playAndPause(*listener, 0, 1);
    EXPECT_LT(paused, files.event.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener->bytes(0).size(), paused);
    EXPECT_FALSE(listener->closed(0));

    ASSERT_TRUE(phone->send(Id::ResumeEventContent));
    ASSERT_TRUE(pipe->Feed(files.file101, [&] { return phone->count(Id::EventContent) >= 2; })); // read on resuming
    EXPECT_EQ(waitContent(2), "ABC-123|1");
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0); }));
    EXPECT_TRUE(listener->bytes(0) == files.event) << listener->bytes(0).size();
    EXPECT_EQ(listener->connections(), 1u);
}

TEST_F(DepPlaybackProcess, CancelWhilePausedSendsNothing)
{
    auto listener = listen();
    const size_t paused = playAndPause(*listener, 0, 1);
    ASSERT_TRUE(phone->send(Id::CancelEventContent));
    ASSERT_TRUE(phone->send(Id::ResumeEventContent)); // canceled: nothing to resume
    ASSERT_TRUE(phone->send(Id::GetState)); // a marker behind them
    ASSERT_TRUE(phone->wait(Id::StateReport));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(phone->count(Id::EventContent), 1u);
    EXPECT_EQ(listener->bytes(0).size(), paused);
    EXPECT_FALSE(listener->closed(0));

    // The next request drops the old connection.
    play(5000, listener->port());
    ASSERT_TRUE(pipe->Feed(files.file101, [&] { return phone->count(Id::EventContent) >= 2; }));
    EXPECT_EQ(waitContent(2), "ABC-123|1");
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0) && listener->closed(1); }));
    EXPECT_EQ(listener->bytes(1), files.file101.substr(0, 2500));
}

// Docking (the daemon's own MSG_DOCKED) ends a running transfer Canceled or
// Aborted, and a paused one: a resume after the undocking sends nothing and
// its connection closes. The DCP network goes down while docked: the
// phone comes back after the undocking.
TEST_F(DepPlaybackProcess, DockingEndsARunningAndAPausedTransfer)
{
    auto listener = listen();
    playHeld(*listener, 0);
    send(MSG_DOCKED);
    sync(); // docked before the run goes on
    ASSERT_TRUE(pipe->Feed(files.file101, [&] { return daemon->LogHas("event content transfer thread stopped"); }));
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0); }));
    EXPECT_LT(listener->bytes(0).size(), files.event.size());
    ASSERT_TRUE(WaitUntil(20000, [&] {
        return daemon->LogHas("transfer thread stopped, status: RKDepEventContentStatus::Canceled") ||
               daemon->LogHas("transfer thread stopped, status: RKDepEventContentStatus::Aborted");
    })) << daemon->Log();
    EXPECT_TRUE(waitReceived(*life, MSG_ALLOW_ENCODE));

    send(MSG_UNDOCKED);
    sync();
    reconnect(Id::GetState);

    const size_t paused = playAndPause(*listener, 1, 1);
    send(MSG_DOCKED);
    sync(); // docked before the phone speaks again
    send(MSG_UNDOCKED);
    sync();
    reconnect(Id::ResumeEventContent);
    EXPECT_TRUE(WaitUntil(20000, [&] { return listener->closed(1); })) << "the paused connection stays";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(phone->count(Id::EventContent), 0u);
    EXPECT_EQ(listener->bytes(1).size(), paused);
    EXPECT_EQ(listener->connections(), 2u);
}

// A recording start ends a run Aborted; a request while recording is
// Aborted at once.
TEST_F(DepPlaybackProcess, RecordingStartEndsARunAborted)
{
    auto listener = listen();
    playHeld(*listener, 0);
    recStart("R-9");
    ASSERT_TRUE(phone->wait(Id::EventStarted)) << daemon->Log(); // the run was told to stop
    ASSERT_TRUE(pipe->Feed(files.file101, [&] { return phone->count(Id::EventContent) >= 1; }));
    EXPECT_EQ(waitContent(1), "ABC-123|4");
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0); }));
    EXPECT_TRUE(listener->bytes(0) == files.file100.substr(4000, 5000)) << listener->bytes(0).size();

    play(0, listener->port());
    EXPECT_EQ(waitContent(2), "ABC-123|4");
    EXPECT_TRUE(daemon->WaitLog("Could not transfer content while recording", 20000));
    EXPECT_EQ(listener->connections(), 1u);
}

// The shutdown while a run is under way (held at its second stream file):
// the run ends Aborted and is reported through the manager's engine before
// that goes, and the process ends as it should. The signal's clean-up
// bound is long here: the clean-up waits for the run, which waits for the
// test.
class DepShutdownProcess : public DepContentProcess {
protected:
    DepShutdownProcess() { signalCleanupMs = 30000; }
    void shutDownDuringARun(const std::function<void()> &shutDown, int exitCode)
    {
        auto listener = listen();
        playHeld(*listener, 0);
        shutDown();
        ASSERT_TRUE(daemon->WaitLog("Event playback stopped: shutting down", 20000)) << daemon->Log();
        ASSERT_TRUE(pipe->Feed(files.file101, [&] { return daemon->LogHas("content transfer thread stopped"); }));
        const int st = daemon->Wait(30000);
        const std::string log = daemon->Log();
        daemon.reset(); // ended: nothing left for the tear-down
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == exitCode) << st << log;
        EXPECT_NE(log.find("transfer thread stopped, status: RKDepEventContentStatus::Aborted"), std::string::npos)
            << log;
        EXPECT_NE(log.find("Successfully sent message: RKDepMessageId::EventContent"), std::string::npos) << log;
        EXPECT_EQ(log.find("depEngine->Send failure"), std::string::npos) << log;
        EXPECT_LT(log.find("Successfully sent message: RKDepMessageId::EventContent"), log.find("depMgrThread Done"))
            << log;
        ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(0); }));
        EXPECT_TRUE(listener->bytes(0) == files.file100.substr(4000, 5000)) << listener->bytes(0).size();
    }
};

TEST_F(DepShutdownProcess, SignalEndsARunAbortedAndReportsIt)
{
    shutDownDuringARun([&] { daemon->Signal(SIGTERM); }, SIGTERM);
}

// On the power-down message the phone, on its TCP link, is told before the
// camera lets the link go: the run's end (Aborted), then the power-down.
TEST_F(DepShutdownProcess, PowerDownEndsARunAbortedAndReportsIt)
{
    shutDownDuringARun([&] { send(MSG_PWR_DOWN); }, 0);
    ASSERT_TRUE(phone->waitClosed());
    EXPECT_EQ(phone->count(Id::EventContent), 1u);
    EXPECT_EQ(content(1), "ABC-123|4");
    EXPECT_EQ(phone->count(Id::PoweringDown), 1u);
    EXPECT_EQ(phone->status(Id::PoweringDown), 1);
    const std::vector<int> ids = phone->ids();
    const auto runEnd = std::find(ids.begin(), ids.end(), static_cast<int>(Id::EventContent));
    const auto down = std::find(ids.begin(), ids.end(), static_cast<int>(Id::PoweringDown));
    EXPECT_TRUE(runEnd < down);
}

// A stream file that is missing or shorter than the event says ends the
// run Aborted after the bytes of the files before it: a short one with
// the "File read error" alert, a missing one without; nothing of the
// failing file or of a later one is sent.
TEST_F(DepPlaybackProcess, MissingOrShortStreamFileEndsTheRunAborted)
{
    const struct {
        const char *what;
        const char *file;   // the stream file replaced
        int size;           // its new size, -1: removed
        std::string sent;   // what the phone receives
        std::string error;  // the camera's error line
        bool alert;
    } cases[] = {
        {"second missing", "/mnt/zel/101.ts", -1, files.file100.substr(4000, 5000), "Could not open stream file: 101",
         false},
        {"second one byte short", "/mnt/zel/101.ts", 2499, files.file100.substr(4000, 5000),
         "Could not read in file contents: size: 2500", true},
        {"first one byte short", "/mnt/zel/100.ts", 8999, "", "Could not read in file contents: size: 5000", true},
    };
    auto listener = listen();
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile("/mnt/zel/100.ts", files.file100);
        writeFile("/mnt/zel/101.ts", files.file101);
        const std::string original = readFile(c.file);
        if (c.size < 0)
            ASSERT_EQ(unlink(rootPath(c.file).c_str()), 0);
        else
            writeFile(c.file, original.substr(0, static_cast<size_t>(c.size)));
        const size_t alerts = phone->count(Id::Alert);
        play(0, listener->port());
        EXPECT_EQ(waitContent(n + 1), "ABC-123|4");
        ASSERT_TRUE(WaitUntil(20000, [&] { return listener->closed(n); })) << daemon->Log();
        EXPECT_TRUE(listener->bytes(n) == c.sent) << listener->bytes(n).size();
        EXPECT_TRUE(daemon->WaitLog(c.error, 20000)) << daemon->Log();
        if (c.alert) {
            ASSERT_TRUE(phone->wait(Id::Alert, alerts + 1)) << daemon->Log();
            EXPECT_EQ(phone->xml(Id::Alert, alerts + 1), alertDoc("File read error"));
        }
        const size_t states = phone->count(Id::StateReport);
        ASSERT_TRUE(phone->send(Id::GetState)); // a marker behind a stray alert
        ASSERT_TRUE(phone->wait(Id::StateReport, states + 1)) << daemon->Log();
        EXPECT_EQ(phone->count(Id::Alert), alerts + (c.alert ? 1 : 0));
        ++n;
    }
    EXPECT_EQ(phone->count(Id::EventContent), n);
    EXPECT_EQ(listener->connections(), n);
}

// The phone at 10.0.0.7 asks for port 5000: the element's address travels
// with the last octet first.
TEST_F(DepPlaybackProcess, LiveStreamingStopsThenStartsWithTheTarget)
{
    const dcp::ByteVector target = {0x07, 0x00, 0x00, 0x0A, 0x13, 0x88};
    dcp::ByteVector encoded;
    dcp::IpAddrPortElement(inet_addr("10.0.0.7"), 5000).Encode(encoded);
    ASSERT_EQ(encoded, target);
    const size_t stops = received(*media, MSG_STOP_LIVE_STREAMING);
    ASSERT_TRUE(phone->sendPayload(Id::StartLiveStreaming, target));
    ASSERT_TRUE(phone->wait(Id::LiveStreamingStarted)) << daemon->Log();
    EXPECT_EQ(phone->payload(Id::LiveStreamingStarted), target);
    ASSERT_TRUE(waitReceived(*media, MSG_START_LIVE_STREAMING));
    std::vector<int> ids;
    std::vector<uint8_t> start;
    for (const auto &m : media->Received()) {
        ids.push_back(m.id);
        if (m.id == MSG_START_LIVE_STREAMING)
            start = m.payload;
    }
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(std::vector<int>(ids.end() - 2, ids.end()),
              (std::vector<int>{MSG_STOP_LIVE_STREAMING, MSG_START_LIVE_STREAMING}));
    EXPECT_EQ(received(*media, MSG_STOP_LIVE_STREAMING), stops + 1);
    std::vector<uint8_t> expected(23, 0);
    memcpy(expected.data(), "10.0.0.7", 8);
    expected[20] = 0x88;
    expected[21] = 0x13;
    expected[22] = 1;
    EXPECT_EQ(start, expected);

    ASSERT_TRUE(phone->send(Id::StopLiveStreaming));
    ASSERT_TRUE(phone->wait(Id::LiveStreamingStopped));
    EXPECT_EQ(phone->status(Id::LiveStreamingStopped), 3);
    EXPECT_TRUE(waitReceived(*media, MSG_STOP_LIVE_STREAMING, stops + 2));
}

// A playback target that never answers the connect holds the receive
// thread only up to the bound: the request is answered Aborted, and the
// phone's next request right behind it is answered.
TEST_F(DepPlaybackProcess, ConnectToASilentTargetIsBounded)
{
    SilentTarget silent(kPhoneAddress, link->Socket(SOCK_STREAM), link->Socket(SOCK_STREAM));
    const auto asked = Clock::now();
    play(0, silent.port());
    ASSERT_TRUE(phone->send(Id::GetState));
    ASSERT_TRUE(phone->wait(Id::StateReport, 1, 20000)) << daemon->Log();
    const auto answered = Clock::now();
    EXPECT_EQ(content(1), "ABC-123|4");
    EXPECT_TRUE(daemon->LogHas("Could not connect to remote TCP socket: address: 169.254.20.2, port: " +
                               std::to_string(silent.port()) + ", errno: Connection timed out(110)"))
        << daemon->Log();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count();
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 9000);
}

} // namespace
