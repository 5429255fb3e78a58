// The companion-app manager's XML documents and the preference change, in
// process: the phone's side is a send hook that records every document,
// the camera processes are fake processes, the configuration file and the
// microcontroller journal live under a temporary root.
#include "camcore.h"
#include "dep_mgr.h"
#include "fakeproc/fakeproc.h"
#include "peerlink.h"
#include "peerlink_env.h"
#include "dep_documents.h"
#include "dep_event_files.h"
#include "playback_listener.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using peerlinktest::alertDoc;
using peerlinktest::kDescription;
using Id = dcp::RKDepMessageId;
using Report = dcp::RKDepReportStatus;
using zeltest::FakeProc;

// Paths are written as the camera sees them. The TempRoot helpers (write, read, exists, file)
// place them under the temporary root, while log texts carry them without it, as the "Could not
// open config file: /var/zel/currentConfig/config.xml" check expects.
const char *const kConfig = "/var/zel/currentConfig/config.xml";
const char *const kConfigBin = "/var/zel/currentConfig/config.bin";
const char *const kJournal = "/run/camcore/journal";

// Each part serves a check. The three eti entries have visible false, true and no attribute at
// all. The first officer has no Name, so a lookup has to pass over it. jdoe is the officer of the
// record, and asmith is there to show that another officer's preferences stay untouched. Tests
// compare whole texts, so the white space matters too.
const std::string kConfigText = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                "<Config>\n"
                                "  <DepartmentInfo>\n"
                                "    <etl>\n"
                                "      <eti id=\"1\" visible=\"false\">Traffic</eti>\n"
                                "      <eti id=\"2\" visible=\"true\">Arrest</eti>\n"
                                "      <eti id=\"3\">Other</eti>\n"
                                "    </etl>\n"
                                "  </DepartmentInfo>\n"
                                "  <OfficerList>\n"
                                "    <Officer><Badge>1</Badge></Officer>\n"
                                "    <Officer><Name>jdoe</Name><Preferences><DisplaySettings>"
                                "<DisplayBrightness>1</DisplayBrightness><AutoAdjust>false</AutoAdjust>"
                                "</DisplaySettings><AudioSettings><Beep>0</Beep></AudioSettings>"
                                "<AlertType>0</AlertType><HotspotMode>1</HotspotMode></Preferences></Officer>\n"
                                "    <Officer><Name>asmith</Name><Preferences><DisplaySettings>"
                                "<DisplayBrightness>2</DisplayBrightness><AutoAdjust>false</AutoAdjust>"
                                "</DisplaySettings><AudioSettings><Beep>0</Beep></AudioSettings>"
                                "<AlertType>0</AlertType></Preferences></Officer>\n"
                                "  </OfficerList>\n"
                                "</Config>\n";

// Takes raw fragments, so a test can drop, misspell or add single elements. An empty argument
// gives an empty section, not a missing one: prefsDoc(d + a, "", ...) therefore tests a missing
// Beep, while a missing AudioSettings needs a document written out by hand.
std::string prefsDoc(const std::string &display, const std::string &audio, const std::string &rest)
{
    return "<SetPreferences><Preferences><DisplaySettings>" + display + "</DisplaySettings><AudioSettings>" + audio +
           "</AudioSettings>" + rest + "</Preferences></SetPreferences>";
}

// Only the number of the REID shows in the file name: the expected errors below pair R-1 with
// /var/zel/tick1-tick1.xml, and ABC-123 is stored as tick123-tick123.xml.
std::string descriptionPathOf(const std::string &reid)
{
    return DepMgr::descriptionPath(reid);
}

// Drives DepMgr on the test's own thread: receive() hands it a decoded message, and what it
// answers arrives in the send hook, which turns it into text in sent. Messages to other camera
// processes are read back from the fake ones with received(). Outside the playback tests an answer
// is there as soon as receive() returns, so nothing has to wait for it.
class DepReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reports print this time as Unix seconds, so expected documents can spell out
        // 1700000000, and 1700000042 after an advance of 42 seconds.
        clock.SetWallTime(zel::Clock::Wall::time_point(std::chrono::seconds(1700000000)));
        zel::SetClock(&clock);
        root.write("/var/lastPairedPhone.txt", "phone-A");
        root.write(kConfig, kConfigText);
        root.write(kConfigBin, "bin");
        // make_unique zeroes the record, so fields not set below, such as covertMode, start at 0.
        cfg = std::make_unique<configParams_t>();
        strcpy(cfg->cameraUid, "CAM-0001");
        // Holds the characters XML has to escape, so the camera information must show &lt;, &gt;,
        // &amp; and &quot; in their places.
        strcpy(cfg->deviceId, "Unit <7> & \"Co\"");
        strcpy(cfg->serialNumber, "SN42");
        strcpy(cfg->officerId, "jdoe");
        strcpy(cfg->softwareVersion, "2.1.0");
        strcpy(cfg->agencyName, "Metro PD");
        cfg->displayBrightness = 3;
        cfg->autoAdjust = 1;
        cfg->beepSetting = 2;
        cfg->alertMode = 0xffffffffu; // reported signed
        cfg->snapshotsAllowed = 1;
        mgr.initForTest(cfg.get());
        mgr.setSupportContact("https://help.invalid/?a=1&b=2", "555-0100");
        // Flattens each element type to a string, so tests can compare with plain text. A message
        // without an element, or with one of a type not listed here, is recorded with an empty
        // text, because every cast then gives null.
        mgr.setSendHook([this](Id id, std::unique_ptr<dcp::DataElement> e) {
            std::string text;
            if (auto *xml = dynamic_cast<dcp::XmlElement *>(e.get()))
                text = xml->text;
            // Serves both thumbnails and file contents: "ABC-123|JPEG-101" for a thumbnail,
            // "/mnt/zel/100.ts|TS-DATA" for a file.
            if (auto *file = dynamic_cast<dcp::FileContentElement *>(e.get()))
                text = file->fileName + "|" + std::string(file->content.begin(), file->content.end());
            // The playback tests compare these numbers: 1 for a completed run, 2 canceled, 3
            // paused, 4 aborted. "ABC-123|4" is thus an aborted run of event ABC-123.
            if (auto *c = dynamic_cast<dcp::RKDepEventContentElement *>(e.get()))
                text = c->reid + "|" + std::to_string(static_cast<int>(c->status));
            // The address is printed as the raw 32-bit value in network byte order, so it has to
            // be compared with what inet_addr gives, not with dotted text.
            if (auto *a = dynamic_cast<dcp::IpAddrPortElement *>(e.get()))
                text = std::to_string(a->address) + ":" + std::to_string(a->port);
            // Playback reports its status from the transfer thread while the test thread may be
            // reading, so the list is locked here. While a run may be under way, read it through
            // contentStatuses(), which takes the same lock.
            std::lock_guard<std::mutex> g(sentLock);
            sent.emplace_back(id, text);
            return dcp::Status::Success;
        });
    }
    // The clock is installed for the whole process but belongs to the fixture, so it has to be
    // taken out before the fixture is destroyed. This covers the virtual clocks of the derived
    // fixtures as well.
    void TearDown() override { zel::SetClock(nullptr); }

    // Without an element this stands for a message with no payload, such as GetState. The call
    // returns once the manager has handled the message, and it blocks as long as the handling
    // does, which is why some playback tests call it from a second thread.
    void receive(Id id, std::unique_ptr<dcp::DataElement> e = nullptr)
    {
        dcp::ReceiveInfo<Id> info;
        info.messageId = id;
        info.protocolVersion = dcp::ProtocolVersion::v1;
        info.srcDeviceType = 0x6001;
        info.srcUID = 1;
        mgr.handleMessage(info, std::move(e));
    }
    // Connects as phone-A, the uid SetUp stored as the last paired phone. Whatever the connection
    // itself sent is dropped, so only() counts just what a test provokes afterwards. A failed
    // ASSERT leaves this helper only, not the calling test.
    void connect()
    {
        mgr.overridePairing(true);
        receive(Id::ConnectionRequest, std::make_unique<dcp::XmlElement>("<r><uid>phone-A</uid></r>"));
        ASSERT_TRUE(mgr.connected());
        sent.clear();
    }
    void setPreferences(const std::string &doc) { receive(Id::SetPreferences, std::make_unique<dcp::XmlElement>(doc)); }
    // The single document sent since the last clear, with its id checked.
    std::string only(Id id)
    {
        // ASSERT macros need a function returning void, so a wrong count is recorded as a failure
        // and an empty text returned. That keeps sent[0] from being read when nothing was sent.
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1)
            return "";
        EXPECT_EQ(sent[0].first, id);
        return sent[0].second;
    }
    // Until something is journaled the file may not exist; that reads as empty, so a search in it
    // simply finds nothing.
    std::string journal() const { return root.exists(kJournal) ? root.read(kJournal) : ""; }
    // Ids a fake process received, after a ping behind them arrived.
    static std::vector<int> received(FakeProc &p)
    {
        // A ping sent now arrives behind everything this process sent to the fake earlier, so once
        // the number of pings has grown, the list is complete. That also makes "received nothing"
        // a firm result and not a matter of timing. Pings of earlier calls are still in the list,
        // hence the comparison with the count before.
        auto pings = [&] {
            size_t n = 0;
            for (const auto &m : p.Received())
                n += m.id == MSG_PING;
            return n;
        };
        const size_t before = pings();
        EXPECT_EQ(send_msg(p.name().c_str(), MSG_PING, nullptr, 0), 0);
        EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return pings() > before; }));
        std::vector<int> ids;
        // The list is never reset: it holds all messages since the fake process started. A later
        // call expecting size 1 therefore means that nothing new came since the first message.
        for (const auto &m : p.Received())
            if (m.id != MSG_PING)
                ids.push_back(m.id);
        return ids;
    }

    zel::ManualClock clock;
    // Declared ahead of the fake processes and the manager, so it exists before them and is
    // destroyed after them.
    zeltest::TempRoot root;
    FakeProc mediacore{"mediacore"};
    FakeProc radiolink{"radiolink"};
    // The manager keeps working on this very record: a test that sets covertMode here sees it in
    // the next state report, and received preferences show up in it. It is declared before mgr so
    // that it outlives the manager.
    std::unique_ptr<configParams_t> cfg;
    DepMgr mgr;
    std::mutex sentLock;
    std::vector<std::pair<Id, std::string>> sent;
};

