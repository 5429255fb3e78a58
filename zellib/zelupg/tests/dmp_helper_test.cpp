// Device facts: markers under the device root, a real bridge "br0" in the
// test's own network namespace for the IPv4 address, its address file and
// route table under the root.
#include "lib_lines.h"
#include "log_capture.h"

#include "zelupg/DmpHelper.h"
#include "zellib/LogClient.h"

#include "zelsys/runner.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Facts = std::map<std::string, std::string>;

const char kMac[] = "02:5a:e1:00:00:01";
const char kAddress[] = "169.254.10.20";
// Addresses in this table are hexadecimal with the lowest byte first: the gateway 0100FEA9 reads
// from its end as A9.FE.00.01, which is 169.254.0.1. The last row, with destination and mask zero,
// is the default route that the GATEWAY fact comes from.
const char kRoutes[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                       "br0\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                       "br0\t00000000\t0100FEA9\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

// Gives a test a fresh log client and the bridge br0. The bridge starts without an IPv4 address;
// setAddress adds or removes it.
class DmpHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Dropping an earlier instance first makes the next call to Instance build a new one,
        // which then gets its process name.
        LogClient::DestroyInstance();
        LogClient::Instance()->ProcessName("PeerBroker");
        // the dummy link type is missing on the build machines; a bridge serves
        ASSERT_EQ(zel::RunProgram({"ip", "link", "add", "br0", "type", "bridge"}), 0);
    }
    void TearDown() override { LogClient::DestroyInstance(); }

    // Flushing first makes the result independent of the row before, since adding an address that
    // is already there would make ip fail. An ASSERT in here ends only this helper, not the test
    // that called it.
    static void setAddress(bool on)
    {
        ASSERT_EQ(zel::RunProgram({"ip", "addr", "flush", "dev", "br0"}), 0);
        if (on) {
            ASSERT_EQ(zel::RunProgram({"ip", "addr", "add", std::string(kAddress) + "/16", "dev", "br0"}), 0);
        }
    }
};

