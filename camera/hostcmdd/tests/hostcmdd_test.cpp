// hostcmdd as a process among fake lifecycled and panelctl (isolated: fixed
// queue names). ZEL_TIME_SCALE=20 makes its 500 ms passes 25 ms. Command
// files, deletion lists and packages are written under the root; hwclock
// is a recording stub; tar is the real one.
#include "cam_common.h"
#include "camcore.h"
#include "ezxml.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zelsys/runner.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using Rows = std::vector<std::vector<std::string>>;

using zeltest::WaitUntil;

// Each test writes a command file under a temporary root, has the fake lifecycled send hostcmdd a
// message, and then checks the response file, the messages both fakes received and the files left
// behind. SetUp prepares the stub, the fakes, their automatic answers and the configuration before
// it launches the daemon, so nothing the daemon asks for at startup goes unanswered. The fakes
// keep their received messages for the whole test, so repeated parses add to the same lists.
class HostCmdd : public ::testing::Test {
protected:
    // The order matters: rules and configuration values go in before start(), and the power-up
    // message goes out only after the daemon has reported ready.
    void SetUp() override
    {
        stubs.Add("hwclock");
        life = std::make_unique<FakeProc>("lifecycled");
        panel = std::make_unique<FakeProc>("panelctl");
        // the other processes answer what hostcmdd hands them
        ASSERT_TRUE(life->Command("on 23 send hostcmdd 24 -"));
        // A rule reads "on this message id, send hostcmdd that id with no payload". Here id 4 is
        // answered with id 8.
        ASSERT_TRUE(life->Command("on 4 send hostcmdd 8 -"));
        ASSERT_TRUE(life->Command("on 45 send hostcmdd 46 -"));
        ASSERT_TRUE(life->Command("on 43 send hostcmdd 44 -"));
        ASSERT_TRUE(life->Command("cfg 1084 text CAM-7"));
        ASSERT_TRUE(life->Command("cfg 46016 text UID42"));
        ASSERT_TRUE(life->Command("cfg 47300 text 12"));
        ASSERT_TRUE(life->Command("cfg 48130 text AB12-12345"));
        ASSERT_TRUE(life->Command("cfg 48392 u32 4"));
        start();
        ASSERT_TRUE(life->Command("send hostcmdd 12 -")); // MSG_PWR_UP
    }
    void TearDown() override
    {
        // The daemon goes first, while the fake processes, the stub directory and the root it
        // works with still exist.
        daemon_.reset();
    }

