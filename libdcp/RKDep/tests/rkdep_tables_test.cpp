// The companion-application set: every id once, at v1, with its element.
#include "ElementTesting.h"

#include "dcp/NameTables.h"
#include "dcp/RKDep.h"

#include <gtest/gtest.h>

namespace dcp {
namespace {

// A null type stands for an id that carries no element. The others point at type_info objects,
// which cannot be copied but live until the program ends, so holding their addresses is enough.
const std::type_info *const kNone = nullptr;
const std::type_info *const kXml = &typeid(XmlElement);
const std::type_info *const kString = &typeid(StringElement);
const std::type_info *const kReport = &typeid(RKDepReportStatusElement);
const std::type_info *const kFile = &typeid(FileContentElement);
const std::type_info *const kAddr = &typeid(IpAddrPortElement);

// Ids 1 to 45 are listed without a gap, and a wrong, missing or extra entry in the engine's tables
// is meant to show against these rows.
TEST(RKDepTablesTest, EveryIdOnceWithItsElement)
{
    const std::vector<testing::SetRow> rows = {
        {1, kXml},     {2, kXml},     {3, kXml},     {4, kNone},
        {5, kReport},  {6, kNone},    {7, kXml},     {8, kNone},
        {9, kXml},     {10, kXml},    {11, kNone},   {12, kXml},
        {13, kNone},   {14, kXml},    {15, kNone},   {16, kReport},
        {17, kNone},   {18, kReport}, {19, kNone},   {20, kReport},
        {21, kNone},   {22, kXml},    {23, kString}, {24, kXml},
        {25, &typeid(RKDepEventTagReportElement)},   {26, kString},
        {27, kFile},   {28, &typeid(RKDepGetEventContentElement)},
        {29, &typeid(RKDepEventContentElement)},     {30, kNone},
        {31, kNone},   {32, kNone},   {33, kNone},   {34, kReport},
        {35, kNone},   {36, kReport}, {37, kAddr},   {38, kAddr},
        {39, kNone},   {40, kReport}, {41, kNone},   {42, kReport},
        {43, &typeid(ResultStatusElement)},          {44, kString},
        {45, kFile},
    };
    testing::ExpectSetTables<RKDep>(rows);
    // Ids without an element sit in the vector and ids with one in the map: the 16 kNone rows and
    // the other 29 make up the 45.
    EXPECT_EQ(RKDep().GetMessageValidationVector().size(), 16u);
    EXPECT_EQ(RKDep().GetMessageDataValidationMap().size(), 29u);
}

TEST(RKDepTablesTest, ProtocolIdAndNames)
{
    EXPECT_EQ(RKDep::kProtocolId, ProtocolId::RKDep);
    // The number is checked besides the enumerator, since renumbering the enum would pass the
    // comparison above yet change the value.
    EXPECT_EQ(static_cast<int>(RKDep().GetProtocolId()), 128);
    EXPECT_EQ(MsgIdMapper<RKDep>(26), "RKDepMessageId::GetEventThumbnail");
}

} // namespace
} // namespace dcp