TEST_F(DepReports, CameraInfoIsAnsweredUnconnectedWithEscapedValues)
{
    receive(Id::GetCameraInfo);
    EXPECT_EQ(only(Id::CameraInfoReport), "<zel.info>\n"
                                          "  <camera-uid>CAM-0001</camera-uid>\n"
                                          "  <friendly-name>Unit &lt;7&gt; &amp; &quot;Co&quot;</friendly-name>\n"
                                          "  <serial>SN42</serial>\n"
                                          "  <model>KAVRO</model>\n"
                                          "  <paired-phone></paired-phone>\n"
                                          "  <officer>jdoe</officer>\n"
                                          "  <firmware-version>2.1.0</firmware-version>\n"
                                          "  <!-- Optional -->\n"
                                          "  <cust-svc-url>https://help.invalid/?a=1&amp;b=2</cust-svc-url>\n"
                                          "  <cust-svc-phone>555-0100</cust-svc-phone>\n"
                                          "</zel.info>\n");
    // The stop comes from the camera information request itself: the preference tests connect
    // without asking for it and find no such message at mediacore.
    EXPECT_EQ(received(mediacore), std::vector<int>{MSG_STOP_LIVE_STREAMING});

    connect();
    receive(Id::GetCameraInfo);
    // Before the connection the paired-phone element was empty although the paired-phone file
    // already held phone-A, so it names the connected phone only.
    EXPECT_NE(only(Id::CameraInfoReport).find("  <paired-phone>phone-A</paired-phone>\n"), std::string::npos);
}

TEST_F(DepReports, StateWithAndWithoutRecording)
{
    receive(Id::GetState); // not connected: nothing
    EXPECT_TRUE(sent.empty());
    connect();
    mgr.setStoragePercent(37);
    // The file ends in a line break, which must not reach the report: it shows 81 and nothing
    // more.
    root.write("/run/camcore/board/disp_battery_percent", "81\n");
    const std::string head = "<zel.state>\n"
                             "  <!-- Timestamp in Unix epoch time -->\n"
                             "  <state-ts>1700000000</state-ts>\n"
                             "  <officer>jdoe</officer>\n"
                             "  <agency>Metro PD</agency>\n"
                             "  <streaming allowed=\"true\" reason=\"\" />\n";
    const std::string tail = "  <battery pctRemaining=\"81\" />\n"
                             "  <memory pctUsed=\"37\" />\n"
                             "</zel.state>\n";
    receive(Id::GetState);
    EXPECT_EQ(only(Id::StateReport), head +
                                         "  <playback allowed=\"true\" reason=\"\" />\n"
                                         "  <record active=\"false\" />\n"
                                         "  <covert active=\"false\"/>\n" +
                                         tail);

    sent.clear();
    mgr.disablePlayback();
    // Set directly in the shared record, without telling the manager, so the report has to read
    // the value anew for each request.
    cfg->covertMode = 1;
    receive(Id::GetState);
    EXPECT_EQ(only(Id::StateReport), head +
                                         "  <playback allowed=\"false\" reason=\"Playback disabled\" />\n"
                                         "  <record active=\"false\" />\n"
                                         "  <covert active=\"true\"/>\n" +
                                         tail);

    // A recording wins over the playback switch.
    mgr.enablePlayback();
    mgr.sendEventStarted(Report::UserInitiated, "R-1");
    ASSERT_TRUE(mgr.recording());
    clock.Advance(std::chrono::seconds(42));
    // Drops what the recording start itself reported, so only() sees the state report alone.
    sent.clear();
    receive(Id::GetState);
    std::string expected = head +
                           "  <playback allowed=\"false\" reason=\"Recording in progress\" />\n"
                           "  <record active=\"true\" startTs=\"1700000000\" />\n"
                           "  <covert active=\"true\"/>\n" +
                           tail;
    // The text holds 1700000000 twice, and find gives the first, the time of the report in head.
    // That one moves on by 42 seconds, while startTs keeps the moment the recording began.
    expected.replace(expected.find("1700000000"), 10, "1700000042");
    EXPECT_EQ(only(Id::StateReport), expected);
}

// The record's alertMode 0xffffffff has to come out as -1, its value as a signed 32-bit number,
// and autoAdjust 1 as the word true.
TEST_F(DepReports, PreferenceReport)
{
    receive(Id::GetPreferences);
    EXPECT_TRUE(sent.empty());
    connect();
    receive(Id::GetPreferences);
    EXPECT_EQ(only(Id::PreferenceReport), peerlinktest::preferenceReport(3, true, 2, -1));
}

TEST_F(DepReports, ConfigurationShowsHiddenEntriesAndLeavesTheFile)
{
    zeltest::ZlogCapture log(true);
    receive(Id::GetConfiguration);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("GetConfiguration processed while NOT connected!!"));
    connect();
    receive(Id::GetConfiguration);
    const std::string report = only(Id::ConfigurationReport);
    // Entry 1 is hidden in the file and shown as visible here, while entry 3, which has no
    // attribute, is not given one. The etl section keeps the line breaks and indentation of the
    // file, which is why its closing tag meets the closing zel.config tag without a break.
    EXPECT_EQ(report, "<zel.config>\n"
                      "    <remote.config>\n"
                      "        <SnapshotsAllowed>true</SnapshotsAllowed>\n"
                      "    </remote.config>\n"
                      "<etl>\n"
                      "      <eti id=\"1\" visible=\"true\">Traffic</eti>\n"
                      "      <eti id=\"2\" visible=\"true\">Arrest</eti>\n"
                      "      <eti id=\"3\">Other</eti>\n"
                      "    </etl></zel.config>\n");
    // Making the entries visible concerns the report only; a change written back would show hidden
    // entries for good.
    EXPECT_EQ(root.read(kConfig), kConfigText);

    // Without a department section: the fixed part only.
    root.write(kConfig, "<Config><OfficerList/></Config>");
    sent.clear();
    receive(Id::GetConfiguration);
    EXPECT_EQ(only(Id::ConfigurationReport), "<zel.config>\n"
                                             "    <remote.config>\n"
                                             "        <SnapshotsAllowed>true</SnapshotsAllowed>\n"
                                             "    </remote.config>\n"
                                             "</zel.config>\n");

    // An empty file and one that breaks off give the same alert as a missing file, and neither is
    // repaired or replaced on the way.
    for (const char *bad : {"", "<Config><DepartmentInfo>"}) {
        SCOPED_TRACE(bad);
        root.write(kConfig, bad);
        sent.clear();
        receive(Id::GetConfiguration);
        EXPECT_EQ(only(Id::Alert), alertDoc("Cannot open config file"));
        EXPECT_EQ(root.read(kConfig), bad);
    }
    unlink(root.file(kConfig).c_str());
    sent.clear();
    receive(Id::GetConfiguration);
    EXPECT_EQ(only(Id::Alert), alertDoc("Cannot open config file"));
}