    void start()
    {
        zeltest::LaunchOptions o;
        o.name = "hostcmdd";
        o.timeScale = 20;
        daemon_ = std::make_unique<zeltest::Daemon>(HOSTCMDD_PATH, o);
        // A fatal assertion in a helper leaves only that helper. If the daemon never reports,
        // SetUp still goes on to send its power-up message.
        ASSERT_TRUE(life->WaitReceived(1)) << "no MSG_PROC_RDY";
    }
    std::string log() const { return daemon_->Log(); }
    // Messages with this id that lifecycled received.
    std::vector<FakeProc::Message> at(FakeProc &p, int id) const
    {
        // The result is a snapshot in the order of receipt. Messages that arrive later need a new
        // call, which is why the waits call this again on each try.
        std::vector<FakeProc::Message> out;
        for (auto &m : p.Received())
            if (m.id == id)
                out.push_back(m);
        return out;
    }
    // Starts a parse and waits until MSG_PARSE_CMD_FILE_DONE is published.
    void parse()
    {
        // The count is taken before the request is sent. Earlier parses in the same test have
        // already left done messages, so only a rise above this count shows that the new parse has
        // ended.
        size_t before = at(*life, MSG_PARSE_CMD_FILE_DONE).size();
        ASSERT_TRUE(life->Command("send hostcmdd 50 -"));
        ASSERT_TRUE(WaitUntil(30000, [&] { return at(*life, MSG_PARSE_CMD_FILE_DONE).size() > before; }))
            << log();
    }
    Rows responses(const std::vector<std::string> &attrs = {}) const
    {
        Rows out;
        // The file is read afresh on each call, so this can be polled while the daemon is still
        // adding answers. A document that can't be read gives an empty list.
        ezxml_t doc = ezxml_parse_file(root.file("/var/zel/protocol/responses.xml").c_str());
        for (ezxml_t m = doc ? ezxml_child(doc, "msg") : nullptr; m; m = m->next_same) {
            // Each row starts with the req value, followed by one entry for each requested
            // attribute, with "-" where the attribute is absent. Rows therefore have a fixed width
            // of 1 plus attrs.size() and can be compared whole.
            std::vector<std::string> row = {ezxml_attr(m, "req") ? ezxml_attr(m, "req") : "?"};
            for (const auto &a : attrs)
                row.push_back(ezxml_attr(m, a.c_str()) ? ezxml_attr(m, a.c_str()) : "-");
            out.push_back(row);
        }
        ezxml_free(doc);
        return out;
    }
    // A package under /var/zel/pkg/ with the given manifest (tar, as the
    // base leaves it).
    std::string package(const std::string &name, const std::string &manifest)
    {
        // tar doesn't create the directory of its output file, so /var/zel/pkg must already exist
        // in the root. /build, in contrast, is recreated by the writes below.
        zeltest::RemoveTree(root.file("/build"));
        root.write("/build/rootfs.tar", "root file system image");
        std::vector<std::string> argv = {"tar", "cf", root.file("/var/zel/pkg/" + name), "-C", root.file("/build")};
        // An empty manifest text leaves manifest.xml out of the archive altogether, which is how
        // the "Could not find manifest.xml" case is made.
        if (!manifest.empty()) {
            root.write("/build/manifest.xml", manifest);
            argv.push_back("manifest.xml");
        }
        argv.push_back("rootfs.tar");
        // The check is non-fatal because a fatal assertion can't be used in a function that
        // returns a value. The path returned is relative to the root, as the daemon sees it.
        EXPECT_EQ(0, zel::RunProgram(argv));
        return "/var/zel/pkg/" + name;
    }
    // The tests vary only these two values: 5 with rate 3 is accepted, while 5 with rate 2 and 8
    // with rate 3 are both answered as an invalid file.
    std::string configFile(const std::string &quality, const std::string &rate)
    {
        return "<Config><VideoRecordingSettings><VideoRecordingCameraSettings CriticalQuality=\"" + quality +
               "\" CriticalFrameRate=\"" + rate +
               "\"/><AlwaysRecordToStorage>true</AlwaysRecordToStorage></VideoRecordingSettings></Config>";
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::unique_ptr<FakeProc> life, panel;
    std::unique_ptr<zeltest::Daemon> daemon_;
};

// Without a command file the parse still ends normally: it writes the single OK row and asks for
// no restart.
TEST_F(HostCmdd, NothingToParse)
{
    parse();
    EXPECT_EQ((Rows{{"OK"}}), responses());
    EXPECT_TRUE(at(*life, MSG_RESTART).empty());
}

// The answers must follow the daemon's own command order, not the file's: date, serial number,
// state capture, configuration, event, and the software update last. The update has no row at
// first because its answer waits for a later message.
TEST_F(HostCmdd, EveryCommandInTableOrder)
{
    package("fw 1;$(x).tar", "<Packages version=\"3.2.0.7\"/>");
    // These values pass the configuration check, so the path of this file is expected in
    // MSG_CFG_REQUEST below.
    root.write("/var/zel/cfg/new.xml", configFile("5", "3"));
    // The name carries the UID42 that SetUp configured. The parse has to find this file and hand
    // its path on in MSG_MFD.
    root.write("/var/zel/mfd/mfd-UID42.xml", "<delete/>");
    // file order differs from table order; the second UPDATE_DATETIME is never run
    root.write("/var/zel/protocol/commands.xml",
               "<cmd req=\"UPDATE_SOFTWARE\" path=\"zel/pkg\" file=\"fw 1;$(x).tar\"/>\n"
               "<cmd req=\"CREATE_EVENT\" start-time=\"2026-03-01T10:00:00Z\" stop-time=\"2026-03-01T10:05:00Z\"/>\n"
               "<cmd req=\"UPDATE_CONFIGURATION\" path=\"zel/cfg\" file=\"new.xml\"/>\n"
               "<cmd req=\"REQUEST_STATECAPTURE\" path=\"capture\"/>\n"
               "<cmd req=\"SET_SERIAL_NUM\" serial=\"XY99-654321\"/>\n"
               "<cmd req=\"UPDATE_DATETIME\" time=\"2026-02-03T04:05:06Z\"/>\n"
               "<cmd req=\"UPDATE_DATETIME\" time=\"2030-01-01T00:00:00Z\"/>\n");
    // Writing the file creates /mnt but not /mnt/capture, so the later check on that directory
    // shows that the parse made it.
    root.write("/mnt/.keep", "");
    parse();

    EXPECT_EQ((Rows{{"OK", "CAM-7", "-", "-", "12"},
                    {"DATETIME_UPDATE_CONFIRM", "CAM-7", "-", "-", "-"},
                    {"SERIAL_NUM_SET_CONFIRM", "CAM-7", "XY99-654321", "-", "-"},
                    {"REQUEST_STATECAPTURE_CONFIRM", "CAM-7", "-", "XY99-654321.tar", "-"},
                    {"CONFIGURATION_UPDATE_CONFIRM", "CAM-7", "-", "-", "12"},
                    {"CREATE_EVENT_CONFIRM", "CAM-7", "-", "-", "-"}}),
              responses({"source", "new_serial", "file", "configVersion"}))
        << log();

    // the clock: one setting, the first line's time, and hwclock
    EXPECT_EQ("1770091506\n", root.read("/run/zel-clock-set"));
    // The stub keeps one argument list per run. A list with a single entry also shows that the
    // second UPDATE_DATETIME didn't set the hardware clock again.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
    // the serial number reached panelctl, the segment and the record
    // (panelctl's stand-in takes its own queue in its own time)
    ASSERT_TRUE(WaitUntil(30000, [&] { return !at(*panel, MSG_DISPLAY_SERIAL).empty(); }));
    // The wait above proves only that a message arrived; this proves there was just one.
    EXPECT_EQ(1u, at(*panel, MSG_DISPLAY_SERIAL).size());
    configParams_t *cfg = open_cfg_shared_mem();
    ASSERT_NE(nullptr, cfg);
    EXPECT_STREQ("XY99-654321", cfg->serialNumber);
    // what the other processes were handed
    auto text = [](const FakeProc::Message &m) { return std::string(m.payload.begin(), m.payload.end()); };
    ASSERT_EQ(1u, at(*life, MSG_STATE_CAPTURE).size());
    // The explicit length keeps the terminating zero byte, which is part of the payload:
    // "capture/" is 8 characters, so 9 bytes are compared. The slash isn't in the command's path
    // attribute but is expected here.
    EXPECT_EQ(std::string("capture/\0", 9), text(at(*life, MSG_STATE_CAPTURE)[0]));
    EXPECT_TRUE(root.exists("/mnt/capture"));
    ASSERT_EQ(1u, at(*life, MSG_CFG_REQUEST).size());
    // The attributes path="zel/cfg" and file="new.xml" are joined under /var. That gives 20
    // characters plus the zero byte.
    EXPECT_EQ(std::string("/var/zel/cfg/new.xml\0", 21), text(at(*life, MSG_CFG_REQUEST)[0]));
    ASSERT_EQ(1u, at(*life, MSG_RATF).size());
    // The payload is the start and stop time as two 32-bit values, low byte first. 0x69A40E20 is
    // 1772359200, which is 10:00:00Z on 2026-03-01, and 0x69A40F4C is 300 seconds later.
    EXPECT_EQ((std::vector<uint8_t>{0x20, 0x0E, 0xA4, 0x69, 0x4C, 0x0F, 0xA4, 0x69}), at(*life, MSG_RATF)[0].payload);
    ASSERT_EQ(1u, at(*life, MSG_MFD).size());
    EXPECT_EQ(std::string("/var/zel/mfd/mfd-UID42.xml\0", 27), text(at(*life, MSG_MFD)[0]));
    // the package: rootfs.tar extracted, package deleted, no scratch left
    EXPECT_EQ("root file system image", root.read("/var/zel/firmware/rootfs.tar"));
    // The space, semicolon and $( ) in the name must reach extraction and deletion unchanged, or
    // the package would still be here.
    EXPECT_FALSE(root.exists("/var/zel/pkg/fw 1;$(x).tar"));
    EXPECT_FALSE(root.exists("/var/zel/tmp_firmware"));
    EXPECT_FALSE(root.exists("/var/zel/protocol/commands.xml"));
    // restart right after the parse's end
    ASSERT_TRUE(WaitUntil(30000, [&] { return !at(*life, MSG_RESTART).empty(); }));
    // Other messages are filtered out, so the comparison checks only the order of these two and
    // that neither was sent twice.
    std::vector<int> ids;
    for (auto &m : life->Received())
        if (m.id == MSG_PARSE_CMD_FILE_DONE || m.id == MSG_RESTART)
            ids.push_back(m.id);
    EXPECT_EQ((std::vector<int>{MSG_PARSE_CMD_FILE_DONE, MSG_RESTART}), ids);

    // the installation's result is answered later
    ASSERT_TRUE(life->Command("send hostcmdd 41 -"));
    // The parse left six rows. The installation result is appended as the seventh without another
    // parse, and the failure below becomes the eighth.
    ASSERT_TRUE(WaitUntil(30000, [&] { return responses().size() == 7; }));
    EXPECT_EQ("SOFTWARE_UPDATE_CONFIRM", responses().back()[0]);
    // and so is a failed one
    ASSERT_TRUE(life->Command("send hostcmdd 96 -"));
    ASSERT_TRUE(WaitUntil(30000, [&] { return responses().size() == 8; }));
    EXPECT_EQ((std::vector<std::string>{"SOFTWARE_UPDATE_ERROR", "Upgrade of DM365 failed"}), responses({"message"}).back());
}

TEST_F(HostCmdd, InvalidConfigurationIsNotRequested)
{
    // Each round breaks one value and keeps the other valid: first the rate (2 where 3 passes),
    // then the quality (8 where 5 passes).
    for (auto values : {std::make_pair("5", "2"), std::make_pair("8", "3")}) {
        root.write("/var/zel/cfg/new.xml", configFile(values.first, values.second));
        root.write("/var/zel/protocol/commands.xml",
                   "<cmd req=\"UPDATE_CONFIGURATION\" path=\"zel/cfg\" file=\"new.xml\"/>\n");
        parse();
        // The second round expects the same two rows, not four, so each parse must start a new
        // response file.
        EXPECT_EQ((Rows{{"OK", "-"}, {"CONFIGURATION_UPDATE_ERROR", "invalid file"}}), responses({"message"}));
    }
    EXPECT_TRUE(at(*life, MSG_CFG_REQUEST).empty());
    EXPECT_TRUE(at(*life, MSG_RESTART).empty());
}

TEST_F(HostCmdd, RefusedPackages)
{
    static const struct {
        const char *manifest;
        const char *message;
    } kCases[] = {
        {"", "Could not find manifest.xml"},
        {"<Packages version=", "Could not open manifest.xml"},
        {"<Packages version=\"3.x\"/>", "Bad camera version"},
        {"<Packages version=\"2.9.0.0\"/>", "Upgrade version is too old"},
        {"<Packages version=\"3.0.0.0\" crc=\"1\"/>", "Bad upgrade tarball, bad CRC"},
    };
    size_t errors = 0;
    for (const auto &c : kCases) {
        std::string pkg = package("fw.tar", c.manifest);
        root.write("/var/zel/protocol/commands.xml", "<cmd req=\"UPDATE_SOFTWARE\" path=\"zel/pkg\" file=\"fw.tar\"/>\n");
        parse();
        EXPECT_EQ((Rows{{"OK", "-"}, {"SOFTWARE_UPDATE_ERROR", c.message}}), responses({"message"})) << c.message;
        // A refused package is deleted as well, so the next case starts with no leftover archive.
        EXPECT_FALSE(root.exists(pkg)) << c.message;
        EXPECT_FALSE(root.exists("/var/zel/firmware/rootfs.tar"));
        auto raised = at(*life, MSG_ERROR);
        // lifecycled's list keeps the errors of earlier cases, so the expected size grows by one
        // per case, from 1 to 5.
        ASSERT_EQ(++errors, raised.size());
        // The payload is the value 120 as four bytes, low byte first.
        EXPECT_EQ((std::vector<uint8_t>{120, 0, 0, 0}), raised.back().payload);
    }
    // a result no row names is answered as a failure, nothing installed
    root.write("/run/camcore/board/upgrade_check", "1");
    package("fw.tar", "<Packages version=\"3.0.0.0\"/>");
    root.write("/var/zel/protocol/commands.xml", "<cmd req=\"UPDATE_SOFTWARE\" path=\"zel/pkg\" file=\"fw.tar\"/>\n");
    parse();
    EXPECT_EQ((Rows{{"OK", "-"}, {"SOFTWARE_UPDATE_ERROR", "Return enum not handled here: 1"}}), responses({"message"}));
    EXPECT_FALSE(root.exists("/var/zel/firmware/rootfs.tar"));
}

TEST_F(HostCmdd, PowerDownDuringParseIsHeld)
{
    root.write("/var/zel/protocol/commands.xml", "<cmd req=\"UPDATE_DATETIME\" time=\"2026-02-03T04:05:06Z\"/>\n");
    // parse() isn't used here because it would wait for the end of the parse, and message 13 has
    // to arrive before that.
    ASSERT_TRUE(life->Command("send hostcmdd 50 -"));
    ASSERT_TRUE(life->Command("send hostcmdd 13 -"));
    // The daemon has to exit by itself with status 0. A result of -1 is treated as no exit within
    // the time limit.
    int status = daemon_->Wait(30000);
    ASSERT_NE(-1, status) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // both sent before the exit; the stand-in takes them in order, in its own time
    ASSERT_TRUE(WaitUntil(30000, [&] { return !at(*life, MSG_PROC_DONE).empty(); }));
    EXPECT_EQ(1u, at(*life, MSG_PARSE_CMD_FILE_DONE).size()) << "the parse ended first";
    // The OK row and the date answer are both present, so the command was completed and not
    // dropped when message 13 came.
    EXPECT_EQ(2u, responses().size());
}

TEST_F(HostCmdd, BadLinesAnswerAndTheNextCommandRuns)
{
    // The first line has no value after serial=, the second climbs out with "..", and the third
    // gives an absolute path. Each gets its own error row and the valid event command still
    // succeeds. The event row comes before the software row although the file has them the other
    // way round.
    root.write("/var/zel/protocol/commands.xml",
               "<cmd req=\"SET_SERIAL_NUM\" serial=>\n"
               "<cmd req=\"REQUEST_STATECAPTURE\" path=\"../../etc\"/>\n"
               "<cmd req=\"UPDATE_SOFTWARE\" path=\"/etc\" file=\"x.tar\"/>\n"
               "<cmd req=\"CREATE_EVENT\" start-time=\"2026-03-01T10:00:00Z\" stop-time=\"2026-03-01T10:05:00Z\"/>\n");
    parse();
    EXPECT_EQ((Rows{{"OK", "-"},
                    {"SERIAL_NUM_SET_ERROR", "missing serial attribute"},
                    {"REQUEST_STATECAPTURE_ERROR", "invalid path"},
                    {"CREATE_EVENT_CONFIRM", "-"},
                    {"SOFTWARE_UPDATE_ERROR", "invalid path"}}),
              responses({"message"}));
    EXPECT_TRUE(at(*life, MSG_STATE_CAPTURE).empty());
}

} // namespace
