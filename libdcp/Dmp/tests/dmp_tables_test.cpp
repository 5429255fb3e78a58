// The device-management set: both ids at v1 with their elements, none
// without.
#include "ElementTesting.h"

#include "dcp/Dmp.h"
#include "dcp/NameTables.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

TEST(DmpTablesTest, EveryIdOnceWithItsElement)
{
    testing::ExpectSetTables<Dmp>({
        {1, &typeid(SoftwareUpgradeElement)},
        {2, &typeid(DeviceConfigurationElement)},
    });
    EXPECT_TRUE(Dmp().GetMessageValidationVector().empty());
}

TEST(DmpTablesTest, ProtocolIdAndNames)
{
    EXPECT_EQ(Dmp::kProtocolId, ProtocolId::Dmp);
    EXPECT_EQ(static_cast<int>(Dmp().GetProtocolId()), 19);
    EXPECT_EQ(MsgIdMapper<Dmp>(2), "DmpMessageId::DeviceConfiguration");
    EXPECT_EQ(MsgIdMapper<Dmp>(3), "");
}

} // namespace
} // namespace dcp