TEST_F(DepReports, PreferenceChangeReachesRecordMicrocontrollerAndFile)
{
    setPreferences(prefsDoc("<DisplayBrightness>5</DisplayBrightness><AutoAdjust>true</AutoAdjust>",
                            "<Beep>1</Beep>", "<AlertType>3</AlertType>"));
    EXPECT_TRUE(sent.empty()); // not connected: nothing changes
    EXPECT_EQ(cfg->displayBrightness, 3u);

    connect();
    // TRUE in capitals separates two paths: the record takes only the exact word true and so gets
    // 0, while the file receives the text just as the phone sent it.
    setPreferences(prefsDoc("<DisplayBrightness>5</DisplayBrightness><AutoAdjust>TRUE</AutoAdjust>",
                            "<Beep>1</Beep>", "<AlertType>3</AlertType><HotspotMode>2</HotspotMode>"));
    // The streamed text is evaluated only when the check fails, so sent[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(sent.empty()) << sent[0].second;
    EXPECT_EQ(cfg->displayBrightness, 5u);
    EXPECT_EQ(cfg->sensorLedBrightness, 5u); // none received: the display's
    EXPECT_EQ(cfg->autoAdjust, 0u);          // only "true" is true
    EXPECT_EQ(cfg->beepSetting, 1u);
    EXPECT_EQ(cfg->alertMode, 3u);
    EXPECT_NE(journal().find("zelSendSystemCommand 18 5"), std::string::npos) << journal();
    EXPECT_EQ(received(mediacore), std::vector<int>{MSG_SENSOR_LED_BRIGHTNESS_UPDATED});
    EXPECT_EQ(received(radiolink), std::vector<int>{MSG_WIFI_HOTSPOT_MODE});
    EXPECT_EQ(root.read("/var/hotspotMode.txt"), "2");

    const std::string file = root.read(kConfig);
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u);
    // One search covers all of jdoe's changed values in a row, so it also shows that the elements
    // kept their order and that HotspotMode was updated in place.
    EXPECT_NE(file.find("<Name>jdoe</Name><Preferences><DisplaySettings><DisplayBrightness>5</DisplayBrightness>"
                        "<AutoAdjust>TRUE</AutoAdjust></DisplaySettings><AudioSettings><Beep>1</Beep>"
                        "</AudioSettings><AlertType>3</AlertType><HotspotMode>2</HotspotMode>"),
              std::string::npos)
        << file;
    // Brightness 2 and false are asmith's own values. If the wrong officer or all officers had
    // been changed, they would read 5 and TRUE.
    EXPECT_NE(file.find("<Name>asmith</Name><Preferences><DisplaySettings><DisplayBrightness>2</DisplayBrightness>"
                        "<AutoAdjust>false</AutoAdjust>"),
              std::string::npos);
    EXPECT_NE(file.find("visible=\"false\">Traffic"), std::string::npos);
    // The binary form no longer matches the rewritten XML, so it has to be gone. The temporary
    // file checked next must not be left behind either.
    EXPECT_FALSE(root.exists(kConfigBin));
    EXPECT_FALSE(root.exists(std::string(kConfig) + ".tmp"));

    // Given separately, the sensor LED brightness goes to the record only;
    // without a hotspot mode, the mode, its file and the file's entry stay.
    setPreferences(prefsDoc("<DisplayBrightness>7</DisplayBrightness><SensorLedBrightness>2</SensorLedBrightness>"
                            "<AutoAdjust>true</AutoAdjust>",
                            "<Beep>x</Beep>", "<AlertType>1</AlertType>"));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(cfg->displayBrightness, 7u);
    EXPECT_EQ(cfg->sensorLedBrightness, 2u);
    EXPECT_EQ(cfg->autoAdjust, 1u);
    EXPECT_EQ(cfg->beepSetting, 0u); // not a number
    EXPECT_EQ(root.read("/var/hotspotMode.txt"), "2");
    // Still the one message of the first change, since received() counts from the start:
    // preferences without a hotspot mode tell radiolink nothing.
    EXPECT_EQ(received(radiolink).size(), 1u);
    EXPECT_NE(root.read(kConfig).find("<AlertType>1</AlertType><HotspotMode>2</HotspotMode>"), std::string::npos);
    EXPECT_EQ(root.read(kConfig).find("SensorLed"), std::string::npos);
}

// Received preferences missing an element: the alert names it and nothing
// changes anywhere.
TEST_F(DepReports, IncompletePreferencesChangeNothing)
{
    connect();
    // Two halves of a complete DisplaySettings section. The cases use d alone, a alone or both, so
    // that just the element named in the alert is missing.
    const std::string d = "<DisplayBrightness>5</DisplayBrightness>", a = "<AutoAdjust>true</AutoAdjust>";
    // The last case carries a usable HotspotMode but no AlertType. It shows that the whole
    // document is checked before any part is applied: no mode file may appear and radiolink may
    // hear nothing.
    const struct {
        std::string doc;
        const char *alert;
    } cases[] = {
        {"", "Could not parse received Preferences"},
        {"<SetPreferences><Preferences>", "Could not parse received Preferences"},
        {"<SetPreferences><Other/></SetPreferences>", "Could not parse received Preferences"},
        {"<SetPreferences><Preferences><AudioSettings><Beep>1</Beep></AudioSettings><AlertType>1</AlertType>"
         "</Preferences></SetPreferences>",
         "Could not parse received DisplaySettings"},
        {prefsDoc(a, "<Beep>1</Beep>", "<AlertType>1</AlertType>"), "Could not parse received DisplayBrightness"},
        {prefsDoc(d, "<Beep>1</Beep>", "<AlertType>1</AlertType>"), "Could not parse received AutoAdjust"},
        {"<S><Preferences><DisplaySettings>" + d + a + "</DisplaySettings><AlertType>1</AlertType></Preferences></S>",
         "Could not parse received AudioSettings"},
        {prefsDoc(d + a, "", "<AlertType>1</AlertType>"), "Could not parse received Beep"},
        {prefsDoc(d + a, "<Beep>1</Beep>", "<HotspotMode>3</HotspotMode>"), "Could not parse received AlertType"},
    };
    // All cases run against one fixture, with the record and the files checked after each, so a
    // change that slips through is caught at the document that made it. The journal and the fake
    // processes only accumulate, so one look after the loop is enough for them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        sent.clear();
        setPreferences(c.doc);
        EXPECT_EQ(only(Id::Alert), alertDoc(c.alert));
        EXPECT_EQ(cfg->displayBrightness, 3u);
        EXPECT_EQ(cfg->autoAdjust, 1u);
        EXPECT_EQ(root.read(kConfig), kConfigText);
        EXPECT_TRUE(root.exists(kConfigBin));
        EXPECT_FALSE(root.exists("/var/hotspotMode.txt"));
    }
    EXPECT_EQ(journal().find("zelSendSystemCommand 18"), std::string::npos);
    EXPECT_TRUE(received(mediacore).empty());
    EXPECT_TRUE(received(radiolink).empty());
}

