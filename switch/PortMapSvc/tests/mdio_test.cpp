// Mdio against the simulated MDIO controller over the rooted "/dev/mem".
#include "log_capture.h"
#include "switchchip/Mdio.h"
#include "switchchip_sim/MdioSim.h"
#include "zelsys/root.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

using zeltest::MdioSim;

namespace {

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size())
        ++n;
    return n;
}

int openDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

std::string devMem()
{
    std::string path = zel::RootPath("/dev/mem");
    mkdir(zel::RootPath("/dev").c_str(), 0755);
    unlink(path.c_str());
    return path;
}

} // namespace

// An object whose open or map failed reports why, reads 0xFFFF and writes
// -1 without touching any memory.
TEST(MdioTest, UnusableObjectReadsAllOnesAndFailsWrites)
{
    ASSERT_FALSE(zel::RootDir().empty());
    struct Case {
        const char *name;
        std::function<void(const std::string &)> prepare;
        int channel;
        const char *message;
    } const cases[] = {
        {"missing", [](const std::string &) {}, 0, "failed to open /dev/mem: (2) - No such file or directory\n"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 0,
         "failed to map MDIO register space: (19) - No such device\n"},
        // a short plain file would fault on the first access
        {"short file",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
             ASSERT_EQ(ftruncate(fd, 0x4A101000 + 16), 0);
             close(fd);
         },
         0, "failed to map MDIO register space: (6) - No such device or address\n"},
        {"channel 2", [](const std::string &p) {}, 2, "invalid MDIO user access channel 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = devMem();
        c.prepare(path);
        std::string text;
        int read = 0, write = 0, wait = 0;
        bool usable = true;
        {
            StdoutCapture out;
            Mdio m(c.channel);
            usable = m.Usable();
            read = m.DoReadOperation(17, 1);
            write = m.DoWriteOperation(17, 1, 0x1234);
            wait = m.WaitForUserAccess();
            text = out.text();
        }
        EXPECT_EQ(text, c.message); // nothing printed after the set-up message
        EXPECT_FALSE(usable);
        EXPECT_EQ(read, 0xFFFF);
        EXPECT_EQ(write, -1);
        EXPECT_EQ(wait, -1);
        unlink(path.c_str());
    }
}

// Channel 1 drives the register at 0x88, the default object the one at 0x80.
TEST(MdioTest, ChannelSelectsTheUserAccessRegister)
{
    MdioSim sim;
    Mdio ch0;
    Mdio ch1(1);
    ASSERT_TRUE(ch0.Usable());
    ASSERT_TRUE(ch1.Usable());
    EXPECT_EQ(ch0.Channel(), 0);

    EXPECT_EQ(ch1.DoWriteOperation(17, 1, 0xBEEF), 0);
    // write command word: go, write, register 1, PHY 17, data; go cleared by the controller
    EXPECT_EQ(sim.UserAccess(1), 0x40000000u | 1u << 21 | 17u << 16 | 0xBEEF);
    EXPECT_EQ(sim.UserAccess(0), 0u);
    EXPECT_EQ(ch0.DoReadOperation(17, 1), 0xBEEF);

    auto cycles = sim.CycleLog();
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(cycles[0].channel, 1);
    EXPECT_TRUE(cycles[0].write);
    EXPECT_EQ(cycles[1].channel, 0);
    EXPECT_FALSE(cycles[1].write);
    EXPECT_EQ(cycles[1].reg, 1);
    EXPECT_EQ(cycles[1].phy, 17);
}

// No device at the address: a read is not acknowledged (-1, not 0xFFFF);
// a write still completes.
TEST(MdioTest, AbsentPhyReadsMinusOne)
{
    MdioSim sim;
    Mdio m;
    EXPECT_EQ(m.DoReadOperation(5, 2), -1);
    EXPECT_EQ(m.DoWriteOperation(5, 2, 0x55), 0);
    EXPECT_EQ(sim.Cycles(), 2u);
    // all ones acknowledged is data, passed on
    sim.SetController(MdioSim::Controller::OnesWithAck);
    EXPECT_EQ(m.DoReadOperation(17, 0), 0xFFFF);
}

// A controller that stays busy: both waits of one cycle time out.
TEST(MdioTest, BusyControllerTimesOutTwicePerCycle)
{
    MdioSim sim;
    Mdio m;
    // (the checks run after each capture: a failure message goes to stdout)
    for (auto mode : {MdioSim::Controller::StuckBusy, MdioSim::Controller::AllOnes}) {
        sim.SetController(mode);
        {
            // a first cycle leaves the stuck controller busy
            StdoutCapture out;
            m.DoWriteOperation(17, 1, 1);
        }
        int read, write, wait;
        std::string readText, writeText, waitText;
        {
            StdoutCapture out;
            read = m.DoReadOperation(17, 1);
            readText = out.text();
        }
        {
            StdoutCapture out;
            write = m.DoWriteOperation(17, 1, 1);
            writeText = out.text();
        }
        {
            StdoutCapture out;
            wait = m.WaitForUserAccess();
            waitText = out.text();
        }
        EXPECT_EQ(read, 0xFFFF);
        EXPECT_EQ(countOf(readText, "timeout waiting for user access\n"), 2u);
        EXPECT_EQ(write, -1);
        EXPECT_EQ(countOf(writeText, "timeout waiting for user access\n"), 2u);
        EXPECT_EQ(wait, -1);
        EXPECT_EQ(waitText, "timeout waiting for user access\n");
    }
    EXPECT_EQ(sim.Cycles(), 0u);

    // the controller recovers: the command left pending completes, then
    // the next cycle goes through
    sim.SetController(MdioSim::Controller::Normal);
    EXPECT_GE(m.WaitForUserAccess(), 0);
    sim.ClearLogs();
    EXPECT_EQ(m.DoWriteOperation(17, 1, 7), 0);
    EXPECT_EQ(m.DoReadOperation(17, 1), 7);
    EXPECT_EQ(sim.Cycles(), 2u);
}

// Setting up again replaces the mapping and descriptor instead of leaking them.
TEST(MdioTest, SetupAgainKeepsOneMapping)
{
    MdioSim sim;
    Mdio m;
    int before = openDescriptors();
    for (int i = 0; i < 3; ++i)
        m.SetupMdioMemMap();
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_TRUE(m.Usable());
    EXPECT_EQ(m.DoWriteOperation(17, 1, 0x0A0B), 0);
    EXPECT_EQ(m.DoReadOperation(17, 1), 0x0A0B);
}
