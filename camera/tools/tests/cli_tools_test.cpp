// The small daemon tools as programs: messages to their daemons, the
// start-up script call, the metrics tick record, the radiolink restart loop
// and the sensor FPGA calls.
#include "tool_harness.h"

#include "zeltest/launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace camtools_test {
namespace {

const std::string kNone = "-";

class CliTools : public ToolTest {
protected:
    void SetUp() override
    {
        // Set in this process's own environment, so TearDown has to unset it or later tests in the
        // same process would still see it.
        setenv("ZEL_TIME_SCALE", "1000", 1);
        stubs.Add("S99zel");
    }
    void TearDown() override { unsetenv("ZEL_TIME_SCALE"); }
    // Keeps the lines that begin with call, in their order. It is a plain prefix match:
    // "programFpga" also finds "programFpga /boot/fpga.jed", and a line shorter than call never
    // matches.
    std::vector<std::string> calls(const std::vector<std::string> &lines, const std::string &call)
    {
        std::vector<std::string> out;
        for (const auto &l : lines)
            if (l.compare(0, call.size(), call) == 0)
                out.push_back(l);
        return out;
    }
};

TEST_F(CliTools, LifecyclepokeCommandLines)
{
    StartReceivers({"lifecycled"});
    Check("lifecyclepoke", {
        {"no arguments", {}, "", true, {}},
        {"dock, restart", {"-d", "-x"}, "docking...\nrestart ...\n", false,
         {{"lifecycled", 28, kNone}, {"lifecycled", 11, kNone}}},
        {"eject, record", {"-e", "-r"}, "ejecting ...\nrec button press...\n", false,
         {{"lifecycled", 49, kNone}, {"lifecycled", 15, kNone}}},
        {"background", {"-b", "-B"},
         "Allow background recordings ( if enabled ) ...\nDeny background recordings ( if enabled ) ...\n", false,
         {{"lifecycled", 134, kNone}, {"lifecycled", 135, kNone}}},
        {"rejected option", {"-q"}, "", true, {}},
        {"leftover words", {"a", "-d", "b"}, "docking...\nnon-option ARGV-elements: a b \n", false,
         {{"lifecycled", 28, kNone}}},
    });
    // Checked before -p runs, because that option is the one that calls the script; the rows above
    // must get by with messages alone.
    EXPECT_TRUE(stubs.Calls("S99zel").empty());
    EXPECT_EQ("powering down ...\n", Run("lifecyclepoke", {"-p"}));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"stop"}}), stubs.Calls("S99zel"));
    // Powering down goes through the script only. The table did send messages, so Sent is expected
    // to hold just what arrived after Check.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CliTools, FactlogpokeCommandLines)
{
    StartReceivers({"factlog"});
    // A rejected option does not end the run: in the last row -e 2 after -q still sends its
    // message. A repeated option acts each time, in order, as the two -a values show.
    Check("factlogpoke", {
        {"no arguments: nothing", {}, "", false, {}},
        {"generate: dock, then metrics start", {"-g"}, "", false, {{"factlog", 86, kNone}, {"factlog", 140, kNone}}},
        {"entries", {"-e", "50"}, "New entries 50\n", false, {{"factlog", 143, I(50)}}},
        {"battery fault", {"-a", "1", "-a", "0"}, "sim battery abnormal enabled\nsim battery abnormal cleared\n", false,
         {{"factlog", 169, I(1)}, {"factlog", 169, I(0)}}},
        {"rejected option", {"-q", "-e", "2"}, "", true, {{"factlog", 143, I(2)}}},
    });
    zeltest::MakeDirs(root.file("/var/zel/metadata"));
    EXPECT_EQ("New Metrics Systick 1234\n", Run("factlogpoke", {"-s", "1234"}));
    std::string rec = root.read("/var/zel/metadata/metrics_systick");
    // Fatal on a wrong size, since the iterators below step four bytes in and take the rest as the
    // checksum.
    ASSERT_EQ(8u, rec.size());
    std::vector<uint8_t> b(rec.begin(), rec.end());
    // 1234 is 0x04D2, stored low byte first: d2 04 00 00.
    EXPECT_EQ("d2040000", H(std::vector<uint8_t>(b.begin(), b.begin() + 4)));
    // The second half is the zlib CRC-32 of the first four bytes alone; the cast changes the type
    // and not the bits.
    EXPECT_EQ(I(static_cast<int32_t>(crc32(0, b.data(), 4))), H(std::vector<uint8_t>(b.begin() + 4, b.end())));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CliTools, PeerlinkcliCommandLines)
{
    StartReceivers({"peerlink"});
    const std::string longLevel(252, 'd'); // "zel " + 252 = 256 characters
    const std::string fitLevel(251, 'd');  // 255
    // The limit applies to the joined text, space included: 4 + 251 = 255 characters are sent, one
    // more gives the usage and no message.
    Check("peerlinkcli", {
        {"level", {"-l", "zel", "debug"}, "Setting peerlink logLevel to: 'zel debug'\n", false,
         {{"peerlink", 104, T("zel debug")}}},
        {"255 characters", {"-l", "zel", fitLevel}, "Setting peerlink logLevel to: 'zel " + fitLevel + "'\n", false,
         {{"peerlink", 104, T("zel " + fitLevel)}}},
        {"256 characters", {"-l", "zel", longLevel}, "\nUsage: peerlinkcli -l {zel | dcp} <logLevel>\n", true, {}},
        {"one word after -l", {"-l", "zel"}, "\nUsage: peerlinkcli -l {zel | dcp} <logLevel>\n", true, {}},
        {"other option", {"-x", "zel", "debug"}, "\nUsage: peerlinkcli", true, {}},
        {"no arguments", {}, "\nUsage: peerlinkcli", true, {}},
    });
}