TEST_F(DmpHelperTest, FactsTable)
{
    // The three network facts that rows with a working interface have in common.
    const Facts net = {{"IP_ADDRESS", kAddress}, {"MAC_ADDRESS", kMac}, {"GATEWAY", "169.254.0.1"}};
    // Takes the map by value and adds the network facts to that copy. insert does not overwrite,
    // so a key given by the row itself would win.
    auto with = [&net](Facts f) {
        f.insert(net.begin(), net.end());
        return f;
    };
    // One call with its surroundings: the markers, the running version and whether br0 has an
    // address, then the map handed in and the whole map expected back.
    struct Row {
        const char *what;
        const char *pending; // marker contents; nullptr: no marker
        const char *staged;
        const char *running;
        bool address;
        Facts before;
        Facts after;
    };
    const Row kRows[] = {
        {"no markers", nullptr, nullptr, "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37"}, {"UPGRADE_STATUS", "N/A"}})},
        {"pending", "1-4-0-42", nullptr, "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37 (P: 1-4-0-42)"}, {"UPGRADE_STATUS", "Pending 1-4-0-42"}})},
        {"staged", nullptr, "1-4-0-40", "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37 (S: 1-4-0-40)"}, {"UPGRADE_STATUS", "Staging 1-4-0-40"}})},
        {"both: only the pending version", "1-4-0-42", "1-4-0-40", "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37 (P: 1-4-0-42)"}, {"UPGRADE_STATUS", "Pending 1-4-0-42"}})},
        {"empty staged marker", nullptr, "", "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37 (S: )"}, {"UPGRADE_STATUS", "Staging "}})},
        {"marker with a line end", "1-4-0-42\n", nullptr, "1-4-0-37", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37 (P: 1-4-0-42\n)"}, {"UPGRADE_STATUS", "Pending 1-4-0-42\n"}})},
        {"running version normalised", nullptr, nullptr, "01-4-0-037", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-37"}, {"UPGRADE_STATUS", "N/A"}})},
        {"unparsable running version: the parts read", nullptr, nullptr, "1-4", true, {},
         with({{"SOFTWARE_VERSION", "1-4-0-0"}, {"UPGRADE_STATUS", "N/A"}})},
        {"interface without IPv4", nullptr, nullptr, "1-4-0-37", false, {},
         {{"SOFTWARE_VERSION", "1-4-0-37"}, {"UPGRADE_STATUS", "N/A"}, {"MAC_ADDRESS", kMac},
          {"GATEWAY", "169.254.0.1"}}},
        {"other entries kept, failed query keeps its key", nullptr, nullptr, "1-4-0-37", false,
         {{"DOCK_STATUS", "Docked"}, {"IP_ADDRESS", "10.1.2.3"}, {"SOFTWARE_VERSION", "0-0-0-1"},
          {"UPGRADE_STATUS", "Pending 0-0-0-2"}},
         {{"DOCK_STATUS", "Docked"}, {"IP_ADDRESS", "10.1.2.3"}, {"SOFTWARE_VERSION", "1-4-0-37"},
          {"UPGRADE_STATUS", "N/A"}, {"MAC_ADDRESS", kMac}, {"GATEWAY", "169.254.0.1"}}},
        {"DOCK_STATUS kept", nullptr, nullptr, "1-4-0-37", true, {{"DOCK_STATUS", "Offline"}},
         with({{"DOCK_STATUS", "Offline"}, {"SOFTWARE_VERSION", "1-4-0-37"}, {"UPGRADE_STATUS", "N/A"}})},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // A new root for each row keeps the markers of one row from being seen by the next.
        zeltest::TempRoot root;
        // The line end belongs to the file only; the expected MAC_ADDRESS has none.
        root.write("/sys/class/net/br0/address", std::string(kMac) + "\n");
        root.write("/proc/net/route", kRoutes);
        // The pointer is tested, not the text: "" writes an empty marker, which differs from
        // having no marker.
        if (row.pending)
            root.write("/tmp/upgrade_pending", row.pending);
        if (row.staged)
            root.write("/tmp/upgrade_staged", row.staged);
        // The IPv4 address is set on the real interface, unlike the other facts, which are files
        // under the root.
        setAddress(row.address);
        Facts facts = row.before;
        EXPECT_TRUE(DmpHelper::retrieveDeviceConfiguration(facts, "br0", row.running));
        // Comparing whole maps also catches an entry that should not be there.
        EXPECT_EQ(facts, row.after);
    }
}

TEST_F(DmpHelperTest, FailuresAreLoggedOnlyWhereTheyHappen)
{
    zeltest::TempRoot root; // no address file, no route table, no markers
    setAddress(false);
    // Capturing starts after the setup, so the list below holds only what the call logs.
    SyslogCapture log;
    Facts facts;
    // "1.4" has no "-": the first part is read as 1, then parsing stops, which gives 1-0-0-0.
    EXPECT_TRUE(DmpHelper::retrieveDeviceConfiguration(facts, "br0", "1.4"));
    EXPECT_EQ(facts, (Facts{{"SOFTWARE_VERSION", "1-0-0-0"}, {"UPGRADE_STATUS", "N/A"}}));
    // Order matters here: the version is parsed before the network is queried. The missing
    // markers, address file and route table add no line.
    EXPECT_EQ(upgtest::LibLines(log), (std::vector<std::string>{"ERR [ParseVersion] Error in version parse: 1.4",
                                                                "ERR [GetIpAddressString] Error in ioctl -1"}));

    // an interface that does not exist at all
    log.clear();
    // Emptied so that entries from the first call cannot pass for results of the second.
    facts.clear();
    EXPECT_TRUE(DmpHelper::retrieveDeviceConfiguration(facts, "zelnosuch0", "1-4-0-37"));
    EXPECT_EQ(facts, (Facts{{"SOFTWARE_VERSION", "1-4-0-37"}, {"UPGRADE_STATUS", "N/A"}}));
}

} // namespace
