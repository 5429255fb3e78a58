// The DHCP configuration loader, display, editor and saver, and the
// disable marker, in process under a temporary root.
#include "switchctl/DhcpConfig.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>

namespace {

// Checks that DHCP settings survive the way from file to memory, to the screen and back to file.
// Most tests go through the fixture's edit(), which loads a fresh DhcpConfig from the files under
// the temporary root, feeds the editor a string of commands and returns what was printed;
// persisted() then reads what was saved. Since edit() builds a new object per call, a test sets
// its starting point by writing the file first. The last test covers the marker that DhcpDisable
// creates and DhcpEnable removes.
const std::string kExample = "start 192.168.10.10\noption subnet 255.255.255.0\n"
                             "static_lease 00:11:22:33:44:55 192.168.10.50\n";
const std::string kGreen = "\x1b[1m\x1b[32m";

// Builds one row of the settings display as Show prints it. Callers pass the description already
// padded to 33 columns, so a changed column width must be changed in the callers' strings too.
std::string line(char c, const std::string &description, const std::string &value)
{
    return highlight + c + plainText + ": " + description + " = " + value + "\n";
}

class DhcpConfigTest : public ::testing::Test {
protected:
    // The saver does not create its directory: with the tree removed, as in FilesAndBadLines, a
    // save fails. So the directory has to exist before a test saves.
    void SetUp() override { zeltest::MakeDirs(root_.path() + DhcpConfig::kConfigDir); }
    // Loads the persistent file, runs the editor on input; its output.
    std::string edit(const std::string &input, bool *saved = nullptr)
    {
        // The result holds the loader's messages as well as the editor's, because both write to
        // the same stream.
        DhcpConfig c;
        std::ostringstream out;
        c.LoadFile(out);
        std::istringstream in(input);
        bool s = c.Edit(in, out);
        if (saved)
            *saved = s;
        return out.str();
    }
    std::string persisted() { return root_.read(DhcpConfig::kConfigPath); }

