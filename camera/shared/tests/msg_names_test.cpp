// The message-id name table.
#include "cam_common.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The names are written out by hand, so a message inserted into or removed from the list shifts
// later ids and fails here. Rows 127 and 128 sit on either side of the signed 8-bit limit.
TEST(CamMsgNames, TextsAreTheEnumeratorNames)
{
    static const struct {
        unsigned id;
        const char *name;
    } cases[] = {
        {MSG_PROC_RDY, "MSG_PROC_RDY"},
        {0, "MSG_PROC_RDY"},
        {60, "MSG_ERROR"},
        {77, "MSG_EVT_DONE"},
        {82, "MSG_PING_RESP"},
        {127, "MSG_MEDIACORE_GPS_DBG"},
        {128, "MSG_SENSOR_RESET"},
        {144, "MSG_EXTERNAL_INPUT_ACTION"},
        {168, "MSG_MEDIACORE_EXTRA_DEBUG"},
        {169, "MSG_METADATA_SIM_BATT_ABNORMAL"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, camMsgName(c.id)) << c.id;
}

TEST(CamMsgNames, EveryIdHasItsOwnTextAndNoneBeyond)
{
    std::set<std::string> seen;
    for (unsigned id = 0; id < CAM_MSG_ID_COUNT; ++id) {
        std::string name = camMsgName(id);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(0u, name.rfind("MSG_", 0)) << id;
        EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
        // Compares pointers: the function must hand out the table's own entry, not a copy.
        EXPECT_EQ(camMsgNames[id], camMsgName(id));
    }
    EXPECT_EQ(170u, seen.size());
    for (unsigned id = CAM_MSG_ID_COUNT; id <= 255; ++id)
        EXPECT_STREQ("", camMsgName(id)) << id;
    EXPECT_STREQ("", camMsgName(100000));
}

// Held in a signed 8-bit field, 128 would read back as -128, fail the comparison and turn into a
// huge unsigned index with the name "".
TEST(CamMsgNames, IdsAboveOneTwentySevenStayUnsigned)
{
    CamIpcMsg m = {};
    m.id = MSG_SENSOR_RESET;
    EXPECT_GT(m.id, MSG_MEDIACORE_GPS_DBG);
    EXPECT_STREQ("MSG_SENSOR_RESET", camMsgName(m.id));
    m.id = MSG_METADATA_SIM_BATT_ABNORMAL;
    EXPECT_STREQ("MSG_METADATA_SIM_BATT_ABNORMAL", camMsgName(m.id));
}

} // namespace
