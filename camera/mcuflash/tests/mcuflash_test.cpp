// mcuflash as a process among a fake lifecycled (isolated: fixed queue
// names), updating a simulated bootloader on a pseudo-terminal linked at
// "/dev/ttyS1" under the root. ppsctl and killall are recording stubs; the
// GPIO and i2c files are plain files under the root.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "stm32sim/stm32sim.h"
#include "zeltest/launcher.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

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
using Boot = zeltest::Stm32Bootloader;
using Events = std::vector<std::string>;

// Runs the daemon as a process against a simulated bootloader and checks what it publishes, what
// reaches the chip's memory and how the GPIO lines are left. The fixture prepares the files and
// images, then starts the fake lifecycled and after it the daemon, which reports to it. A test
// sends a request through that fake, waits for a new done or failed message and then looks at the
// simulator, the files and the log. TearDown() ends the daemon and checks its exit status, so
// shutdown is covered too.
std::string image(size_t n, int seed)
{
    std::string s(n, '\0');
    // The seed shifts the pattern, so the images differ from their first byte: seed 1 begins 1,
    // 14, 27 and seed 2 begins 2, 15, 28.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) & 0xFF);
    return s;
}

// The map is ordered by address, so its keys must run on from base without a hole. The first one
// out of step ends the text with "<gap>", which makes the comparison with an image fail. An empty
// map gives an empty text.
std::string memoryText(const std::map<uint32_t, uint8_t> &m, uint32_t base)
{
    std::string s;
    for (const auto &kv : m) {
        if (kv.first != base + s.size())
            return s + "<gap>";
        s.push_back(static_cast<char>(kv.second));
    }
    return s;
}

class Mcuflash : public ::testing::Test {
protected:
    void SetUp() override
    {
        stubs.Add("ppsctl");
        stubs.Add("killall");
        for (const char *line : {"26", "27", "28", "34"}) {
            root.write(std::string("/sys/class/gpio/gpio") + line + "/value", "0");
            root.write(std::string("/sys/class/gpio/gpio") + line + "/direction", "in");
        }
        root.write("/sys/class/gpio/export", "");
        root.write("/sys/bus/i2c/devices/1-0042/program", "0");
        root.file("/dev/x");
        root.write("/var/zel/stm/img.bin", image(1000, 1));
        // The two images differ in size and content, so the chip's memory shows which one was
        // chosen. 513 is 2 * 256 + 1, which leaves a last block of a single byte.
        root.write("/var/zel/stm/dir/one_piece_main.bin", image(300, 2));
        root.write("/var/zel/stm/dir/two_piece_main.bin", image(513, 3));
        life = std::make_unique<FakeProc>("lifecycled");
        zeltest::LaunchOptions o;
        o.name = "mcuflash";
        o.timeScale = 20;
        daemon = std::make_unique<zeltest::Daemon>(MCUFLASH_PATH, o);
        // Waiting for the ready message keeps a test from sending requests to a daemon that is
        // still starting.
        ASSERT_TRUE(life->WaitReceived(1, kWait)) << daemon->Log();
        ASSERT_EQ(MSG_PROC_RDY, life->Received()[0].id);
    }
    void TearDown() override
    {
        ASSERT_TRUE(life->Command("send mcuflash 13 -"));
        // A daemon that crashed during the test fails here as well, since it has no normal exit
        // with status 0.
        int ws = daemon->Wait();
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << daemon->Log();
    }
    std::unique_ptr<Boot> boot(const Boot::Options &o = {})
    {
        auto b = std::make_unique<Boot>(root.file("/dev/ttyS1"), o);
        EXPECT_TRUE(b->ok());
        return b;
    }
    // Sends a request and waits for its outcome: the id published.
    int request(int id, const std::string &path)
    {
        // Outcomes pile up during a test, so the count from before the request tells a new one
        // from the old. The result is -1 when none comes within the limit.
        size_t before = outcomes().size();
        EXPECT_TRUE(life->Command("sendtext mcuflash " + std::to_string(id) + " " + path));
        EXPECT_TRUE(zeltest::WaitUntil(kWait, [&] { return outcomes().size() > before; })) << daemon->Log();
        auto o = outcomes();
        return o.size() > before ? o.back() : -1;
    }
    // Leaves out other messages, such as the ready message, and keeps the order received, so the
    // last entry is the newest.
    std::vector<int> outcomes() const
    {
        std::vector<int> out;
        for (auto &m : life->Received())
            if (m.id == MSG_STM_UPGRADE_DONE || m.id == MSG_STM_UPGRADE_FAILED)
                out.push_back(m.id);
        return out;
    }
    std::string gpio(int line) const { return root.read("/sys/class/gpio/gpio" + std::to_string(line) + "/value"); }
    // The microcontroller was released into its application.
    void expectReleased() const
    {
        EXPECT_EQ("0", gpio(28));
        EXPECT_EQ("0", gpio(26));
        EXPECT_EQ("1", gpio(34));
    }
    void resetGpio() const
    {
        for (const char *line : {"26", "27", "28", "34"})
            root.write(std::string("/sys/class/gpio/gpio") + line + "/value", "0");
    }
    // No reply is awaited; the tests rely on the daemon taking this message before the request
    // sent after it.
    void dock() { ASSERT_TRUE(life->Command("send mcuflash 28 -")); }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::unique_ptr<FakeProc> life;
    std::unique_ptr<zeltest::Daemon> daemon;
};

