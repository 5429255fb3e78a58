// mfgrecord and statusrecord as programs: records read, changed and written
// back through libstash (fresh CRC-32, other fields kept), the pair lists,
// and the device-status segment.
#include "tool_harness.h"

#include "camcore_tools.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace camtools_test {
namespace {

// Puts record images into EEPROM paths below the temporary root, runs the real tool programs as
// child processes and compares the bytes they leave behind. A record is a little-endian image
// whose last four bytes hold the CRC-32 of all bytes before them; the manufacturing record takes
// 144 bytes and the status record 16. Expected images are built with the same helpers the fixture
// uses for its input, so comparing whole records also compares the checksum. The status test
// additionally attaches to the shared segment and reads it back after the tool has exited. SetUp
// creates the directories and starts the receivers, without which Sent would have nothing to
// collect from.
const char kMfgEeprom[] = "/sys/bus/i2c/devices/1-0052/eeprom";
const char kMfgFile[] = "/var/zel/serial_number";
const char kStatusEeprom[] = "/sys/bus/i2c/devices/1-0053/eeprom";

using Record = std::vector<uint8_t>;

uint32_t le32(const Record &r, size_t at)
{
    // Each byte is widened to unsigned before the shift: a plain uint8_t would promote to int, and
    // a byte of 0x80 or more shifted by 24 would reach the sign bit. The caller must leave four
    // bytes from at onwards.
    return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 |
           static_cast<uint32_t>(r[at + 2]) << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
}

void putLe32(Record &r, size_t at, uint32_t v)
{
    // The lowest byte goes first, so 0x77 is stored as 77 00 00 00 whatever the byte order of the
    // host.
    for (int i = 0; i < 4; ++i)
        r[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void sealed(Record &r)
{
    // Call this after the last field change, since any later write makes the sum stale. For 144
    // bytes the sum covers bytes 0 to 139 and lands at 140; the record must hold at least the four
    // checksum bytes, or the subtraction wraps.
    putLe32(r, r.size() - 4, static_cast<uint32_t>(crc32(0, r.data(), static_cast<uInt>(r.size() - 4))));
}

bool crcOk(const Record &r)
{
    return le32(r, r.size() - 4) == static_cast<uint32_t>(crc32(0, r.data(), static_cast<uInt>(r.size() - 4)));
}

// The text must fit in width; a longer one would wrap the unsigned subtraction and make the string
// constructor throw.
std::string pad(const std::string &text, size_t width) { return text + std::string(width - text.size(), '\0'); }

// No NUL is written, so a shorter text is terminated only because the records start zero-filled.
void putText(Record &r, size_t at, const std::string &text) { memcpy(&r[at], text.data(), text.size()); }

std::string text(const Record &r, size_t at, size_t width)
{
    // Taking exactly width bytes first keeps a completely filled field, which has no NUL, from
    // running into the next one. In that case find returns npos and substr keeps the whole field.
    std::string s(reinterpret_cast<const char *>(&r[at]), width);
    return s.substr(0, s.find('\0'));
}

class RecordEditors : public ToolTest {
protected:
    void SetUp() override
    {
        zeltest::MakeDirs(root.file("/sys/bus/i2c/devices/1-0052"));
        zeltest::MakeDirs(root.file("/sys/bus/i2c/devices/1-0053"));
        zeltest::MakeDirs(root.file("/var/zel"));
        // Sent looks only at receivers started here, so an empty result means that neither of
        // these two processes got a message.
        StartReceivers({"settingsd", "lifecycled"});
    }
    void store(const char *path, const Record &r, size_t size)
    {
        Record bytes = r;
        // The bytes behind the record read as erased cells. An empty record therefore gives an
        // entirely erased EEPROM.
        bytes.resize(size, 0xff);
        root.write(path, std::string(bytes.begin(), bytes.end()));
    }
    Record load(const char *path, size_t length)
    {
        std::string s = root.read(path);
        // A short file is reported without ending the test; the resize then fills it with NULs so
        // that later reads stay inside the record.
        EXPECT_GE(s.size(), length) << path;
        s.resize(length);
        return Record(s.begin(), s.end());
    }
    // A full manufacturing record in the EEPROM (256 bytes, the rest erased).
    Record fullMfg()
    {
        // Text fields of 16 bytes start at 4, 20, 36, 53, 69 and 86, single letters sit at 52 and
        // 85, and MAC texts with their NUL take 18 bytes from 102 and 120. The checksum starts at
        // 140.
        Record r(144, 0);
        putLe32(r, 0, 1);
        putText(r, 4, "AB12-12345");
        putText(r, 20, "PCBA-PART-1");
        putText(r, 36, "PCBA-SER-1");
        r[52] = 'C';
        putText(r, 53, "IF-PART-1");
        putText(r, 69, "IF-SER-1");
        r[85] = 'D';
        putText(r, 86, "ABCDEFGHIJKLMNOP"); // all 16 bytes used
        putText(r, 102, "00:11:22:33:44:55");
        putText(r, 120, "66:77:88:99:aa:bb");
        // No row of the tests sets this byte. Being non-zero, it would show up in the byte
        // comparison if a tool rebuilt the record instead of carrying it over.
        r[138] = 0x5a;
        sealed(r);
        store(kMfgEeprom, r, 256);
        return r;
    }
    // Runs mfgrecord and checks that both locations hold the same valid
    // record; returns it.
    Record mfgAfter(const std::vector<std::string> &args, const std::string &out)
    {
        // Run also expects exit status 0, so even the rows with an error text require the tool to
        // end normally and print that text on standard output.
        EXPECT_EQ(out, Run("mfgrecord", args));
        Record e = load(kMfgEeprom, 144);
        EXPECT_TRUE(crcOk(e));
        EXPECT_EQ(e, load(kMfgFile, 144));
        EXPECT_TRUE(Sent().empty());
        return e;
    }
};

// Changing one field keeps every other byte and writes a fresh CRC to both
// locations.
TEST_F(RecordEditors, MfgrecordSetsOneFieldKeepingTheOthers)
{
    // Strings that may hold NUL bytes are std::string here, because a const char pointer would
    // lose everything after the first NUL.
    struct Row {
        const char *name;
        std::string arg;
        std::string out;
        size_t offset;
        std::string expect; // bytes at offset afterwards
    };
    const std::string macError =
        "ERROR: Mac address must be in the form xx:xx:xx:xx:xx:xx where 'x' is a valid hex digit\n";
    // The MAC rows give the length 18 explicitly to keep the NUL after the 17 characters. The
    // serial rows start at offset 0 because the leading number changes with the format: six digits
    // turn it from 1 into 2, while a rejected serial leaves both number and text alone.
    const Row rows[] = {
        {"pcba part", "pp=NEW-PART", "", 20, pad("NEW-PART", 16)},
        {"pcba serial cut to 16", "ps=0123456789ABCDEFGH", "", 36, "0123456789ABCDEF"},
        {"pcba revision: first letter", "pr=Rev2", "", 52, "R"},
        {"interface part", "ip=IFP", "", 53, pad("IFP", 16)},
        {"interface serial", "is=IFS-9", "", 69, pad("IFS-9", 16)},
        {"interface revision", "ir=E", "", 85, "E"},
        {"top part", "tp=TOP", "", 86, pad("TOP", 16)},
        {"wlan1", "w1=AA:bb:CC:dd:EE:ff", "", 120, std::string("AA:bb:CC:dd:EE:ff\0", 18)},
        {"malformed wlan0 keeps the old one", "w0=00:11:22:33:44", macError, 102,
         std::string("00:11:22:33:44:55\0", 18)},
        {"wlan0 with a bad digit", "w0=00:11:22:33:44:5g", macError, 102, std::string("00:11:22:33:44:55\0", 18)},
        {"serial, six digits", "sn=ZX90-123456", "", 0, std::string("\x02\0\0\0", 4) + pad("ZX90-123456", 16)},
        {"malformed serial keeps the old one", "sn=zx90-12",
         "Serial number must be in the form CCCC-XXXXX or CCCC-XXXXXX\n", 0, std::string("\x01\0\0\0", 4) + pad("AB12-12345", 16)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from a fresh record, so no row depends on the change made by the one
        // before.
        Record before = fullMfg();
        // Without the unlink, the copy left by the previous row would still be there and the tool
        // could start from it instead of from the EEPROM.
        unlink(root.file(kMfgFile).c_str());
        Record after = mfgAfter({"-s", r.arg}, r.out);
        EXPECT_EQ(r.expect, std::string(after.begin() + static_cast<long>(r.offset),
                                        after.begin() + static_cast<long>(r.offset + r.expect.size())));
        // The loop stops at 140 because the checksum behind it changes with the contents; mfgAfter
        // has already verified it.
        for (size_t i = 0; i < 140; ++i) {
            if (i < r.offset || i >= r.offset + r.expect.size()) {
                EXPECT_EQ(before[i], after[i]) << "byte " << i;
            }
        }
    }
}

// An erased EEPROM (all 0xFF) and no file copy: the record starts from
// zeros, not from the erased bytes.
TEST_F(RecordEditors, MfgrecordStartsFromZerosWithoutAValidRecord)
{
    store(kMfgEeprom, Record(), 256);
    Record after = mfgAfter({"-s", "pp=P1"}, "");
    Record expect(144, 0);
    putText(expect, 20, "P1");
    sealed(expect);
    EXPECT_EQ(expect, after);
    // A zero revision byte prints as nothing, which leaves the label and its trailing space.
    EXPECT_EQ("PCBA Part Number P1\nPCBA Revision \n", Run("mfgrecord", {"-g", "pp,pr"}));
}

TEST_F(RecordEditors, MfgrecordPairLists)
{
    Record before = fullMfg();
    // pp set, then an unknown key ends the list; the later -g prints nothing
    Record after = mfgAfter({"-s", "pp=X1,zz=1,ps=Y1", "-g", "pp"}, "No match found for :zz=1,ps=Y1\n");
    // Pairs before the unknown key are still saved, while ps, which follows it, keeps its old
    // value.
    EXPECT_EQ("X1", text(after, 20, 16));
    EXPECT_EQ("PCBA-SER-1", text(after, 36, 16));

    // The cases share one EEPROM and run in order, so the part number shown below is the X1 stored
    // above. The config upgrade must reach settingsd as two messages, first the path with its NUL
    // and then a 32-bit zero.
    Check("mfgrecord", {
        {"no arguments", {}, "", false, {}},
        {"show", {"-g", "sn,pr,tp,w0,ir"},
         "Serial Number AB12-12345\nPCBA Revision C\nTop Part Number ABCDEFGHIJKLMNOP\n"
         "Wlan0 MAC Address 00:11:22:33:44:55\nInterface Revision D\n",
         false, {}},
        {"show, unknown key ends", {"-g", "pp,xx,ps", "-g", "ps"}, "PCBA Part Number X1\nNo match found for :xx\n", false,
         {}},
        {"set without a value ends", {"-s", "ps", "-s", "ps=Z"}, "No value given\n", false, {}},
        {"config upgrade", {"-u", "/var/zel/config/new.xml"}, "Upgrading config to [/var/zel/config/new.xml]\n", false,
         {{"settingsd", 7, T("/var/zel/config/new.xml")}, {"settingsd", 5, I(0)}}},
        {"other option", {"-x"}, "", true, {}},
    });
    EXPECT_EQ("X1", text(load(kMfgEeprom, 144), 20, 16)) << "pp kept after the ended lists";
    EXPECT_EQ("PCBA-SER-1", text(load(kMfgEeprom, 144), 36, 16));
}

TEST_F(RecordEditors, StatusrecordUpdatesRecordAndSegment)
{
    // The sd age is at 0, the ba age at 4, a value neither key touches at 8, and the checksum at
    // 12.
    Record r(16, 0);
    putLe32(r, 0, 5);
    putLe32(r, 4, 9);
    putLe32(r, 8, 0x77);
    sealed(r);
    store(kStatusEeprom, r, 256);
    ASSERT_NE(nullptr, open_dev_status_shared_mem());
    // 41 and 42 differ from the values in the record, so finding 0 and 9 later proves that the
    // tool wrote both ages to the segment, including the one not named on its command line.
    setSdAgeShm(41);
    setBatteryAgeShm(42);
    // Moves the journal position past everything logged so far, so the next call returns only
    // lines of the runs below.
    Journal("statusrecord");

    EXPECT_EQ("", Run("statusrecord", {"-s", "sd=0"}));
    Record after = load(kStatusEeprom, 16);
    EXPECT_TRUE(crcOk(after));
    // Zero counts as a real value to store, not as a missing one.
    EXPECT_EQ(0u, le32(after, 0));
    EXPECT_EQ(9u, le32(after, 4));
    EXPECT_EQ(0x77u, le32(after, 8));
    EXPECT_EQ(0u, getSdAgeShm());
    EXPECT_EQ(9u, getBatteryAgeShm());
    EXPECT_EQ((std::vector<std::string>{"setSdAgeShm 0", "setBatteryAgeShm 9"}), Journal("statusrecord"));

    EXPECT_EQ("SD Card Age 0\nBattery Age 9\n", Run("statusrecord", {"-g", "sd,ba"}));
    // The keys come in the opposite order to the fields, so each value must be placed by its key
    // and not by its position.
    EXPECT_EQ("", Run("statusrecord", {"-s", "ba=12,sd=3"}));
    after = load(kStatusEeprom, 16);
    EXPECT_EQ(3u, le32(after, 0));
    EXPECT_EQ(12u, le32(after, 4));
    EXPECT_EQ(0x77u, le32(after, 8));
    EXPECT_EQ(3u, getSdAgeShm());
    EXPECT_EQ(12u, getBatteryAgeShm());

    // an ended list silences the later ones
    EXPECT_EQ("No match found for :xx=1,sd=8\n", Run("statusrecord", {"-s", "xx=1,sd=8", "-s", "sd=9"}));
    // Still 3: neither the sd=8 behind the unknown key nor the sd=9 of the second list was stored.
    EXPECT_EQ(3u, le32(load(kStatusEeprom, 16), 0));
    EXPECT_EQ("", Run("statusrecord", {}));
    std::string out = Run("statusrecord", {"-q"});
    EXPECT_NE(std::string::npos, out.find("\t\t sd : SD Card Age\n\t\t ba : Battery Age\n\t-g XX: display XX")) << out;
    EXPECT_TRUE(Sent().empty());
    close_dev_status_shared_mem();
}

TEST_F(RecordEditors, StatusrecordStartsFromZerosOnAnErasedEeprom)
{
    store(kStatusEeprom, Record(), 256);
    EXPECT_EQ("", Run("statusrecord", {"-s", "ba=3"}));
    Record after = load(kStatusEeprom, 16);
    // Only the ba age at offset 4 is set. Had the erased bytes been kept, the sd age would read
    // 0xffffffff instead of 0.
    Record expect(16, 0);
    putLe32(expect, 4, 3);
    sealed(expect);
    EXPECT_EQ(expect, after);
    EXPECT_TRUE(Sent().empty());
}

} // namespace
} // namespace camtools_test
