// hostcmdd in process: command-line search and parse, the configuration
// check, path containment and the response file.
#include "hostcmdd.h"

#include "camcore.h"
#include "ezxml.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tests the helpers and command functions directly, without the message loop or a queue. The
// fixture points the global hostcmd at its own configuration and gives file access a temporary
// root, so each test starts from known state. Tests write a command, configuration or response
// file, call the function and then check the return value, the captured log or the response file
// parsed back. Expected answers therefore pass through both the writing and the reading of XML.
class HostCmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zel_start_logging("hostcmdd");
        // The state is global and outlives a test, so it is reset before cfg is attached;
        // otherwise flags from an earlier test would carry over.
        hostcmd = HostCmd();
        hostcmd.cfg = &cfg;
        memset(&cfg, 0, sizeof cfg);
        strcpy(cfg.deviceId, "CAM-7");
        strcpy(cfg.configVersion, "12");
        strcpy(cfg.softwareVersion, "3.1.0.9");
        cfg.deviceType = 4;
        strcpy(cfg.serialNumber, "AB12-12345");
    }
    // Drops the pointer to cfg, which dies with the fixture.
    void TearDown() override { hostcmd = HostCmd(); }

    void commands(const std::string &text)
    {
        root.write(kCommandFile, text);
        // Stands in for startParse, which sets this flag in the daemon; findCommandLine finds
        // nothing while it is false.
        hostcmd.cmdFilePresent = true;
    }
    // The msg elements of the response file: req and each attribute asked.
    std::vector<std::vector<std::string>> responses(const std::vector<std::string> &attrs = {})
    {
        std::vector<std::vector<std::string>> out;
        ezxml_t doc = ezxml_parse_file(root.file(kResponseFile).c_str());
        // A file that does not parse to a document with msg elements gives no rows. next_same
        // steps through the msg siblings in file order.
        for (ezxml_t m = doc ? ezxml_child(doc, "msg") : nullptr; m; m = m->next_same) {
            // "?" marks an element without req and "-" an absent attribute, so absence differs
            // from an empty value.
            std::vector<std::string> row = {ezxml_attr(m, "req") ? ezxml_attr(m, "req") : "?"};
            for (const auto &a : attrs)
                row.push_back(ezxml_attr(m, a.c_str()) ? ezxml_attr(m, a.c_str()) : "-");
            out.push_back(row);
        }
        ezxml_free(doc);
        return out;
    }

    zeltest::TempRoot root;
    zeltest::ZlogCapture log{true};
    configParams_t cfg;
};

