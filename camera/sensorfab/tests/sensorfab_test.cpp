// sensorfab as a process among fake lifecycled and mediacore (isolated:
// fixed queue names). The FPGA is the library's board facts under the root;
// programming shows in the library's journal.
#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Limit of waits that end as soon as their condition holds (a loaded
// machine can be slow).
constexpr int kWait = 30000;

using zeltest::FakeProc;

std::string jedec(const std::string &userCode)
{
    return "\x02QP100*\nQF2048*\nL0000 0101*\nUH" + userCode + "*\nC1234*\n\x03" "0000\n";
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Sensorfab : public ::testing::Test {
protected:
    void SetUp() override
    {
        life = std::make_unique<FakeProc>("lifecycled");
        media = std::make_unique<FakeProc>("mediacore");
    }
    void start()
    {
        size_t before = life->Received().size();
        zeltest::LaunchOptions o;
        o.name = "sensorfab";
        o.timeScale = 10;
        daemon = std::make_unique<zeltest::Daemon>(SENSORFAB_PATH, o);
        ready = life->WaitForId(MSG_PROC_RDY, before, kWait);
        ASSERT_NE(-1, ready) << daemon->Log();
    }
    // Sends MSG_PWR_UP and waits until the check has logged its last line.
    void powerUp()
    {
        auto ends = [&] {
            std::string log = daemon->Log();
            return count(log, "Running sensor FPGA Version") + count(log, "Still unable to retrieve FPGA version.");
        };
        size_t before = ends();
        ASSERT_TRUE(life->Command("send sensorfab 12 -"));
        ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return ends() > before; }))
            << daemon->Log();
    }
    // sensorfab answered a ping behind what it was handling, and whatever it
    // sent mediacore before is in mediacore's stand-in behind a ping sent
    // there after.
    void settled()
    {
        size_t from = life->Received().size();
        ASSERT_TRUE(life->Command("send sensorfab " + std::to_string(MSG_PING) + " -"));
        ASSERT_GE(life->WaitForId(MSG_PING_RESP, from), 0) << daemon->Log();
        from = media->Received().size();
        ASSERT_TRUE(life->Command("send mediacore " + std::to_string(MSG_PING) + " -"));
        ASSERT_GE(media->WaitForId(MSG_PING, from), 0);
    }
    size_t available() const
    {
        size_t n = 0;
        for (auto &m : media->Received()) {
            if (m.id == MSG_PING)
                continue; // the test's own marker
            EXPECT_EQ(MSG_FPGA_AVAILABLE, m.id);
            EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), m.payload);
            ++n;
        }
        return n;
    }
    size_t programmings() const { return count(root.read("/run/camcore/journal"), "sensorfab programFpga /boot/fpga.jed"); }
    void stop()
    {
        ASSERT_TRUE(life->Command("send sensorfab 13 -"));
        int ws = daemon->Wait();
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(0, WEXITSTATUS(ws));
        EXPECT_TRUE(daemon->Log().find("exiting program, exitCode: NORMAL(0)") != std::string::npos) << daemon->Log();
        // sent before the exit, maybe not yet taken by the stand-in: the
        // next start counts from after it
        ASSERT_NE(-1, life->WaitForId(MSG_PROC_DONE, ready + 1, kWait));
    }

    zeltest::TempRoot root;
    std::unique_ptr<FakeProc> life, media;
    std::unique_ptr<zeltest::Daemon> daemon;
    long ready = -1; // index of this run's PROC_RDY
};