// The configuration file lacking what the officer's entry needs: the record
// and the microcontroller already changed, the file and config.bin stay.
TEST_F(DepReports, IncompleteConfigurationFileStaysAsItWas)
{
    connect();
    // Leaves Officer, OfficerList and Config open, and end closes them again, so each case only
    // spells out what stands behind the officer's name.
    const std::string officer = "<Config><OfficerList><Officer><Name>jdoe</Name>";
    const std::string ds = "<DisplaySettings><DisplayBrightness>1</DisplayBrightness><AutoAdjust>1</AutoAdjust>"
                           "</DisplaySettings>";
    const std::string au = "<AudioSettings><Beep>0</Beep></AudioSettings>";
    const std::string end = "</Officer></OfficerList></Config>";
    const struct {
        std::string file;
        const char *alert;
    } cases[] = {
        {"not xml <", "Could not parse config file"},
        {"<Config><Other/></Config>", "Could not parse config file OfficerList"},
        {"<Config><OfficerList><Officer><Name>asmith</Name></Officer><Officer/></OfficerList></Config>",
         "Officer not found in config file"},
        {officer + end, "Could not parse config file Preferences"},
        {officer + "<Preferences>" + au + "<AlertType>0</AlertType></Preferences>" + end,
         "Could not parse config file DisplaySettings"},
        {officer + "<Preferences><DisplaySettings><AutoAdjust>1</AutoAdjust></DisplaySettings></Preferences>" + end,
         "Could not parse config file DisplayBrightness"},
        {officer + "<Preferences><DisplaySettings><DisplayBrightness>1</DisplayBrightness></DisplaySettings>"
                   "</Preferences>" +
             end,
         "Could not parse config file AutoAdjust"},
        {officer + "<Preferences>" + ds + "<AlertType>0</AlertType></Preferences>" + end,
         "Could not parse config file AudioSettings"},
        {officer + "<Preferences>" + ds + "<AudioSettings/><AlertType>0</AlertType></Preferences>" + end,
         "Could not parse config file Beep"},
        {officer + "<Preferences>" + ds + au + "</Preferences>" + end, "Could not parse config file AlertType"},
    };
    // Each case sends a brightness of its own, 11 for the first up to 20 for the tenth. The
    // journal keeps the earlier commands, so a repeated value could be found there without this
    // case having sent anything.
    int brightness = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        root.write(kConfig, c.file);
        sent.clear();
        ++brightness;
        setPreferences(prefsDoc("<DisplayBrightness>" + std::to_string(brightness) +
                                    "</DisplayBrightness><AutoAdjust>true</AutoAdjust>",
                                "<Beep>1</Beep>", "<AlertType>3</AlertType>"));
        EXPECT_EQ(only(Id::Alert), alertDoc(c.alert));
        EXPECT_EQ(cfg->displayBrightness, static_cast<uint32_t>(brightness));
        EXPECT_NE(journal().find("zelSendSystemCommand 18 " + std::to_string(brightness)), std::string::npos);
        EXPECT_EQ(root.read(kConfig), c.file);
        EXPECT_TRUE(root.exists(kConfigBin));
    }

    // An entry in the way of the temporary name: the file stays, and the
    // binary form goes as after a rewrite.
    zeltest::ZlogCapture log(true);
    root.write(kConfig, kConfigText);
    // A directory with something in it can neither be opened for writing nor removed like a file
    // or an empty directory, so the temporary name stays blocked.
    ASSERT_TRUE(zeltest::MakeDirs(root.file(std::string(kConfig) + ".tmp") + "/x"));
    sent.clear();
    setPreferences(prefsDoc("<DisplayBrightness>4</DisplayBrightness><AutoAdjust>true</AutoAdjust>", "<Beep>1</Beep>",
                            "<AlertType>3</AlertType>"));
    EXPECT_EQ(only(Id::Alert), alertDoc("Could not open config file for writing"));
    EXPECT_TRUE(log.contains("Could not open config file: /var/zel/currentConfig/config.xml for writing"));
    EXPECT_EQ(root.read(kConfig), kConfigText);
    EXPECT_FALSE(root.exists(kConfigBin));
}

// ------------------------------------------------------------ events

class DepEvents : public DepReports {
protected:
    void SetUp() override
    {
        // The base has to come first: it builds the record and sets up the manager that connect()
        // needs.
        DepReports::SetUp();
        // This is the description file of ABC-123. Its two stream files are written only by the
        // playback fixture, and tests of this fixture that need others write them themselves.
        root.write("/var/zel/tick123-tick123.xml", kDescription);
        connect();
    }
    void ask(Id id, const std::string &text) { receive(id, std::make_unique<dcp::StringElement>(text)); }
};

// Three stages: without a contents file an empty list is made up, with one its text goes out
// unchanged, and during a recording the line of that event is left out while the file's other
// lines stay as they are.
TEST_F(DepEvents, EventListLeavesOutTheRecordingInProgress)
{
    receive(Id::GetEventList);
    EXPECT_EQ(only(Id::EventList), "<zel.contents ConfigSource=\"TMX\">\n"
                                   "  <recording-events>\n"
                                   "  </recording-events>\n"
                                   "</zel.contents>\n");
    // The last entry carries a note of 300 characters, so its line has to come through whole even
    // though it is far longer than the others.
    const std::string list = "<?xml version=\"1.0\"?>\n"
                             "<zel.contents>\n"
                             "  <event reid=\"ABC-123\"/>\n"
                             "  <event reid=\"XYZ-124\"/>\n"
                             "  <event reid=\"ABC-125\" note=\"" +
                             std::string(300, 'n') + "\"/>\n</zel.contents>\n";
    root.write("/var/zel/zel-contents.xml", list);
    sent.clear();
    receive(Id::GetEventList);
    EXPECT_EQ(only(Id::EventList), list);

    mgr.sendEventStarted(Report::UserInitiated, "XYZ-124");
    sent.clear();
    receive(Id::GetEventList);
    std::string without = list;
    // 26 characters are the whole line of XYZ-124: two spaces, the 23 characters of the element
    // and the line break. Only that line may be missing from the answer.
    without.erase(without.find("  <event reid=\"XYZ"), 26);
    EXPECT_EQ(only(Id::EventList), without);
}

TEST_F(DepEvents, DescriptionByReid)
{
    ask(Id::GetEventDescription, "ABC-123");
    EXPECT_EQ(only(Id::EventDescription), kDescription);
    // One has no dash, one has two, one is well formed but has no file, and one is empty. The
    // phone gets the same alert for all four.
    for (const char *reid : {"ABC", "A-B-C", "ABC-999", ""}) {
        SCOPED_TRACE(reid);
        sent.clear();
        ask(Id::GetEventDescription, reid);
        EXPECT_EQ(only(Id::Alert), alertDoc("Could not open event description file"));
    }
}

// The abs offsets count through the whole event, the rel offsets lie within one stream file. File
// 100 plays its bytes 4000 to 9000, which are event bytes 0 to 5000. File 101 follows at 5000 and
// adds 2500, which gives the length 7500. Stop offsets are exclusive, and the names lose their
// ending.
TEST_F(DepEvents, StreamTableAndOffsets)
{
    ASSERT_TRUE(mgr.loadEventInfo("ABC-123"));
    const auto &t = mgr.streamTable();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].name, "100");
    EXPECT_EQ(t[0].absStartOffset, 0u);
    EXPECT_EQ(t[0].absStopOffset, 5000u);
    EXPECT_EQ(t[0].relStartOffset, 4000u);
    EXPECT_EQ(t[0].relStopOffset, 9000u);
    EXPECT_EQ(t[0].length, 5000u);
    EXPECT_EQ(t[1].name, "101");
    EXPECT_EQ(t[1].absStartOffset, 5000u);
    EXPECT_EQ(t[1].absStopOffset, 7500u);
    EXPECT_EQ(t[1].relStartOffset, 0u);
    EXPECT_EQ(t[1].relStopOffset, 2500u);
    EXPECT_EQ(mgr.eventLength(), 7500u);
    // Event byte 4999 is file byte 4000 + 4999 = 8999, the last one used of file 100, and 5000 is
    // already byte 0 of file 101. 7500 equals the length and is therefore past the end; the
    // largest 64-bit value must not wrap round into the table.
    const struct {
        uint64_t abs;
        bool found;
        uint32_t index;
        uint64_t offset;
    } cases[] = {{0, true, 0, 4000}, {4999, true, 0, 8999}, {5000, true, 1, 0}, {7499, true, 1, 2499},
                 {7500, false, 99, 99}, {~0ull, false, 99, 99}};
    for (const auto &c : cases) {
        // 99 occurs in no valid answer, so finding it afterwards shows that a failed lookup leaves
        // both outputs alone.
        uint32_t index = 99;
        uint64_t offset = 99;
        EXPECT_EQ(mgr.getEventOffset(c.abs, index, offset), c.found) << c.abs;
        EXPECT_EQ(index, c.index) << c.abs;
        EXPECT_EQ(offset, c.offset) << c.abs;
    }

    // The same REID again reads nothing.
    root.write("/var/zel/tick123-tick123.xml", "broken");
    // The file is unreadable as XML by now, so success and the old length can only come from the
    // table kept in memory.
    EXPECT_TRUE(mgr.loadEventInfo("ABC-123"));
    EXPECT_EQ(mgr.eventLength(), 7500u);

    // A file entry without its offsets ends the table before it.
    root.write("/var/zel/tick7-tick7.xml", "<e><video><streams><stream><file name=\"7.ts\" start-offset=\"0\" "
                                           "stop-offset=\"10\"/><file name=\"8.ts\" start-offset=\"0\"/>"
                                           "<file name=\"9.ts\" start-offset=\"0\" stop-offset=\"5\"/>"
                                           "</stream></streams></video></e>");
    // Entry 8.ts lacks its stop offset, so the complete entry 9.ts behind it is dropped as well,
    // and the length is that of 7.ts alone. Loading R-7 also replaces the remembered ABC-123,
    // which is why the last check of this test goes back to the broken file.
    ASSERT_TRUE(mgr.loadEventInfo("R-7"));
    EXPECT_EQ(mgr.streamTable().size(), 1u);
    EXPECT_EQ(mgr.eventLength(), 10u);

    zeltest::ZlogCapture log(true);
    // A null file means that none is written, for a REID without a number and for one whose file
    // is missing. R-4 has a stream entry but no offsets, so its table stays empty, and that counts
    // as a failure and not as an event of length 0.
    const struct {
        const char *reid;
        const char *file;
        const char *error;
    } bad[] = {
        {"ABC", nullptr, "Could not parse REID string: ABC"},
        {"R-1", nullptr, "Could not open or parse event description file: /var/zel/tick1-tick1.xml"},
        {"R-2", "<e><video>", "Could not open or parse event description file: /var/zel/tick2-tick2.xml"},
        {"R-3", "<e><video/></e>", "Could not find video stream information in event description file"},
        {"R-4", "<e><video><streams><stream><file name=\"a\"/></stream></streams></video></e>",
         "Could not load event info for REID: R-4"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.reid);
        if (b.file)
            root.write(descriptionPathOf(b.reid), b.file);
        EXPECT_FALSE(mgr.loadEventInfo(b.reid));
        EXPECT_TRUE(log.contains(b.error));
        // Nothing is remembered: the next request reads again.
        EXPECT_FALSE(mgr.loadEventInfo(b.reid));
    }
    EXPECT_TRUE(mgr.loadEventInfo("ABC-123") == false); // now broken on disk, read again
}

