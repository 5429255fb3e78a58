// The companion-app manager's XML documents and the preference change, in
// process: the phone's side is a send hook that records every document,
// the camera processes are fake processes, the configuration file and the
// microcontroller journal live under a temporary root.
#include "camcore.h"
#include "dep_mgr.h"
#include "fakeproc/fakeproc.h"
#include "peerlink.h"
#include "zelsys/clock.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Id = dcp::RKDepMessageId;
using Report = dcp::RKDepReportStatus;
using zeltest::FakeProc;

class PeerLinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        zel_start_logging("peerlink");
        zel_register_log_filters();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PeerLinkEnv);

const char *const kConfig = "/var/zel/currentConfig/config.xml";
const char *const kConfigBin = "/var/zel/currentConfig/config.bin";
const char *const kJournal = "/run/camcore/journal";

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

std::string prefsDoc(const std::string &display, const std::string &audio, const std::string &rest)
{
    return "<SetPreferences><Preferences><DisplaySettings>" + display + "</DisplaySettings><AudioSettings>" + audio +
           "</AudioSettings>" + rest + "</Preferences></SetPreferences>";
}

std::string alertDoc(const std::string &text)
{
    return "<zel.alert>\n  <alert-type>Error</alert-type>\n  <alert-text>" + text + "</alert-text>\n</zel.alert>\n";
}

class DepReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.SetWallTime(zel::Clock::Wall::time_point(std::chrono::seconds(1700000000)));
        zel::SetClock(&clock);
        root.write("/var/lastPairedPhone.txt", "phone-A");
        root.write(kConfig, kConfigText);
        root.write(kConfigBin, "bin");
        cfg = std::make_unique<configParams_t>();
        strcpy(cfg->cameraUid, "CAM-0001");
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
        mgr.setSendHook([this](Id id, std::unique_ptr<dcp::DataElement> e) {
            auto *xml = dynamic_cast<dcp::XmlElement *>(e.get());
            sent.emplace_back(id, xml ? xml->text : std::string());
            return dcp::Status::Success;
        });
    }
    void TearDown() override { zel::SetClock(nullptr); }

    void receive(Id id, std::unique_ptr<dcp::DataElement> e = nullptr)
    {
        dcp::ReceiveInfo<Id> info;
        info.messageId = id;
        info.protocolVersion = dcp::ProtocolVersion::v1;
        info.srcDeviceType = 0x6001;
        info.srcUID = 1;
        mgr.handleMessage(info, std::move(e));
    }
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
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1)
            return "";
        EXPECT_EQ(sent[0].first, id);
        return sent[0].second;
    }
    std::string journal() const { return root.exists(kJournal) ? root.read(kJournal) : ""; }
    // Ids a fake process received, after a ping behind them arrived.
    static std::vector<int> received(FakeProc &p)
    {
        EXPECT_EQ(send_msg(p.name().c_str(), MSG_PING, nullptr, 0), 0);
        EXPECT_TRUE(zeltest::WaitUntil(5000, [&] {
            for (const auto &m : p.Received())
                if (m.id == MSG_PING)
                    return true;
            return false;
        }));
        std::vector<int> ids;
        for (const auto &m : p.Received())
            if (m.id != MSG_PING)
                ids.push_back(m.id);
        return ids;
    }

    zel::ManualClock clock;
    zeltest::TempRoot root;
    FakeProc mediacore{"mediacore"};
    FakeProc radiolink{"radiolink"};
    std::unique_ptr<configParams_t> cfg;
    DepMgr mgr;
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
    EXPECT_EQ(received(mediacore), std::vector<int>{MSG_STOP_LIVE_STREAMING});

    connect();
    receive(Id::GetCameraInfo);
    EXPECT_NE(only(Id::CameraInfoReport).find("  <paired-phone>phone-A</paired-phone>\n"), std::string::npos);
}

