// The group-recording set: every id once, at v1, with its element.
#include "ElementTesting.h"

#include "dcp/Drp.h"
#include "dcp/NameTables.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

// Checks the Drp tables row by row against a list of ids and element types, then the set's
// protocol id and the name lookup.
TEST(DrpTablesTest, EveryIdOnceWithItsElement)
{
    const std::vector<testing::SetRow> rows = {
        {1, &typeid(DeviceStatusElement)},
        {2, &typeid(GroupStatusElement)},
        {3, &typeid(EventTagReportElement)},
        {4, nullptr},
        {5, nullptr},
        {6, &typeid(GpsLocationElement)},
        {7, &typeid(VehicleStatusElement)},
    };
    testing::ExpectSetTables<Drp>(rows);
}

TEST(DrpTablesTest, ProtocolIdAndNames)
{
    EXPECT_EQ(Drp::kProtocolId, ProtocolId::Drp);
    // Compared as a plain number as well, so renumbering the enumeration fails here even though
    // the line above would still hold.
    EXPECT_EQ(static_cast<int>(Drp().GetProtocolId()), 16);
    EXPECT_EQ(MsgIdMapper<Drp>(1), "DrpMessageId::DeviceStatus");
}

} // namespace
} // namespace dcp
