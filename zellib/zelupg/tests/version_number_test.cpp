// Version texts, the integer code and the order of versions.
#include "lib_lines.h"
#include "log_capture.h"

#include "zelupg/UpgradePackage.h"
#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Version = UpgradePackage::VersionNumber;

Version make(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    Version v;
    v.part1 = a;
    v.part2 = b;
    v.part3 = c;
    v.part4 = d;
    return v;
}

class VersionNumberTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::DestroyInstance();
        LogClient::Instance()->ProcessName("StationSvc");
    }
    void TearDown() override { LogClient::DestroyInstance(); }
};

TEST_F(VersionNumberTest, ParseVersionTable)
{
    // Each text is read into a value holding 9-9-9-9, so that the parts a
    // failed parse never reached show their old values.
    struct Row {
        const char *text;
        bool ok;
        Version parts;
        std::vector<std::string> lines;
    };
    const Row kRows[] = {
        {"1-4-0-37", true, make(1, 4, 0, 37), {}},
        {"1-4-10-37", true, make(1, 4, 10, 37), {}},
        {"01-004-0-037", true, make(1, 4, 0, 37), {}},
        {"1-4-0", false, make(1, 4, 0, 9), {"ERR [ParseVersion] Error in version parse: 0"}},
        {"1.4.0.37", false, make(1, 9, 9, 9), {"ERR [ParseVersion] Error in version parse: 1.4.0.37"}},
        {"", false, make(0, 9, 9, 9), {"ERR [ParseVersion] Error in version parse: "}},
        {"1-4-0-37-rc2", true, make(1, 4, 0, 37), {}},
        {"1-4-0-10000", true, make(1, 4, 0, 10000),
         {"WRN [ParseVersion] Version number out of range for correct parsing"}},
        {"1-4-0-65536", true, make(1, 4, 0, 0), {}},
        {"1-4-0-65535", true, make(1, 4, 0, 65535),
         {"WRN [ParseVersion] Version number out of range for correct parsing"}},
        // strtol rules: blanks and a sign before a number, 0 where no digit is
        {" +2- 3-\t4-5", true, make(2, 3, 4, 5), {}},
        {"a-b-c-", true, make(0, 0, 0, 0), {}},
        // a leading "-" is both a sign and the first separator
        {"-1-2-3-4", true, make(65535, 1, 2, 3),
         {"WRN [ParseVersion] Version number out of range for correct parsing"}},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(std::string("text \"") + row.text + "\"");
        SyslogCapture log;
        Version v = make(9, 9, 9, 9);
        EXPECT_EQ(v.ParseVersion(row.text), row.ok);
        EXPECT_EQ(v.getVersionString(), row.parts.getVersionString());
        EXPECT_EQ(upgtest::LibLines(log), row.lines);
    }
}

TEST_F(VersionNumberTest, TextFormAndIntegerCode)
{
    struct Row {
        Version v;
        const char *text;
        uint64_t code;
    };
    const Row kRows[] = {
        {make(0, 0, 0, 0), "0-0-0-0", 0},
        {make(1, 4, 0, 37), "1-4-0-37", 1000000000000ull + 4 * 100000000ull + 37},
        {make(9999, 9999, 9999, 9999), "9999-9999-9999-9999", 9999999999999999ull},
        {make(65535, 65535, 65535, 65535), "65535-65535-65535-65535", 65535ull * 1000100010001ull},
    };
    for (const auto &row : kRows) {
        EXPECT_EQ(row.v.getVersionString(), row.text);
        std::ostringstream out;
        out << std::hex << row.v; // the stream's own base does not change the text form
        EXPECT_EQ(out.str(), row.text);
        EXPECT_EQ(row.v.ToIntCode(), row.code) << row.text;
    }
    // normalised on the way through
    Version v;
    ASSERT_TRUE(v.ParseVersion("01-004-0-037"));
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), "1-4-0-37");
}

TEST_F(VersionNumberTest, OrderFollowsTheCode)
{
    struct Row {
        Version a, b;
        bool less, equal;
    };
    const Row kRows[] = {
        {make(1, 4, 9999, 9999), make(1, 5, 0, 0), true, false},
        {make(1, 5, 0, 0), make(1, 4, 9999, 9999), false, false},
        {make(1, 4, 0, 37), make(1, 4, 0, 42), true, false},
        {make(1, 4, 0, 37), make(1, 4, 0, 37), false, true},
        {make(0, 9999, 9999, 9999), make(1, 0, 0, 0), true, false},
        // a part above 9999 overlaps its neighbour: same code, not equal
        {make(1, 4, 0, 10000), make(1, 4, 1, 0), false, false},
        {make(1, 4, 1, 0), make(1, 4, 0, 10000), false, false},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.a.getVersionString() + " vs " + row.b.getVersionString());
        EXPECT_EQ(row.a < row.b, row.less);
        EXPECT_EQ(row.a == row.b, row.equal);
    }
}

} // namespace