TEST_F(DepReports, StateWithAndWithoutRecording)
{
    receive(Id::GetState); // not connected: nothing
    EXPECT_TRUE(sent.empty());
    connect();
    mgr.setStoragePercent(37);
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
    sent.clear();
    receive(Id::GetState);
    std::string expected = head +
                           "  <playback allowed=\"false\" reason=\"Recording in progress\" />\n"
                           "  <record active=\"true\" startTs=\"1700000000\" />\n"
                           "  <covert active=\"true\"/>\n" +
                           tail;
    expected.replace(expected.find("1700000000"), 10, "1700000042");
    EXPECT_EQ(only(Id::StateReport), expected);
}

TEST_F(DepReports, PreferenceReport)
{
    receive(Id::GetPreferences);
    EXPECT_TRUE(sent.empty());
    connect();
    receive(Id::GetPreferences);
    EXPECT_EQ(only(Id::PreferenceReport), "<zel.preferences>\n"
                                          "    <Preferences>\n"
                                          "      <DisplaySettings>\n"
                                          "        <DisplayBrightness>3</DisplayBrightness>\n"
                                          "        <AutoAdjust>true</AutoAdjust>\n"
                                          "      </DisplaySettings>\n"
                                          "      <AudioSettings>\n"
                                          "        <Beep>2</Beep>\n"
                                          "      </AudioSettings>\n"
                                          "      <AlertType>-1</AlertType>\n"
                                          "    </Preferences>\n"
                                          "</zel.preferences>\n");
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
    EXPECT_EQ(report, "<zel.config>\n"
                      "    <remote.config>\n"
                      "        <SnapshotsAllowed>true</SnapshotsAllowed>\n"
                      "    </remote.config>\n"
                      "<etl>\n"
                      "      <eti id=\"1\" visible=\"true\">Traffic</eti>\n"
                      "      <eti id=\"2\" visible=\"true\">Arrest</eti>\n"
                      "      <eti id=\"3\">Other</eti>\n"
                      "    </etl></zel.config>\n");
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
    setPreferences(prefsDoc("<DisplayBrightness>5</DisplayBrightness><AutoAdjust>TRUE</AutoAdjust>",
                            "<Beep>1</Beep>", "<AlertType>3</AlertType><HotspotMode>2</HotspotMode>"));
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
    EXPECT_NE(file.find("<Name>jdoe</Name><Preferences><DisplaySettings><DisplayBrightness>5</DisplayBrightness>"
                        "<AutoAdjust>TRUE</AutoAdjust></DisplaySettings><AudioSettings><Beep>1</Beep>"
                        "</AudioSettings><AlertType>3</AlertType><HotspotMode>2</HotspotMode>"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("<Name>asmith</Name><Preferences><DisplaySettings><DisplayBrightness>2</DisplayBrightness>"
                        "<AutoAdjust>false</AutoAdjust>"),
              std::string::npos);
    EXPECT_NE(file.find("visible=\"false\">Traffic"), std::string::npos);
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
    EXPECT_EQ(received(radiolink).size(), 1u);
    EXPECT_NE(root.read(kConfig).find("<AlertType>1</AlertType><HotspotMode>2</HotspotMode>"), std::string::npos);
    EXPECT_EQ(root.read(kConfig).find("SensorLed"), std::string::npos);
}

// Received preferences missing an element: the alert names it and nothing
// changes anywhere.
TEST_F(DepReports, IncompletePreferencesChangeNothing)
{
    connect();
    const std::string d = "<DisplayBrightness>5</DisplayBrightness>", a = "<AutoAdjust>true</AutoAdjust>";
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
    ASSERT_TRUE(zeltest::MakeDirs(root.file(std::string(kConfig) + ".tmp") + "/x"));
    sent.clear();
    setPreferences(prefsDoc("<DisplayBrightness>4</DisplayBrightness><AutoAdjust>true</AutoAdjust>", "<Beep>1</Beep>",
                            "<AlertType>3</AlertType>"));
    EXPECT_EQ(only(Id::Alert), alertDoc("Could not open config file for writing"));
    EXPECT_TRUE(log.contains("Could not open config file: /var/zel/currentConfig/config.xml for writing"));
    EXPECT_EQ(root.read(kConfig), kConfigText);
    EXPECT_FALSE(root.exists(kConfigBin));
}

} // namespace
