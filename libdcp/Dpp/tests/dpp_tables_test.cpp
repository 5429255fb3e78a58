// The power-handshake set: Heartbeat without element, the rest with theirs,
// all at v1.
#include "ElementTesting.h"

#include "dcp/Dpp.h"
#include "dcp/NameTables.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

TEST(DppTablesTest, EveryIdOnceWithItsElement)
{
    testing::ExpectSetTables<Dpp>({
        {1, nullptr},
        {2, &typeid(DppIgnitionStateElement)},
        {3, &typeid(DppUploadStateElement)},
        {4, &typeid(DppShutDownStateElement)},
        {5, &typeid(StringElement)},
    });
}

TEST(DppTablesTest, ProtocolIdAndNames)
{
    EXPECT_EQ(Dpp::kProtocolId, ProtocolId::Dpp);
    EXPECT_EQ(static_cast<int>(Dpp().GetProtocolId()), 18);
    EXPECT_EQ(MsgIdMapper<Dpp>(4), "DppMessageId::ShutDown");
    EXPECT_EQ(MsgIdMapper<Dpp>(0), "");
}

} // namespace
} // namespace dcp
