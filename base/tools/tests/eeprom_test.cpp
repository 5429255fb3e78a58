// EepromContents and boardid over a 116-byte image at the rooted
// "/sys/bus/i2c/devices/0-0050/eeprom" (never the real one).
#include "eeprom/EepromContents.h"

#include "log_capture.h"
#include "zellib/LogClient.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"
#include "zeltest/temp_root.h"

#include <string.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Image = std::vector<uint8_t>;

// Exercises EepromContents in this process and boardid as a child process, both over an image file
// under a temporary root. Full builds an image with known fields, Write stores it, and results are
// checked through the getters, the in-memory image or the bytes read back from the file. Older
// layouts are converted in memory on loading and reach the file only with the next save, so the
// tests compare the file as well as the values. Integers are stored with the low byte first.
void Put32(Image &img, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++)
        img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const Image &img, size_t at)
{
    // The top byte is widened to unsigned before the shift: as a promoted int, a value of 0x80 or
    // more shifted by 24 would not fit.
    return img[at] | img[at + 1] << 8 | img[at + 2] << 16 | static_cast<uint32_t>(img[at + 3]) << 24;
}

// Writes no terminating zero and checks no bounds, so the text has to fit and a shorter text
// leaves the old bytes behind it.
void PutText(Image &img, size_t at, const std::string &s)
{
    memcpy(&img[at], s.data(), s.size());
}

