// cardhealth run in process: every MMC command goes to a fake card that
// records it and answers with the result and response words the test sets.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "cardhealth.h"
#include "run_tool.h"
#include "sdcard/sdcard.h"
#include "zeltest/temp_root.h"

namespace {

// Drives cardhealthMain and a few library calls with the ioctl swapped for FakeIoctl, then checks
// the command blocks, output and exit status. The fixture makes a temporary root with a device
// file and a CID file, and installs the fake through sdSetMmcIoctl; each command lands as a Cmd in
// the fixture's FakeCard. Tests set result, failAt, response or report before a run and read cmds
// after it. Table-driven tests reuse one fixture for all their rows, so they clear cmds before
// each run and other settings carry over.
struct Cmd {
    int write;
    int acmd;
    uint32_t opcode, arg, flags, blksz, blocks;
    std::string device; // what the descriptor names
    std::vector<uint8_t> block;
};

// result only decides whether commands fail: a failing one returns -1 with err in errno. The
// default response of 0x900 is one the library takes as success.
struct FakeCard {
    std::vector<Cmd> cmds;
    int result = 0;
    int err = 0;
    int failAt = -1; // index of the command that fails (-1: result applies to all)
    uint32_t response[4] = {0x900, 0, 0, 0};
    uint8_t report[SD_BLOCK_SIZE] = {};
};

// Global because the hook is a plain function pointer with no room for a context argument.
FakeCard *card;

// Names the file behind a descriptor, so tests can check which device was opened. readlink adds no
// terminator, so the string is built from the returned length.
std::string FdPath(int fd)
{
    char link[64], path[PATH_MAX] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

int FakeIoctl(int fd, struct mmc_ioc_cmd *c)
{
    auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(c->data_ptr));
    // The order follows Cmd's fields, as this is aggregate initialisation. The data is copied
    // before a read overwrites it, so block holds what the caller passed in.
    Cmd rec{c->write_flag, c->is_acmd, c->opcode, c->arg, c->flags, c->blksz, c->blocks, FdPath(fd),
            std::vector<uint8_t>(data, data + SD_BLOCK_SIZE)};
    // Taken before the push, so the first command has index 0 and failAt = 1 fails the second.
    int index = static_cast<int>(card->cmds.size());
    card->cmds.push_back(rec);
    bool fail = card->failAt < 0 ? card->result != 0 : index == card->failAt;
    if (fail) {
        errno = card->err;
        // Returns before the response is written, so the caller sees the zeros mmcCommand put
        // there.
        return -1;
    }
    if (!c->write_flag)
        memcpy(data, card->report, sizeof card->report);
    memcpy(c->response, card->response, sizeof c->response);
    return 0;
}

using Outcome = ToolRun;

class CardHealth : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before the hook goes in, since FakeIoctl uses card unchecked; TearDown undoes the
        // two in reverse.
        card = &fake;
        prev = sdSetMmcIoctl(FakeIoctl);
        root.write("/dev/mmcblk0", "");
        root.write("/sys/block/mmcblk0/device/cid", "035344534430384780ffffffff00a1c3\n");
    }
    void TearDown() override
    {
        sdSetMmcIoctl(prev);
        card = nullptr;
    }

    Outcome Tool(std::vector<std::string> args) { return RunTool(cardhealthMain, "cardhealth", std::move(args)); }

    zeltest::TempRoot root;
    FakeCard fake;
    SdMmcIoctlFn prev = nullptr;
};

// Pads to the full 512 bytes, so a comparison also catches stray bytes after the meaningful part.
std::vector<uint8_t> Block(std::vector<uint8_t> head)
{
    head.resize(SD_BLOCK_SIZE, 0);
    return head;
}

// len is given rather than computed from text, so each row states the length byte it expects:
// 0x01, 8 and oldnewer give 01 08 followed by the text.
std::vector<uint8_t> Bytes(uint8_t op, uint8_t len, const std::string &text)
{
    std::vector<uint8_t> v{op, len};
    v.insert(v.end(), text.begin(), text.end());
    return Block(v);
}

const char kUsageHead[] = "Usage cardhealth: \n\t-d : get detailed SD card wear information\n";