TEST_F(CliTools, RadiolinkcliCommandLines)
{
    StartReceivers({"radiolink"});
    // A valid -l sends its message and still ends in the usage text, so usage output here does not
    // mean that nothing was sent.
    Check("radiolinkcli", {
        {"level, then the usage", {"-l", "3"}, "Setting radiolink log level to: 3\n\nUsage: radiolinkcli", true,
         {{"radiolink", 104, I(3)}}},
        {"period without a value", {"-p"}, "\nUsage: radiolinkcli", true, {}},
        {"other option", {"-x", "1"}, "\nUsage: radiolinkcli", true, {}},
    });
}

// -p sends MSG_PWR_DOWN again each period until it is stopped.
TEST_F(CliTools, RadiolinkcliRestartLoop)
{
    StartReceivers({"radiolink"});
    zeltest::LaunchOptions opt;
    opt.args = {"-p", "5"};
    opt.timeScale = 1000;
    zeltest::Daemon loop(ToolPath("radiolinkcli"), opt);
    ASSERT_TRUE(loop.Started());
    // By the time the third count is logged, the first two lines are complete, which the
    // comparison of the log's start below needs.
    ASSERT_TRUE(loop.WaitLog("restartCount: 3,"));
    EXPECT_TRUE(loop.Running()) << "the loop only ends when stopped";
    loop.Signal(SIGTERM);
    // Has to follow the signal: the loop has no end of its own and the wait would hang without it.
    int status = loop.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Find returning 0 pins the text to the start of the log. The period is printed as given, 5
    // seconds, though the loop runs with a time scale of 1000.
    EXPECT_EQ(0u, loop.Log().find("Sending MSG_PWR_DOWN to radiolink, sleeping for 5 seconds, restartCount: 1, CTRL-C "
                                  "to exit\nSending MSG_PWR_DOWN to radiolink, sleeping for 5 seconds, restartCount: 2, "))
        << loop.Log();
    std::vector<Msg> sent = Sent();
    // A lower bound, because the loop may send again between the awaited log line and the signal.
    ASSERT_GE(sent.size(), 3u);
    for (const Msg &m : sent)
        EXPECT_EQ((Msg{"radiolink", 13, kNone}), m);
}

TEST_F(CliTools, FwinstallcliCommandLines)
{
    StartReceivers({"fwinstall"});
    // Exactly one argument is accepted. This test creates no file at that path, yet the message is
    // expected with the path unchanged.
    Check("fwinstallcli", {
        {"upgrade", {"/data/upgrade/kavro-3.2.0.1.zip"}, "Upgrading system with /data/upgrade/kavro-3.2.0.1.zip\n",
         false, {{"fwinstall", 40, T("/data/upgrade/kavro-3.2.0.1.zip")}}},
        {"two arguments", {"/a", "/b"}, "Usage: " + ToolPath("fwinstallcli") + " \"full path to upgrade file\"", false,
         {}},
        {"no arguments", {}, "Usage: " + ToolPath("fwinstallcli") + " \"full path to upgrade file\"", false, {}},
    });
}

class SensorfabCli : public CliTools {
protected:
    void SetUp() override
    {
        CliTools::SetUp();
        root.write("/run/camcore/board/variant", "16");
        // The version is the eight hex digits of the UH field, here shown as 0x0000ABCD; the QF
        // field before it has to be skipped.
        root.write("/boot/fpga.jed", "QF1234*\nUH0000ABCD*\n");
        root.write("/boot/other.jed", "UH00000042*\n");
        zeltest::MakeDirs(root.file("/sys/bus/i2c/drivers/sensor-fpga/1-0041"));
        // The result is dropped on purpose: reading the journal uses up its entries, so later
        // comparisons see only what their own run added.
        Journal("sensorfabcli");
    }
};

