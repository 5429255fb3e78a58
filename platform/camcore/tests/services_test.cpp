// The library's boot configuration, process waits, FPGA versions and
// device-status segment, in process under a temporary root.
#include "camcore.h"
#include "camcore_services.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BootConfig, ReadFromTheMicrocontrollerFile)
{
    zeltest::TempRoot root;
    // Without the file the result is an empty string, not a null pointer, so callers can compare
    // it directly.
    EXPECT_STREQ("", getBootConfig());
    root.write(CAM_BOOT_CONFIG_PATH, "spi_enabled\n");
    // The newline at the end of the file is not part of the value.
    EXPECT_STREQ("spi_enabled", getBootConfig());
    ASSERT_EQ(0, setStrValue(CAM_BOOT_CONFIG_PATH, "spi_try"));
    // The file is read again on each call, so a change shows without a restart.
    EXPECT_STREQ("spi_try", getBootConfig());
}

TEST(ProcWaits, OwnProcessIsNotCounted)
{
    // With no such process, waiting for a stop succeeds with 1, while waiting for a start gives up
    // with 0. An empty name matches nothing.
    EXPECT_EQ(1, waitForProcToStop("no-such-process-xyz", 1, 3));
    EXPECT_EQ(0, waitForProcToStart("no-such-process-xyz", 1, 2));
    EXPECT_EQ(0, isProcRunning(""));
}

TEST(Fpga, VersionsAndProgramming)
{
    zeltest::TempRoot root;
    char v[CAM_FPGA_VERSION_LEN + 1];
    EXPECT_EQ(0, getProgrammedFpgaVersion(v)) << "unprogrammed";
    struct Case {
        const char *file;
        int ok;
        const char *version;
    };
    // The version is the hex number between "UH" and "*", padded to eight upper-case digits:
    // "0001abCD" gives 0x0001ABCD and "7" gives 0x00000007. Nine digits, no digits or a missing H
    // are refused.
    static const Case kCases[] = {
        {"QF100*\nUH0001abCD*\n", 1, "0x0001ABCD"},
        {"UH7*\n", 1, "0x00000007"},
        {"UH123456789*\n", 0, ""}, // more than 32 bits
        {"UH*\n", 0, ""},
        {"U0101*\n", 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        root.write("/boot/fpga.jed", c.file);
        EXPECT_EQ(c.ok, getFileFpgaVersion("/boot/fpga.jed", v));
        // The buffer is checked after failures too: it must be emptied, not left with the version
        // from the case before.
        EXPECT_STREQ(c.version, v);
    }
    EXPECT_EQ(0, getFileFpgaVersion("/boot/missing.jed", v));

    root.write("/boot/fpga.jed", "UHDB000001*\n");
    ASSERT_EQ(0, programFpga("/boot/fpga.jed"));
    ASSERT_EQ(1, getProgrammedFpgaVersion(v));
    EXPECT_STREQ("0xDB000001", v);
    EXPECT_NE(std::string::npos, root.read("/run/camcore/journal").find(" programFpga /boot/fpga.jed\n"));

    root.write("/run/camcore/board/fpga_absent", "1");
    EXPECT_EQ(0, getProgrammedFpgaVersion(v));
    root.write("/run/camcore/board/fpga_absent", "0");
    root.write("/run/camcore/board/fpga_program_fails", "1");
    root.write("/boot/fpga.jed", "UH00000002*\n");
    EXPECT_EQ(-1, programFpga("/boot/fpga.jed"));
    // The board still reports the version from the earlier, successful programming and not the
    // 00000002 in the new file.
    ASSERT_EQ(1, getProgrammedFpgaVersion(v));
    EXPECT_STREQ("0xDB000001", v) << "a failed programming leaves the old version";
}

TEST(DevStatus, TwoWordsShared)
{
    EXPECT_EQ(-1, setSdAgeShm(1)) << "not mapped";
    EXPECT_EQ(-1, incrBatteryAgeShm());
    // The getter has no error value: an unmapped segment reads as 0, just like a stored 0.
    EXPECT_EQ(0u, getBatteryAgeShm());
    ASSERT_NE(nullptr, open_dev_status_shared_mem());
    ASSERT_EQ(0, setSdAgeShm(41));
    ASSERT_EQ(0, setBatteryAgeShm(0xFFFFFFFFu));
    // Adding one to 0xFFFFFFFF gives 0 and still counts as success. The SD age in the word beside
    // it must stay 41.
    ASSERT_EQ(0, incrBatteryAgeShm());
    EXPECT_EQ(41u, getSdAgeShm());
    EXPECT_EQ(0u, getBatteryAgeShm()) << "wraps";
    auto *words = static_cast<uint32_t *>(open_dev_status_shared_mem());
    EXPECT_EQ(41u, words[0]);
    close_dev_status_shared_mem();
    // The segment was opened twice but closed once, and it is unmapped already: opens are not
    // counted.
    EXPECT_EQ(-1, setBatteryAgeShm(3));
    ASSERT_NE(nullptr, open_dev_status_shared_mem());
    EXPECT_EQ(41u, getSdAgeShm()) << "the segment outlives the mapping";
    close_dev_status_shared_mem();
}

} // namespace