// One row per option combination that sends a single CMD42.
TEST_F(CardHealth, PasswordAndLockCommands)
{
    // The row with a 16-character old password and x expects length 17: the limit applies to each
    // password, not to their sum. name below reads three arguments, so each row needs at least
    // that many.
    static const struct {
        std::vector<std::string> args;
        const char *caller;
        std::vector<uint8_t> block;
    } rows[] = {
        {{"-c", "-p", "old"}, "setSdCardPassword", Bytes(0x02, 3, "old")},
        {{"-c", "-n", "new"}, "setSdCardPassword", Bytes(0x01, 3, "new")},
        {{"-c", "-p", "old", "-n", "newer"}, "setSdCardPassword", Bytes(0x01, 8, "oldnewer")},
        {{"-p", "0123456789abcdef", "-c", "-n", "x"}, "setSdCardPassword", Bytes(0x01, 17, "0123456789abcdefx")},
        {{"-l", "-p", "pw"}, "lockUnlockSdCard", Bytes(0x04, 2, "pw")},
        {{"-u", "-p", "pw"}, "lockUnlockSdCard", Bytes(0x00, 2, "pw")},
        {{"-d", "-l", "-p", "pw"}, "lockUnlockSdCard", Bytes(0x04, 2, "pw")}, // last mode wins
    };
    for (const auto &r : rows) {
        fake.cmds.clear();
        Outcome run = Tool(r.args);
        std::string name = r.args[0] + " " + r.args[1] + " " + r.args[2];
        EXPECT_EQ(run.status, 0) << name;
        ASSERT_EQ(fake.cmds.size(), 1u) << name;
        const Cmd &c = fake.cmds[0];
        EXPECT_EQ(c.write, 1) << name;
        EXPECT_EQ(c.acmd, 0) << name;
        EXPECT_EQ(c.opcode, 42u) << name;
        EXPECT_EQ(c.arg, 0u) << name;
        EXPECT_EQ(c.flags, 0x35u) << name;
        EXPECT_EQ(c.blksz, 512u) << name;
        EXPECT_EQ(c.blocks, 1u) << name;
        EXPECT_EQ(c.device, root.path() + "/dev/mmcblk0") << name;
        EXPECT_EQ(c.block, r.block) << name;
        EXPECT_EQ(run.out, std::string("(") + r.caller + ") Command execution resulted in 0 (0) - 900 0 0 0\n")
            << name;
    }
}

// Nothing reaches the card: usage cases and refused passwords.
TEST_F(CardHealth, CasesThatSendNothing)
{
    // Missing arguments lead to the usage and status 0, a 17-character password to an error and
    // status 1.
    static const struct {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    } rows[] = {
        {{}, 0, kUsageHead, ""},
        {{"-l"}, 0, kUsageHead, ""},
        {{"-u"}, 0, kUsageHead, ""},
        {{"-p", "pw"}, 0, kUsageHead, ""},
        {{"-c", "-p", "0123456789abcdefg"}, 1, "", "Password longer than 16 characters"},
        {{"-c", "-n", "0123456789abcdefg"}, 1, "", "Password longer than 16 characters"},
        {{"-l", "-p", "0123456789abcdefg"}, 1, "", "Password longer than 16 characters"},
    };
    for (const auto &r : rows) {
        fake.cmds.clear();
        Outcome run = Tool(r.args);
        std::string name = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(run.status, r.status) << name;
        EXPECT_TRUE(fake.cmds.empty()) << name;
        EXPECT_EQ(run.out.rfind(r.out, 0), 0u) << name << ": " << run.out;
        EXPECT_NE(run.err.find(r.err), std::string::npos) << name << ": " << run.err;
    }
    // the whole usage text
    Outcome run = Tool({"-u"});
    EXPECT_EQ(run.out, "Usage cardhealth: \n"
                       "\t-d : get detailed SD card wear information\n"
                       "\t-l : lock the SD card\n"
                       "\t-u : unlock the SD card\n"
                       "\t-c : change the SD password\n"
                       "\t-p : provide the existing SD card password\n"
                       "\t-n : provide a new SD card password\n"
                       "\t-a : auto-remove SD card password\n"
                       "\t-m : override mmc device path (/dev/mmcblk0 default)\n");
}

