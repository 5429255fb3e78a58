// Interface facts: files under the device root, and the kernel's answers
// for the loopback interface.
#include "log_capture.h"

#include "zellib/LogClient.h"
#include "zellib/NetworkUtils.h"

#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NetworkUtils, MacAddressFromTheInterfaceFile)
{
    struct Row {
        const char *content; // nullptr: no file
        bool found;
        std::string mac;
    };
    // Only the first line counts, with or without its newline. An empty file still counts as found
    // and overwrites the result with an empty string, while a missing file returns false and
    // leaves the caller's "kept" in place.
    static const Row kRows[] = {
        {"00:1a:2b:3c:4d:5e\n", true, "00:1a:2b:3c:4d:5e"},
        {"00:1a:2b:3c:4d:5e", true, "00:1a:2b:3c:4d:5e"},
        {"", true, ""},
        {"first\nsecond\n", true, "first"},
        {nullptr, false, "kept"},
    };
    for (const auto &row : kRows) {
        // A new root for each row, so the row without a file cannot find the address written by an
        // earlier one.
        zeltest::TempRoot root;
        if (row.content)
            root.write("/sys/class/net/br0/address", row.content);
        std::string mac = "kept";
        EXPECT_EQ(NetworkUtils::GetMacAddressString("br0", mac), row.found);
        EXPECT_EQ(mac, row.mac);
    }
}

TEST(NetworkUtils, DefaultGatewayIsTheFirstDefaultRouteOfTheInterface)
{
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Row {
        const char *what;
        std::string table;
        const char *iface;
        bool found;
        std::string gateway;
    };
    // Addresses in the table are hexadecimal with the lowest byte first: 0101A8C0 is read from the
    // right as C0 A8 01 01, giving 192.168.1.1. A default route has destination 00000000, so the
    // 0000A8C0 line in the first row is passed over. In the short-line row, two fields are too
    // few, but a line that ends after the gateway is enough.
    const Row kRows[] = {
        {"default route", header + "br0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                              "br0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "br0", true, "192.168.1.1"},
        {"first of two", header + "br0\t00000000\tFE01FEA9\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                             "br0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "br0", true, "169.254.1.254"},
        {"other interface", header + "usb0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "br0", false,
         "kept"},
        {"header never matches", header, "Iface", false, "kept"},
        {"short lines skipped", header + "br0\t00000000\n" + "br0\t00000000\t0100000A\n", "br0", true, "10.0.0.1"},
        {"no table", "", "br0", false, "kept"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        zeltest::TempRoot root;
        // An empty table means the file is not created at all, so the last row covers a missing
        // route file and not an empty one.
        if (!row.table.empty())
            root.write("/proc/net/route", row.table);
        std::string gw = "kept";
        EXPECT_EQ(NetworkUtils::GetDefaultGatewayString(row.iface, gw), row.found);
        EXPECT_EQ(gw, row.gateway);
    }
}

TEST(NetworkUtils, VerifyMacAddressAcceptsThreeForms)
{
    struct Row {
        const char *text;
        bool ok;
    };
    // Twelve hex digits, either bare or in pairs split by hyphens or by colons. One separator must
    // be used throughout, and nothing may precede or follow the address, not even a blank or a
    // trailing colon.
    static const Row kRows[] = {
        {"0A1B2C3D4E5F", true},       {"0a-1b-2c-3d-4e-5f", true},  {"0A:1B:2C:3D:4E:5F", true},
        {"0a:1b-2c:3d:4e:5f", false}, {"0a:1b:2c:3d:4e", false},    {"0A1B2C3D4E5", false},
        {" 0A1B2C3D4E5F", false},     {"0A1B2C3D4E5F ", false},     {"0G1B2C3D4E5F", false},
        {"", false},                  {"0a:1b:2c:3d:4e:5f:", false}, {"0a1b.2c3d.4e5f", false},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(NetworkUtils::VerifyMacAddress(row.text), row.ok) << row.text;
}

TEST(NetworkUtils, AddressesOfTheLoopbackInterface)
{
    // There is no fixture here, so the test resets the client itself; the process name set next
    // appears in the log line checked below.
    LogClient::DestroyInstance();
    LogClient::Instance()->ProcessName("StationSvc");
    SyslogCapture log;
    std::string addr = "kept", mask = "kept";
    ASSERT_TRUE(NetworkUtils::GetIpAddressString("lo", addr));
    ASSERT_TRUE(NetworkUtils::GetNetMaskString("lo", mask));
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(mask, "255.0.0.0");

    struct Row {
        const char *iface;
        const char *address;
        bool in;
    };
    static const Row kRows[] = {
        {"lo", "127.9.8.7", true},     {"lo", "127.0.0.1", true}, {"lo", "128.0.0.1", false},
        {"lo", "10.0.0.1", false},     {"lo", "not an address", false},
        {"zelnosuch0", "127.0.0.1", false},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(NetworkUtils::CheckInNetwork(row.iface, row.address), row.in) << row.iface << " " << row.address;
    // The capture has been open since before the first lookup, so this also shows that the
    // successful calls and the unparsable address log nothing.
    EXPECT_TRUE(log.lines().size() == 1) << "only the missing interface is logged";

    log.clear();
    std::string none = "kept";
    EXPECT_FALSE(NetworkUtils::GetNetMaskString("zelnosuch0", none));
    EXPECT_EQ(none, "kept");
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 can match only at the start, making this a prefix check; it stops
    // before the source line number, which may change.
    EXPECT_EQ(texts[0].rfind("<ERR StationSvc> NetworkUtils.cpp:", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(" [GetNetMaskString]  : Error in ioctl -1"), std::string::npos) << texts[0];
    LogClient::DestroyInstance();
}

} // namespace