TEST_F(DepEvents, ThumbnailOfTheFirstFileThatHasOne)
{
    // The event's first file, 100, has no picture yet, so the one of the second is sent.
    root.write("/mnt/zel/101.jpg", "JPEG-101");
    ask(Id::GetEventThumbnail, "ABC-123");
    EXPECT_EQ(only(Id::EventThumbnail), "ABC-123|JPEG-101");

    // An existing but empty picture is chosen and then fails. The search does not go on to
    // 101.jpg, although that one is still there.
    root.write("/mnt/zel/100.jpg", "");
    sent.clear();
    ask(Id::GetEventThumbnail, "ABC-123");
    EXPECT_EQ(only(Id::Alert), alertDoc("Could not read in complete file"));

    for (const char *reid : {"ABC-999", "ABC"}) {
        sent.clear();
        ask(Id::GetEventThumbnail, reid);
        EXPECT_EQ(only(Id::Alert), alertDoc("No thumbnail found"));
    }
    unlink(root.file("/mnt/zel/100.jpg").c_str());
    unlink(root.file("/mnt/zel/101.jpg").c_str());
    sent.clear();
    ask(Id::GetEventThumbnail, "ABC-123");
    EXPECT_EQ(only(Id::Alert), alertDoc("No thumbnail found"));
}

TEST_F(DepEvents, OnlyOfferedFilesAreSent)
{
    root.write("/mnt/zel/100.ts", "TS-DATA");
    root.write("/var/zel/zel-contents.xml", "<c/>");
    root.write("/var/zel/other.xml", "x");
    root.write("/mnt/zel/sub/deep.ts", "x");
    root.write("/mnt/zel/empty.ts", "");
    // The link has a permitted name in a permitted directory but leads to the configuration file,
    // so the name alone must not decide.
    ASSERT_EQ(symlink(root.file(kConfig).c_str(), root.file("/mnt/zel/link.ts").c_str()), 0);
    // Offered are the .ts file directly in /mnt/zel, the contents list and the event description.
    // A path with ".." is refused even where it leads back to an offered file, as
    // /mnt/zel/../zel/100.ts does. An offered file that is empty passes the path check and fails
    // at reading, hence its different alert.
    const struct {
        const char *path;
        const char *answer; // file text, or the alert text
        bool ok;
    } cases[] = {
        {"/mnt/zel/100.ts", "TS-DATA", true},
        {"/var/zel/zel-contents.xml", "<c/>", true},
        {"/var/zel/tick123-tick123.xml", kDescription, true},
        {"/var/zel/currentConfig/config.xml", "Could not open file", false},
        {"/mnt/zel/../var/zel/currentConfig/config.xml", "Could not open file", false},
        {"/mnt/zel/../zel/100.ts", "Could not open file", false},
        {"mnt/zel/100.ts", "Could not open file", false},
        {"/var/zel/other.xml", "Could not open file", false},
        {"/mnt/zel/sub/deep.ts", "Could not open file", false},
        {"/mnt/zel/link.ts", "Could not open file", false},
        {"/mnt/zel/", "Could not open file", false},
        {"/mnt/zel/missing.ts", "Could not open file", false},
        {"/mnt/zel/empty.ts", "Could not read in complete file", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        sent.clear();
        ask(Id::GetFileContent, c.path);
        if (c.ok)
            EXPECT_EQ(only(Id::FileContent), std::string(c.path) + "|" + c.answer);
        else
            EXPECT_EQ(only(Id::Alert), alertDoc(c.answer));
    }
}

TEST_F(DepEvents, TagAnswersArePublishedOneRecordEach)
{
    FakeProc cardkeeper("cardkeeper");
    // Published messages reach only subscribed processes. The list belongs to this test process,
    // so it is emptied at the end; otherwise later tests would go on publishing to a fake process
    // that is gone.
    add_subscriber(MSG_REMOTE_EVT_TAG, "cardkeeper");
    auto report = std::make_unique<dcp::RKDepEventTagReportElement>();
    report->critical = true;
    // 41 characters against a field of 32, and each answer below has 200 characters, so both have
    // to be cut to size.
    report->reid = std::string(32, 'R') + "-overlong";
    for (const char *t : {"Q1", "Q2", "Q3"}) {
        dcp::EventTagAnswerElement a;
        a.tag = t;
        a.answer = std::string(200, 'a');
        report->answers.push_back(a);
    }
    receive(Id::SetEventDescription, std::move(report));
    receive(Id::SetEventDescription, std::make_unique<dcp::RKDepEventTagReportElement>()); // none: nothing
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(cardkeeper.WaitReceived(3));
    // Received() after a ping shows still just three messages, so the second report, which had no
    // answers, published nothing.
    EXPECT_EQ(received(cardkeeper).size(), 3u);
    const auto msgs = cardkeeper.Received();
    // The ping sent by received() lies behind the tag messages, so the indices 0 to 2 are the
    // three records in the order of the answers.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(msgs[i].id, MSG_REMOTE_EVT_TAG);
        ASSERT_EQ(msgs[i].payload.size(), sizeof(remoteEvtTag_t));
        remoteEvtTag_t tag;
        memcpy(&tag, msgs[i].payload.data(), sizeof tag);
        EXPECT_STREQ(tag.tag, ("Q" + std::to_string(i + 1)).c_str());
        // The answer keeps 127 characters and its terminator and can be read as a C string. The
        // REID fills its field completely, with no room for a terminator, so the next line reads
        // it by size.
        EXPECT_EQ(std::string(tag.answer), std::string(127, 'a'));
        EXPECT_EQ(std::string(tag.reid, sizeof tag.reid), std::string(32, 'R'));
        EXPECT_EQ(tag.critical, 1);
        // Only the third record is marked as the last, so the receiver can tell where the set of
        // answers ends.
        EXPECT_EQ(tag.last, i == 2 ? 1 : 0);
    }
    cleanSubscriptionList();
}

// ------------------------------------------------------------ playback

using Listener = peerlinktest::PlaybackListener;

// Plays the event to a listener on the loopback address. request() makes the manager connect to it
// and start a transfer thread, the bytes arrive in phone under the number of the connection, and
// the status arrives through the send hook. Bytes and status travel separately, so a test has to
// wait for each of them.
class DepPlayback : public DepEvents {
protected:
    void SetUp() override
    {
        DepEvents::SetUp();
        zel::SetClock(nullptr); // throttling sleeps for real
        root.write("/mnt/zel/100.ts", file100);
        root.write("/mnt/zel/101.ts", file101);
    }
    // The address is in network byte order and the port in host byte order, as the element holds
    // them. A refused request has its status recorded by the time this returns; an accepted one
    // goes on in the transfer thread.
    void request(uint64_t offset, uint16_t port, const std::string &reid = "ABC-123")
    {
        auto e = std::make_unique<dcp::RKDepGetEventContentElement>();
        e->reid = reid;
        e->offset = offset;
        e->target.address = htonl(INADDR_LOOPBACK);
        e->target.port = port;
        receive(Id::GetEventContent, std::move(e));
    }
    std::vector<std::string> contentStatuses()
    {
        std::lock_guard<std::mutex> g(sentLock);
        std::vector<std::string> out;
        for (const auto &m : sent)
            if (m.first == Id::EventContent)
                out.push_back(m.second);
        return out;
    }
    // Returns as soon as there are at least n statuses. Tests that must rule out further ones
    // compare the list or its size themselves.
    bool waitStatuses(size_t n)
    {
        return zeltest::WaitUntil(30000, [&] { return contentStatuses().size() >= n; });
    }