TEST_F(Mcuflash, UndockedRequestIsRefusedUntouched)
{
    auto b = boot();
    EXPECT_EQ(MSG_STM_UPGRADE_FAILED, request(MSG_STM_UPGRADE, "/var/zel/stm/img.bin"));
    EXPECT_NE(std::string::npos, daemon->Log().find("Not docked! Will not upgrade STM32"));
    dock();
    // Docking first shows that undocking clears the flag, not just that it starts at 0.
    ASSERT_TRUE(life->Command("send mcuflash 29 -")); // undocked again
    EXPECT_EQ(MSG_STM_UPGRADE_FAILED, request(MSG_STM_UPGRADE, "/var/zel/stm/img.bin"));
    EXPECT_TRUE(b->Events().empty());
    // STM32_Upgrade() runs ppsctl before it touches any device, so no call means that it was not
    // entered.
    EXPECT_TRUE(stubs.Calls("ppsctl").empty());
    EXPECT_EQ("0", gpio(28));
    EXPECT_TRUE(root.exists("/var/zel/stm/img.bin"));
}

TEST_F(Mcuflash, OnDockProgramsTheImageIn256ByteBlocks)
{
    auto b = boot();
    // There is no dock() before this: the on-dock request sets the flag itself.
    EXPECT_EQ(MSG_STM_UPGRADE_DONE, request(MSG_STM_UPGRADE_ON_DOCK, "/var/zel/stm/img.bin"));
    // 1000 is 3 * 256 + 232, so four writes are expected, each address 0x100 above the one before.
    // The erase must come before the first of them.
    EXPECT_EQ((Events{"sync", "get-id", "get-version", "erase", "write 08000000 256", "write 08000100 256",
                      "write 08000200 256", "write 08000300 232"}),
              b->Events());
    EXPECT_EQ(image(1000, 1), memoryText(b->Memory(), 0x08000000));
    EXPECT_FALSE(root.exists("/var/zel/stm/img.bin")) << "a programmed image is deleted";
    expectReleased();
    EXPECT_EQ("1", gpio(27));
    EXPECT_EQ("1", root.read("/sys/bus/i2c/devices/1-0042/program"));
    EXPECT_EQ("out", root.read("/sys/class/gpio/gpio26/direction"));
    EXPECT_EQ("out", root.read("/sys/class/gpio/gpio27/direction"));
    // The outer list holds calls and the inner one their arguments, so this also checks that the
    // program ran exactly once.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-B", "-F", "/dev/pps0"}}), stubs.Calls("ppsctl"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"fixprobe"}}), stubs.Calls("killall"));
    EXPECT_NE(std::string::npos, daemon->Log().find("STM32 ID      = 0x0440"));
    EXPECT_NE(std::string::npos, daemon->Log().find("STM32 Version = 0x31"));
}

TEST_F(Mcuflash, DirectoryImageByChipId)
{
    dock();
    struct Case {
        uint16_t chip;
        int outcome;
        std::string memory;
        const char *line;
    };
    const Case kCases[] = {
        {0x0448, MSG_STM_UPGRADE_DONE, image(513, 3), "STM32 ID      = 0x0448"},
        {0x0440, MSG_STM_UPGRADE_DONE, image(300, 2), "STM32 ID      = 0x0440"},
        {0x0450, MSG_STM_UPGRADE_FAILED, "", "This STM is not supported 0x0450"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.chip);
        Boot::Options o;
        o.chipId = c.chip;
        // Each case gets its own simulator, so the empty memory expected for 0x0450 shows that
        // nothing was written to the unsupported chip.
        auto b = boot(o);
        // The cases can share the directory because remove() does not delete one that still has
        // files in it.
        EXPECT_EQ(c.outcome, request(MSG_STM_UPGRADE, "/var/zel/stm/dir"));
        EXPECT_EQ(c.memory, memoryText(b->Memory(), 0x08000000));
        EXPECT_NE(std::string::npos, daemon->Log().find(c.line)) << daemon->Log();
        EXPECT_TRUE(root.exists("/var/zel/stm/dir")) << "a directory that still holds images stays";
    }
}