    // googletest builds a new fixture per test, so files written by one test are not seen by the
    // next.
    zeltest::TempRoot root_;
};

TEST_F(DhcpConfigTest, ShowsTheExample)
{
    root_.write(DhcpConfig::kConfigPath, kExample);
    DhcpConfig c;
    std::ostringstream out;
    ASSERT_TRUE(c.LoadFile(out));
    EXPECT_EQ(out.str(), "");
    c.Show(out);
    // A default value is padded to 20 columns before its " *": "3600" takes 16 spaces, "60" takes
    // 18 and "864000" takes 14. Values from the file get neither padding nor star. After the
    // existing lease at A, the next free letter, B, is offered for a new one.
    const std::string expected =
        "Current DHCP Configuration:\n---------------------------\n" +
        line('0', "lease start address              ", "192.168.10.10") +
        line('1', "lease end address                ", "--- Not Set ---") +
        line('2', "max number of leases             ", "--- Not Set ---") +
        line('3', "seconds to reserve after decline ", "3600" + std::string(16, ' ') + " *") +
        line('4', "seconds to reserve after conflict", "3600" + std::string(16, ' ') + " *") +
        line('5', "seconds to reserve after offer   ", "60" + std::string(18, ' ') + " *") +
        line('a', "lease time                       ", "864000" + std::string(14, ' ') + " *") +
        line('b', "subnet mask                      ", "255.255.255.0") +
        line('c', "router                           ", "--- Not Set ---") +
        line('A', "static lease address             ", "00:11:22:33:44:55 192.168.10.50") +
        line('B', "static lease address             ", "new entry goes here") +
        "\n* - default value\n\nType the option character to modify the corresponding value.\n"
        "Type 'q' to quit without saving the configuration changes.\nType 's' to save the configuration file.\n";
    EXPECT_EQ(out.str(), expected);
}

TEST_F(DhcpConfigTest, EditsAndSaves)
{
    struct Case {
        const char *name;
        std::string input;
        std::string saved; // the file afterwards
        std::string shown; // a text the output must hold
    };
    // Lines that are not editable settings. They are kept word for word and in order, but saved
    // after the settings; the blank lines in the file below are dropped.
    const std::string kept = "# the vehicle network\ninterface eth1\nopt dns 10.0.0.1\noption domain local\n";
    const std::string file = "# the vehicle network\n" + kExample + "\ninterface eth1\nopt dns 10.0.0.1\n"
                             "option domain local\n\n";
    const std::vector<Case> cases = {
        {"new mask", "b 255.255.0.0 s",
         "start 192.168.10.10\noption subnet 255.255.0.0\nstatic_lease 00:11:22:33:44:55 192.168.10.50\n" + kept,
         line('b', "subnet mask                      ", kGreen + "255.255.0.0" + plainText)},
        {"lease deleted", "A -x s", "start 192.168.10.10\noption subnet 255.255.255.0\n" + kept,
         "Type - to delete this entry or \nenter static lease address              : Delete this entry\n"},
        {"second lease", "B 00:11:22:33:44:66 192.168.10.51 s",
         "start 192.168.10.10\noption subnet 255.255.255.0\nstatic_lease 00:11:22:33:44:55 192.168.10.50\n"
         "static_lease 00:11:22:33:44:66 192.168.10.51\n" +
             kept,
         "enter static lease address             : "},
        {"new settings in order", "c 10.0.0.1 2 20 3 60 s",
         "start 192.168.10.10\nmax_leases 20\ndecline_time 60\noption subnet 255.255.255.0\noption router "
         "10.0.0.1\nstatic_lease 00:11:22:33:44:55 192.168.10.50\n" +
             kept,
         ""},
        {"unknown option", "z q", file, "keyword not found for option index : z\n\n"},
        {"quit", "b 1.2.3.4 q", file, ""},
        {"input ends", "b 1.2.3.4", file, ""},
        {"input ends in a value", "A", file, ""},
        {"option entry", "@ x s",
         "start 192.168.10.10\noption subnet 255.255.255.0\nstatic_lease 00:11:22:33:44:55 192.168.10.50\n" + kept,
         "enter : option keyword type found with option @\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, since an earlier case may have saved over it.
        root_.write(DhcpConfig::kConfigPath, file);
        std::string out = edit(c.input);
        EXPECT_EQ(persisted(), c.saved);
        // An empty text is found at position 0, so the cases with an empty "shown" test only the
        // saved file.
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    }
}

TEST_F(DhcpConfigTest, FilesAndBadLines)
{
    // no persistent file: the shipped one, saved to the persistent path
    root_.write(DhcpConfig::kShippedPath, "subnet 255.255.255.0\nend 192.168.10.99\n");
    bool saved = false;
    std::string out = edit("s", &saved);
    EXPECT_TRUE(saved);
    // "subnet" is understood without the word "option" in front, but is saved with it; "end" moves
    // ahead of it into display order.
    EXPECT_EQ(persisted(), "end 192.168.10.99\noption subnet 255.255.255.0\n");
    EXPECT_EQ(root_.read(DhcpConfig::kShippedPath), "subnet 255.255.255.0\nend 192.168.10.99\n");

    // a file of comments only comes back after the settings
    root_.write(DhcpConfig::kConfigPath, "# one\n\n# two\n");
    edit("0 10.1.1.1 s");
    EXPECT_EQ(persisted(), "start 10.1.1.1\n# one\n# two\n");

    // badly formed lines are reported and loading goes on; the later of two
    // lines for one setting wins
    root_.write(DhcpConfig::kConfigPath,
                "option static_lease 00:00:00:00:00:01 10.0.0.1\noption option x\nstart 1.1.1.1\nstart 2.2.2.2\n"
                "lease  7\n");
    DhcpConfig c;
    std::ostringstream msgs;
    c.LoadFile(msgs);
    EXPECT_EQ(msgs.str(), "Badly formed DHCP configuration file: static_lease follows option keyword\n"
                          "Badly formed DCHP configuration file: \"option option\"\n");
    // A reported line can still take effect: the lease after "option" is stored under A. Its value
    // holds just the hardware address, without the IP address that Show prints beside it.
    EXPECT_EQ(c.values.at('0').value, "2.2.2.2");
    EXPECT_EQ(c.values.at('A').value, "00:00:00:00:00:01");
    EXPECT_EQ(c.values.at('a').value, ""); // two spaces: an empty value word

    // neither file: empty settings; an unwritable persistent path skips
    // the save without a word
    zeltest::RemoveTree(root_.path() + "/var");
    zeltest::RemoveTree(root_.path() + "/etc");
    // "saved" is still true from the first edit, so false can only come from this call. The new
    // value is shown in green although it never reaches a file.
    out = edit("0 1.2.3.4 s", &saved);
    EXPECT_FALSE(saved);
    EXPECT_NE(out.find(line('0', "lease start address              ", kGreen + "1.2.3.4" + plainText)),
              std::string::npos);
    EXPECT_FALSE(root_.exists(DhcpConfig::kConfigPath));
}

// 28 leases are two more than the letters A to Z can name. They must all be saved again in their
// order, while the display no longer offers a new entry.
TEST_F(DhcpConfigTest, StaticLeasesBeyondZAreKept)
{
    std::string file;
    for (int i = 0; i < 28; ++i)
        file += "static_lease 00:00:00:00:00:" + std::to_string(10 + i) + " 10.0.0." + std::to_string(i) + "\n";
    root_.write(DhcpConfig::kConfigPath, file);
    std::string out = edit("s");
    EXPECT_EQ(persisted(), file);
    EXPECT_EQ(out.find("new entry goes here"), std::string::npos);
}

TEST_F(DhcpConfigTest, Marker)
{
    DhcpDisable();
    EXPECT_EQ(root_.read(DhcpConfig::kMarkerPath), "0");
    std::ostringstream out;
    DhcpEnable(out);
    EXPECT_FALSE(root_.exists(DhcpConfig::kMarkerPath));
    // Enabling twice is no error: a marker that is already gone gives no message.
    DhcpEnable(out);
    EXPECT_EQ(out.str(), "");
    // a marker that cannot be deleted
    zeltest::MakeDirs(root_.path() + DhcpConfig::kMarkerPath + "/x");
    // Unlinking a directory fails on Linux with EISDIR, number 21. The stream was empty until now,
    // so the whole text comes from this call.
    DhcpEnable(out);
    EXPECT_EQ(out.str(), "Failed to delete " + DhcpConfig::kMarkerPath + ": (21) - Is a directory\n");

    std::ostringstream show;
    // No service state exists under this root, which counts as disabled.
    DhcpShow(show);
    EXPECT_EQ(show.str(), "DHCP Server is Disabled\n");
}

} // namespace
