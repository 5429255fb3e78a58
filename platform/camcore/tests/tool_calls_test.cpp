// The calls the camera tools make: MAC address check, directory look-up,
// USB mode with its PHY fact, JEDEC versions and programming, and the
// device-status segment.
#include "camcore.h"
#include "camcore_tools.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Both length limits are probed: the 16-character and 18-character rows fail and only 17 passes.
// The last shaped row, 0011:22:33:44:55:, also has 17 characters and five colons, so it fails only
// because the colons stand in the wrong places.
TEST(ToolCalls, MacAddressFormat)
{
    const struct {
        const char *mac;
        int valid;
    } rows[] = {
        {"00:11:22:33:44:55", 1}, {"aA:bB:cC:dD:eE:fF", 1}, {"00:11:22:33:44:5", 0}, {"00:11:22:33:44:555", 0},
        {"00-11-22-33-44-55", 0}, {"00:11:22:33:44:5g", 0}, {"0011:22:33:44:55:", 0}, {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.valid, isMacAddressFormatValid(r.mac)) << r.mac;
    EXPECT_EQ(0, isMacAddressFormatValid(nullptr));
}

TEST(ToolCalls, DirectoryUsbAndFpga)
{
    zeltest::TempRoot root;
    zeltest::MakeDirs(root.file("/sys/class/net/eth0"));
    EXPECT_EQ(1, findNameInDirectory("/sys/class/net", "eth0"));
    // The match is on the whole entry name, so a prefix of eth0 does not count. A missing
    // directory also answers 0, the same as a missing name.
    EXPECT_EQ(0, findNameInDirectory("/sys/class/net", "eth"));
    EXPECT_EQ(0, findNameInDirectory("/sys/class/net", ""));
    EXPECT_EQ(0, findNameInDirectory("/sys/class/none", "eth0"));

    // The second argument decides the PHY fact: 1 writes "1\n" and 0 writes "0\n", whatever the
    // mode in the first argument.
    EXPECT_EQ(0, usbChangeMode(0, 1));
    EXPECT_EQ("1\n", root.read("/run/camcore/board/usb_phy_power"));
    EXPECT_EQ(0, usbChangeMode(4, 0));
    EXPECT_EQ("0\n", root.read("/run/camcore/board/usb_phy_power"));
    std::string journal = root.read("/run/camcore/journal");
    // The leading space and the newline pin the whole call, so an entry such as "usbChangeMode 0
    // 10" would not match.
    EXPECT_NE(std::string::npos, journal.find(" usbChangeMode 0 1\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find(" usbChangeMode 4 0\n")) << journal;

    char v[CAM_FPGA_VERSION_LEN + 1];
    root.write("/boot/a.jed", "QF100*\nUH1a2B*\n");
    root.write("/boot/long.jed", "UH123456789*\n");
    root.write("/boot/none.jed", "QF100*\n");
    // The digits after UH are padded to eight and put in upper case: 1a2B becomes 0x00001A2B. Nine
    // digits, no UH field and no file each give 0.
    EXPECT_EQ(1, getFileFpgaVersion("/boot/a.jed", v));
    EXPECT_STREQ("0x00001A2B", v);
    EXPECT_EQ(0, getFileFpgaVersion("/boot/long.jed", v));
    EXPECT_EQ(0, getFileFpgaVersion("/boot/none.jed", v));
    EXPECT_EQ(0, getFileFpgaVersion("/boot/missing.jed", v));

    // The order matters: no version is known until programFpga has succeeded once.
    EXPECT_EQ(0, getProgrammedFpgaVersion(v));
    EXPECT_EQ(0, programFpga("/boot/a.jed"));
    EXPECT_EQ(1, getProgrammedFpgaVersion(v));
    EXPECT_STREQ("0x00001A2B", v);
    root.write("/run/camcore/board/fpga_program_fails", "1");
    EXPECT_EQ(-1, programFpga("/boot/long.jed"));
    // This file hides the version that the earlier programming left, so the answer drops from 1 to
    // 0.
    root.write("/run/camcore/board/fpga_absent", "1");
    EXPECT_EQ(0, getProgrammedFpgaVersion(v));
}

TEST(ToolCalls, DeviceStatusSegment)
{
    zeltest::TempRoot root;
    // Before the segment is mapped, the setter reports -1 but the getter gives a plain 0, which
    // looks the same as a stored age of 0.
    EXPECT_EQ(-1, setSdAgeShm(1)) << "not mapped";
    EXPECT_EQ(0u, getSdAgeShm());
    ASSERT_NE(nullptr, open_dev_status_shared_mem());
    EXPECT_EQ(0, setSdAgeShm(7));
    EXPECT_EQ(0, setBatteryAgeShm(9));
    close_dev_status_shared_mem();
    // the values stay in the segment for the next opener
    ASSERT_NE(nullptr, open_dev_status_shared_mem());
    EXPECT_EQ(7u, getSdAgeShm());
    EXPECT_EQ(9u, getBatteryAgeShm());
    close_dev_status_shared_mem();
}

} // namespace
