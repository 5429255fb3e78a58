// The database and transfer-report set: Refresh without element, every
// other id with its own, all at v1; ids 10 to 15 unused.
#include "ElementTesting.h"

#include "dcp/NameTables.h"
#include "dcp/RKBDep.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

// Holds the set's two validation tables to the listed ids and element types through
// ExpectSetTables, then pins its protocol number and the text its message ids map to.
TEST(RKBDepTablesTest, EveryIdOnceWithItsElement)
{
    const std::type_info *const camera = &typeid(RKBDepKavroElement);
    const std::type_info *const cameraEx = &typeid(RKBDepKavroElementEx);
    testing::ExpectSetTables<RKBDep>({
        {1, &typeid(RKBDepTransferElement)},
        {2, &typeid(RKBDepKavroBaseElement)},
        {3, &typeid(StringElement)},
        {4, &typeid(RKBDepKavroBaseUpdateElement)},
        {5, camera},
        {6, camera},
        {7, camera},
        {8, nullptr},
        {9, cameraEx},
        {0x10, cameraEx},
        {0x11, cameraEx},
    });
    const RKBDep set;
    // The rows jump from 9 to 0x10, which is 16, so 10 to 15 are looked up by key.
    for (u16 unused = 10; unused <= 15; ++unused)
        EXPECT_EQ(set.GetMessageDataValidationMap().count(MessageKey_t{1, unused}), 0u) << unused;
}

TEST(RKBDepTablesTest, ProtocolIdAndNames)
{
    EXPECT_EQ(RKBDep::kProtocolId, ProtocolId::RKBDep);
    // The cast compares the plain number, so renumbering the enumerator fails here.
    EXPECT_EQ(static_cast<int>(RKBDep().GetProtocolId()), 129);
    EXPECT_EQ(MsgIdMapper<RKBDep>(0x10), "RKBDepMessageId::DeleteKavroEx");
    // 0x0A is 10, an unused id, and must map to an empty name.
    EXPECT_EQ(MsgIdMapper<RKBDep>(0x0A), "");
}

} // namespace
} // namespace dcp