TEST(Paths, Containment)
{
    // Dots matter only as a whole component: "a..b/c" passes, while "zel/.." is refused although
    // it never climbs above the starting directory.
    static const struct {
        const char *path;
        bool contained;
    } kCases[] = {
        {"zel/firmware", true}, {"a", true},        {"a/b/c", true},   {"a..b/c", true},
        {"", false},            {"/etc", false},    {"..", false},     {"zel/../../etc", false},
        {"zel/..", false},      {"./zel", false},   {"zel/./x", false},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(c.contained, isContainedPath(c.path)) << c.path;
    // Spaces and shell characters are allowed in a plain name; only the path meaning counts.
    EXPECT_TRUE(isPlainName("pkg 1;$x.tar"));
    EXPECT_FALSE(isPlainName("a/b"));
    EXPECT_FALSE(isPlainName(".."));
    EXPECT_FALSE(isPlainName(""));
}

TEST_F(HostCmdTest, CommandLineSearch)
{
    std::string line;
    EXPECT_FALSE(findCommandLine("UPDATE_DATETIME", line)) << "no file";
    commands("<cmd req=\"SET_SERIAL_NUM\" serial=\"AB12-11111\"/>\n"
             "<cmd req=\"UPDATE_DATETIME\" time=\"2026-01-02T03:04:05Z\"/>\n"
             "<cmd req=\"UPDATE_DATETIME\" time=\"2027-01-02T03:04:05Z\"/>\n");
    ASSERT_TRUE(findCommandLine("UPDATE_DATETIME", line));
    std::string time;
    ASSERT_TRUE(commandAttribute(line, "time", time));
    EXPECT_EQ("2026-01-02T03:04:05Z", time) << "the first line with the name";
    // The file is still on disk here, so the flag alone decides the result.
    hostcmd.cmdFilePresent = false;
    EXPECT_FALSE(findCommandLine("UPDATE_DATETIME", line)) << "absent when the parse began";

    // a long line is read in pieces of 255 characters: the name in the
    // second piece is found there, without the first piece's attributes
    commands("<cmd path=\"zel\" " + std::string(300, ' ') + " req=\"UPDATE_CONFIGURATION\"/>\n");
    // The text before the req part is 316 characters long: 16 up to the first space run, then 300
    // spaces. The first piece takes 255, so the second starts with the remaining 61 spaces and
    // holds the name but neither "<cmd" nor path.
    ASSERT_TRUE(findCommandLine("UPDATE_CONFIGURATION", line));
    EXPECT_LE(line.size(), 255u);
    EXPECT_FALSE(commandAttribute(line, "path", time));
}

TEST_F(HostCmdTest, CommandAttributes)
{
    static const struct {
        const char *line;
        const char *attr;
        const char *value; // nullptr: not read
    } kCases[] = {
        {"<cmd req=\"X\" path=\"zel/a\"/>\n", "path", "zel/a"},
        {"<cmd req=\"X\" path=\"a&amp;b\"/>", "path", "a&b"},
        {"<cmd req=\"X\"/>", "path", nullptr},
        {"garbage X path=\"zel\"", "path", nullptr},
        {"", "path", nullptr},
    };
    // The value is compared only when a read is expected. The "a&amp;b" case shows that entities
    // are decoded before the value is returned.
    for (const auto &c : kCases) {
        std::string value;
        EXPECT_EQ(c.value != nullptr, commandAttribute(c.line, c.attr, value)) << c.line;
        if (c.value) {
            EXPECT_EQ(c.value, value);
        }
    }
}

TEST_F(HostCmdTest, ConfigurationCheck)
{
    // Places both parts as siblings inside VideoRecordingSettings, so a case can drop one by
    // passing an empty string.
    auto doc = [](const std::string &camera, const std::string &always) {
        return "<Config><VideoRecordingSettings>" + camera + always + "</VideoRecordingSettings></Config>";
    };
    const std::string good = "<VideoRecordingCameraSettings CriticalQuality=\"5\" CriticalFrameRate=\"3\"/>";
    const std::string always = "<AlwaysRecordToStorage>true</AlwaysRecordToStorage>";
    // Each rejected case spoils one thing in an otherwise valid document, so the logged message
    // identifies the check that failed. Frame rates 0 and 3 pass but 2 does not, so the allowed
    // values are not a plain range. "5x" is reported as -1, which shows that trailing characters
    // spoil the whole number.
    static const struct {
        std::string text;
        const char *error; // nullptr: valid
    } kCases[] = {
        {doc(good, always), nullptr},
        {doc("<VideoRecordingCameraSettings CriticalQuality=\"2\" CriticalFrameRate=\"0\"/>",
             "<AlwaysRecordToStorage>false</AlwaysRecordToStorage>"),
         nullptr},
        {"<Config/>", "VideoRecordingSettings not found"},
        {doc("", always), "VideoRecordingCameraSettings not found"},
        {doc("<VideoRecordingCameraSettings CriticalFrameRate=\"3\"/>", always), "CriticalQuality not found"},
        {doc("<VideoRecordingCameraSettings CriticalQuality=\"8\" CriticalFrameRate=\"3\"/>", always),
         "CriticalQuality out of range (8)"},
        {doc("<VideoRecordingCameraSettings CriticalQuality=\"5x\" CriticalFrameRate=\"3\"/>", always),
         "CriticalQuality out of range (-1)"},
        {doc("<VideoRecordingCameraSettings CriticalQuality=\"5\"/>", always), "CriticalFrameRate not found"},
        {doc("<VideoRecordingCameraSettings CriticalQuality=\"5\" CriticalFrameRate=\"2\"/>", always),
         "CriticalFrameRate out of range (2)"},
        {doc(good, ""), "AlwaysRecordToStorage not found"},
        {doc(good, "<AlwaysRecordToStorage>yes</AlwaysRecordToStorage>"), "AlwaysRecordToStorage out of range (yes)"},
    };
    for (const auto &c : kCases) {
        // Cleared for each case so that a message from an earlier one cannot satisfy the check.
        log.clear();
        root.write("/var/zel/cfg.xml", c.text);
        // checkConfigFile is given the path under the temporary root, whereas root.write takes the
        // device path.
        EXPECT_EQ(c.error == nullptr, checkConfigFile(root.file("/var/zel/cfg.xml").c_str())) << c.text;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.error;
        }
    }
    log.clear();
    EXPECT_FALSE(checkConfigFile(root.file("/var/zel/none.xml").c_str()));
    EXPECT_TRUE(log.contains("Could not open"));
}

