// Upload-status segment, battery and dock facts, and the trace filter
// (isolated: the segment name is fixed).
#include "camcore.h"

#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstdint>

// This test program filters like a daemon that sets the threshold.
extern "C" int _hierarchicalLevel;
// Defining this symbol resolves the weak reference in the trace filter. Without a definition
// tf_isFilterPassed lets every level through, and the EXPECT_FALSE checks below would fail.
int _hierarchicalLevel = 4;

namespace {

TEST(CamcoreUploadStatus, TotalsAreSharedThroughTheSegment)
{
    ASSERT_EQ(0, open_upload_status_shared_mem());
    EXPECT_EQ(0u, getTotalUploadEventBytes()) << "a fresh segment holds nothing";
    EXPECT_EQ(0u, getTotalCriticalEventBytes());
    const uint64_t big = 0x123456789aULL; // beyond 32 bits
    ASSERT_EQ(0, setTotalUploadBytesInfo(big, 77));
    // Closing unmaps the segment but does not remove its name. The getter below maps it again by
    // itself, so no second open call is needed.
    close_upload_status_shared_mem();
    // a new mapping (as another process makes) sees the same bytes
    EXPECT_EQ(big, getTotalUploadEventBytes());
    EXPECT_EQ(77u, getTotalCriticalEventBytes());
    // The segment outlives this process, so the totals go back to 0 before the last close.
    ASSERT_EQ(0, setTotalUploadBytesInfo(0, 0));
    EXPECT_EQ(0u, getTotalUploadEventBytes());
    close_upload_status_shared_mem();
}

TEST(CamcorePowerFacts, DefaultsAndBoardFiles)
{
    zeltest::TempRoot root;
    EXPECT_EQ(0, getLowBatteryState());
    EXPECT_EQ(0, getDockType());
    EXPECT_EQ(1, isBacklightAllowed()) << "a board fact with default 1";

    // The rows run in order in one root and each rewrites its file, so low_battery goes from 1 to
    // 0 to junk. A dock letter is returned as its upper-case character code (t gives 'T'), and two
    // letters give 0.
    struct Case {
        const char *file, *text;
        int (*read)();
        int expect;
    } cases[] = {
        {"low_battery", "1\n", getLowBatteryState, 1},
        {"low_battery", "0", getLowBatteryState, 0},
        {"low_battery", "junk", getLowBatteryState, 0},
        {"dock_type", "M\n", getDockType, 'M'},
        {"dock_type", "t", getDockType, 'T'},
        {"dock_type", "UU", getDockType, 0},
        {"backlight_allowed", "0", isBacklightAllowed, 0},
    };
    for (const Case &c : cases) {
        root.write(std::string("/run/camcore/board/") + c.file, c.text);
        EXPECT_EQ(c.expect, c.read()) << c.file << " = '" << c.text << "'";
    }
}

TEST(CamcoreTraceFilter, ThresholdAndUnfilteredLevels)
{
    // The last column is the filtered flag. With 0 there, Fatal and Error pass at any threshold,
    // while the other levels are compared with _hierarchicalLevel.
    const struct {
        const char *name;
        int level, enabled, filtered;
    } levels[] = {{"Fatal", 1, 1, 0}, {"Error", 2, 1, 0}, {"Warning", 3, 1, 1},
                  {"Notice", 4, 1, 1}, {"Info", 5, 0, 1}, {"Debug", 6, 0, 1}};
    for (const auto &l : levels)
        ASSERT_EQ(0, tf_addLevel(l.name, l.level, l.enabled, l.filtered));
    // Levels run from 1 to 15, so 0 is refused.
    EXPECT_EQ(-1, tf_addLevel("Bad", 0, 1, 1));
    EXPECT_EQ(-1, tf_addLevel(nullptr, 3, 1, 1));
    // tf_addLevel only fills a pending table. Names and pass flags take effect here, so
    // registration has to come first.
    ASSERT_EQ(0, tf_init());
    EXPECT_STREQ("Notice", tf_levelName(4));
    // Level 9 is in range but was not registered, so its name is empty and the result is null.
    EXPECT_EQ(nullptr, tf_levelName(9));

    _hierarchicalLevel = 4;
    EXPECT_TRUE(tf_isFilterPassed(__FILE__, __LINE__, __func__, 4));
    EXPECT_FALSE(tf_isFilterPassed(__FILE__, __LINE__, __func__, 5));
    // At threshold 0 level 2 passes through its unfiltered flag alone, and level 3 fails because 3
    // <= 0 is false.
    _hierarchicalLevel = 0;
    EXPECT_TRUE(tf_isFilterPassed(__FILE__, __LINE__, __func__, 2)) << "errors always pass";
    EXPECT_FALSE(tf_isFilterPassed(__FILE__, __LINE__, __func__, 3));
    _hierarchicalLevel = 6;
    EXPECT_TRUE(tf_isFilterPassed(__FILE__, __LINE__, __func__, 6));
    _hierarchicalLevel = 4;
}

} // namespace