TEST_F(Mcuflash, FailuresReleaseTheMicrocontroller)
{
    dock();
    struct Case {
        const char *name;
        Boot::Mode mode;
        uint8_t idCount;
        const char *path;
        Events events;
        const char *line;
    };
    // The event lists show how far each update got. A refused erase goes on to both unprotect
    // commands before it fails. Silent and garbage answers fail at the sync, so no event is
    // expected. An ID count of 2 makes STM32_GetID() give STM32_NO_ID; the version is still asked
    // for, and then no image in the directory matches.
    const Case kCases[] = {
        {"erase refused", Boot::Mode::NackErase, 1, "/var/zel/stm/img.bin",
         {"sync", "get-id", "get-version", "erase-nack", "readout-unprotect", "write-unprotect"},
         "Could not mass erase"},
        {"block refused", Boot::Mode::NackWrite, 1, "/var/zel/stm/img.bin",
         {"sync", "get-id", "get-version", "erase", "write-nack 08000000 256"}, "Programming failed"},
        {"silent chip", Boot::Mode::Silent, 1, "/var/zel/stm/img.bin", {}, "N/ACK timed out"},
        {"garbage answers", Boot::Mode::Garbage, 1, "/var/zel/stm/img.bin", {}, "N/ACK timed out"},
        {"missing image", Boot::Mode::Normal, 1, "/var/zel/stm/none.bin", {"sync", "get-id", "get-version"},
         "/var/zel/stm/none.bin doesn not exist"},
        {"unsupported chip", Boot::Mode::Normal, 2, "/var/zel/stm/dir", {"sync", "get-id", "get-version"},
         "This chip is not supported at this time"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        resetGpio();
        Boot::Options o;
        o.mode = c.mode;
        o.idCount = c.idCount;
        auto b = boot(o);
        EXPECT_EQ(MSG_STM_UPGRADE_FAILED, request(MSG_STM_UPGRADE, c.path));
        EXPECT_EQ(c.events, b->Events());
        EXPECT_NE(std::string::npos, daemon->Log().find(c.line)) << daemon->Log();
        EXPECT_NE(std::string::npos, daemon->Log().find("Failed to upgrade STM32"));
        expectReleased();
        EXPECT_TRUE(root.exists("/var/zel/stm/img.bin")) << "the image is kept";
    }
}

TEST_F(Mcuflash, NoSerialPort)
{
    dock();
    // No simulator was made, so there is no port to open. STM32_Init() has already run by then,
    // which is why the release is still expected.
    EXPECT_EQ(MSG_STM_UPGRADE_FAILED, request(MSG_STM_UPGRADE, "/var/zel/stm/img.bin"));
    EXPECT_NE(std::string::npos, daemon->Log().find("open_port: Unable to open /dev/ttyS1 - "));
    expectReleased();
}

TEST_F(Mcuflash, SpiBootWithoutAReachableCardFails)
{
    // The fixture sets up no card files, so this setting makes the update try to remove a password
    // from a card it cannot reach.
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/boot_config", "spi_enabled");
    dock();
    auto b = boot();
    EXPECT_EQ(MSG_STM_UPGRADE_FAILED, request(MSG_STM_UPGRADE, "/var/zel/stm/img.bin"));
    EXPECT_NE(std::string::npos, daemon->Log().find("Could not remove the SD card password"));
    EXPECT_TRUE(b->Events().empty()) << "the microcontroller is left alone";
    EXPECT_EQ("0", gpio(28));
    // Still 0 because the early return skips stm32_release() as well; the chip was never put into
    // its bootloader.
    EXPECT_EQ("0", gpio(34));
    // still serving
    ASSERT_TRUE(life->Command("send mcuflash 81 -"));
    // The answer to the ping shows that the message loop goes on after a failed update.
    EXPECT_TRUE(zeltest::WaitUntil(kWait, [&] { return life->Received().back().id == MSG_PING_RESP; }));
}

} // namespace