TEST_F(HostCmdTest, ResponseFile)
{
    ASSERT_EQ(0, writeOkResponse());
    EXPECT_TRUE(log.contains("responses.xml file does not exist, creating ..."));
    // The message holds quotes and angle brackets, which must be escaped in the file and come back
    // unchanged. This second call also has to keep the first answer.
    ASSERT_EQ(0, writeErrorResponse("SERIAL_NUM_SET_ERROR", "wrong \"serial\" <format>"));
    auto rows = responses({"source", "message", "uid", "deviceType"});
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"OK", "CAM-7", "-", "AB12-12345", "4"}), rows[0]);
    EXPECT_EQ((std::vector<std::string>{"SERIAL_NUM_SET_ERROR", "CAM-7", "wrong \"serial\" <format>", "-", "-"}),
              rows[1]);

    // attribute order of the identity answer: source keeps its place
    std::string text = root.read(kResponseFile);
    const char *order[] = {"req=", "source=", "time=", "configVersion=", "protocolVersion=\"2.1\"",
                           "maxSupportedProtocolVersion=\"2.3\"", "softwareVersion=\"3.1.0.9\"", "dvr=\"kavro\"",
                           "deviceType=", "uid="};
    size_t at = 0;
    // Each search starts at the previous hit, so the names must appear in this order. It would
    // fail if the second setting of source moved it behind time.
    for (const char *a : order) {
        size_t next = text.find(a, at);
        ASSERT_NE(std::string::npos, next) << a << " after " << at << " in\n" << text;
        at = next;
    }
    struct stat st;
    ASSERT_EQ(0, stat(root.file(kResponseFile).c_str(), &st));
    // Shows that the 0600 mode of the temporary file does not survive and that the umask has no
    // effect.
    EXPECT_EQ(0666u, st.st_mode & 0777);

    // no temporary file is left beside it
    DIR *d = opendir(root.file(kResponseDir).c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    // Skips "." and "..", but would count a leftover temporary file, since its name starts with
    // "responses.xml.".
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(1, entries);

    deleteResponseFile();
    EXPECT_FALSE(root.exists(kResponseFile));
}

TEST_F(HostCmdTest, UnreadableResponseFileStartsAgain)
{
    // The element is cut off before its end, so the parse fails. The single row afterwards shows
    // that the old OK answer is dropped, not merged.
    root.write(kResponseFile, "<responses><msg req=\"OK\"");
    ASSERT_EQ(0, writeResponse("DATETIME_UPDATE_CONFIRM"));
    auto rows = responses();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("DATETIME_UPDATE_CONFIRM", rows[0][0]);
}

TEST_F(HostCmdTest, ErrorAnswersOfMalformedLines)
{
    // each line lacks what its command needs; every command still answers
    commands("<cmd req=\"UPDATE_DATETIME\"/>\n"
             "<cmd req=\"SET_SERIAL_NUM\" serial=\"bad\"/>\n"
             "<cmd req=\"REQUEST_STATECAPTURE\" path=\"../../etc\"/>\n"
             "<cmd req=\"UPDATE_CONFIGURATION\"/>\n"
             "<cmd req=\"CREATE_EVENT\" start-time=\"2026-01-01T00:00:00Z\"/>\n"
             "<cmd req=\"UPDATE_SOFTWARE\" path=\"zel\" file=\"../x.tar\"/>\n");
    // Calls the table entries back to back up to the empty slot, without loopPass, so a state
    // change by one of them would not hold up the next.
    for (int i = 0; protocolCommandFunctions[i]; ++i)
        protocolCommandFunctions[i](&cfg);
    auto rows = responses({"message"});
    // Six lines give seven answers, because UPDATE_CONFIGURATION without attributes reports the
    // missing path and the missing file separately. For UPDATE_SOFTWARE the path "zel" is
    // acceptable, and it is the file name "../x.tar" that brings the refusal.
    std::vector<std::vector<std::string>> want = {
        {"DATETIME_UPDATE_ERROR", "missing time attribute"},
        {"SERIAL_NUM_SET_ERROR", "wrong serial format"},
        {"REQUEST_STATECAPTURE_ERROR", "invalid path"},
        {"CONFIGURATION_UPDATE_ERROR", "path missing"},
        {"CONFIGURATION_UPDATE_ERROR", "file missing"},
        {"CREATE_EVENT_ERROR", "field(s) missing"},
        {"SOFTWARE_UPDATE_ERROR", "invalid path"},
    };
    EXPECT_EQ(want, rows);
    // A refused command must not enter a wait state, since no reply would come to end it.
    EXPECT_EQ(HOSTCMD_IDLE, hostcmd.state);
    EXPECT_FALSE(root.exists("/etc"));
}

} // namespace
