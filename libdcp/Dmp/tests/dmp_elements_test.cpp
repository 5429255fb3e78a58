// Device-management elements: exact bytes, the way back, truncation, and
// the merging read of the device facts.
#include "ElementTesting.h"

#include "dcp/DmpElements.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

using testing::Bytes;
using testing::ExpectWireForm;
using Facts = DeviceConfigurationElement::Configuration;

// "00 00 00 0b 44 4f ..." for a text.
std::string Text(const std::string &text)
{
    // The expected strings come from the library's own Serialize, so a case built from Text checks
    // the order and framing of the fields. The cases written out in hex are the ones that pin the
    // text format itself.
    ByteVector bytes;
    Serialize(bytes, text);
    return testing::Hex(bytes);
}

// The six facts a base reports, inserted in no particular order.
DeviceConfigurationElement SixFacts()
{
    DeviceConfigurationElement e;
    // The assignments run in reverse alphabetical order on purpose: the map sorts them, so the
    // encoded bytes start with DOCK_STATUS whatever the insertion order.
    e.configuration["UPGRADE_STATUS"] = "N/A";
    e.configuration["SOFTWARE_VERSION"] = "1-2-3-4";
    e.configuration["MAC_ADDRESS"] = "00:00:00:1a:2b:3c";
    e.configuration["IP_ADDRESS"] = "169.254.1.2";
    e.configuration["GATEWAY"] = "169.254.1.1";
    e.configuration["DOCK_STATUS"] = "Docked";
    return e;
}

TEST(DmpElementsTest, EncodeToTheirExactBytesAndDecodeBack)
{
    testing::RunWireCases({
        {"upgrade, three empty texts", [] { ExpectWireForm(SoftwareUpgradeElement(), "00 00 00 00 00 00 00 00 00 00 00 00"); }},
        {"upgrade",
         [] {
             // With three different texts, swapping any two fields in Fields would change the
             // bytes, which the all-empty case above cannot show.
             ExpectWireForm(SoftwareUpgradeElement("1-0-2-7", "10.1.1.2", "/tmp/s.pkg"),
                            Text("1-0-2-7") + Text("10.1.1.2") + Text("/tmp/s.pkg"));
         }},
        {"no facts", [] { ExpectWireForm(DeviceConfigurationElement(), "00 00 00 00"); }},
        {"dock and upgrade status, 54 bytes",
         [] {
             // The initializer names UPGRADE_STATUS first, yet DOCK_STATUS leads on the wire
             // because the map orders its keys. The size is 4 for the count, then 15 + 10 and 18 +
             // 7 for the two entries, 54 in all.
             ExpectWireForm(DeviceConfigurationElement(Facts{{"UPGRADE_STATUS", "N/A"}, {"DOCK_STATUS", "Docked"}}),
                            "00 00 00 02"
                            " 00 00 00 0b 44 4f 43 4b 5f 53 54 41 54 55 53"       // DOCK_STATUS
                            " 00 00 00 06 44 6f 63 6b 65 64"                      // Docked
                            " 00 00 00 0e 55 50 47 52 41 44 45 5f 53 54 41 54 55 53" // UPGRADE_STATUS
                            " 00 00 00 03 4e 2f 41");                             // N/A
         }},
        {"six facts in key order",
         [] {
             ExpectWireForm(SixFacts(), "00 00 00 06" + Text("DOCK_STATUS") + Text("Docked") + Text("GATEWAY") +
                                            Text("169.254.1.1") + Text("IP_ADDRESS") + Text("169.254.1.2") +
                                            Text("MAC_ADDRESS") + Text("00:00:00:1a:2b:3c") +
                                            Text("SOFTWARE_VERSION") + Text("1-2-3-4") + Text("UPGRADE_STATUS") +
                                            Text("N/A"));
         }},
    });
}

