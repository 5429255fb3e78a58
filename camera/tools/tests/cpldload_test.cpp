// cpldload run in process against the fake device, from JEDEC files written
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cpldload.h"
#include "fake_cpld.h"
#include "run_tool.h"
#include "zeltest/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "0"/"1" text of bytes, most significant bit first, 64 to a line.
std::string Bits(const Bytes &b)
{
    // Each byte gives eight digits. The line end comes only between groups of eight bytes, never
    // after the last: 48 bytes make six lines with five breaks.
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        for (int k = 7; k >= 0; k--)
            s += ((b[i] >> k) & 1) ? '1' : '0';
        if (i % 8 == 7 && i + 1 < b.size())
            s += "\r\n";
    }
    return s;
}

// Test data whose bytes step by 7 and wrap at 256, so nearby bytes differ and a shifted or swapped
// page shows up. Pattern(48, 1) has 1 + 19 * 7 = 134 = 0x86 at offset 19, the value the mismatch
// row in AbortPaths expects.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A fuse block at byteAddr.
std::string Fuse(uint32_t byteAddr, const Bytes &data)
{
    // Fuse addresses count bits, so byte 48 becomes L384. The line end closes the address;
    // AbortPaths has a row for a field without it.
    return "L" + std::to_string(byteAddr * 8) + "\r\n" + Bits(data) + "*\r\n";
}

