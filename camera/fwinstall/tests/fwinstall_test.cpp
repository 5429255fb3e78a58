// fwinstall as a process among a fake lifecycled (isolated: fixed queue
// names). modprobe, flashcp and the upgrade script are recording stubs; the
// boot status is a board fact and the boot configuration a sysfs file under
// the root.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Limit of waits that end as soon as their condition holds (a loaded
// machine can be slow).
constexpr int kWait = 30000;

using zeltest::FakeProc;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char *kBootConfig = "/sys/bus/i2c/drivers/stm32/1-0042/boot_config";

// Builds the expected payload of an integer message, lowest byte first: 120 gives {120, 0, 0, 0}.
// The shifts work on the unsigned copy so that negative values are well defined.
std::vector<uint8_t> int32le(int32_t v)
{
    auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

class Fwinstall : public ::testing::Test {
protected:
    void SetUp() override { life = std::make_unique<FakeProc>("lifecycled"); }
    void TearDown() override { stop(); }

    // A fresh root and stubs, then the daemon.
    void start(int modprobeStatus = 0, int flashcpStatus = 0, int scriptStatus = 0)
    {
        // The old daemon has to exit before its stubs and root are removed, since it may still use
        // them.
        stop();
        stubs.reset();
        root.reset();
        root = std::make_unique<zeltest::TempRoot>();
        stubs = std::make_unique<zeltest::StubDir>();
        stubs->Add("modprobe", modprobeStatus);
        stubs->Add("flashcp", flashcpStatus);
        stubs->Add("upgrade_dm365.sh", scriptStatus);
        // Writing a file makes the /var directory, without which the daemon could not create its
        // markers.
        root->write("/var/.keep", "");
        // Only a ready message received from here on counts, not one left by an earlier daemon.
        size_t before = life->Received().size();
        zeltest::LaunchOptions o;
        o.name = "fwinstall";
        o.timeScale = 20;
        daemon = std::make_unique<zeltest::Daemon>(FWINSTALL_PATH, o);
        ready = life->WaitForId(MSG_PROC_RDY, before, kWait);
        ASSERT_NE(-1, ready) << daemon->Log();
    }
    void stop()
    {
        // Makes a second call harmless: start() and TearDown() both stop, also when nothing runs.
        if (!daemon)
            return;
        // Message 13 is the power-down that makes fwLoopPass return false, so the process leaves
        // through fwShutDown, with status 0 expected.
        ASSERT_TRUE(life->Command("send fwinstall 13 -"));
        int ws = daemon->Wait();
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << daemon->Log();
        // sent before the exit, maybe not yet taken by the stand-in: the
        // next start counts from after it
        EXPECT_NE(-1, life->WaitForId(MSG_PROC_DONE, ready + 1, kWait)) << daemon->Log();
        daemon.reset();
    }
    // Sends id and waits until a ping sent after it is answered, so the
    // daemon has taken the message.
    void send(int id, const std::string &payload = "-")
    {
        // Counted before sending, because an answer that had already arrived would otherwise be
        // included and the wait would time out.
        size_t pings = withId(MSG_PING_RESP).size();
        ASSERT_TRUE(life->Command("send fwinstall " + std::to_string(id) + " " + payload));
        // The queue keeps its order and the loop handles one message at a time, so the answer to
        // this ping proves that id was handled, apart from work handed to an upgrade thread.
        ASSERT_TRUE(life->Command("send fwinstall 81 -"));
        ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return withId(MSG_PING_RESP).size() > pings; })) << daemon->Log();
    }
    std::vector<FakeProc::Message> withId(int id) const
    {
        std::vector<FakeProc::Message> out;
        for (auto &m : life->Received())
            if (m.id == id)
                out.push_back(m);
        return out;
    }
    mode_t mode(const std::string &devicePath) const
    {
        // Gives 0 for a missing file, which cannot match the expected 0400.
        struct stat st;
        return stat(root->file(devicePath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::unique_ptr<zeltest::TempRoot> root;
    std::unique_ptr<zeltest::StubDir> stubs;
    std::unique_ptr<FakeProc> life;
    std::unique_ptr<zeltest::Daemon> daemon;
    long ready = -1; // index of this run's PROC_RDY
};

// Each row starts a fresh daemon and root, sets the board facts, then sends the configuration
// message, both undock messages and two power-ups. For example, the spi_unlocked row has flashcp
// return 1: the write is attempted and marked, but the configuration stays empty, so the undock
// messages cause no shutdown.
TEST_F(Fwinstall, BootFlashDecisionTable)
{
    struct Case {
        const char *status;   // boot status board fact
        const char *config;   // boot configuration, "" none
        bool programmed;      // "/var/.spi_programmed" before
        int flashcpStatus;
        bool programs;        // modprobe and flashcp run
        const char *configAfter;
        bool shutdownOnUndock;
        bool error30;
        const char *line;
    };
    static const Case kCases[] = {
        {"spi_locked", "", false, 0, true, "spi_try", true, false, "SPI flash operational"},
        {"spi_locked", "", true, 0, false, "", false, false, "SPI flash operational"},
        {"spi_unlocked", "", false, 1, true, "", false, false, "Error programming SPI Flash"},
        {"stm_reset", "spi_enabled", true, 0, false, "spi_enabled", false, false,
         "Stm has been reset prior to fwinstall start"},
        {"odd", "", false, 0, true, "spi_try", true, false, "Unknown boot status"},
        {"sd", "", false, 0, true, "spi_try", true, false, "SPI Flash successfully programmed"},
        {"sd", "spi_try", true, 0, false, "spi_try", true, false, "Rebooted on dock, still need to try SPI flash"},
        {"sd", "spi_enabled", true, 0, false, "spi_enabled", false, false,
         "Recovered from an interrupted upgrade. Securing."},
        {"sd", "spi_off", true, 0, false, "spi_off", false, true, "handleSpiFlashProgramming sd Prog None"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.status) + " config '" + c.config + "'" + (c.programmed ? " programmed" : ""));
        start(0, c.flashcpStatus);
        root->write("/run/camcore/board/boot_status", c.status);
        root->file(kBootConfig); // the microcontroller's sysfs directory
        if (*c.config)
            root->write(kBootConfig, c.config);
        if (c.programmed)
            root->write("/var/.spi_programmed", "");
        size_t shutdowns = withId(MSG_SYS_SHUTDOWN).size();
        size_t errors = withId(MSG_ERROR).size();

        send(MSG_CFG_START);
        EXPECT_NE(std::string::npos, daemon->Log().find(c.line)) << daemon->Log();
        if (c.programs) {
            EXPECT_EQ((Calls{{"m25p80"}}), stubs->Calls("modprobe"));
            EXPECT_EQ((Calls{{"/boot/spi_ubl.bin", "/dev/mtd0"}}), stubs->Calls("flashcp"));
            EXPECT_EQ(0400u, mode("/var/.spi_programmed")) << "the attempt is marked, also when it failed";
        } else {
            EXPECT_TRUE(stubs->Calls("modprobe").empty());
            EXPECT_TRUE(stubs->Calls("flashcp").empty());
        }
        EXPECT_EQ(std::string(c.configAfter), root->exists(kBootConfig) ? root->read(kBootConfig) : "");
        EXPECT_EQ(c.error30, root->exists("/var/.spi_errored"));
        if (std::string(c.line).find("Securing") != std::string::npos) {
            // no card under the root: the password step fails, the daemon goes on
            EXPECT_NE(std::string::npos, daemon->Log().find("Could not set the SD card password"));
        }

        send(MSG_UNDOCKED);
        send(MSG_PARSE_CMD_FILE_DONE);
        auto sd = withId(MSG_SYS_SHUTDOWN);
        // Two requests are expected because MSG_UNDOCKED and MSG_PARSE_CMD_FILE_DONE both end in
        // undocked(), which does not disarm.
        EXPECT_EQ(shutdowns + (c.shutdownOnUndock ? 2 : 0), sd.size());
        if (c.shutdownOnUndock) {
            EXPECT_EQ(int32le(1), sd.back().payload);
        }

        send(MSG_PWR_UP);
        // The second power-up finds the error state at 2 and must send nothing.
        send(MSG_PWR_UP);
        auto err = withId(MSG_ERROR);
        ASSERT_EQ(errors + (c.error30 ? 1 : 0), err.size()) << "the boot-flash error is reported once";
        if (c.error30) {
            EXPECT_EQ(int32le(30), err.back().payload);
        }
    }
}

// The programmed marker gets sdBoot past the flash write, and the configuration "other" matches
// neither known value, so the check ends in the error branch with its marker already present.
TEST_F(Fwinstall, ErroredMarkerIsNotRecreatedButStillReported)
{
    start();
    root->write("/run/camcore/board/boot_status", "sd");
    root->write(kBootConfig, "other");
    root->write("/var/.spi_programmed", "");
    root->write("/var/.spi_errored", "kept");
    send(MSG_CFG_START);
    EXPECT_EQ("kept", root->read("/var/.spi_errored"));
    send(MSG_PWR_UP);
    ASSERT_EQ(1u, withId(MSG_ERROR).size());
    EXPECT_EQ(int32le(30), withId(MSG_ERROR)[0].payload);
    EXPECT_NE(std::string::npos, daemon->Log().find("Sending SPI error to lifecycled"));
}

// The path holds a space, quotes and shell operators. Passed through a shell it would be split or
// would run touch and id; passed as an argument vector it reaches the script unchanged as one
// element.
TEST_F(Fwinstall, UpgradePassesThePathAsOneArgument)
{
    start();
    const std::string path = "/var/zel/firmware/fw 1;$(touch x)&`id` >y|z'q\".tar";
    root->write(path, "package");
    ASSERT_TRUE(life->Command("sendtext fwinstall 40 " + path));
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return !withId(MSG_KAVRO_UPGRADE_DONE).empty(); })) << daemon->Log();
    EXPECT_EQ((Calls{{path}}), stubs->Calls("upgrade_dm365.sh"));
    EXPECT_TRUE(root->exists(path)) << "a successful upgrade keeps the package";
    EXPECT_TRUE(root->exists("/var/upgradeInProgress"));
    EXPECT_FALSE(root->exists("/x"));
    EXPECT_TRUE(withId(MSG_KAVRO_UPGRADE_FAILED).empty());
    EXPECT_TRUE(withId(MSG_ERROR).empty());
}

