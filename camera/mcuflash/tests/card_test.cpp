// The card's automatic password around an update, in process: the MMC
// pass-through of the SD-card library records each lock command with how
// far the bootloader simulator had got and the microcontroller's reset
// state at that moment.
#include "camcore.h"
#include "sdcard/sdcard.h"
#include "stm32.h"
#include "stm32sim/stm32sim.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Boot = zeltest::Stm32Bootloader;

// Checks that the card's password is cleared before the bootloader is used and set again after the
// chip is released, even when the update fails. recordMmc() takes the place of the MMC ioctl and
// notes the simulator's event count and GPIO 34 at each lock command, which turns the order of
// steps into values to compare. It is a plain function, so the fixture and tests pass it their
// state through globals that must be set before STM32_Upgrade() runs.
struct Cmd42 {
    int mode;           // 1 set, 2 clear
    size_t bootEvents;  // simulator events before it
    std::string gpio34; // "1" once released
};

Boot *g_boot;
zeltest::TempRoot *g_root;
std::vector<Cmd42> g_cmds;

// Every command gets a zero response and success, so the library carries on as if the card had
// agreed; only opcode 42 is recorded.
int recordMmc(int, struct mmc_ioc_cmd *cmd)
{
    if (cmd->opcode == 42) {
        auto *block = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(cmd->data_ptr));
        // The first byte of the data block is kept as the mode. Without a simulator the event
        // count is 0.
        g_cmds.push_back({block[0], g_boot ? g_boot->Events().size() : 0,
                          g_root->read("/sys/class/gpio/gpio34/value")});
    }
    cmd->response[0] = 0;
    return 0;
}

class CardLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        stubs.Add("ppsctl");
        stubs.Add("killall");
        for (const char *line : {"26", "27", "28", "34"})
            root.write(std::string("/sys/class/gpio/gpio") + line + "/value", "0");
        root.write("/sys/bus/i2c/devices/1-0042/program", "0");
        root.write("/sys/bus/i2c/drivers/stm32/1-0042/boot_config", "spi_enabled");
        root.write("/dev/mmcblk0", "");
        root.write("/sys/block/mmcblk0/device/cid", "035344534430384780ffffffff00a1c3\n");
        root.write("/var/zel/stm/img.bin", std::string(600, 'x'));
        g_root = &root;
        g_cmds.clear();
        // The replaced function is kept so that TearDown() can put it back.
        previous = sdSetMmcIoctl(recordMmc);
    }
    void TearDown() override
    {
        sdSetMmcIoctl(previous);
        g_boot = nullptr;
        g_root = nullptr;
    }
    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    SdMmcIoctlFn previous = nullptr;
};

TEST_F(CardLock, RemovedBeforeAndSetAfterEvenWhenTheUpdateFails)
{
    struct Case {
        Boot::Mode mode;
        int result;
    };
    const Case kCases[] = {{Boot::Mode::Normal, STM32_OK}, {Boot::Mode::NackErase, STM32_ERASE_FAILED}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.result);
        g_cmds.clear();
        // The previous case's release left 1 here, which would spoil the check that the password
        // is cleared before the release.
        root.write("/sys/class/gpio/gpio34/value", "0");
        Boot::Options o;
        o.mode = c.mode;
        Boot boot(root.file("/dev/ttyS1"), o);
        ASSERT_TRUE(boot.ok());
        g_boot = &boot;
        EXPECT_EQ(c.result, STM32_Upgrade("/var/zel/stm/img.bin"));
        // Read after the upgrade: if the second command saw the same count, no bootloader step
        // followed it.
        size_t all = boot.Events().size();
        ASSERT_EQ(2u, g_cmds.size());
        EXPECT_EQ(2, g_cmds[0].mode) << "the password is cleared first";
        EXPECT_EQ(0u, g_cmds[0].bootEvents);
        EXPECT_EQ("0", g_cmds[0].gpio34);
        EXPECT_EQ(1, g_cmds[1].mode) << "and set again at the end";
        EXPECT_EQ(all, g_cmds[1].bootEvents);
        EXPECT_EQ("1", g_cmds[1].gpio34) << "after the release";
        // The simulator dies at the end of this pass, so the pointer must be dropped first.
        g_boot = nullptr;
    }
}

TEST_F(CardLock, OtherBootConfigurationsLeaveTheCard)
{
    root.write("/sys/bus/i2c/drivers/stm32/1-0042/boot_config", "spi_try");
    Boot boot(root.file("/dev/ttyS1"));
    ASSERT_TRUE(boot.ok());
    g_boot = &boot;
    EXPECT_EQ(STM32_OK, STM32_Upgrade("/var/zel/stm/img.bin"));
    EXPECT_TRUE(g_cmds.empty());
}

TEST_F(CardLock, UnreadableCardIdFailsBeforeTheBootloader)
{
    // Without the card's ID the removal ends in SD_FATAL, and STM32_Upgrade() returns before it
    // opens the port.
    unlink(root.file("/sys/block/mmcblk0/device/cid").c_str());
    Boot boot(root.file("/dev/ttyS1"));
    ASSERT_TRUE(boot.ok());
    g_boot = &boot;
    EXPECT_EQ(STM32_FAILED, STM32_Upgrade("/var/zel/stm/img.bin"));
    EXPECT_TRUE(g_cmds.empty());
    EXPECT_TRUE(boot.Events().empty());
    EXPECT_EQ("0", root.read("/sys/class/gpio/gpio28/value"));
}

} // namespace