    Listener phone;
    peerlinktest::EventFiles files;
    const std::string &file100 = files.file100, &file101 = files.file101, &event = files.event;
};

TEST_F(DepPlayback, FromAnOffsetToTheEnd)
{
    // Event byte 4999 is the last one taken from file 100, so the transfer has to cross into file
    // 101 after a single byte: 1 + 2500 = 2501 bytes.
    request(4999, phone.port());
    ASSERT_TRUE(waitStatuses(1));
    EXPECT_EQ(contentStatuses(), std::vector<std::string>{"ABC-123|1"});
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0); }));
    EXPECT_EQ(phone.bytes(0), file100.substr(8999, 1) + file101.substr(0, 2500));
    EXPECT_EQ(phone.bytes(0).size(), 2501u);

    request(7499, phone.port());
    ASSERT_TRUE(waitStatuses(2));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(1); }));
    EXPECT_EQ(phone.bytes(1), file101.substr(2499, 1));

    // The total length, a start past it, an unknown event: Aborted at once.
    zeltest::ZlogCapture log(true);
    request(7500, phone.port());
    request(9000, phone.port());
    request(0, phone.port(), "ABC-999");
    // Read without waiting, because the three refusals are recorded before request() returns. The
    // connection count below stays at 2, so none of them got as far as connecting.
    EXPECT_EQ(contentStatuses(),
              (std::vector<std::string>{"ABC-123|1", "ABC-123|1", "ABC-123|4", "ABC-123|4", "ABC-999|4"}));
    EXPECT_TRUE(log.contains("Could not get event file offset: 7500"));
    EXPECT_EQ(phone.connections(), 2u);
}

TEST_F(DepPlayback, NobodyListeningIsAborted)
{
    // The port of a listener that has just been destroyed: it was valid a moment ago and nobody
    // answers there now, so the connect fails.
    uint16_t port;
    {
        Listener gone;
        port = gone.port();
    }
    zeltest::ZlogCapture log(true);
    request(0, port);
    EXPECT_EQ(contentStatuses(), std::vector<std::string>{"ABC-123|4"});
    EXPECT_TRUE(log.contains("Could not connect to remote TCP socket: address: 127.0.0.1"));
}

// Runs in 188-byte chunks with a 20 ms throttle on virtual time: after
// each chunk the run sleeps until the test passes the sleep, so a stop
// lands at a known byte.
class DepPlaybackStepped : public DepPlayback {
protected:
    void SetUp() override
    {
        DepPlayback::SetUp();
        // Has to follow the base SetUp, which takes any clock out again.
        zel::SetClock(&virtualClock);
        mgr.throttleEvent(1, 20, 188);
    }
    // Passes the run's sleep after its chunk n times: n more chunks sent.
    void step(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            // Time may move only once the run is asleep. Moved earlier, it would pass before the
            // sleep begins, and the run would still have its full 20 ms ahead.
            ASSERT_TRUE(virtualClock.WaitForSleepers(1, std::chrono::seconds(20)));
            virtualClock.Advance(std::chrono::milliseconds(20));
        }
    }
    // Passes every sleep until the n-th EventContent came.
    bool runToEnd(size_t n)
    {
        // Used where the number of chunks left does not matter. It moves the time only while a run
        // sleeps and ends with the status, not after a fixed number of steps.
        return zeltest::WaitUntil(30000, [&] {
            if (virtualClock.Sleepers() > 0)
                virtualClock.Advance(std::chrono::milliseconds(20));
            return contentStatuses().size() >= n;
        });
    }
    // Waits for at least n bytes and then asks for exactly n, so bytes too many fail as well as
    // bytes too few.
    bool receivedBytes(size_t connection, size_t n)
    {
        return zeltest::WaitUntil(30000, [&] { return phone.bytes(connection).size() >= n; }) &&
               phone.bytes(connection).size() == n;
    }
    zel::VirtualClock virtualClock;
};

// Paused in the middle of the first file (at its 1128th byte), resumed
// there.
TEST_F(DepPlaybackStepped, PauseAndResumeLeaveNoGapAndNoRepeat)
{
    request(0, phone.port());
    // The first chunk goes out before the first sleep, so five passed sleeps make six chunks, 6 *
    // 188 = 1128 bytes. The pause then arrives while the run is asleep after the sixth.
    step(5); // six chunks sent
    receive(Id::PauseEventContent);
    step(); // the run wakes to the pause
    ASSERT_TRUE(waitStatuses(1));
    EXPECT_EQ(contentStatuses(), std::vector<std::string>{"ABC-123|3"});
    EXPECT_TRUE(receivedBytes(0, 6 * 188));
    // A pause keeps the connection, and the resume goes on with it, which is why the listener
    // counts a single connection at the end.
    EXPECT_FALSE(phone.closed(0));

    receive(Id::ResumeEventContent);
    ASSERT_TRUE(runToEnd(2));
    EXPECT_EQ(contentStatuses()[1], "ABC-123|1");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0); }));
    // Compared inside EXPECT_TRUE so that a failure prints only the size and not thousands of
    // binary bytes.
    EXPECT_TRUE(phone.bytes(0) == event) << phone.bytes(0).size();
    EXPECT_EQ(phone.connections(), 1u);
}

TEST_F(DepPlaybackStepped, CancelWhilePausedSendsNothingAndTheNextRequestDropsTheSocket)
{
    request(0, phone.port());
    step(); // two chunks sent
    receive(Id::PauseEventContent);
    step();
    ASSERT_TRUE(waitStatuses(1));
    receive(Id::CancelEventContent);
    receive(Id::ResumeEventContent); // canceled: nothing to resume
    EXPECT_EQ(virtualClock.Sleepers(), 0u);
    // Canceling a paused transfer adds no status: the phone has already been told that the run
    // ended as paused. The connection stays open too, until the next request drops it.
    EXPECT_EQ(contentStatuses().size(), 1u);
    EXPECT_TRUE(receivedBytes(0, 376));
    EXPECT_FALSE(phone.closed(0));

    // No sleep, and a chunk far larger than the event, so the next run finishes without the test
    // moving the virtual time.
    mgr.throttleEvent(1, 0, 703120);
    request(5000, phone.port());
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0) && phone.closed(1); }));
    EXPECT_EQ(phone.bytes(1), file101.substr(0, 2500));
    ASSERT_TRUE(waitStatuses(2));
    EXPECT_EQ(contentStatuses()[1], "ABC-123|1");
    EXPECT_EQ(phone.bytes(0).size(), 376u);
}

// Docking ends a run Canceled (its socket shut), a recording start ends
// one Aborted; requests meanwhile are Aborted at once.
TEST_F(DepPlaybackStepped, DockingAndRecordingEndARun)
{
    request(0, phone.port());
    step();
    // The run is asleep after its second chunk, so it notices the docking only when the next step
    // wakes it, and it has sent 2 * 188 = 376 bytes.
    mgr.disablePlayback();
    step();
    ASSERT_TRUE(waitStatuses(1));
    EXPECT_EQ(contentStatuses()[0], "ABC-123|2");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0); }));
    EXPECT_EQ(phone.bytes(0).size(), 376u);
    zeltest::ZlogCapture log(true);
    request(0, phone.port());
    EXPECT_EQ(contentStatuses().back(), "ABC-123|4");
    EXPECT_TRUE(log.contains("Event playback disabled"));
    mgr.enablePlayback();

    request(0, phone.port());
    step();
    mgr.sendEventStarted(Report::UserInitiated, "R-9");
    step();
    // Three statuses by now: the docked run, the request refused while docked, and the run ended
    // by the recording.
    ASSERT_TRUE(waitStatuses(3));
    EXPECT_EQ(contentStatuses()[2], "ABC-123|4");
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(1); }));
    EXPECT_EQ(phone.bytes(1).size(), 376u);

    request(0, phone.port()); // while recording: at once
    EXPECT_EQ(contentStatuses().size(), 4u);
    EXPECT_EQ(contentStatuses()[3], "ABC-123|4");
    EXPECT_TRUE(log.contains("Could not transfer content while recording"));
    EXPECT_EQ(phone.connections(), 2u);
}