TEST_F(Sensorfab, PowerUpDecisions)
{
    struct Case {
        const char *name;
        const char *programmed; // nullptr: unprogrammed
        const char *fileCode;   // nullptr: no /boot/fpga.jed
        bool programFails;
        size_t programs;
        const char *after; // programmed version afterwards, nullptr: none
        const char *line;
    };
    static const Case kCases[] = {
        {"unprogrammed is programmed", nullptr, "00010002", false, 1, "0x00010002",
         "Programmed FPGA version: '', different from file: /boot/fpga.jed, version: '0x00010002'"},
        {"older is programmed", "0x00010001", "00010002", false, 1, "0x00010002", "Programming FPGA with file"},
        {"equal is left", "0x00010002", "00010002", false, 0, "0x00010002", "up to date with file"},
        {"debug build is left", "0xDB000007", "00010002", false, 0, "0xDB000007",
         "FPGA is running debug version 0xDB000007, ignoring upgrade"},
        {"missing file programs nothing", "0x00010001", nullptr, false, 0, "0x00010001", "Running sensor FPGA Version"},
        {"missing file, unprogrammed", nullptr, nullptr, false, 0, nullptr, "Still unable to retrieve FPGA version."},
        {"failed programming", nullptr, "00010002", true, 1, nullptr, "Still unable to retrieve FPGA version."},
        {"garbage file", "0x00010001", nullptr, false, 0, "0x00010001", "Running sensor FPGA Version: 0x00010001"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::RemoveTree(root.path() + "/run");
        zeltest::RemoveTree(root.path() + "/boot");
        root.write("/run/camcore/board/variant", "16");
        if (c.programmed)
            root.write("/run/camcore/board/fpga_version", c.programmed);
        if (c.programFails)
            root.write("/run/camcore/board/fpga_program_fails", "1");
        if (c.fileCode)
            root.write("/boot/fpga.jed", jedec(c.fileCode));
        else if (std::string(c.name) == "garbage file")
            root.write("/boot/fpga.jed", "UHnothex*\n\x01\x02");
        size_t before = available();
        start();
        powerUp();
        EXPECT_EQ(c.programs, programmings());
        EXPECT_NE(std::string::npos, daemon->Log().find(c.line)) << daemon->Log();
        if (c.after) {
            EXPECT_EQ(c.after, root.read("/run/camcore/board/fpga_version"));
            ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return available() == before + 1; }));
        } else {
            settled();
            EXPECT_EQ(before, available()) << "no FPGA available";
        }
        stop();
    }
}

TEST_F(Sensorfab, EachPowerUpRepeatsTheCheck)
{
    root.write("/run/camcore/board/variant", "16");
    root.write("/boot/fpga.jed", jedec("0000abcd"));
    start();
    powerUp();
    powerUp();
    EXPECT_EQ(1u, programmings());
    EXPECT_NE(std::string::npos, daemon->Log().find("Programmed FPGA version: '0x0000ABCD', up to date"));
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return available() == 2; }));
    stop();
}

TEST_F(Sensorfab, WithoutTheFpgaVariantNothingHappens)
{
    root.write("/boot/fpga.jed", jedec("00010002"));
    start();
    ASSERT_TRUE(life->Command("send sensorfab 12 -"));
    ASSERT_TRUE(life->Command("send sensorfab 81 -"));
    ASSERT_TRUE(life->WaitReceived(2, kWait)); // the ping answer follows the power-up check
    EXPECT_EQ(MSG_PING_RESP, life->Received()[1].id);
    settled();
    EXPECT_EQ(0u, programmings());
    EXPECT_EQ(0u, available());
    ASSERT_TRUE(life->Command("send sensorfab 200 -"));
    EXPECT_TRUE(daemon->WaitLog("IPC message '", kWait)) << daemon->Log();
    stop();
}

TEST_F(Sensorfab, QueueFailureReportsAndEnds)
{
    // a name too long for a queue: the queue cannot be created
    zeltest::LaunchOptions longName;
    longName.name = std::string(251, 's'); // too long for a queue name
    zeltest::Daemon d(SENSORFAB_PATH, longName);
    int ws = d.Wait();
    ASSERT_TRUE(WIFEXITED(ws)) << d.Log();
    EXPECT_EQ(0, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, d.Log().find("cannot create RX Q")) << d.Log();
    EXPECT_NE(std::string::npos, d.Log().find("Could not start IPC!!!"));
    EXPECT_NE(std::string::npos, d.Log().find("exiting program, exitCode: NORMAL(0)"));
    ASSERT_TRUE(life->WaitReceived(1, kWait));
    EXPECT_EQ(MSG_ERROR, life->Received()[0].id);
    EXPECT_EQ((std::vector<uint8_t>{100, 0, 0, 0}), life->Received()[0].payload);
}

} // namespace
