// agekeeper as a process among a fake lifecycled (isolated: fixed queue and
// segment names). The DevStatus record is an EEPROM file under the root.
#include "cam_common.h"
#include "camcore.h"
#include "camcore_services.h"
#include "fakeproc/fakeproc.h"
#include "stash.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// libstash logs through the loading program's category and send_int_msg.
extern "C" zlog_category_t *cat;

namespace {

// Limit of waits that end as soon as their condition holds (a loaded
// machine can be slow).
constexpr int kWait = 30000;

using zeltest::FakeProc;

constexpr const char *kEeprom = "/sys/bus/i2c/devices/1-0053/eeprom";

struct Ages {
    uint32_t sd, battery, reserved;
};

void putRecord(const Ages &a)
{
    uint8_t rec[STASH_DEVSTATUS_LEN] = {};
    uint32_t w[3] = {a.sd, a.battery, a.reserved};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b)
            rec[i * 4 + b] = static_cast<uint8_t>(w[i] >> (8 * b));
    ASSERT_EQ(0, PersistSaveDevStatus(rec));
}

// The record, or nothing (valid false) when it is not valid.
bool getRecord(Ages *a)
{
    uint8_t rec[STASH_DEVSTATUS_LEN] = {};
    if (PersistGetDevStatus(rec) != 1)
        return false;
    auto w = [&](int i) {
        return static_cast<uint32_t>(rec[i * 4]) | static_cast<uint32_t>(rec[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(rec[i * 4 + 2]) << 16 | static_cast<uint32_t>(rec[i * 4 + 3]) << 24;
    };
    *a = {w(0), w(1), w(2)};
    return true;
}

class Agekeeper : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write(kEeprom, std::string(256, '\xff')); // a blank EEPROM
        life = std::make_unique<FakeProc>("lifecycled");
        ASSERT_NE(nullptr, open_dev_status_shared_mem());
    }
    void TearDown() override { close_dev_status_shared_mem(); }

    // Starts the daemon with time running `scale` times faster.
    void start(int scale)
    {
        zeltest::LaunchOptions o;
        o.name = "agekeeper";
        o.timeScale = scale;
        daemon = std::make_unique<zeltest::Daemon>(AGEKEEPER_PATH, o);
        ASSERT_TRUE(life->WaitReceived(1, kWait)) << "no MSG_PROC_RDY\n" << daemon->Log();
        ASSERT_EQ(MSG_PROC_RDY, life->Received()[0].id);
    }
    void powerDown()
    {
        ASSERT_TRUE(life->Command("send agekeeper 13 -"));
        int ws = daemon->Wait();
        ASSERT_TRUE(WIFEXITED(ws)) << daemon->Log();
        EXPECT_EQ(0, WEXITSTATUS(ws));
    }

    zeltest::TempRoot root;
    std::unique_ptr<FakeProc> life;
    std::unique_ptr<zeltest::Daemon> daemon;
};

TEST_F(Agekeeper, BlankEepromStartsAtZero)
{
    setSdAgeShm(77);
    setBatteryAgeShm(88);
    start(1);
    EXPECT_TRUE(daemon->WaitLog("No valid device status struct found in persistent storage", kWait));
    Ages a{};
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [&] { return getRecord(&a); }));
    EXPECT_EQ(0u, a.sd);
    EXPECT_EQ(0u, a.battery);
    EXPECT_EQ(0u, getSdAgeShm());
    EXPECT_EQ(0u, getBatteryAgeShm());
    powerDown();
}

TEST_F(Agekeeper, PowerDownWithinTheHourSavesTheCurrentValues)
{
    putRecord({10, 20, 0xabcd});
    start(1);
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [] { return getSdAgeShm() == 10 && getBatteryAgeShm() == 20; }));
    // another process advances the SD-card age meanwhile
    setSdAgeShm(11);
    powerDown();
    Ages a{};
    ASSERT_TRUE(getRecord(&a));
    EXPECT_EQ(11u, a.sd);
    EXPECT_EQ(20u, a.battery) << "no hour has passed, no increment";
    EXPECT_EQ(0xabcdu, a.reserved) << "the reserved word is kept";
    EXPECT_TRUE(daemon->Log().find("Terminating") != std::string::npos);
}

TEST_F(Agekeeper, SavesHourlyBeforeEachIncrement)
{
    putRecord({5, 100, 0});
    start(900); // one hour in four seconds
    ASSERT_TRUE(zeltest::WaitUntil(kWait, [] { return getBatteryAgeShm() >= 102; }));
    Ages a{};
    ASSERT_TRUE(getRecord(&a));
    // two hours: the second save wrote 101, then the battery age became 102
    EXPECT_EQ(102u, getBatteryAgeShm());
    EXPECT_EQ(101u, a.battery);
    EXPECT_EQ(5u, a.sd);
    EXPECT_EQ(MSG_PROC_RDY, life->Received()[0].id);
}

TEST_F(Agekeeper, AnswersPingAndRejectsBadOptions)
{
    start(1);
    ASSERT_TRUE(life->Command("send agekeeper 81 -"));
    ASSERT_TRUE(life->WaitReceived(2, kWait));
    EXPECT_EQ(MSG_PING_RESP, life->Received()[1].id);
    powerDown();

    zeltest::LaunchOptions badOptions;
    badOptions.name = "agekeeper";
    badOptions.args = {"--bogus"};
    zeltest::Daemon bad(AGEKEEPER_PATH, badOptions);
    int ws = bad.Wait();
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(255, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, bad.Log().find("agekeeper usage:"));
}

} // namespace
