// fakeproc's own commands, peer to peer. Runs isolated (fixed names).
#include "cam_common.h"
#include "fakeproc/fakeproc.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using zeltest::FakeProc;

std::vector<int> ids(const FakeProc &p)
{
    std::vector<int> out;
    for (const auto &m : p.Received())
        out.push_back(m.id);
    return out;
}

// life sends every command and is itself the receiver in the last case. The payloads show the byte
// layout: -2 arrives as fe ff ff ff, low byte first, and text carries its NUL.
TEST(FakeProc, CommandsReachTheNamedPeers)
{
    FakeProc life("lifecycled"), panel("panelctl"), factlog("factlog");
    struct Case {
        const char *command;
        FakeProc *to;
        int id;
        Bytes payload;
    };
    const Case cases[] = {
        {"send panelctl 30 0102", &panel, MSG_BATT_OK, {1, 2}},
        {"send panelctl 31 -", &panel, MSG_BATT_LOW, {}},
        {"sendint factlog 60 -2", &factlog, MSG_ERROR, {0xfe, 0xff, 0xff, 0xff}},
        {"sendtext factlog 137 10.0.0.1", &factlog, MSG_NTP_UPDATE, {'1', '0', '.', '0', '.', '0', '.', '1', 0}},
        {"ready", &life, MSG_PROC_RDY, {'l', 'i', 'f', 'e', 'c', 'y', 'c', 'l', 'e', 'd', 0}},
    };
    for (const auto &c : cases) {
        // panel and factlog each serve two cases, so the wait is for one more than the present
        // count. With one message per command, back() is then the new one.
        size_t before = c.to->Received().size();
        ASSERT_TRUE(life.Command(c.command)) << c.command;
        ASSERT_TRUE(c.to->WaitReceived(before + 1)) << c.command;
        auto m = c.to->Received().back();
        EXPECT_EQ(c.id, m.id) << c.command;
        EXPECT_EQ(c.payload, m.payload) << c.command;
    }
}

TEST(FakeProc, PublishesToItsSubscribersAndReactsToMessages)
{
    FakeProc gps("fixtrack"), media("mediacore"), panel("panelctl");
    ASSERT_TRUE(gps.Command("subscribe 117 mediacore"));
    ASSERT_TRUE(gps.Command("subscribe 117 panelctl"));
    // Command returns once its line was carried out, so both subscriptions and this reaction are
    // in place before the publish.
    ASSERT_TRUE(media.Command("on 117 sendint panelctl 154 0"));
    ASSERT_TRUE(gps.Command("publish 117 0101"));
    ASSERT_TRUE(media.WaitReceived(1));
    // panel gets 117 from gps and 154 from media's reaction. Two senders give no fixed order,
    // hence the sort below.
    ASSERT_TRUE(panel.WaitReceived(2));
    EXPECT_EQ(std::vector<int>({MSG_GPS_DATA}), ids(media));
    auto got = ids(panel);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::vector<int>({MSG_GPS_DATA, MSG_SENSOR_LED_BRIGHTNESS_UPDATED}), got);
    // a malformed line is counted and does not stall the ones after it
    EXPECT_TRUE(gps.Command("send nowhere"));
    EXPECT_TRUE(gps.Command("publishint 117 5"));
    // A second message at media shows that gps went on to the line after the malformed one.
    EXPECT_TRUE(media.WaitReceived(2));
    EXPECT_EQ(3, WEXITSTATUS(gps.Stop(3))) << "exit <status>";
}

} // namespace