// Docking ends a paused transfer: its connection closes (at the latest
// when the phone asks to resume) and a resume after the undocking sends
// nothing. (A request still connecting when the camera docks:
// StopsWhileConnectingAreKept.)
TEST_F(DepPlaybackStepped, DockingEndsAPausedTransfer)
{
    request(0, phone.port());
    step();
    receive(Id::PauseEventContent);
    step();
    ASSERT_TRUE(waitStatuses(1));
    // Playback is enabled again before the resume arrives, so the switch alone would let the
    // transfer go on. Only a docking that has ended the paused transfer for good keeps it from
    // sending.
    mgr.disablePlayback();
    mgr.enablePlayback();
    receive(Id::ResumeEventContent);
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0); }));
    EXPECT_EQ(virtualClock.Sleepers(), 0u); // no run
    EXPECT_EQ(contentStatuses(), std::vector<std::string>{"ABC-123|3"});
    EXPECT_EQ(phone.bytes(0).size(), 376u);
}

// Holds every transfer thread run before it takes the transfer lock while
// closed, and counts the runs that came to it.
class RunGate {
public:
    void close()
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = true;
    }
    void open()
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // The transfer thread's side.
    void enter()
    {
        // The arrival is counted before the wait, so waitArrived() can see a run that is being
        // held. Both sides wait on the same condition variable, the test for arrivals and the run
        // for the opening, hence notify_all throughout.
        std::unique_lock<std::mutex> g(lock_);
        ++arrived_;
        changed_.notify_all();
        // With the gate open this returns at once, but the run has been counted all the same.
        changed_.wait(g, [this] { return !held_; });
    }
    bool waitArrived(size_t n)
    {
        // Arrivals are never reset, so callers pass the total number of runs so far, including
        // those that went through an open gate.
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(20), [&] { return arrived_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    size_t arrived_ = 0;
};

// A cancel, a pause, a recording start or a docking that comes after a
// run's start but before its thread takes the transfer lock is kept: the
// run sends nothing and ends with that status, and the paused one resumes
// from the first byte on the same connection.
TEST_F(DepPlayback, StopsBetweenTheStartAndTheRunAreKept)
{
    // The hook holds its own share of the gate, because the manager keeps the hook beyond the end
    // of the test body.
    auto gate = std::make_shared<RunGate>();
    mgr.setTransferStartHook([gate] { gate->enter(); });
    struct Opener {
        std::shared_ptr<RunGate> gate;
        ~Opener() { gate->open(); } // a failed step leaves no run held
    } opener{gate};
    // undo puts the manager back into a state that accepts requests, so the next case does not
    // inherit the recording or the docking.
    const struct {
        const char *what;
        std::function<void()> stop, undo;
        const char *status;
    } cases[] = {
        {"cancel", [&] { receive(Id::CancelEventContent); }, [] {}, "ABC-123|2"},
        {"pause", [&] { receive(Id::PauseEventContent); }, [] {}, "ABC-123|3"},
        {"recording start", [&] { mgr.sendEventStarted(Report::UserInitiated, "R-9"); },
         [&] { mgr.sendEventStopped(Report::UserInitiated); }, "ABC-123|4"},
        {"docking", [&] { mgr.disablePlayback(); }, [&] { mgr.enablePlayback(); }, "ABC-123|2"},
    };
    size_t connection = 0, runs = 0, statuses = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gate->close();
        request(0, phone.port());
        // A refusal would show as a new status at once. Checked first, it gives a clear message in
        // place of a long wait for a run that never arrives.
        ASSERT_EQ(contentStatuses().size(), statuses) << "the request was refused";
        ASSERT_TRUE(gate->waitArrived(++runs)); // started, the lock not yet taken
        c.stop();
        gate->open();
        ASSERT_TRUE(waitStatuses(++statuses));
        EXPECT_EQ(contentStatuses().back(), c.status);
        if (std::string(c.status) == "ABC-123|3") {
            EXPECT_EQ(phone.settledSize(connection), 0u);
            EXPECT_FALSE(phone.closed(connection));
            receive(Id::ResumeEventContent);
            // The resume starts a second thread, which passes the open gate and is counted there.
            // The connection number does not grow, because the resumed run uses the same one.
            ++runs;
            ASSERT_TRUE(waitStatuses(++statuses));
            EXPECT_EQ(contentStatuses().back(), "ABC-123|1");
            ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(connection); }));
            EXPECT_TRUE(phone.bytes(connection) == event) << phone.bytes(connection).size();
        } else {
            ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(connection); }));
            EXPECT_EQ(phone.bytes(connection).size(), 0u);
        }
        c.undo();
        ++connection;
    }
    EXPECT_EQ(phone.connections(), connection);
}

// The tests wait for these log lines to learn that another thread has reached a certain point.
// They have to match the manager's texts; if the wording there changes, the waits run into their
// time limit.
const char *const kWaitingForRun = "Waiting for the event content transfer thread to end";
const char *const kShuttingDown = "Event playback stopped: shutting down";
const char *const kRefusedShuttingDown = "Event playback refused: shutting down";

// One transfer thread at a time: a request or a resume that comes after a
// run was started, but before its thread took the transfer, waits for
// that run to end with its own status (a cancel or pause that came first
// included), then starts its own.
TEST_F(DepPlayback, ARunStartedEndsBeforeTheNextOneStarts)
{
    // Holds the first run between its start and its taking of the transfer, which leaves time for
    // the second request or resume to arrive there.
    auto gate = std::make_shared<RunGate>();
    mgr.setTransferStartHook([gate] { gate->enter(); });
    struct Opener {
        std::shared_ptr<RunGate> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    zeltest::ZlogCapture log(true);
    const struct {
        const char *what;
        std::function<void()> stop; // before the first run is under way
        bool resume;                // then a resume, else a request from 4999
        const char *first;          // the first run's status
        bool firstSendsAll;
    } cases[] = {
        {"request", [] {}, false, "ABC-123|1", true},
        {"cancel, request", [&] { receive(Id::CancelEventContent); }, false, "ABC-123|2", false},
        {"pause, request", [&] { receive(Id::PauseEventContent); }, false, "ABC-123|3", false},
        {"pause, resume", [&] { receive(Id::PauseEventContent); }, true, "ABC-123|3", false},
    };
    size_t connection = 0, runs = 0, statuses = 0, waits = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gate->close();
        request(0, phone.port());
        ASSERT_TRUE(gate->waitArrived(++runs));
        c.stop();
        // The second call blocks until the first run has ended, and that run is held until this
        // thread opens the gate. Made on this thread, the call would wait for ever.
        std::thread second([&] {
            if (c.resume)
                receive(Id::ResumeEventContent);
            else
                request(4999, phone.port());
        });
        // The second waits for the first run, which is still held.
        EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.count(kWaitingForRun) > waits; }));
        // The log is not cleared between cases, so each case waits for one more line than the
        // cases before it produced.
        ++waits;
        EXPECT_EQ(contentStatuses().size(), statuses);
        gate->open();
        second.join();
        ++runs;
        ASSERT_TRUE(waitStatuses(statuses += 2));
        const auto got = contentStatuses();
        EXPECT_EQ(got[statuses - 2], c.first);
        EXPECT_EQ(got[statuses - 1], "ABC-123|1");
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(connection); }));
        if (c.resume) {
            // The same connection, from its first byte.
            EXPECT_TRUE(phone.bytes(connection) == event) << phone.bytes(connection).size();
            ++connection;
        } else {
            // Nothing stopped the plain first request, so its run sends all 7500 bytes before the
            // second begins. After a cancel or a pause the first run sends none, and its
            // connection closes while the second request gets one of its own.
            EXPECT_EQ(phone.bytes(connection).size(), c.firstSendsAll ? event.size() : 0u);
            ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(connection + 1); }));
            EXPECT_EQ(phone.bytes(connection + 1), file100.substr(8999, 1) + file101.substr(0, 2500));
            connection += 2;
        }
        // Both runs of this case have to be counted before the next case closes the gate, or its
        // wait for an arrival could be met by the wrong run.
        EXPECT_TRUE(gate->waitArrived(runs));
    }
    EXPECT_EQ(phone.connections(), connection);
}

