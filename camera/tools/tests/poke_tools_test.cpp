// The daemon message tools run as programs among fakeproc receivers: each
// command line's printed text, messages (process, id, payload) and other
// effects (receiver device, GPIO values, the fake key event, the request
// file, the reboot stub, camcore journal lines).
#include "tool_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace camtools_test {
namespace {

// Marks a message that is expected without a payload. Other expected payloads are hex text, so
// pieces can be joined with +.
const std::string kNone = "-";
const std::string kUsageDefaults = "Reset undock charge check time and voltage to default (14400 s, 3850 mV) ...\n";

// 32 bytes: the lock test record of panelpoke -g.
std::string lockRecord(bool lock) { return (lock ? "01" : "00") + std::string(62, '0'); }

// The settings go through the environment because the tools run as child processes and inherit it.
// The reboot stub keeps the fixpower -t runs from restarting the machine and records the calls.
class PokeTools : public ToolTest {
protected:
    void SetUp() override
    {
        setenv("ZEL_TIME_SCALE", "1000", 1);
        setenv("TZ", "UTC", 1);
        stubs.Add("reboot");
    }
    void TearDown() override { unsetenv("ZEL_TIME_SCALE"); }
};

// Options act from left to right within one run, and a repeated option sends its message again. -U
// may be followed by up to two plain numbers, the time and then the voltage: "-U 30" sends message
// 161 alone, "-U 30 4000" sends 161 and 162, and "-U" with no number sends both defaults. A
// following word that is an option, as in "-U 30 -d", is not taken as the voltage.
TEST_F(PokeTools, PanelpokeCommandLines)
{
    // The radiolink receiver is needed for -b, which sends 159 to panelctl and also 16 to
    // radiolink; the long press -B sends to panelctl alone.
    StartReceivers({"panelctl", "radiolink"});
    // The message ids do not all follow the option values: battery modes 0, 1 and 2 send 31, 30
    // and 32, while alert modes 0 to 3 send 62 to 65 in order. A value past the range, battery
    // mode 3 or alert mode 4, still prints its line but sends nothing. A rejected option does not
    // stop the run either: after -q, -d still sends 56.
    Check("panelpoke", {
        {"no arguments", {}, "", true, {}},
        {"record twice", {"-r", "-r"}, "pressing record button...\npressing record button...\n", false,
         {{"panelctl", 53, kNone}, {"panelctl", 53, kNone}}},
        {"backlight", {"-b"}, "pressing and releasing backlight button...\n", false,
         {{"panelctl", 159, kNone}, {"radiolink", 16, kNone}}},
        {"long backlight", {"-B"}, "selecting category (long backlight button press) ...\n", false,
         {{"panelctl", 158, kNone}}},
        {"power", {"-p", "-P"}, "pressing power button...\npressing power button...\n", false,
         {{"panelctl", 54, kNone}, {"panelctl", 55, kNone}}},
        {"dock undock", {"-d", "-u"}, "docking unit ...\nundocking unit ...\n", false,
         {{"panelctl", 56, kNone}, {"panelctl", 57, kNone}}},
        {"-U then an option: defaults", {"-U", "-r"}, kUsageDefaults + "pressing record button...\n", false,
         {{"panelctl", 161, I(14400)}, {"panelctl", 162, I(3850)}, {"panelctl", 53, kNone}}},
        {"-U alone: defaults", {"-U"}, kUsageDefaults, false,
         {{"panelctl", 161, I(14400)}, {"panelctl", 162, I(3850)}}},
        {"-U X", {"-U", "30"}, "update undock charge check time to 30 seconds...\n", false,
         {{"panelctl", 161, I(30)}}},
        {"-U X T", {"-U", "30", "4000"},
         "update undock charge check time to 30 seconds...\nupdate undock charge min Voltage to 4000 mV ...\n", false,
         {{"panelctl", 161, I(30)}, {"panelctl", 162, I(4000)}}},
        {"-U X then an option", {"-U", "30", "-d"}, "update undock charge check time to 30 seconds...\ndocking unit ...\n",
         false, {{"panelctl", 161, I(30)}, {"panelctl", 56, kNone}}},
        {"LCD and LED tests", {"-l", "-L"}, "This is not implemented yet...\n", false, {}},
        {"GPS lock", {"-g", "1"}, "", false, {{"panelctl", 117, lockRecord(true)}}},
        {"GPS no lock", {"-g", "0"}, "", false, {{"panelctl", 117, lockRecord(false)}}},
        {"reload", {"-R"}, "Requesting UI Action list reload\n", false, {{"panelctl", 68, kNone}}},
        {"action, mode, error", {"-a", "7", "-m", "2", "-E", "12"},
         "Playing action 7\nSwitching to UI mode 2\nStarting error mode 12\n", false,
         {{"panelctl", 58, I(7)}, {"panelctl", 59, I(2)}, {"panelctl", 60, I(12)}}},
        {"clear error, mass storage", {"-c", "-S"}, "", false, {{"panelctl", 61, kNone}, {"panelctl", 145, kNone}}},
        {"battery modes", {"-e", "0", "-e", "1", "-e", "2"},
         "Switching to battery mode : 0\nSwitching to battery mode : 1\nSwitching to battery mode : 2\n", false,
         {{"panelctl", 31, kNone}, {"panelctl", 30, kNone}, {"panelctl", 32, kNone}}},
        {"battery mode 3", {"-e", "3"}, "Switching to battery mode : 3\n", false, {}},
        {"alert modes", {"-z", "0", "-z", "1", "-z", "2", "-z", "3"},
         "Setting alert mode 0\nSetting alert mode 1\nSetting alert mode 2\nSetting alert mode 3\n", false,
         {{"panelctl", 62, kNone}, {"panelctl", 63, kNone}, {"panelctl", 64, kNone}, {"panelctl", 65, kNone}}},
        {"alert mode 4", {"-z", "4"}, "Setting alert mode 4\n", false, {}},
        {"sleep", {"-D", "0", "-D", "1"}, "", false, {{"panelctl", 146, kNone}, {"panelctl", 147, kNone}}},
        {"rejected option then one more", {"-q", "-d"}, "", true, {{"panelctl", 56, kNone}}},
    });
}

// The fake key event: 16 bytes at the start of "/tmp/zel/debug/event0".
TEST_F(PokeTools, PanelpokeFakeKeys)
{
    // Receivers run although no message is expected, so that Sent can show that a fake key goes to
    // the event file alone.
    StartReceivers({"panelctl", "radiolink"});
    struct Row {
        const char *arg;
        std::string out;
        std::string eventTail; // hex of bytes 8-15, "" when nothing is written
    };
    const std::string kWriting = "Writing button event to debug input device...\n  OK\n";
    // The first character picks the button and the second its value. Bytes 8-15 are a Linux input
    // event without its time, low byte first: type 1 for a key, the code, then a 32-bit value.
    // "B0" gives 0100 3101 00000000, which is code 0x131 released, and "25" gives code 0x102 with
    // the 5 clamped to 1. One character, a value that is no digit and an unknown button are each
    // refused with their own message.
    const Row rows[] = {
        {"2", "Not enough parameters specified!!\n", ""},
        {"2x", "Invalid BTN_x input value specified!!\n", ""},
        {"Z1", "Invalid BTN specified!!\n", ""},
        {"25", " *Clamping=1* " + kWriting, "0100020101000000"},
        {"B0", kWriting, "0100310100000000"},
        {"91", kWriting, "0100090101000000"},
        {"C1", kWriting, "0100320101000000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.arg);
        // Clearing the tree removes the event of the row before, so a file found afterwards was
        // written by this run. It also means that the tool has to create the directories itself.
        zeltest::RemoveTree(root.file("/tmp/zel"));
        EXPECT_EQ(r.out, Run("panelpoke", {"-F", r.arg}));
        if (r.eventTail.empty()) {
            EXPECT_FALSE(root.exists("/tmp/zel/debug/event0"));
        } else {
            std::string ev = root.read("/tmp/zel/debug/event0");
            // This must stop the test on a short file, because the next check steps eight bytes
            // into the text.
            ASSERT_EQ(16u, ev.size());
            // The first eight bytes hold the event time, which differs from run to run, so they
            // are left out.
            EXPECT_EQ(r.eventTail, H(std::vector<uint8_t>(ev.begin() + 8, ev.end())));
            struct stat st;
            ASSERT_EQ(0, stat(root.file("/tmp/zel/debug/event0").c_str(), &st));
            EXPECT_EQ(0644u, st.st_mode & 0777);
        }
        EXPECT_TRUE(Sent().empty());
    }
    // a link planted at the event file is not followed
    zeltest::RemoveTree(root.file("/tmp/zel"));
    root.write("/tmp/victim", "keep");
    // The tree was just removed, so the directory has to exist again before the link can be placed
    // in it.
    zeltest::MakeDirs(root.file("/tmp/zel/debug"));
    ASSERT_EQ(0, symlink(root.file("/tmp/victim").c_str(), root.file("/tmp/zel/debug/event0").c_str()));
    // The "  OK" of a successful write must be missing here.
    EXPECT_EQ("Writing button event to debug input device...\n\nUnable to open button input device!!\n",
              Run("panelpoke", {"-F", "01"}));
    EXPECT_EQ("keep", root.read("/tmp/victim"));
}

// Covers the option parsing of mediapoke and the byte layout of its payloads. For -t, the letters
// l, s, a, b and i stand for inputs 1 to 5, and the accepted values are 0 to 2.
TEST_F(PokeTools, MediapokeCommandLines)
{
    StartReceivers({"mediacore"});
    const std::string invalid = "Invalid value, supported values (0: no change, 1: activated, 2: deactivated)\n";
    // The payload is the input number followed by the change, so "s=2" becomes input 2 with change
    // 2 and "b=0" becomes input 4 with change 0.
    auto action = [](int input, int change) { return I(input) + I(change); };
    // The stream payload has 23 bytes: 20 for the address, filled with zeros, the port low byte
    // first (00 7d is 32000), and a 1. A longer address is cut to 20 bytes with no closing zero,
    // though the printed line shows it whole. In a -t list a bad value skips its own entry, an
    // unknown key drops the rest of the list, and a missing value also silences later lists. Peek
    // and poke need exactly four hex values; the printed number counts the command line words with
    // the program name, so four values give 6. "3a0f" is sent as 0f 3a.
    Check("mediapoke", {
        {"no arguments", {}, "", true, {}},
        {"stop", {"-s"}, "stop streaming...\n", false, {{"mediacore", 125, kNone}}},
        {"stream", {"-i", "10.0.0.5"}, "start streaming to 10.0.0.5:32000 ...\nopen stream: udp://@32000\n", false,
         {{"mediacore", 124, H({'1', '0', '.', '0', '.', '0', '.', '5', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
                                0x7d, 1})}}},
        {"stream, address cut at 20 bytes", {"-i", "abcdefghijklmnopqrstuvwxyz"},
         "start streaming to abcdefghijklmnopqrstuvwxyz:32000 ...\nopen stream: udp://@32000\n", false,
         {{"mediacore", 124, H({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q',
                                'r', 's', 't', 0x00, 0x7d, 1})}}},
        {"perf", {"-p", "5", "-p", "0"},
         "print performance ENABLED ... every 5 secs\nprint performance DISABLED ... every 0 secs\n", false,
         {{"mediacore", 126, I(5)}, {"mediacore", 126, I(0)}}},
        {"gps debug", {"-g", "1", "-g", "0"}, "GPS debug ENABLED \nGPS debug DISABLED \n", false,
         {{"mediacore", 127, I(1)}, {"mediacore", 127, I(0)}}},
        {"extra debug", {"-x", "5"}, "Executing debug command 5...\n", false, {{"mediacore", 168, I(5)}}},
        {"inputs", {"-t", "s=2,b=0,i=1"}, "", false,
         {{"mediacore", 144, action(2, 2)}, {"mediacore", 144, action(4, 0)}, {"mediacore", 144, action(5, 1)}}},
        {"unknown key ends the list", {"-t", "l=1,q=1,s=1"}, "No match found for :q=1,s=1\n", false,
         {{"mediacore", 144, action(1, 1)}}},
        {"invalid value goes on", {"-t", "l=5,a=1"}, invalid, false, {{"mediacore", 144, action(3, 1)}}},
        {"invalid value, no battery message", {"-t", "l=5"}, invalid, false, {}},
        {"ended list silences later lists", {"-t", "l", "-t", "s=1", "-F"},
         "No value given\nSending MSG_BATT_FULL to MEDIACORE...\n", false, {{"mediacore", 32, kNone}}},
        {"battery", {"-l", "1", "-l", "0", "-F"},
         "Sending MSG_BATT_LOW to MEDIACORE...\nSending MSG_BATT_OK to MEDIACORE...\nSending MSG_BATT_FULL to "
         "MEDIACORE...\n",
         false, {{"mediacore", 31, kNone}, {"mediacore", 30, kNone}, {"mediacore", 32, kNone}}},
        {"sensor power", {"-P", "1", "-P", "0"}, "power up sensor...\npower down sensor...\n", false,
         {{"mediacore", 166, I(1)}, {"mediacore", 166, I(0)}}},
        {"reset", {"-R"}, "Resetting sensor...\n", false, {{"mediacore", 128, I(0)}}},
        {"encode", {"-a", "-d"}, "", false, {{"mediacore", 134, kNone}, {"mediacore", 135, kNone}}},
        {"peek", {"-r", "3a0f", "2", "1", "2"}, "Peek 6\n", false, {{"mediacore", 129, "0f3a020102"}}},
        {"peek, three values", {"-r", "3a0f", "2", "1"}, "Peek 5\n", true, {}},
        {"poke", {"-w", "3a0f", "1f", "1", "2"}, "Poke 6\n", false, {{"mediacore", 130, "0f3a1f000102"}}},
        {"poke, five values", {"-w", "3a0f", "1f", "1", "2", "9"}, "Poke 7\n", true, {}},
        {"leftover words", {"foo", "-s", "bar"}, "stop streaming...\nnon-option ARGV-elements: foo bar \n", false,
         {{"mediacore", 125, kNone}}},
    });
}

TEST_F(PokeTools, MediapokeCableLine)
{
    StartReceivers({"mediacore"});
    zeltest::MakeDirs(root.file("/sys/class/gpio/gpio69"));
    // Journal returns the lines added since the last call, so this call discards earlier ones and
    // sets the starting point for the check below.
    Journal("mediapoke");
    EXPECT_EQ("", Run("mediapoke", {"-C", "1"}));
    EXPECT_EQ("1", root.read("/sys/class/gpio/gpio69/value"));
    EXPECT_EQ(std::vector<std::string>{"setStrValue /sys/class/gpio/gpio69/value 1"}, Journal("mediapoke"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PokeTools, FixpowerReceiverCommands)
{
    StartReceivers({"fixtrack"});
    // Expected after the cold and warm start sentences; the other options write their own sentence
    // alone.
    const std::string powerMode = "$PMTK353,1,0,0,0,0*2A\r\n";
    struct Row {
        const char *option;
        std::string out;
        std::string written; // to "/dev/gps0"
        std::string gpio;    // "/sys/class/gpio/gpio14/value" afterwards
    };
    // Cold and warm start differ in the last field, 4 or 2, and so in the checksum: 4 xor 2 is 6,
    // which turns 10 into 16. Of these options, -B sets the GPIO to 0 and -r sets it to 1; the
    // rest must leave it alone.
    const Row rows[] = {
        {"-c", "Sending cold start command to GPS...\nDone\n", "$PSRF101,0,0,0,0,0,0,12,4*10\r\n" + powerMode, ""},
        {"-w", "Sending warm start command to GPS...\nDone\n", "$PSRF101,0,0,0,0,0,0,12,2*16\r\n" + powerMode, ""},
        {"-S", "Sending start standby mode command to GPS...\nDone\n", "$PMTK161,0*28\r\n", ""},
        {"-B", "Sending start backup mode command to GPS...\nDone\n", "$PMTK225,4*2F\r\n", "0"},
        {"-P", "Sending periodic standby mode command to GPS...\nDone\n", "$PMTK225,2,1000,20000,1000,20000*29\r\n", ""},
        {"-R", "Sending periodic backup mode command to GPS...\nDone\n", "$PMTK225,1,1000,120000,2000,120000*29\r\n",
         ""},
        {"-F", "Sending full power continuous mode command to GPS...\nDone\n", "$PMTK225,0*2B\r\n", ""},
        {"-r", "Setting GPS_ON to high level\nWakeup from standby mode\n", "$PSRF125*21\r\n", "1"},
    };
    zeltest::MakeDirs(root.file("/sys/class/gpio/gpio14"));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.option);
        // The old text shows that the tool adds to the device file and does not truncate it.
        root.write("/dev/gps0", "old\n");
        // With the value file removed, its presence after the run proves that this option wrote
        // it.
        unlink(root.file("/sys/class/gpio/gpio14/value").c_str());
        EXPECT_EQ(r.out, Run("fixpower", {r.option}));
        EXPECT_EQ("old\n" + r.written, root.read("/dev/gps0"));
        if (r.gpio.empty())
            EXPECT_FALSE(root.exists("/sys/class/gpio/gpio14/value"));
        else
            EXPECT_EQ(r.gpio, root.read("/sys/class/gpio/gpio14/value"));
        EXPECT_TRUE(Sent().empty());
    }
    // without the device: the failure line, then "Done" (-r prints nothing more)
    unlink(root.file("/dev/gps0").c_str());
    EXPECT_EQ("Sending cold start command to GPS...\nGPS cold start command failed\nDone\n", Run("fixpower", {"-c"}));
    EXPECT_EQ("Sending start standby mode command to GPS...\nGPS start standby mode command failed\nDone\n",
              Run("fixpower", {"-S"}));
    // The output of -r is the same with and without the device, so the text alone does not tell
    // whether the sentence was sent.
    EXPECT_EQ("Setting GPS_ON to high level\nWakeup from standby mode\n", Run("fixpower", {"-r"}));
    // A failed command must not leave an ordinary file where the device should be.
    EXPECT_FALSE(root.exists("/dev/gps0"));
}

TEST_F(PokeTools, FixpowerMessages)
{
    StartReceivers({"fixtrack"});
    // the simulated position of the build: N 47 36.3720, W 122 19.9260
    const std::string position = "4e2f24880e577a132c24";
    // Twelve zero bytes. With the 2 flag bytes, the 10 of the position and two groups of 4, they
    // bring the record to 32 bytes.
    const std::string tail = std::string(24, '0');
    // The position bytes read 4e "N", 2f = 47, 24 = 36 and 880e = 3720 low byte first, then 57
    // "W", 7a = 122, 13 = 19 and 2c24 = 9260. For -s the first letter of a field counts, in either
    // case: "Prior" gives the same as P would, value 1, while A gives 2 and x gives 0. Fields
    // after the third are ignored, but fewer than three, or an empty one, is refused and nothing
    // is sent. Code 077 is the octal value of "?", which getopt returns for an unknown option.
    Check("fixpower", {
        {"no arguments", {}, "", true, {}},
        {"ntp", {"-d", "10.1.1.1"}, "Setting DVR/NTP IP address to 10.1.1.1...\n", false,
         {{"fixtrack", 137, T("10.1.1.1")}}},
        {"lock, local, active", {"-s", "Y,L,A"}, "", false,
         {{"fixtrack", 163, "0101" + position + "00000000" + "02000000" + tail}}},
        {"no lock, remote, none", {"-s", "n,r,x"}, "", false,
         {{"fixtrack", 163, "0000" + position + "00000000" + "00000000" + tail}}},
        {"lower case, prior, extra field", {"-s", "y,local,Prior,more"}, "", false,
         {{"fixtrack", 163, "0101" + position + "00000000" + "01000000" + tail}}},
        {"two fields", {"-s", "Y,L"}, "Error, invalid simulation string\n", false, {}},
        {"empty field", {"-s", "Y,,A"}, "Error, invalid simulation string\n", false, {}},
        {"rejected option", {"-q"}, "?? getopt returned character code 077 ??\n", true, {}},
        {"leftover words", {"word"}, "non-option ARGV-elements: word \n", true, {}},
    });
}

TEST_F(PokeTools, FixpowerProbeSwitchReboots)
{
    StartReceivers({"fixtrack"});
    zeltest::MakeDirs(root.file("/var"));
    // The switch is the presence of an empty file: "on" creates it and "off" removes it, each
    // followed by one reboot.
    EXPECT_EQ("enabling fixprobe and rebooting...\n", Run("fixpower", {"-t", "on"}));
    EXPECT_TRUE(root.exists("/var/fixprobe"));
    EXPECT_EQ("", root.read("/var/fixprobe"));
    EXPECT_EQ(1u, stubs.Calls("reboot").size());

    EXPECT_EQ("disabling fixprobe and rebooting...\n", Run("fixpower", {"-t", "off"}));
    EXPECT_FALSE(root.exists("/var/fixprobe"));
    // The stub's calls add up over the test, unlike Sent, so the second reboot gives 2.
    EXPECT_EQ(2u, stubs.Calls("reboot").size());

    std::string out = Run("fixpower", {"-t", "maybe"});
    // An unknown word must lead to the usage text right away, with no reboot; the count below
    // stays at 2.
    EXPECT_EQ(0u, out.find("Usage ")) << out;
    EXPECT_EQ(2u, stubs.Calls("reboot").size());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PokeTools, OffloadpokeMessages)
{
    StartReceivers({"offloadd"});
    // The tool does not create this directory; without it the request file cannot be opened and no
    // message goes out.
    zeltest::MakeDirs(root.file("/tmp/transfer"));
    // Message 89 carries the path of the request file. The request itself travels in the file, so
    // the receiver has to read it from there.
    const std::string path = T("/tmp/transfer/reqXmlMsg.xml");
    // The progress line of -c is printed before the value is checked, so it appears even when the
    // colon is missing; the message is sent only for a value that passes. Short and long option
    // names must give the same result.
    Check("offloadpoke", {
        {"no arguments", {}, "", true, {}},
        {"connect", {"-c", "10.0.0.1:5001"}, "setting server address/port...\n", false,
         {{"offloadd", 88, T("10.0.0.1:5001")}}},
        {"connect, long form", {"--connect", "10.0.0.1:5001"}, "setting server address/port...\n", false,
         {{"offloadd", 88, T("10.0.0.1:5001")}}},
        {"connect without a colon", {"-c", "10.0.0.1"},
         "setting server address/port...\nImproper format for address/port\n", true, {}},
        {"connect without a value", {"--connect"}, "", true, {}},
        {"insert, unplug", {"-i", "--unplug"}, "insert in transfer station...\nremove from transfer station...\n",
         false, {{"offloadd", 86, I(0)}, {"offloadd", 87, I(0)}}},
        {"get list", {"--getxml"}, "send GET_EVENT_LIST message to offloadd\n", false, {{"offloadd", 89, path}}},
        {"help", {"-h"}, "", true, {}},
        {"soft reset without an interface", {"-r", ""}, "interface argument required.\n", true, {}},
    });
}

TEST_F(PokeTools, OffloadpokeRequestFile)
{
    StartReceivers({"offloadd"});
    zeltest::MakeDirs(root.file("/tmp/transfer"));
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    const std::string file = "/tmp/transfer/reqXmlMsg.xml";
    // a longer old request is replaced whole
    root.write(file, std::string(400, 'x'));
    EXPECT_EQ("send NEXT_EVENT message to offloadd\n", Run("offloadpoke", {"-n", "AB12-0001"}));
    // The comparison covers the whole file, so any of the 400 old characters left after the
    // shorter request would make it fail.
    EXPECT_EQ(decl + "<msg req=\"NEXT_EVENT\" reid=\"AB12-0001\" protocolVersion=\"2.2\"/>", root.read(file));
    // Sent returns the messages since the last call, so each check in this test sees those of the
    // latest run.
    EXPECT_EQ((std::vector<Msg>{{"offloadd", 89, T(file)}}), Sent());

    EXPECT_EQ("send GET_EVENT_LIST message to offloadd\n", Run("offloadpoke", {"-g"}));
    EXPECT_EQ(decl + "<msg req=\"GET_EVENT_LIST\" protocolVersion=\"2.2\"/>", root.read(file));
    EXPECT_EQ((std::vector<Msg>{{"offloadd", 89, T(file)}}), Sent());

    // the id cannot leave its attribute
    Run("offloadpoke", {"--nextevent", "a\"/><x y=\"<&"});
    EXPECT_EQ(decl + "<msg req=\"NEXT_EVENT\" reid=\"a&quot;/&gt;&lt;x y=&quot;&lt;&amp;\" protocolVersion=\"2.2\"/>",
              root.read(file));
    EXPECT_EQ((std::vector<Msg>{{"offloadd", 89, T(file)}}), Sent());

    // a request past the file's 255 bytes is refused, the old file stays
    std::string before = root.read(file);
    // Each ampersand grows to the five characters of its entity, so 200 of them need 1000
    // characters, well past the limit.
    std::string out = Run("offloadpoke", {"-n", std::string(200, '&')});
    EXPECT_NE(std::string::npos, out.find("Request too long")) << out;
    // The length has to be checked before the file is opened for writing, since opening it with
    // truncation would already lose the old request.
    EXPECT_EQ(before, root.read(file));
    EXPECT_TRUE(Sent().empty());

    // a link planted at the request file is not followed
    unlink(root.file(file).c_str());
    root.write("/tmp/victim", "keep");
    ASSERT_EQ(0, symlink(root.file("/tmp/victim").c_str(), root.file(file).c_str()));
    // Error 40 is ELOOP on Linux, which open returns for a symbolic link when it is told not to
    // follow one.
    EXPECT_EQ("send GET_EVENT_LIST message to offloadd\nFailed to open " + file +
                  " for write: 40 - Too many levels of symbolic links\n",
              Run("offloadpoke", {"-g"}));
    EXPECT_EQ("keep", root.read("/tmp/victim"));
    EXPECT_TRUE(Sent().empty());

    // no directory: the open failure, nothing sent
    zeltest::RemoveTree(root.file("/tmp/transfer"));
    EXPECT_EQ("send GET_EVENT_LIST message to offloadd\nFailed to open " + file +
                  " for write: 2 - No such file or directory\n",
              Run("offloadpoke", {"-g"}));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PokeTools, OffloadpokeSoftReset)
{
    StartReceivers({"offloadd"});
    // Only eth0 gets a directory, so the later run with usb0 takes the path for a missing
    // interface.
    zeltest::MakeDirs(root.file("/sys/class/net/eth0/zel"));
    Journal("offloadpoke");
    EXPECT_EQ("Official transfer station detected. Reset LAN7500!\n", Run("offloadpoke", {"-r", "eth0"}));
    EXPECT_EQ("1", root.read("/sys/class/net/eth0/zel/softreset"));
    // Reading the journal here also clears it, so the check after the usb0 run sees the two mode
    // changes alone.
    EXPECT_EQ(std::vector<std::string>{"setValue /sys/class/net/eth0/zel/softreset 1"}, Journal("offloadpoke"));

    // missing interface: PHY off, 2 s, host mode on, 2 s, look again
    EXPECT_EQ("No USB device detected. Turning OFF USB PHY and disabling it.\n"
              "OFF state sleeping for 2 seconds. Please wait...\n"
              "Turning ON USB PHY and setting in HOST mode.\n"
              "ON state sleeping for 2 seconds. Please wait...\n"
              "Rechecking interface...\n"
              "failed to detect lan7500 interface.\n",
              Run("offloadpoke", {"--softrst", "usb0"}));
    EXPECT_EQ((std::vector<std::string>{"usbChangeMode 4 0", "usbChangeMode 0 1"}), Journal("offloadpoke"));
    // Only the first character is compared, so a line end or other text after the value does not
    // matter. The PHY must be left switched on.
    EXPECT_EQ("1", root.read("/run/camcore/board/usb_phy_power").substr(0, 1));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PokeTools, StorepokeCommandLines)
{
    StartReceivers({"cardkeeper", "lifecycled"});
    // 2026-07-15 10:15:00 and 10:30:00 UTC
    const std::string ratf = I(1784110500) + I(1784110500 + 900);
    // Characters after a complete time are ignored, but a missing comma or an incomplete stop
    // refuses the whole range and sends nothing. For -f, 0 sends 0 and the other values tried, 1
    // and x, both send 1. The wifi and app ids run against their option values: 0 sends the higher
    // id, 106 or 116, and 1 sends 105 or 115. Options between leftover words are still carried
    // out, so "x -d y" sends 165 and then lists x and y.
    Check("storepoke", {
        {"no arguments", {}, "", true, {}},
        {"ratf", {"-r", "071526-101500,071526-103000"}, "", false, {{"lifecycled", 45, ratf}}},
        {"ratf, long form, trailing characters", {"--ratf", "071526-101500xx,071526-103000"}, "", false,
         {{"lifecycled", 45, ratf}}},
        {"ratf without a comma", {"-r", "071526-101500"}, "Improper format for ratf\n", true, {}},
        {"ratf, bad stop", {"-r", "071526-101500,07-15"}, "Improper format for ratf\n", true, {}},
        {"stage", {"-s", "--stage"}, "", false, {{"cardkeeper", 91, kNone}, {"cardkeeper", 91, kNone}}},
        {"storage full", {"-f", "0", "-f", "1", "-f", "x"}, "", false,
         {{"cardkeeper", 164, I(0)}, {"cardkeeper", 164, I(1)}, {"cardkeeper", 164, I(1)}}},
        {"state flags", {"-d"}, "", false, {{"cardkeeper", 165, kNone}}},
        {"sensor states", {"-c", "0", "-c", "1", "-c", "2"},
         "notify sensor disconnected\nnotify sensor connecting\nnotify sensor connected\n", false,
         {{"cardkeeper", 151, kNone}, {"cardkeeper", 152, kNone}, {"cardkeeper", 153, kNone}}},
        {"sensor state 3", {"-c", "3"}, "invalid option: 3\n", true, {}},
        {"wifi", {"-w", "0", "-w", "1"}, "notify wifi disconnected\nnotify wifi connected\n", false,
         {{"cardkeeper", 106, kNone}, {"cardkeeper", 105, kNone}}},
        {"app", {"-a", "0", "-a", "1"}, "notify remote app disconnected\nnotify remote app connected\n", false,
         {{"cardkeeper", 116, kNone}, {"cardkeeper", 115, kNone}}},
        {"help", {"-h"}, "", true, {}},
        {"leftover words", {"x", "-d", "y"}, "non-option ARGV-elements: x y \n", false, {{"cardkeeper", 165, kNone}}},
    });
}

// Local times follow the zone's daylight saving rules: a summer time is
// not read as standard time.
TEST_F(PokeTools, StorepokeRatfLocalTimes)
{
    StartReceivers({"cardkeeper", "lifecycled"});
    // A zone rule written out in full needs no zone files on the machine: summer time from the
    // second Sunday in March to the first Sunday in November, four hours behind UTC, and five in
    // winter.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // Read as standard time, 10:15 would come out as 15:15 UTC, which is 3600 s too late.
    EXPECT_EQ("", Run("storepoke", {"-r", "071526-101500,071526-103000"}));
    // summer: 10:15 EDT is 14:15 UTC
    EXPECT_EQ((std::vector<Msg>{{"lifecycled", 45, I(1784124900) + I(1784124900 + 900)}}), Sent());
    // The same clock times in January show that the offset is worked out for each date and is not
    // fixed at the summer value.
    EXPECT_EQ("", Run("storepoke", {"-r", "011526-101500,011526-103000"}));
    // winter: 10:15 EST is 15:15 UTC
    EXPECT_EQ((std::vector<Msg>{{"lifecycled", 45, I(1768490100) + I(1768490100 + 900)}}), Sent());
    setenv("TZ", "UTC", 1);
}

} // namespace
} // namespace camtools_test
