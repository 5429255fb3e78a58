// Device calls: the journal, sysfs files and board facts under the root.
#include "camcore.h"

#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the device calls against a temporary root directory that stands in for the file system.
// Each test writes board facts or sysfs files there, makes calls, and compares return values and
// files with what it expects. Output calls also leave lines in a journal file, which this helper
// returns in order, or as an empty list when there is no file yet.
std::vector<std::string> journal(const zeltest::TempRoot &root)
{
    std::istringstream in(root.exists("/run/camcore/journal") ? root.read("/run/camcore/journal") : "");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(CamcoreDevice, OutputsAreJournalledInOrder)
{
    zeltest::TempRoot root;
    int h = i2cOpen(0x1a);
    ASSERT_GE(h, 0);
    EXPECT_EQ(0, i2cWrite8(h, 0x12, 0x3f));
    EXPECT_EQ(0, i2cWrite16(h, 0x3004, 0xbeef));
    EXPECT_EQ(0, i2cClose(h));
    // The closed handle and the refused address 0x78 must fail without a journal line; the full
    // comparison at the end would show one.
    EXPECT_EQ(-1, i2cWrite8(h, 0, 0)) << "closed";
    EXPECT_EQ(-1, i2cOpen(0x78));
    EXPECT_EQ(0, setSensorRecordLed(5));
    EXPECT_EQ(0, setSensorPowerLed(0));
    // Without text the journal line ends after the second number; with text, as in the next call,
    // the text is appended.
    EXPECT_EQ(0, zelSendSystemCommand(18, 7, nullptr));
    EXPECT_EQ(0, zelSendSystemCommand(1, 0, "CHARGING"));
    // The journal holds the expanded text, 1|3|Mon, not the format string.
    EXPECT_EQ(0, sendLcdChars(6, "%d|%d|%s", 1, 3, "Mon"));
    EXPECT_EQ(0, sendLcdMode(22));
    EXPECT_EQ(1, writeFpgaRegister(0x40, 0x12));
    EXPECT_EQ(0x12, readFpgaRegisterVal(0x40));
    EXPECT_EQ(0, readFpgaRegisterVal(0x41)) << "never written";
    // Every journal line starts with the name of the program that made the call.
    const std::string p = "camcore_device_test ";
    const std::vector<std::string> want = {
        p + "i2cWrite8 0x1a 0x12 0x3f",
        p + "i2cWrite16 0x1a 0x3004 0xbeef",
        p + "setSensorRecordLed 5",
        p + "setSensorPowerLed 0",
        p + "zelSendSystemCommand 18 7",
        p + "zelSendSystemCommand 1 0 CHARGING",
        p + "sendLcdChars 6 1|3|Mon",
        p + "sendLcdMode 22",
        p + "writeFpgaRegister 0x40 0x12",
    };
    EXPECT_EQ(want, journal(root));
    // The fact is written after earlier successful calls, so this shows it takes effect while the
    // program is running.
    root.write("/run/camcore/board/mcu_fail", "1");
    EXPECT_NE(0, zelSendSystemCommand(18, 7, nullptr));
}

TEST(CamcoreDevice, SysfsValuesAreFilesUnderTheRoot)
{
    zeltest::TempRoot root;
    root.write("/sys/power/zel/mode", "sd");
    // The new text is longer than the old, and the setValue case below covers replacing a value by
    // one of equal length.
    EXPECT_EQ(0, setStrValue("/sys/power/zel/mode", "standby"));
    EXPECT_EQ("standby", root.read("/sys/power/zel/mode"));
    root.write("/sys/devices/fpga/live_audio", "1");
    EXPECT_EQ(0, setValue("/sys/devices/fpga/live_audio", 0));
    EXPECT_EQ("0", root.read("/sys/devices/fpga/live_audio"));
    EXPECT_EQ(-1, setStrValue("/sys/no/such/dir/attr", "x"));

    static const struct {
        const char *text;
        long value;
    } hex[] = {{"1f\n", 0x1f}, {"0x10", 0x10}, {"0", 0}, {"zz", -1}};
    for (const auto &c : hex) {
        root.write("/sys/devices/fpga/version", c.text);
        EXPECT_EQ(c.value, getHexValue("/sys/devices/fpga/version")) << c.text;
    }
    EXPECT_EQ(-1, getHexValue("/sys/devices/fpga/missing"));
    // Only the two successful writes are journalled: the failed write and the reads add nothing.
    EXPECT_EQ(std::vector<std::string>({"camcore_device_test setStrValue /sys/power/zel/mode standby",
                                        "camcore_device_test setValue /sys/devices/fpga/live_audio 0"}),
              journal(root));
}

TEST(CamcoreDevice, BoardFactsComeFromTheBoardDirectory)
{
    zeltest::TempRoot root;
    // With no fact files present each call falls back to a default, which is 3 for the sensor type
    // and 0 for the others.
    EXPECT_EQ(0, getBoardType());
    EXPECT_EQ(0, isKavroType(16));
    EXPECT_EQ(3, twoPieceSensorType());
    EXPECT_EQ(0, isSensorRecButtonPressed());
    int v = -1;
    EXPECT_EQ(0, zelGetSystemBinary(0, &v));
    EXPECT_EQ(0, v);

    root.write("/run/camcore/board/type", "4");
    // 48 is 16 + 32, so both of those types match while 8 does not: the variant is tested as a set
    // of bits.
    root.write("/run/camcore/board/variant", "48");
    root.write("/run/camcore/board/sensor_type", "1");
    root.write("/run/camcore/board/rec_button", "1");
    root.write("/run/camcore/board/binary1", "1");
    root.write("/run/camcore/board/binary0", "broken");
    EXPECT_EQ(4, getBoardType());
    EXPECT_NE(0, isKavroType(16));
    EXPECT_NE(0, isKavroType(32));
    EXPECT_EQ(0, isKavroType(8));
    EXPECT_EQ(1, twoPieceSensorType());
    EXPECT_NE(0, isSensorRecButtonPressed());
    EXPECT_EQ(0, zelGetSystemBinary(1, &v));
    EXPECT_EQ(1, v);
    // A fact that exists but is not a number is an error, unlike the missing one above, which read
    // as 0 with success.
    EXPECT_EQ(-1, zelGetSystemBinary(0, &v));
}

} // namespace