// The shutdown waits for a transfer thread that was started but has not
// yet taken the transfer: that run ends Aborted without a byte and is
// reported before cleanup returns. A request once the shutdown began is
// answered Aborted at once.
TEST_F(DepPlayback, ShutdownRefusesNewRunsAndWaitsForAStartedOne)
{
    auto gate = std::make_shared<RunGate>();
    mgr.setTransferStartHook([gate] { gate->enter(); });
    struct Opener {
        std::shared_ptr<RunGate> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    zeltest::ZlogCapture log(true);
    gate->close();
    request(0, phone.port());
    ASSERT_TRUE(gate->waitArrived(1));

    // Taken on the closing thread right after cleanup() returns, so it tells whether the held run
    // was reported before that moment or only later.
    std::atomic<size_t> reportedAtReturn{0};
    std::thread closer([&] {
        mgr.cleanup();
        reportedAtReturn = contentStatuses().size();
    });
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.contains(kShuttingDown); }));
    // This request comes after the first but is answered first: the earlier run is still held at
    // the gate, so the list has just this one entry.
    request(4999, phone.port());
    EXPECT_EQ(contentStatuses(), std::vector<std::string>{"ABC-123|4"});
    EXPECT_TRUE(log.contains(kRefusedShuttingDown));
    gate->open();
    closer.join();
    // One status for the refused request and one for the held run, which cleanup() therefore
    // waited for.
    EXPECT_EQ(reportedAtReturn.load(), 2u);
    EXPECT_EQ(contentStatuses(), (std::vector<std::string>{"ABC-123|4", "ABC-123|4"}));
    EXPECT_TRUE(log.contains("transfer thread stopped, status: RKDepEventContentStatus::Aborted"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(0); }));
    EXPECT_EQ(phone.bytes(0).size(), 0u);
    EXPECT_EQ(phone.connections(), 1u);
}

// A stop that comes while a run is under way ends it with the stop's own
// status, never Completed. The run is held in the middle: the event's
// second stream file is a pipe, so the run sends the first file's 5000
// bytes and then waits opening the second until the test feeds it, with
// the stop in.
TEST_F(DepPlayback, RunsCutShortEndWithTheStopsStatus)
{
    // Takes the place of the ordinary 101.ts that SetUp wrote. Feed() must have written or found
    // the run ended before the next case uses the pipe again.
    const peerlinktest::PipedStreamFile second(root.file("/mnt/zel/101.ts"));
    ASSERT_TRUE(second.ok());
    // Lets the run go on once the stop is in; done once it ended.
    auto feedSecond = [&](size_t statuses) {
        EXPECT_TRUE(second.Feed(file101, [&] { return contentStatuses().size() > statuses; }));
    };
    zeltest::ZlogCapture log(true);
    std::thread closer;
    std::atomic<size_t> reportedAtReturn{0};
    const struct {
        const char *what;
        std::function<void()> stop, undo;
        const char *status;
    } cases[] = {
        {"cancel", [&] { receive(Id::CancelEventContent); }, [] {}, "ABC-123|2"},
        {"recording start", [&] { mgr.sendEventStarted(Report::UserInitiated, "R-9"); },
         [&] { mgr.sendEventStopped(Report::UserInitiated); }, "ABC-123|4"},
        {"docking", [&] { mgr.disablePlayback(); }, [&] { mgr.enablePlayback(); }, "ABC-123|2"},
        // Last: nothing starts after it. Cleanup waits for the run, so it
        // runs beside the test until it has stopped the run.
        {"shutdown",
         [&] {
             // cleanup() blocks until the run held at the pipe has ended, so it needs a thread of
             // its own. The wait for its log line makes sure that the stop is in before the pipe
             // is fed.
             closer = std::thread([&] {
                 mgr.cleanup();
                 reportedAtReturn = contentStatuses().size();
             });
             EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.contains(kShuttingDown); }));
         },
         [&] {
             closer.join();
             EXPECT_EQ(reportedAtReturn.load(), contentStatuses().size()); // reported before cleanup returned
         },
         "ABC-123|4"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        request(0, phone.port());
        // 5000 bytes are the whole share of the first file, so the run has nothing more to send
        // until it gets the pipe open.
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.bytes(n).size() == 5000; }));
        c.stop();
        // The pipe has to be fed before undo: the shutdown's undo joins the thread in cleanup(),
        // which waits for this very run.
        feedSecond(n);
        c.undo();
        ASSERT_TRUE(waitStatuses(n + 1));
        EXPECT_EQ(contentStatuses()[n], c.status);
        ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return phone.closed(n); }));
        // The run was given all of file 101 to read, yet none of it may reach the phone once the
        // stop is in.
        EXPECT_TRUE(phone.bytes(n) == file100.substr(4000, 5000)) << phone.bytes(n).size();
        ++n;
    }
    // After the shutdown: refused at once, no connection.
    request(0, phone.port());
    EXPECT_EQ(contentStatuses().size(), n + 1);
    EXPECT_EQ(contentStatuses().back(), "ABC-123|4");
    EXPECT_EQ(phone.connections(), n);
}

// Requests held in the connect to a phone that does not answer yet: the
// connect's bound is on virtual time, which these tests never move.
class DepPlaybackConnecting : public DepPlayback {
protected:
    void SetUp() override
    {
        DepPlayback::SetUp();
        // Installed after the base SetUp, which would take it out again. The time limit of the
        // connect can never run out here, so a request stays in the connect until the test
        // releases the target.
        zel::SetClock(&virtualClock);
    }
    zel::VirtualClock virtualClock;
};

// A docking, a recording start or the shutdown that comes while a request
// still connects to the phone is kept: the request is answered Aborted
// with the stop's error and no transfer thread starts.
TEST_F(DepPlaybackConnecting, StopsWhileConnectingAreKept)
{
    // Counts transfer threads through the start hook. It has to stay 0, since each request is
    // ended by its stop before a thread is started.
    std::atomic<int> runs{0};
    mgr.setTransferStartHook([&] { ++runs; });
    zeltest::ZlogCapture log(true);
    std::thread closer;
    const struct {
        const char *what;
        std::function<void()> stop, undo;
        const char *error;
    } cases[] = {
        {"docking", [&] { mgr.disablePlayback(); }, [&] { mgr.enablePlayback(); }, "Event playback disabled"},
        {"recording start", [&] { mgr.sendEventStarted(Report::UserInitiated, "R-9"); },
         [&] { mgr.sendEventStopped(Report::UserInitiated); }, "Could not transfer content while recording"},
        // Last: nothing starts after it. Cleanup waits for the request's
        // transfer lock, so it runs beside the test.
        {"shutdown",
         [&] {
             closer = std::thread([&] { mgr.cleanup(); });
             EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.contains(kShuttingDown); }));
         },
         [&] { closer.join(); }, kRefusedShuttingDown},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The checks below must find the lines of this case: without clearing, the "Requesting
        // event content" line of an earlier case would already satisfy them.
        log.clear();
        peerlinktest::SilentTarget slow;
        // request() does not return while the connect is pending, so it runs on its own thread and
        // leaves this one free to bring in the stop.
        std::thread asking([&] { request(0, slow.port()); });
        EXPECT_TRUE(virtualClock.WaitForSleepers(1, std::chrono::seconds(20))); // in the connect
        EXPECT_TRUE(log.contains("Requesting event content: reid: ABC-123"));
        c.stop();
        slow.Release(); // the connect succeeds with the next SYN
        asking.join();
        EXPECT_EQ(contentStatuses().size(), ++n);
        EXPECT_EQ(contentStatuses().back(), "ABC-123|4");
        EXPECT_TRUE(log.contains(c.error));
        // The connect did succeed after the release, so the Aborted status comes from the stop and
        // not from a failed connection.
        EXPECT_FALSE(log.contains("Could not connect to remote TCP socket"));
        c.undo();
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(DepPlayback, LiveStreamingStartAndStop)
{
    auto target = std::make_unique<dcp::IpAddrPortElement>();
    target->address = inet_addr("10.0.0.7");
    target->port = 5000;
    receive(Id::StartLiveStreaming, std::move(target));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, Id::LiveStreamingStarted);
    EXPECT_EQ(sent[0].second, std::to_string(inet_addr("10.0.0.7")) + ":5000");
    // Starting sends a stop first, so a stream that is already running is ended before the new
    // target is given.
    EXPECT_EQ(received(mediacore), (std::vector<int>{MSG_STOP_LIVE_STREAMING, MSG_START_LIVE_STREAMING}));
    const auto msgs = mediacore.Received();
    ASSERT_EQ(msgs[1].payload.size(), 23u);
    // The message is 23 bytes: the address as text, filled up with zeros to 20 bytes, then the
    // port with its low byte first. 5000 is 0x1388 and so stands there as 0x88, 0x13.
    std::vector<uint8_t> expected(23, 0);
    memcpy(expected.data(), "10.0.0.7", 8);
    expected[20] = 0x88;
    expected[21] = 0x13;
    expected[22] = 1;
    EXPECT_EQ(msgs[1].payload, expected);

    sent.clear();
    receive(Id::StopLiveStreaming);
    // The confirmation carries no element, so the hook records an empty text for it.
    EXPECT_EQ(only(Id::LiveStreamingStopped).size(), 0u);
    EXPECT_EQ(received(mediacore).size(), 3u);
}

} // namespace