TEST_F(Fwinstall, FailedUpgradeRemovesThePackageAndReports120)
{
    start(0, 0, 3);
    root->write("/var/zel/firmware/rootfs.tar", "package");
    ASSERT_TRUE(life->Command("sendtext fwinstall 40 /var/zel/firmware/rootfs.tar"));
    // MSG_ERROR is the last message upgradeKavro sends, after the package is removed and the
    // failure is published, so the checks below need no further wait.
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return !withId(MSG_ERROR).empty(); })) << daemon->Log();
    EXPECT_EQ(int32le(120), withId(MSG_ERROR)[0].payload);
    EXPECT_EQ(1u, withId(MSG_KAVRO_UPGRADE_FAILED).size());
    EXPECT_TRUE(withId(MSG_KAVRO_UPGRADE_DONE).empty());
    EXPECT_FALSE(root->exists("/var/zel/firmware/rootfs.tar"));
    EXPECT_TRUE(root->exists("/var/upgradeInProgress")) << "the in-progress marker stays";
    EXPECT_NE(std::string::npos,
              daemon->Log().find("upgrade failed.  (upgrade_dm365.sh /var/zel/firmware/rootfs.tar) returned (3)"));
}

// Each request gets its own detached thread, so completions can come in any order and the test
// counts them instead of matching paths.
TEST_F(Fwinstall, SeveralUpgradesRunSideBySide)
{
    start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(life->Command("sendtext fwinstall 40 /var/zel/firmware/p" + std::to_string(i) + ".tar"));
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return withId(MSG_KAVRO_UPGRADE_DONE).size() == 3; }))
        << daemon->Log();
    EXPECT_EQ(3u, stubs->Calls("upgrade_dm365.sh").size());
}

TEST_F(Fwinstall, UnknownMessagesAndOptions)
{
    start();
    send(MSG_DOCKED);
    EXPECT_NE(std::string::npos, daemon->Log().find("IPC message MSG_DOCKED not supported "));
    zeltest::LaunchOptions badOptions;
    badOptions.name = "fwinstall";
    badOptions.args = {"-x"};
    // The second process shares the daemon's name but fails on its option before it opens a queue,
    // so the running one is not disturbed.
    zeltest::Daemon bad(FWINSTALL_PATH, badOptions);
    int ws = bad.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    // main returns -1, of which the exit status keeps the low eight bits: 255.
    EXPECT_EQ(255, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, bad.Log().find("fwinstall usage:"));
}

} // namespace