// An unknown option prints the usage and parsing goes on.
TEST_F(CardHealth, UnknownOptionPrintsUsageAndGoesOn)
{
    // -x comes first, so the usage heads the output, and the clear command after it shows that the
    // later options still counted.
    Outcome run = Tool({"-x", "-c", "-p", "old"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(kUsageHead, 0), 0u);
    ASSERT_EQ(fake.cmds.size(), 1u);
    EXPECT_EQ(fake.cmds[0].block, Bytes(0x02, 3, "old"));
}

// Stores big-endian, the order the library's be16 reads: 250 becomes 00 fa.
void Put16(uint8_t *b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// -d -m: CMD56 write (0x10, zero block) and read (0x21) on that device,
// no CID read; the report printed from known values.
TEST_F(CardHealth, DetailedReportFromOtherDevice)
{
    root.write("/dev/mmcblk1", "");
    uint8_t *b = fake.report;
    Put16(b, 16, 250);
    // Distinct values per entry, 10 to 17 and 20 to 27, expose a swapped pair or a wrong stride.
    for (int i = 0; i < 8; i++) {
        Put16(b, 32 + 4 * i, static_cast<uint16_t>(10 + i));
        Put16(b, 34 + 4 * i, static_cast<uint16_t>(20 + i));
    }
    Put16(b, 64, 998);
    b[80] = 0x01, b[81] = 0x02, b[82] = 0x03, b[83] = 0x04; // 0x01020304
    Put16(b, 96, 87);
    Put16(b, 98, 0x5678), Put16(b, 104, 0x0001); // average 0x15678
    Put16(b, 100, 0x0010), Put16(b, 106, 0x0000);
    Put16(b, 102, 0xffff), Put16(b, 108, 0x0002); // max 0x2ffff
    Outcome run = Tool({"-m", "/dev/mmcblk1", "-d"});
    EXPECT_EQ(run.status, 0);
    // The 32-bit values appear in decimal: 0x01020304 as 16909060, 0x15678 as 87672 and 0x2ffff as
    // 196607.
    EXPECT_EQ(run.out, "Detailed SD Usage:\n"
                       "\tBad Block Replace Maximum: 250\n"
                       "\tBad Block Count Die 00:    10 20\n"
                       "\tBad Block Count Die 01:    11 21\n"
                       "\tBad Block Count Die 02:    12 22\n"
                       "\tBad Block Count Die 03:    13 23\n"
                       "\tGood Block Rate:           998\n"
                       "\tTotal Erase Count:         16909060\n"
                       "\tEndurance (Remain Life%):  87\n"
                       "\tAvg Erase Count:           87672\n"
                       "\tMin Erase Count:           16\n"
                       "\tMax Erase Count:           196607\n");
    ASSERT_EQ(fake.cmds.size(), 2u);
    EXPECT_EQ(fake.cmds[0].write, 1);
    EXPECT_EQ(fake.cmds[0].opcode, 56u);
    EXPECT_EQ(fake.cmds[0].arg, 0x10u);
    EXPECT_EQ(fake.cmds[0].block, Block({}));
    EXPECT_EQ(fake.cmds[1].write, 0);
    EXPECT_EQ(fake.cmds[1].opcode, 56u);
    EXPECT_EQ(fake.cmds[1].arg, 0x21u);
    for (const Cmd &c : fake.cmds) {
        EXPECT_EQ(c.device, root.path() + "/dev/mmcblk1");
        EXPECT_EQ(c.flags, 0x35u);
        EXPECT_EQ(c.blksz, 512u);
        EXPECT_EQ(c.blocks, 1u);
    }

    // Called directly, because the printed report leaves out badBlockCount2 and the entries after
    // the fourth. For entry 7 the offsets are 212 and 214; badBlockCount[7][0] is 17 from the loop
    // above, 10 + 7.
    SdDetailedUsage u;
    memset(&u, 0, sizeof u);
    Put16(b, 184 + 4 * 7, 77);
    Put16(b, 186 + 4 * 7, 78);
    ASSERT_EQ(getDetailedSdUsage("/dev/mmcblk1", &u), 1);
    EXPECT_EQ(u.badBlockCount[7][0], 17);
    EXPECT_EQ(u.badBlockCount2[7][0], 77);
    EXPECT_EQ(u.badBlockCount2[7][1], 78);
}

TEST_F(CardHealth, DetailedReportFailures)
{
    // failAt picks the step that breaks: 0 the preparing write, after which the read must not be
    // sent, and 1 the read itself. The missing device sends nothing.
    static const struct {
        const char *device;
        int failAt;
        size_t cmds;
        const char *err;
    } rows[] = {
        {"/dev/missing", -1, 0, "Could not open MMC device: No such file or directory"},
        {"/dev/mmcblk0", 0, 1, "Could not preGetSmart: Input/output error"},
        {"/dev/mmcblk0", 1, 2, "Could not getDetailed: Input/output error"},
    };
    for (const auto &r : rows) {
        fake.cmds.clear();
        fake.failAt = r.failAt;
        fake.err = EIO;
        Outcome run = Tool({"-d", "-m", r.device});
        // The tool reports a failed wear query in its messages alone and still exits 0, unlike the
        // password commands in FailuresEndWithStatusOne.
        EXPECT_EQ(run.status, 0) << r.err;
        EXPECT_EQ(run.out, "Error retrieving Detailed SD Information\n") << r.err;
        EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
        EXPECT_EQ(fake.cmds.size(), r.cmds) << r.err;
    }
}

// -a: the clear command with the derived password as the old one.
TEST_F(CardHealth, AutoRemoveSendsDerivedPassword)
{
    uint8_t pwd[16];
    // Derived here from the same CID file the tool reads, so the test checks that both agree, not
    // a fixed password.
    ASSERT_EQ(generatePassword("/dev/mmcblk0", pwd), 16);
    Outcome run = Tool({"-a"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(fake.cmds.size(), 1u);
    std::vector<uint8_t> want{0x02, 16};
    want.insert(want.end(), pwd, pwd + 16);
    EXPECT_EQ(fake.cmds[0].block, Block(want));
    EXPECT_EQ(run.out, "(setSdCardPassword) Command execution resulted in 0 (0) - 900 0 0 0\n");

    // the daemons' add: set with no old password
    fake.cmds.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(addSdCardAutoPassword("/dev/mmcblk0"), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fake.cmds.size(), 1u);
    // Only the command byte differs: with no old password, the set carries the same length and
    // bytes as the clear.
    want[0] = 0x01;
    EXPECT_EQ(fake.cmds[0].block, Block(want));
}

// Failures: the card's answer is still printed, the result is a failure
// and the tool exits 1; nothing is sent when the card cannot be named.
TEST_F(CardHealth, FailuresEndWithStatusOne)
{
    // The two kinds of card failure differ in the printed line: a failed ioctl shows FFFFFFFF,
    // errno 5 and zero words, while a refusal shows result 0 with an error bit in the status,
    // 0x01000900.
    static const struct {
        const char *name;
        std::vector<std::string> args;
        const char *cid;      // nullptr: no CID file
        int result, err;      // ioctl outcome
        uint32_t status;      // R1 card status
        size_t cmds;
        const char *out;
        const char *errText;
    } rows[] = {
        {"ioctl fails", {"-c", "-p", "old"}, "", -1, EIO, 0x900, 1,
         "(setSdCardPassword) Command execution resulted in FFFFFFFF (5) - 0 0 0 0\n", "SD card command failed"},
        {"card reports lock failure", {"-l", "-p", "pw"}, "", 0, 0, 0x01000900, 1,
         "(lockUnlockSdCard) Command execution resulted in 0 (0) - 1000900 0 0 0\n", "SD card command failed"},
        {"-a without password on the card", {"-a"}, "", 0, 0, 0x01000900, 1,
         "(setSdCardPassword) Command execution resulted in 0 (0) - 1000900 0 0 0\n", "SD card command failed"},
        {"-a, no CID file", {"-a"}, nullptr, 0, 0, 0x900, 0, "", "Could not open MMC device"},
        {"-a, short CID", {"-a"}, "035344534430", 0, 0, 0x900, 0, "", "Error parsing CID"},
        {"-a, CID not hexadecimal", {"-a"}, "zz5344534430384780ffffffff00a1c3", 0, 0, 0x900, 0, "",
         "Error parsing CID"},
        {"-c, device missing", {"-c", "-p", "x", "-m", "/dev/mmcblk9"}, "", 0, 0, 0x900, 0, "",
         "Could not open MMC device"},
        {"-u, device missing", {"-u", "-p", "x", "-m", "/dev/mmcblk9"}, "", 0, 0, 0x900, 0, "",
         "Could not open MMC device"},
    };
    for (const auto &r : rows) {
        fake.cmds.clear();
        fake.result = r.result;
        fake.err = r.err;
        fake.response[0] = r.status;
        // A null cid removes the file, a non-empty one replaces it, and otherwise it stays as the
        // last row left it. Row order matters for that reason: -a rows that need a good CID must
        // come before those that spoil it.
        if (r.cid == nullptr)
            unlink(root.file("/sys/block/mmcblk0/device/cid").c_str());
        else if (*r.cid)
            root.write("/sys/block/mmcblk0/device/cid", r.cid);
        if (r.result != 0)
            memset(fake.response, 0, sizeof fake.response);
        Outcome run = Tool(r.args);
        EXPECT_EQ(run.status, 1) << r.name;
        // CID failures count 0 commands because generatePassword gives up before the device is
        // opened.
        EXPECT_EQ(fake.cmds.size(), r.cmds) << r.name;
        EXPECT_EQ(run.out, r.out) << r.name;
        EXPECT_NE(run.err.find(r.errText), std::string::npos) << r.name << ": " << run.err;
    }
}

} // namespace