TEST(DmpElementsTest, SizesAndOffsetsChainFromWhereTheBufferStands)
{
    // The same two facts as in the 54-byte case above, so that figure serves as a known length
    // here.
    DeviceConfigurationElement facts(Facts{{"DOCK_STATUS", "Docked"}, {"UPGRADE_STATUS", "N/A"}});
    SoftwareUpgradeElement upgrade("1-2-3-4", "", "/tmp/p");
    // Five bytes of unrelated content make every offset below differ from zero; an encoder that
    // cleared the buffer or counted only its own bytes would fail.
    ByteVector buffer{1, 2, 3, 4, 5};
    EXPECT_EQ(Serialize(buffer, facts), 5u + 54);
    // The upgrade adds three u32 counts (12), 7 bytes of version, none for the empty address and 6
    // of path: 25 bytes, ending at 84.
    EXPECT_EQ(Serialize(buffer, upgrade), 5u + 54 + 12 + 7 + 6);

    DeviceConfigurationElement factsBack;
    SoftwareUpgradeElement upgradeBack;
    // Decoding starts behind the five leading bytes and returns the offset after the element, 59,
    // which is where the upgrade begins. Nothing on the wire separates the two, so the second read
    // depends on this value being exact.
    const u32 at = Deserialize(buffer, factsBack, 5);
    EXPECT_EQ(at, 5u + 54);
    EXPECT_EQ(Deserialize(buffer, upgradeBack, at), static_cast<u32>(buffer.size()));
    EXPECT_TRUE(factsBack == facts);
    EXPECT_TRUE(upgradeBack == upgrade);
}

// Decoding merges into the facts the element holds: the switch's report
// updates what the base knows of it, a key given twice keeps its later
// value.
TEST(DmpElementsTest, DecodeMergesIntoTheHeldFacts)
{
    // SOFTWARE_VERSION is not in the payload and must survive; GATEWAY is, and must be replaced.
    DeviceConfigurationElement e(Facts{{"SOFTWARE_VERSION", "1-0-0-0"}, {"GATEWAY", "old"}});
    const ByteVector payload =
        Bytes("00 00 00 03" + Text("GATEWAY") + Text("10.0.0.1") + Text("DOCK_STATUS") + Text("Offline") +
              Text("GATEWAY") + Text("10.0.0.254"));
    ASSERT_EQ(e.Decode(payload, 0), Status::Success);
    EXPECT_EQ(e.configuration,
              (Facts{{"DOCK_STATUS", "Offline"}, {"GATEWAY", "10.0.0.254"}, {"SOFTWARE_VERSION", "1-0-0-0"}}));
}

// A count the payload cannot hold leaves the facts as they were.
TEST(DmpElementsTest, CountsLargerThanTheBytesLeftAreRefused)
{
    // With count 2, the eight bytes that follow hold just one empty key and one empty value, so
    // the second entry has nothing to read. The long key claims 9 bytes where 5 remain, and the
    // upgrade's version claims 256 where 1 remains.
    testing::ExpectRefused({
        {"count 2^32-1", &DeviceConfigurationElement::Create, "ff ff ff ff 00 00 00 00 00 00 00 00"},
        {"count 2, one empty entry", &DeviceConfigurationElement::Create, "00 00 00 02 00 00 00 00 00 00 00 00"},
        {"key longer than the rest", &DeviceConfigurationElement::Create, "00 00 00 01 00 00 00 09 41 00 00 00 00"},
        {"upgrade version past the end", &SoftwareUpgradeElement::Create, "00 00 01 00 31"},
        {"empty buffer", &DeviceConfigurationElement::Create, ""},
    });
    DeviceConfigurationElement held(Facts{{"DOCK_STATUS", "Docked"}});
    // The entry after the huge count is complete and would turn DOCK_STATUS into "Offline" if it
    // were merged before the shortage was noticed. The unchanged map below shows that the count is
    // refused first.
    EXPECT_EQ(held.Decode(Bytes("7f ff ff ff" + Text("DOCK_STATUS") + Text("Offline")), 0), Status::E_Invalid_Data);
    EXPECT_EQ(held.configuration, (Facts{{"DOCK_STATUS", "Docked"}}));
}

} // namespace
} // namespace dcp