// Packs a bit string written in the order the device stores it.
Bytes Pack(const std::string &bits)
{
    // Rounded up so that a short last byte is kept, with zeros in its low bits. The first digit
    // goes to the top bit: 10000001 gives 0x81.
    Bytes b((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1')
            b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return b;
}

const Bytes kCfg = Pattern(48, 1);
const Bytes kZero(16, 0);
const Bytes kUfm = Pattern(32, 0x80);
// feature row (64 bits) then feature bits (16 bits) as the file has them
const std::string kRowBits = "1100000000000000000000000000000000000000000000000000000000100110";
// Ten bytes in all with the row above, the length the E field must have.
const std::string kFeatBits = "0000010000100001";

std::string Wrap(const std::string &body)
{
    // STX opens the data and ETX closes it, with the transmission checksum after it. "0000" is a
    // literal of its own because a \x escape takes every hex digit that follows.
    return std::string("\x02*\r\nNOTE written by the test*\r\nQF2048*\r\nF0*\r\nG0*\r\n") + body + "C1234*\r\n\x03" +
           "0000";
}

std::string FullBody()
{
    // The order matters: the TAG DATA note turns later fuse blocks to the user flash, so the
    // second block at address 0 does not overwrite the first.
    return Fuse(0, kCfg) + Fuse(48, kZero) + "NOTE TAG DATA*\r\n" + Fuse(0, kUfm) + "E" + kRowBits + "\r\n" +
           kFeatBits + "*\r\nUH12345678*\r\n";
}


class Cpld : public testing::Test {
protected:
    void SetUp() override
    {
        // The poll limit is a global of the tool and outlives the fixture; TearDown puts it back
        // so that BusyWaitIsBounded does not shorten other tests' waits.
        savedLimit = cpldBusyPollLimit;
        // An empty file is enough for the default device to open, since the transfers go to dev.
        // /dev/i2c-7 is not created, which MissingDeviceRunsDry relies on.
        root.write("/dev/i2c-1", "");
    }
    void TearDown() override { cpldBusyPollLimit = savedLimit; }

    std::string Jed(const std::string &content)
    {
        std::string path = root.path() + "/test" + std::to_string(files++) + ".jed";
        // Binary mode keeps the \r\n pairs as written. The stream is a temporary, so the file is
        // closed and complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    ToolRun Tool(std::vector<std::string> args) { return RunTool(cpldloadMain, "cpldload", std::move(args)); }

    zeltest::TempRoot root;
    FakeCpld dev;
    unsigned savedLimit = 0;
    int files = 0;
};

Bytes PageOf(const Bytes &b, size_t page)
{
    return Bytes(b.begin() + 16 * page, b.begin() + 16 * page + 16);
}

TEST_F(Cpld, FullRunProgramsEverySection)
{
    ToolRun r = Tool({Jed(Wrap(FullBody()))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // configuration pages 0..2; the all-zero block at page 3 not programmed
    ASSERT_EQ(dev.cfg.size(), 3u);
    // Indexing adds an empty entry for a missing page, so the count is asserted before.
    for (size_t p = 0; p < 3; p++)
        EXPECT_EQ(dev.cfg[p], PageOf(kCfg, p)) << "page " << p;
    // after "TAG DATA" the block goes to the user flash
    ASSERT_EQ(dev.ufm.size(), 2u);
    EXPECT_EQ(dev.ufm[0], PageOf(kUfm, 0));
    EXPECT_EQ(dev.ufm[1], PageOf(kUfm, 1));
    // feature row and bits reversed in byte and bit order
    std::string row(kRowBits.rbegin(), kRowBits.rend()), bits(kFeatBits.rbegin(), kFeatBits.rend());
    // The whole string is turned round before packing, so the last digit in the file is the top
    // bit of the first byte: a row ending in 00100110 begins with 0x64.
    EXPECT_EQ(Bytes(dev.featureRow, dev.featureRow + 8), Pack(row));
    EXPECT_EQ(Bytes(dev.featureBits, dev.featureBits + 2), Pack(bits));
    EXPECT_EQ(dev.userCode, 0x12345678u);
    EXPECT_TRUE(dev.done);
    EXPECT_EQ(dev.Count(0x0E), 1u);
    EXPECT_EQ(dev.refreshes, 1);

    // the order of the main commands (waits and set-up left out)
    std::vector<uint8_t> main;
    // Polls and status reads come in numbers that depend on how long the device stays busy, so
    // they would make the sequence hard to pin down.
    for (uint8_t op : dev.Ops())
        if (op != 0xF0 && op != 0x3C)
            main.push_back(op);
    // Each programmed block sets the address twice, because programming moves the device's page on
    // and the read back has to begin at the first page again. An erased page already reads as
    // zero, so the zero block needs no 0x70.
    const std::vector<uint8_t> want = {0xC6, 0xE0, 0x0E,             // enable, id, erase
                                       0xB4, 0x70, 0x70, 0x70, 0xB4, 0x73, // config block
                                       0xB4, 0x73,                   // zero block: verify only
                                       0xB4, 0x70, 0x70, 0xB4, 0x73, // user flash block
                                       0xE4, 0xE7, 0xF8, 0xFB,       // feature row, bits
                                       0xC2, 0xC0, 0x5E, 0x79};      // user code, DONE, refresh
    EXPECT_EQ(main, want);

    // set-address data: configuration flash, then user flash (0x40)
    std::vector<Bytes> addrs;
    for (const auto &c : dev.log)
        if (c.op == 0xB4)
            addrs.push_back(c.written);
    ASSERT_EQ(addrs.size(), 5u);
    EXPECT_EQ(addrs[0], (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(addrs[1], (Bytes{0x00, 0x00, 0x00, 0x00}));
    // Byte 48 divided by the 16-byte page size is page 3.
    EXPECT_EQ(addrs[2], (Bytes{0x00, 0x00, 0x00, 0x03}));
    EXPECT_EQ(addrs[3], (Bytes{0x40, 0x00, 0x00, 0x00}));
    EXPECT_EQ(addrs[4], (Bytes{0x40, 0x00, 0x00, 0x00}));
    // the 48-byte read back: 4 pages asked, 48 + 12 + 32 bytes read
    for (const auto &c : dev.log) {
        if (c.op == 0x73 && c.operand == 4) {
            EXPECT_EQ(c.readLen, 92u);
        } else if (c.op == 0x70) {
            EXPECT_EQ(c.operand, 1u);
            EXPECT_EQ(c.written.size(), 16u);
        } else if (c.op == 0xC6) {
            EXPECT_EQ(c.operand, 0x080000u);
        } else if (c.op == 0x0E) {
            EXPECT_EQ(c.operand, 0x0E0000u);
        }
    }
}

TEST_F(Cpld, VerboseTraceShowsCommandsAndData)
{
    // The pattern starts 10 17 1e, and the text user code ABCD goes out as 41 42 43 44.
    ToolRun r = Tool({"-D", Jed(Wrap(Fuse(0, Pattern(16, 0x10)) + "UAABCD*"))});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"Open device\n", "Enable offline configuration\nsend_receive: c6 08 00\n", "Wait not busy\n",
          "Read busy status\nsend_receive: f0 00 00 00 <- 01\nStatus: 01\n",
          "send_receive: 3c 00 00 00 <- 00 00 00 00\nStatus: 0000 00\n",
          "Check device ID (quick and dirty)\nsend_receive: e0 00 00 00 <- 01 2b a0 43\n", "Erase flash\n",
          "Set configuration flash address\nsend_receive: b4 00 00 00 -> 00 00 00 00\n",
          "Program flash\nsend_receive: 70 00 00 01 -> 10 17 1e 25 2c 33 3a 41 48 4f 56 5d 64 6b 72 79\n",
          "Verify flash\nsend_receive: 73 00 00 01 <- 10 17", "Program user code\nsend_receive: c2 00 00 00 -> 41 42 43 44\n",
          "Verify user code\n", "Program DONE\nsend_receive: 5e 00 00 00\n", "Refresh device\nsend_receive: 79 00 00 00\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

// -e -f: nothing erased or programmed; everything verified; still refreshed.
TEST_F(Cpld, VerifyOnlyStillRefreshes)
{
    // Nothing will be written in this run, so the device has to hold the file's content beforehand
    // or the verification would fail.
    for (size_t p = 0; p < 3; p++)
        dev.cfg[uint32_t(p)] = PageOf(kCfg, p);
    dev.ufm[0] = PageOf(kUfm, 0);
    dev.ufm[1] = PageOf(kUfm, 1);
    std::string row(kRowBits.rbegin(), kRowBits.rend()), bits(kFeatBits.rbegin(), kFeatBits.rend());
    memcpy(dev.featureRow, Pack(row).data(), 8);
    memcpy(dev.featureBits, Pack(bits).data(), 2);
    dev.userCode = 0x12345678;

    ToolRun r = Tool({"-e", "-f", Jed(Wrap(FullBody()))});
    EXPECT_EQ(r.status, 0) << r.err;
    for (uint8_t op : {0x0E, 0x70, 0xE4, 0xF8, 0xC2})
        EXPECT_EQ(dev.Count(op), 0u) << std::hex << int(op);
    // One read per fuse block: configuration, zero block, user flash. The zero page was never
    // stored and still reads as zeros.
    EXPECT_EQ(dev.Count(0x73), 3u);
    EXPECT_EQ(dev.Count(0xE7), 1u);
    EXPECT_EQ(dev.Count(0xFB), 1u);
    EXPECT_EQ(dev.Count(0xC0), 1u);
    EXPECT_EQ(dev.refreshes, 1);
}

TEST_F(Cpld, UserCodeFormsNameTheSameBytes)
{
    // Text, hex and binary forms. The erase in each run sets the fake's user code to 0, so a form
    // that programs nothing cannot pass on the value left by the one before.
    for (const char *u : {"UAABCD*", "UH41424344*", "U01000001010000100100001101000100*"}) {
        dev.log.clear();
        ToolRun r = Tool({"-i", Jed(Wrap(u))});
        EXPECT_EQ(r.status, 0) << u << r.err;
        EXPECT_EQ(dev.userCode, 0x41424344u) << u;
    }
}

TEST_F(Cpld, OptionsChangeTheRun)
{
    // -s skips the feature row, -t uses transparent mode, -a another address
    dev.addr = 0x50;
    // The -a value is decimal: 80 is 0x50, the address set just above, and the log prints it in
    // hex.
    ToolRun r = Tool({"-s", "-t", "-a", "80", Jed(Wrap(FullBody()))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Using I2C Addr 50\n"), std::string::npos);
    EXPECT_NE(r.err.find("Skipping feature row programming.\n"), std::string::npos);
    EXPECT_EQ(dev.Count(0xE4) + dev.Count(0xE7) + dev.Count(0xF8) + dev.Count(0xFB), 0u);
    EXPECT_EQ(dev.Count(0xC6), 0u);
    // The transparent enable takes the place of 0xC6 as the first command, with the same operand.
    EXPECT_EQ(dev.log.at(0).op, 0x74);
    EXPECT_EQ(dev.log.at(0).operand, 0x080000u);
    // -v: programmed, nothing read back
    dev.log.clear();
    dev.addr = 0x40;
    r = Tool({"-v", Jed(Wrap(FullBody()))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.Count(0x73) + dev.Count(0xE7) + dev.Count(0xFB) + dev.Count(0xC0), 0u);
    EXPECT_EQ(dev.cfg.size(), 3u);
    // a security fuse is reported and the run goes on
    r = Tool({Jed(Wrap("G1*\r\n" + Fuse(0, kCfg)))});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Security fuse not implemented\n"), std::string::npos);
}

// The offline enable retried once with lost acknowledgements ignored.
TEST_F(Cpld, OfflineEnableWorkaround)
{
    // One failure: the plain enable fails, the second try ignores lost acknowledgements, and a
    // third plain one must then succeed. A count of -1, as in AbortPaths, would make each try
    // fail.
    dev.failOp[0xC6] = 1;
    ToolRun r = Tool({Jed(Wrap(Fuse(0, kCfg)))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Error enabling offline configuration.  Workaround\n"), std::string::npos);
    ASSERT_GE(dev.log.size(), 3u);
    EXPECT_EQ(dev.log[0].op, 0xC6);
    EXPECT_FALSE(dev.log[0].ignoreNak);
    EXPECT_EQ(dev.log[1].op, 0xC6);
    EXPECT_TRUE(dev.log[1].ignoreNak);
    EXPECT_EQ(dev.log[2].op, 0xC6);
    EXPECT_FALSE(dev.log[2].ignoreNak);
}

// Ending after bad input or a failed programming step, when the flash is erased once more; kKept
// is for failed verification and for -f, where the content stays.
const std::string kErased = "Aborting. Flash is erased.\n";
const std::string kKept = "Aborting. Flash may be incorrect.\n";

// Every way the run ends with status 1: the message, whether the flash is
// erased again (a second erase), and whether the device is refreshed.
TEST_F(Cpld, AbortPaths)
{
    struct Row {
        const char *name;
        std::vector<std::string> opts;
        std::string body;
        // Null leaves the device without injected faults. A lambda needs an empty capture list to
        // convert to this pointer.
        void (*setup)(FakeCpld &);
        std::string tail; // the end of the output
        // Counts the normal erase too: 0 means the run ended before it, 1 that it was not
        // repeated, 2 that the abort erased again.
        int erases;
        // 0 for failures up to the first erase and for DONE, 1 where programming was under way.
        int refreshes;
    };
    const std::string feature = "E" + kRowBits + kFeatBits + "*";
    // In the mismatch row, offset 19 is byte 3 of page 1, where the fake flips 0x10: 0x86 becomes
    // 0x96. The 55 is the place in the raw read back: 32 lead bytes, 16 + 4 for page 0, then 3.
    const Row rows[] = {
        {"address not page aligned", {}, Fuse(8, kZero), nullptr,
         "Flash address not multiple of page size\n" + kErased, 2, 1},
        {"address not aligned, verify only", {"-f"}, Fuse(8, kZero), nullptr,
         "Flash address not multiple of page size\n" + kKept, 1, 1},
        {"size not page multiple", {}, Fuse(0, Pattern(12, 1)), nullptr,
         "Data block size not multiple of page size\n" + kErased, 2, 1},
        {"size not page multiple, verify only", {"-f"}, Fuse(0, Pattern(12, 1)), nullptr,
         "Data block size not multiple of page size\n" + kKept, 1, 1},
        {"set address fails", {}, Fuse(0, kCfg), [](FakeCpld &d) { d.failOp[0xB4] = 1; },
         "Failed to set flash address\n" + kErased, 2, 1},
        {"set address fails when verifying", {"-f"}, Fuse(0, kCfg), [](FakeCpld &d) { d.failOp[0xB4] = 1; },
         "Failed to set flash address\n" + kKept, 1, 1},
        {"page program fails", {}, Fuse(0, kCfg),
         [](FakeCpld &d) {
             // With failOpAfter at 1 the first page is programmed and the second one fails.
             d.failOp[0x70] = 1;
             d.failOpAfter[0x70] = 1;
         },
         "Failed to program device.\n" + kErased, 2, 1},
        {"status failed after a page", {}, Fuse(0, kCfg), [](FakeCpld &d) { d.statusFailOn = 0x70; },
         "Failed to program device.\n" + kErased, 2, 1},
        {"verify mismatch", {}, Fuse(0, kCfg), [](FakeCpld &d) { d.corruptCfgPage = 1; },
         "Verify failed at offset 19 (55) : found = 96 expected = 86\n"
         "Flash verify failed at offset 0 length 48 (total length = 48).Programming not completed.\n" +
             kKept,
         1, 1},
        {"feature row program fails", {}, feature, [](FakeCpld &d) { d.failOp[0xE4] = 1; },
         "Failed to program feature row\n" + kErased, 2, 1},
        {"feature row verify fails", {}, feature, [](FakeCpld &d) { d.failOp[0xE7] = 1; },
         "Failed to verify feature row.  Programming not completed.\n" + kKept, 1, 1},
        {"feature bits program fails", {}, feature, [](FakeCpld &d) { d.failOp[0xF8] = 1; },
         "Failed to program feature bits\n" + kErased, 2, 1},
        {"feature bits verify fails", {}, feature, [](FakeCpld &d) { d.failOp[0xFB] = 1; },
         "Failed to verify feature bits.  Programming not completed.\n" + kKept, 1, 1},
        {"user code program fails", {}, "UH1*", [](FakeCpld &d) { d.failOp[0xC2] = 1; },
         "Failed to program user code\n" + kErased, 2, 1},
        {"user code differs", {}, "UH41424344*", [](FakeCpld &d) { d.userCodeDelta = 1; },
         "Found 41424345 Expected 41424344\nFailed to verify user code.  Programming not completed.\n" + kKept, 1,
         1},
        {"empty field", {}, "*", nullptr, "Unknown JEDEC section\n" + kErased, 2, 1},
        {"feature row of 9 bytes", {}, "E" + kRowBits + "00000000*", nullptr,
         "Unexpected data length '9' for feature row/bits.  Expected 10 bytes.\nInput file error.\n" + kErased, 2,
         1},
        {"unknown field", {}, "Zoo*", nullptr, "Unknown field 'Z'\nInput file error.\n" + kErased, 2, 1},
        {"fuse field without line end", {}, "L0000*", nullptr,
         "Unexpected end of file\nInput file error.\n" + kErased, 2, 1},
        {"DONE fails", {}, "", [](FakeCpld &d) { d.failOp[0x5E] = 1; }, "Failed to program DONE.\n", 1, 0},
        {"DONE wait fails", {}, "", [](FakeCpld &d) { d.statusFailOn = 0x5E; }, "Failed to program DONE.\n", 1,
         0},
        {"enable fails", {}, "", [](FakeCpld &d) { d.failOp[0xC6] = -1; },
         "message: Input/output error\nWorkaround failed to enable offline configuration\n",
         0, 0},
        {"wait after enable fails", {}, "", [](FakeCpld &d) { d.statusFails = true; },
         "Failed to wait after offline configuration.\n", 0, 0},
        {"transparent enable fails", {"-t"}, "", [](FakeCpld &d) { d.failOp[0x74] = 1; },
         "Failed to enable transparent configuration.\n", 0, 0},
        {"device id 0", {}, "", [](FakeCpld &d) { d.id = 0; },
         "Device ID = 0000\nDevice ID doesn't make sense.  Exiting.\n", 0, 0},
        {"device id all ones", {}, "", [](FakeCpld &d) { d.id = 0xFFFFFFFF; },
         "Device ID = ffffffff\nDevice ID doesn't make sense.  Exiting.\n", 0, 0},
        {"erase fails", {}, "", [](FakeCpld &d) { d.failOp[0x0E] = 1; }, "Failed to erase flash.\n", 1, 0},
        {"wrong address: no device answers", {"-a", "10"}, "", nullptr,
         "Workaround failed to enable offline configuration\n", 0, 0},
    };
    for (const Row &row : rows) {
        // A new device per row, so counters and faults do not carry over. Its constructor takes
        // the transfers over from dev and its destructor unhooks them, so dev receives nothing in
        // this test.
        FakeCpld d;
        if (row.setup)
            row.setup(d);
        std::vector<std::string> args = row.opts;
        args.push_back(Jed(Wrap(row.body)));
        ToolRun r = Tool(args);
        EXPECT_EQ(r.status, 1) << row.name;
        // Without this a short output would make the start position wrap round and substr throw.
        ASSERT_GE(r.err.size(), row.tail.size()) << row.name << ": " << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - row.tail.size()), row.tail) << row.name << ": " << r.err;
        // Count includes failed attempts, which is why the row whose erase fails expects 1.
        EXPECT_EQ(int(d.Count(0x0E)), row.erases) << row.name;
        EXPECT_EQ(d.refreshes, row.refreshes) << row.name;
    }
}

// A device that never stops being busy: the wait gives up.
TEST_F(Cpld, BusyWaitIsBounded)
{
    // Low enough to reach quickly. The count of 20 at the end also shows that the run stops at
    // this first wait.
    cpldBusyPollLimit = 20;
    dev.alwaysBusy = true;
    ToolRun r = Tool({Jed(Wrap(Fuse(0, kCfg)))});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Device still busy after 20 polls\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to wait after offline configuration.\n"), std::string::npos);
    EXPECT_EQ(dev.Count(0xF0), 20u);
}

// Without the device the whole file is parsed and checked and nothing sent.
TEST_F(Cpld, MissingDeviceRunsDry)
{
    ToolRun r = Tool({"-d", "/dev/i2c-7", Jed(Wrap(FullBody()))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "open_device: No such file or directory\n");
    EXPECT_TRUE(dev.log.empty());
    // the checks still apply
    r = Tool({"-d", "/dev/i2c-7", Jed(Wrap(Fuse(8, kZero)))});
    // The alignment check works on the file alone: byte 8 is no multiple of 16, so the run still
    // ends with status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Flash address not multiple of page size\n" + kErased), std::string::npos) << r.err;
    EXPECT_TRUE(dev.log.empty());
}

TEST_F(Cpld, CommandLineAndFileErrors)
{
    static const char kUsage[] = "Usage: cpldload [-d <device>] [-a <i2c_addr>] <jedec file>\n"
                                 "  -d   device to use (default /dev/i2c-1)\n  -a   i2c address\n"
                                 "  -e   Do not erase\n  -f   Do not flash\n  -v   Do not verify\n"
                                 "  -i   Ignore device id\n  -t   Transparent mode\n  -s   Skip feature rows\n"
                                 "  -D   Enable verbose debugging\n";
    // A valid file, so that the usage text in the rows below can come only from the options.
    const std::string good = Jed(Wrap(""));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{}, 1, kUsage},
        {{"-z", good}, 1, kUsage},
        {{"-e"}, 1, kUsage},
        {{"-d", good}, 1, kUsage},
        {{"-a", "64"}, 1, kUsage},
        {{root.path() + "/missing.jed"}, 1, "open_jedec: No such file or directory\n"},
        {{Jed("")}, 1, "Could not find start of file marker\n"},
        {{Jed("no start marker*\r\n")}, 1, "Could not find start of file marker\n"},
        // a first field that cannot be read ends the run before the device
        {{Jed("\x02")}, 0, "Truncated file\n"},
        {{Jed("\x02Xheader*")}, 0, "Unknown field 'X'\n"},
    };
    for (const auto &row : rows) {
        dev.log.clear();
        ToolRun r = Tool(row.args);
        std::string name = row.args.empty() ? "(none)" : row.args[0];
        EXPECT_EQ(r.status, row.status) << name;
        // Compared whole, not just its end, so extra output fails as well.
        EXPECT_EQ(r.err, row.err) << name;
        EXPECT_TRUE(dev.log.empty()) << name;
    }
}

} // namespace