TEST_F(SensorfabCli, VersionsAndProgramming)
{
    EXPECT_EQ("Could not read programmed FPGA version\n", Run("sensorfabcli", {"-v"}));
    // unprogrammed FPGA: -u cannot compare, nothing happens
    EXPECT_EQ("", Run("sensorfabcli", {"-u"}));
    EXPECT_TRUE(calls(Journal("sensorfabcli"), "programFpga").empty());

    root.write("/run/camcore/board/fpga_version", "0x00001111");
    EXPECT_EQ("Programmed FPGA Version: '0x00001111'\n", Run("sensorfabcli", {"-v"}));
    EXPECT_EQ("File /boot/fpga.jed FPGA Version: '0x0000ABCD'\n", Run("sensorfabcli", {"-v", "/boot/fpga.jed"}));
    EXPECT_EQ("File /boot/other.jed FPGA Version: '0x00000042'\n", Run("sensorfabcli", {"-v/boot/other.jed"}));
    EXPECT_EQ("Could not read FPGA version from file: /boot/none.jed\n", Run("sensorfabcli", {"-v", "/boot/none.jed"}));
    Journal("sensorfabcli");

    // 0x1111 in the device differs from 0xABCD in the file, so -u programs. The next -u finds
    // 0xABCD although the test never wrote it: programming itself changes the recorded version.
    EXPECT_EQ("Programmed FPGA version: '0x00001111', different from file: /boot/fpga.jed, version: '0x0000ABCD'\n"
              "Programming FPGA with file: /boot/fpga.jed, version: '0x0000ABCD'\n",
              Run("sensorfabcli", {"-u"}));
    EXPECT_EQ(std::vector<std::string>{"programFpga /boot/fpga.jed"}, calls(Journal("sensorfabcli"), "programFpga"));
    EXPECT_EQ("Programmed FPGA version: '0x0000ABCD', up to date with file: /boot/fpga.jed, version: '0x0000ABCD'\n",
              Run("sensorfabcli", {"-u"}));
    EXPECT_TRUE(calls(Journal("sensorfabcli"), "programFpga").empty());

    EXPECT_EQ("Programming FPGA with file: /boot/other.jed, version: '0x00000042'\n",
              Run("sensorfabcli", {"-p", "/boot/other.jed"}));
    EXPECT_EQ(std::vector<std::string>{"programFpga /boot/other.jed"}, calls(Journal("sensorfabcli"), "programFpga"));
    EXPECT_EQ("Could not open FPGA file: /boot/none.jed\n", Run("sensorfabcli", {"-p", "/boot/none.jed"}));
    EXPECT_TRUE(calls(Journal("sensorfabcli"), "programFpga").empty());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SensorfabCli, Registers)
{
    const std::string reg = "/sys/bus/i2c/drivers/sensor-fpga/1-0041/fpga_register";
    root.write(reg + "2", "1234\n");
    EXPECT_EQ("1234\n", Run("sensorfabcli", {"-r", "2"}));
    const std::string noRead = "Could not read FPGA, no FPGA present or bad register (0-4)\n";
    // Register 7 is out of range and 3 is in range without a file; both end in the same message.
    EXPECT_EQ(noRead, Run("sensorfabcli", {"-r", "7"}));
    EXPECT_EQ(noRead, Run("sensorfabcli", {"-r", "3"})); // never written
    Journal("sensorfabcli");

    EXPECT_EQ("", Run("sensorfabcli", {"-w", "4", "ff"}));
    // The argument is hex and the file gets decimal: ff becomes 255.
    EXPECT_EQ("255", root.read(reg + "4"));
    EXPECT_EQ(std::vector<std::string>{"setValue " + reg + "4 255"}, Journal("sensorfabcli"));
    EXPECT_EQ("", Run("sensorfabcli", {"-w", "0", "1ffff"}));
    // 1ffff is 131071, beyond 16 bits; 65535 is what reaches the register.
    EXPECT_EQ("65535", root.read(reg + "0"));

    EXPECT_EQ("Sensor FPGA register must be 0-4\n", Run("sensorfabcli", {"-w", "5", "ff"}));
    EXPECT_FALSE(root.exists(reg + "5"));
    // The single entry is the write of 65535 above; the refused register 5 adds none.
    EXPECT_TRUE(calls(Journal("sensorfabcli"), "setValue").size() == 1);

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-r"}, {"-w", "1"}, {"-h"}, {}, {"-u", "x"}, {"-p"}}) {
        std::string out = Run("sensorfabcli", args);
        EXPECT_EQ(0u, out.find("\nUsage: sensorfabcli")) << out;
    }

    // The register 2 file is still there, so the failed read below shows that the variant decides
    // before the file counts.
    root.write("/run/camcore/board/variant", "0");
    EXPECT_EQ("Could not write FPGA, no FPGA present\n", Run("sensorfabcli", {"-w", "1", "ff"}));
    EXPECT_EQ(noRead, Run("sensorfabcli", {"-r", "2"}));
    EXPECT_FALSE(root.exists(reg + "1"));
    EXPECT_TRUE(Sent().empty());
}

} // namespace
} // namespace camtools_test