// A layout-3 image with every field set.
Image Full(uint8_t layout = 3)
{
    Image img(116, 0);
    Put32(img, 0, 0xEE3355AA);
    PutText(img, 4, "ZBS-300");
    img[12] = layout;
    // Exactly fills bytes 16 to 27 with no zero after it; the room text follows directly at 28, so
    // a reader that ran past the field would return both.
    PutText(img, 16, "BS1234567890");
    PutText(img, 28, "Room 12");
    const uint8_t lan[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, wlan[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    memcpy(&img[60], lan, 6);
    memcpy(&img[66], wlan, 6);
    // Differs from the 255 that a migration sets, so a reset can be told from a kept value.
    Put32(img, 80, 128);
    PutText(img, 84, "TOP-100-200");
    PutText(img, 100, "PCBA-300-400");
    return img;
}

class EepromTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lets all log levels through, since the tests count messages. The client is a shared
        // instance, so TearDown puts the default mask back for later tests.
        LogClient::Instance()->Level(0xFFFFFFFF);
        path_ = root_.file(EepromContents::kDevicePath);
    }
    void TearDown() override { LogClient::Instance()->Level(kDefaultLogMask); }
    void Write(const Image &img) { root_.write(EepromContents::kDevicePath, std::string(img.begin(), img.end())); }
    Image Read() const
    {
        const std::string s = root_.read(EepromContents::kDevicePath);
        return Image(s.begin(), s.end());
    }
    // boardid's exit status and standard output.
    int Boardid(const std::vector<std::string> &args, std::string &out)
    {
        std::vector<std::string> argv = {BOARDID_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = zel::RunProgram(argv, &out);
        // A program ended by a signal gives -1, which matches neither of the expected statuses 0
        // and 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    zeltest::TempRoot root_;
    std::string path_;
    SyslogCapture log_;
};

// One object goes through a missing file, a short file, a wrong magic number and then a good
// image, which shows that failed loads do not prevent a later one.
TEST_F(EepromTest, LoadRefusesMissingShortAndBlankImages)
{
    EepromContents e(path_);
    EXPECT_FALSE(e.Load());
    EXPECT_EQ(1u, log_.count("Unable to open i2c EEPROM data [" + path_ + "]"));

    Image img = Full();
    img.resize(100);
    Write(img);
    EXPECT_FALSE(e.Load());
    EXPECT_EQ(1u, log_.count("Error reading 116 bytes from EEPROM"));

    Write(Image(116, 0xFF));
    EXPECT_FALSE(e.Load());
    // Both numbers are printed in decimal: four 0xFF bytes are 4294967295, and 0xEE3355AA is
    // 3996341674.
    EXPECT_EQ(1u, log_.count("EEPROM magic number mismatch 4294967295 != 3996341674"));
    EXPECT_FALSE(e.loaded());

    Write(Full());
    EXPECT_TRUE(e.Load());
    EXPECT_EQ("BS1234567890", e.GetSerialNumber());
    EXPECT_EQ("ZBS-300", e.GetBoardType());
    EXPECT_EQ("Room 12", e.GetRoomID());
    EXPECT_EQ(128u, e.GetLedBrightness());
    EXPECT_EQ("TOP-100-200", e.GetTopPartNumber());
    EXPECT_EQ("PCBA-300-400", e.GetPCBAPartNumber());
    uint8_t mac[6];
    EXPECT_TRUE(e.GetWlanMAC(mac));
    EXPECT_EQ(0xde, mac[0]);
    EXPECT_EQ(0x01, mac[5]);
}

TEST_F(EepromTest, OlderLayoutsMigrateInMemory)
{
    struct Row {
        const char *name;
        uint8_t layout;
        // A nonzero value marks the image as layout 0 whatever byte 12 says; the first row has 3
        // there and is still converted.
        uint8_t byte13;
        // Set for layouts 0 and 1. Layout 2 keeps brightness and room and loses only its part
        // numbers.
        bool brightnessAndRoomReset;
        bool partNumbersBlanked;
    };
    const std::vector<Row> rows = {
        {"layout 0 marked by byte 13", 3, 0x41, true, true},
        {"layout 0", 0, 0, true, true},
        {"layout 1", 1, 0, true, true},
        {"layout 2", 2, 0, false, true},
        {"layout 3", 3, 0, false, false},
        {"layout 4", 4, 0, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Image img = Full(r.layout);
        img[13] = r.byte13;
        img[14] = r.byte13;
        Write(img);
        EepromContents e(path_);
        ASSERT_TRUE(e.Load());
        EXPECT_EQ(r.brightnessAndRoomReset ? 255u : 128u, e.GetLedBrightness());
        EXPECT_EQ(r.brightnessAndRoomReset ? "" : "Room 12", e.GetRoomID());
        // Blanked part numbers are 16 spaces and not an empty string, so they read back at full
        // field length.
        const std::string blank(16, ' ');
        EXPECT_EQ(r.partNumbersBlanked ? blank : "TOP-100-200", e.GetTopPartNumber());
        EXPECT_EQ(r.partNumbersBlanked ? blank : "PCBA-300-400", e.GetPCBAPartNumber());
        // Conversion ends at layout 3, and a newer number is kept: layout 4 with byte 13 at 0
        // stays 4, while the marked first row gives 3.
        EXPECT_EQ(r.layout > 3 && !r.byte13 ? r.layout : 3, e.image()[12]);
        EXPECT_EQ(0, e.image()[13]);
        EXPECT_EQ(0, e.image()[14]);
        EXPECT_TRUE(Read() == img) << "nothing written";
    }
}

TEST_F(EepromTest, TextFieldsAndSave)
{
    Image img = Full();
    PutText(img, 16, "1234567890AB");
    Write(img);
    EepromContents e(path_);
    ASSERT_TRUE(e.Load());
    // The bytes are present in the image, but the getter returns an empty text for such a serial
    // number.
    EXPECT_EQ("", e.GetSerialNumber()) << "12 characters not starting with a letter";

    e.SetSerialNumber("ABCDEFGHIJKL");
    EXPECT_EQ("ABCDEFGHIJKL", e.GetSerialNumber());
    e.SetSerialNumber("AB");
    EXPECT_EQ("AB", e.GetSerialNumber());
    // Setting "AB" writes three bytes, 'A', 'B' and a zero at offsets 16 to 18, so offset 19 still
    // holds the 'D' of the earlier serial number.
    EXPECT_EQ('D', e.image()[16 + 3]) << "bytes after the zero keep their values";
    // Twelve characters fill the field exactly and cause no warning; the 16 set next are cut to 12
    // and do.
    EXPECT_EQ(0u, log_.count("Truncating"));
    e.SetSerialNumber("ABCDEFGHIJKLMNOP");
    EXPECT_EQ("ABCDEFGHIJKL", e.GetSerialNumber());
    e.SetRoomID(std::string(40, 'r'));
    EXPECT_EQ(std::string(32, 'r'), e.GetRoomID());
    // One character too long for the 16-byte field, while the PCBA number below just fits, so a
    // single part number warning is expected.
    e.SetTopPartNumber(std::string(17, 't'));
    e.SetPCBAPartNumber(std::string(16, 'p'));
    EXPECT_EQ(std::string(16, 'p'), e.GetPCBAPartNumber());
    EXPECT_EQ(1u, log_.count("Truncating serial number"));
    EXPECT_EQ(1u, log_.count("Truncating Room ID"));
    EXPECT_EQ(1u, log_.count("Truncating part number"));
    ASSERT_TRUE(e.Save());
    Image saved = Read();
    ASSERT_EQ(116u, saved.size());
    EXPECT_EQ(0, memcmp(&saved[16], "ABCDEFGHIJKL", 12));

    // never loaded: the magic and a zero image, with a warning
    EepromContents fresh(root_.file("/tmp/other-eeprom"));
    EXPECT_TRUE(fresh.Save());
    EXPECT_EQ(1u, log_.count("EEPROM has not been loaded"));
    const std::string other = root_.read("/tmp/other-eeprom");
    Image expect(116, 0);
    Put32(expect, 0, 0xEE3355AA);
    EXPECT_TRUE(Image(other.begin(), other.end()) == expect);

    // The directory does not exist, so the file cannot be created and Save reports the failure.
    EepromContents nowhere(root_.path() + "/no/such/dir/eeprom");
    EXPECT_FALSE(nowhere.Save());
}

TEST_F(EepromTest, BoardidUsageLoadAndPrint)
{
    const std::string usage = std::string("Usage: ") + BOARDID_PROGRAM +
                              "\n  print\n  serial <serial to set>\n  lanmac <AABBCCDDEEFF>\n"
                              "  wlanmac <AABBCCDDEEFF>\n  ledbrightness <0-255>\n"
                              "  roomid <room id string, 32 chars>\n  toppn <top pn to set>\n"
                              "  pcbapn <pcba pn to set>\n";
    std::string out;
    EXPECT_EQ(1, Boardid({}, out));
    EXPECT_EQ(usage, out);
    // A setter without its value gives the same usage text as no command at all.
    EXPECT_EQ(1, Boardid({"serial"}, out));
    EXPECT_EQ(usage, out);
    EXPECT_EQ(1, Boardid({"print"}, out));
    EXPECT_EQ("Error loading eeprom contents\n", out);
    Write(Image(116, 0xFF));
    EXPECT_EQ(1, Boardid({"serial", "BS1"}, out)) << "a blank EEPROM cannot be initialised";
    EXPECT_TRUE(Read() == Image(116, 0xFF));

    // Layout 1 makes the converted values visible: print shows brightness 255, an empty room and
    // part numbers of spaces, although the file still holds the old ones.
    Image img = Full(1);
    Write(img);
    EXPECT_EQ(1, Boardid({"frob"}, out));
    EXPECT_EQ(usage, out);
    EXPECT_EQ(0, Boardid({"print"}, out));
    EXPECT_EQ("Serial         :BS1234567890\n"
              "BoardType      :ZBS-300\n"
              "LAN MAC        :00:1a:2b:3c:4d:5e\n"
              "WLAN MAC       :de:ad:be:ef:00:01\n"
              "LED Brightness :255\n"
              "RoomID         :\n"
              "Top-Level PN   :                \n"
              "PCBA PN        :                \n",
              out);
    EXPECT_TRUE(Read() == img) << "printing writes nothing";
    // With a field name, print gives the bare value without its label and ignores further
    // arguments. An unknown name prints nothing and still ends with 0.
    EXPECT_EQ(0, Boardid({"print", "boardtype", "ignored"}, out));
    EXPECT_EQ("ZBS-300\n", out);
    EXPECT_EQ(0, Boardid({"print", "colour"}, out));
    EXPECT_EQ("", out);

    // the next set writes the migrated image
    EXPECT_EQ(0, Boardid({"roomid", "Room 9"}, out));
    Image now = Read();
    EXPECT_EQ(3, now[12]);
    EXPECT_EQ(255u, Get32(now, 80));
    // Seven bytes are compared so that the zero after the six characters is checked too.
    EXPECT_EQ(0, memcmp(&now[28], "Room 9", 7));
    EXPECT_EQ(0, memcmp(&now[84], "                ", 16));
}

// Input may use dashes, colons or no separator, in either case. The confirmation repeats the text
// as typed, while print gives lower case with colons.
TEST_F(EepromTest, BoardidMacAddresses)
{
    Write(Full());
    std::string out;
    EXPECT_EQ(0, Boardid({"lanmac", "00-1A-2B-3C-4D-5F"}, out));
    EXPECT_EQ("Setting LAN MAC to : 00-1A-2B-3C-4D-5F\n", out);
    Image img = Read();
    const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
    EXPECT_EQ(0, memcmp(&img[60], want, 6));
    EXPECT_EQ(0, Boardid({"print", "lanmac"}, out));
    EXPECT_EQ("00:1a:2b:3c:4d:5f\n", out);

    EXPECT_EQ(0, Boardid({"wlanmac", "a1b2c3d4e5f6"}, out));
    EXPECT_EQ(0, Boardid({"print", "wlanmac"}, out));
    EXPECT_EQ("a1:b2:c3:d4:e5:f6\n", out);
    EXPECT_EQ(0, Boardid({"wlanmac", "A1:B2:C3:D4:E5:F7"}, out));
    EXPECT_EQ(0, Boardid({"print", "wlanmac"}, out));
    EXPECT_EQ("a1:b2:c3:d4:e5:f7\n", out);

    const Image before = Read();
    // The list covers too few bytes, mixed separators, a character that is not hex, a trailing
    // separator and an empty text.
    for (const char *bad : {"00-1A-2B-3C-4D", "00:1A-2B:3C-4D:5E", "GG1A2B3C4D5E", "00-1A-2B-3C-4D-5E-", ""}) {
        SCOPED_TRACE(bad);
        // A refused address still ends with status 0; only the message and the unchanged image
        // show the refusal.
        EXPECT_EQ(0, Boardid({"lanmac", bad}, out));
        EXPECT_EQ("Not a valid MAC address. Will accept:\n\tAABBCCDDEEFF , AA:BB:CC:DD:EE:FF , AA-BB-CC-DD-EE-FF\n",
                  out);
        EXPECT_TRUE(Read() == before);
    }
}

TEST_F(EepromTest, BoardidBrightness)
{
    struct Row {
        const char *arg;
        bool accepted;
        uint32_t stored;
    };
    // The whole argument has to be a number from 0 to 4294967295. Fractions are cut, so "12.7"
    // stores 12, and exponents count, so "1e3" stores 1000. "12abc" fails on its trailing letters
    // and "4294967296" is one too large for 32 bits.
    const std::vector<Row> rows = {
        {"200", true, 200},         {"0", true, 0},
        {"300", true, 300},         {"12.7", true, 12},
        {"4294967295", true, 4294967295u}, {"1e3", true, 1000},
        {"abc", false, 0},          {"12abc", false, 0},
        {"", false, 0},             {"-1", false, 0},
        {"4294967296", false, 0},   {"1e20", false, 0},
        {"nan", false, 0},          {"inf", false, 0},
    };
    Write(Full());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.arg);
        // The rows share one file, so a refused value has to leave whatever the last accepted row
        // stored.
        const Image before = Read();
        std::string out;
        const int rc = Boardid({"ledbrightness", r.arg}, out);
        if (r.accepted) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(std::string("Setting LED brightness to : ") + r.arg + "\n", out);
            EXPECT_EQ(r.stored, Get32(Read(), 80));
        } else {
            EXPECT_EQ(1, rc);
            EXPECT_NE(std::string::npos, out.find(std::string("[") + r.arg + "]")) << out;
            EXPECT_TRUE(Read() == before);
        }
    }
    // the other setters save too
    std::string out;
    // Each call is a separate process, so the values printed afterwards can only have come from
    // the saved file.
    EXPECT_EQ(0, Boardid({"serial", "AB"}, out));
    EXPECT_EQ(0, Boardid({"toppn", "TOP-9"}, out));
    EXPECT_EQ(0, Boardid({"pcbapn", "PCBA-9"}, out));
    EXPECT_EQ(0, Boardid({"print", "serial"}, out));
    EXPECT_EQ("AB\n", out);
    EXPECT_EQ(0, Boardid({"print", "toppn"}, out));
    EXPECT_EQ("TOP-9\n", out);
    EXPECT_EQ(0, Boardid({"print", "pcbapn"}, out));
    EXPECT_EQ("PCBA-9\n", out);
}

} // namespace
