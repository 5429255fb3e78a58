// switchctl as a process: command words and their checks, the chip
// commands against the simulated chip on the rooted "/dev/mem", the
// messages on a PortMapSvc queue held by the test, and the external-port
// request answered by the PortMapSvc stand-in or by nobody.
#include "switchchip_sim/MdioSim.h"
#include "switchctl/DhcpConfig.h"
#include "zelsys/root.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Device addresses under which the simulator keeps the registers the tool calls global 1 and
// global 2. Port n sits at 0x10 + n (port 3 is 0x13) and PHY n at n itself.
constexpr int kG1 = 0x1B;
constexpr int kG2 = 0x1C;

// The words shared with the simulator (see MdioSim::PassesPath), where a
// test's simulator puts them.
std::string passesPath()
{
    return zel::RootPath("/dev/mem") + ".passes";
}

// Runs the tool with these arguments, with `in` as its standard input, and returns its status and
// output. The last argument of setenv replaces a path left in the environment by an earlier test.
zeltest::ToolResult switchctl(const std::vector<std::string> &args, const std::string &in = "")
{
    // the chip is played by a thread of this process: each poll of the
    // tool waits for the simulator's next pass
    setenv("ZEL_POLL_PASSES", passesPath().c_str(), 1);
    return zeltest::RunTool(SWITCHCTL, args, in);
}

// A word as the tool prints it when highlighted. In syntax lines just the part that suffices as an
// abbreviation is wrapped, so tm_server is written H("tm") + "_server".
std::string H(const std::string &w)
{
    return highlight + w + plainText;
}

// Splits at newlines and keeps empty lines. Text after the last newline is dropped, so "a\n\nb"
// gives "a" and "", and the line counts below are counts of finished lines.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The usage sections shown, by the first command word of each syntax line.
std::vector<std::string> sectionsShown(const std::string &out)
{
    std::vector<std::string> shown;
    for (const auto &l : lines(out)) {
        // A syntax line is a tab followed at once by the highlight sequence; anything else, such
        // as the explaining paragraphs, is passed over.
        if (l.empty() || l[0] != '\t' || l.find(highlight) != 1)
            continue;
        // The tab takes position 0, so the word's length is the position of the first space minus
        // one. A line without a space is taken to its end.
        std::string word = l.substr(1, l.find(' ') == std::string::npos ? std::string::npos : l.find(' ') - 1);
        std::string plain;
        // Drops the colour sequences, since the highlight may end in the middle of a word. The
        // index jumps to the closing 'm' and the loop's increment steps past it.
        for (size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '\x1b')
                i = word.find('m', i);
            else
                plain += word[i];
        }
        // Several syntax lines in a row for one command count as one section. A command that came
        // back after another one would be listed twice and fail the comparison.
        if (shown.empty() || shown.back() != plain)
            shown.push_back(plain);
    }
    return shown;
}

class SwitchctlTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A message queue outlives the descriptor and the process. Without the unlink, the
        // send-failure tests would find a queue left by an earlier test and their sends would
        // succeed.
        if (portMap_ != static_cast<mqd_t>(-1)) {
            mq_close(portMap_);
            mq_unlink("/PortMapSvc_queue");
        }
        if (standin_) {
            standin_.reset();
            mq_unlink("/PortMapSvc_queue");
        }
    }
    // A PortMapSvc queue nobody answers.
    void holdQueue()
    {
        // 134 bytes must stay in step with the buffer in next(), as mq_receive fails when the
        // buffer is smaller than the queue's message size. Linux by default limits unprivileged
        // processes to 10 messages per queue, so a depth of 30 needs a raised limit or privilege.
        mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = 134;
        // Non-blocking, so that next() can report an empty queue at once instead of hanging the
        // test.
        portMap_ = mq_open("/PortMapSvc_queue", O_CREAT | O_RDONLY | O_NONBLOCK, 0644, &attr);
        ASSERT_NE(portMap_, static_cast<mqd_t>(-1));
    }
    // The next message on the held queue: type and first payload int.
    std::pair<int, int> next()
    {
        char buf[134] = {};
        // The type is a 16-bit value at offset 4 and the payload starts at offset 6. An empty
        // queue gives -1 here and so {-1, 0}.
        ssize_t n = mq_receive(portMap_, buf, sizeof buf, nullptr);
        if (n < 6)
            return {-1, 0};
        uint16_t type;
        int32_t value = 0;
        memcpy(&type, buf + 4, 2);
        // A message without a full payload int reports 0, so an expected value of 0 does not tell
        // "no payload" from "payload 0". memcpy is used because offset 6 is not aligned for an
        // int.
        if (n >= 10)
            memcpy(&value, buf + 6, 4);
        return {type, value};
    }
    // The usage text's head.
    static std::string usage() { return "Usage: " + std::string(SWITCHCTL) + "\n{\n"; }
    // An argument error: the first line printed and the usage sections shown.
    struct Refusal {
        // The words after the program name.
        std::vector<std::string> args;
        // Without its newline; expectRefused adds it and requires the usage head to follow
        // directly.
        std::string first;
        // In the order in which the usage prints them, as sectionsShown returns them.
        std::vector<std::string> sections;
    };
    // Each refused with status 1, its line and its sections' usage only;
    // nothing reaches the held queue.
    void expectRefused(const std::vector<Refusal> &cases)
    {
        for (const auto &c : cases) {
            std::string joined;
            for (const auto &a : c.args)
                joined += a + " ";
            SCOPED_TRACE(joined);
            auto r = switchctl(c.args);
            EXPECT_EQ(r.status, 1);
            // rfind with position 0 can match only at the start, so this is a "begins with" test:
            // nothing may be printed ahead of the error line.
            EXPECT_EQ(r.out.rfind(c.first + "\n" + usage(), 0), 0u) << r.out;
            // Stops before the substr below, which would throw if its start lay past the end of a
            // shorter text.
            ASSERT_GE(r.out.size(), 2u);
            EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
            EXPECT_EQ(sectionsShown(r.out), c.sections);
            EXPECT_EQ(r.out.find("paragraph"), std::string::npos);
        }
        // One look after the loop covers all the cases, as a message from any of them would still
        // be queued. The test must have called holdQueue: on an unopened descriptor next() gives
        // -1 whatever was sent.
        EXPECT_EQ(next().first, -1) << "nothing was sent";
    }
    // A command and the message it sends to the held queue.
    struct Sending {
        std::vector<std::string> args;
        int type;
        // Compared as a signed int, so addresses and masks with the top bit set are cast in the
        // tables.
        int value;
    };
    void expectSent(const std::vector<Sending> &cases)
    {
        for (const auto &c : cases) {
            // Both words are used for the trace, so each case needs at least two arguments.
            SCOPED_TRACE(c.args[0] + " " + c.args[1]);
            auto r = switchctl(c.args);
            EXPECT_EQ(r.status, 0) << r.out;
            // Takes one message per command. A second one would be read as the answer to the next
            // case and fail there; after the last case the test has to look for itself.
            auto m = next();
            EXPECT_EQ(m.first, c.type);
            EXPECT_EQ(m.second, c.value);
        }
    }
    // No PortMapSvc queue: each command says its send failed, status 0.
    struct SendFailure {
        std::vector<std::string> args;
        // Searched for anywhere in the output, but it has to end its line.
        std::string text;
    };
    void expectSendFailures(const std::vector<SendFailure> &cases)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            auto r = switchctl(c.args);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find(c.text + "\n"), std::string::npos) << r.out;
        }
    }
    // Starts the PortMapSvc program and returns once its queue can be opened. The environment
    // makes it report port 3 as external and poll by the same shared words as the tool.
    void startStandin()
    {
        zeltest::LaunchOptions o;
        o.env = {{"PORTMAP_EXTERNAL_PORT", "3"}, {"ZEL_POLL_PASSES", passesPath()}};
        standin_ = std::make_unique<zeltest::Daemon>(PORTMAPSVC, o);
        ASSERT_TRUE(zeltest::WaitUntil(30000, [] {
            // Opened without O_CREAT, so the probe succeeds only when the queue already exists and
            // never creates it.
            mqd_t q = mq_open("/PortMapSvc_queue", O_WRONLY | O_NONBLOCK);
            if (q == static_cast<mqd_t>(-1))
                return false;
            mq_close(q);
            return true;
        })) << "PortMapSvc did not start";
    }

    zeltest::TempRoot root_;
    // The failure value of mq_open doubles as "not held", which TearDown relies on.
    mqd_t portMap_ = static_cast<mqd_t>(-1);
    std::unique_ptr<zeltest::Daemon> standin_;
};

TEST_F(SwitchctlTest, CommandWords)
{
    holdQueue();
    // the whole usage, with its paragraphs
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"x"}, {"ini"}}) {
        // "ini" is refused just like the unknown "x": unlike the other commands tried here, init
        // is not accepted in this abbreviated form.
        auto r = switchctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind((args.empty() ? "No command argument\n" : "unsupported operation requested\n") + usage(),
                              0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find("All of the above commands use arguments where:\n"), std::string::npos);
        const std::vector<std::string> all = {"read", "write",     "dump", "stats", "mac",  "atu",
                                              "tm_server", "whitelist", "show", "set", "unset", "tftpbootreset",
                                              "dhcp", "init"};
        EXPECT_EQ(sectionsShown(r.out), all);
    }

    // A prefix shared by several commands is ambiguous. A word that fits none, such as "sx", shows
    // the sections that share its first letter.
    expectRefused({
        {{"s"}, "Ambiguous command specified", {"stats", "show", "set"}},
        {{"sx"}, "Invalid command syntax", {"stats", "show", "set"}},
        {{"t"}, "Ambiguous command specified", {"tm_server", "tftpbootreset"}},
        {{"d"}, "Ambiguous command specified", {"dump", "dhcp"}},
        {{"wx", "a"}, "Invalid command syntax", {"write", "whitelist"}},
    });

    // the syntax lines of one section, exactly
    auto r = switchctl({"t"});
    // The highlighted letters are the shortest prefixes that tell the two commands apart.
    EXPECT_EQ(r.out, "Ambiguous command specified\n" + usage() + "\t" + H("tm") + "_server <ip-addr> |\n\t" + H("tf") +
                         "tpbootreset <phy> |\n}\n");
}

TEST_F(SwitchctlTest, ChipCommandWords)
{
    holdQueue();
    // No simulator runs here, so the words must be refused on their own, before a register is
    // needed.
    expectRefused({
        {{"rea", "port", "3"}, "Invalid " + H("read") + " syntax", {"read"}},
        {{"read", "px", "3", "1"}, "Invalid device requested", {"read"}},
        {{"read", "port", "7", "1"}, "bad port number specified", {"read"}},
        {{"wr", "phy", "5", "1", "0"}, "bad PHY number specified", {"write"}},
        {{"du", "global", "3"}, "bad global port number specified", {"dump"}},
        {{"stats", "read"}, "Invalid " + H("stats") + " syntax", {"stats"}},
        {{"stats", "read", "port"}, "bad stats operation syntax", {"stats"}},
        {{"stats", "capture", "port", "7"}, "bad port number specified", {"stats"}},
    });
}

TEST_F(SwitchctlTest, SetShowUnsetWords)
{
    holdQueue();
    // A wrong argument count and an unknown option give different messages: "unset s" lacks its
    // number, while "unset x 1" has one but names no option.
    expectRefused({
        {{"set", "loglevel"}, "Invalid " + H("set") + " syntax", {"set"}},
        {{"set", "x", "1"}, "Invalid set option", {"set"}},
        {{"show", "x"}, "Invalid show option", {"show"}},
        {{"unset", "x", "1"}, "Invalid unset option", {"unset"}},
        {{"unset", "s"}, H("unset") + " takes two arguments", {"unset"}},
    });
}

TEST_F(SwitchctlTest, MacWords)
{
    holdQueue();
    // The last address has five octets instead of six. State "f" is refused although it is a hex
    // digit, while "e" is accepted in AddressTableAndLinks.
    expectRefused({
        {{"mac", "add"}, H("mac") + " operations should have at least 2 arguments", {"mac"}},
        {{"mac", "x", "00:11:22:33:44:55"}, "bad MAC operation specified", {"mac"}},
        {{"mac", "add", "00:11:22:33:44:55"}, "No port number specified", {"mac"}},
        {{"mac", "add", "00:11:22:33:44:55", "7"}, "Invalid port number", {"mac"}},
        {{"mac", "edit", "00:11:22:33:44:55"}, "No entry state specified", {"mac"}},
        {{"mac", "edit", "00:11:22:33:44:55", "f"}, "Invalid entry state specified", {"mac"}},
        {{"mac", "remove", "00:11:22:33:44"}, "Invalid MAC address specified: 00:11:22:33:44", {"mac"}},
    });
}

TEST_F(SwitchctlTest, ServerWhitelistDhcpWords)
{
    holdQueue();
    // The two whitelist messages carry no highlight, unlike the others here.
    expectRefused({
        {{"tm"}, H("tm_server") + " operation should have one argument", {"tm_server"}},
        {{"tf", "1", "2"}, H("tftpbootreset") + " operation takes a single argument", {"tftpbootreset"}},
        {{"tf", "5"}, "bad PHY number specified", {"tftpbootreset"}},
        {{"dh", "x"}, "Invalid " + H("dhcp") + " syntax", {"dhcp"}},
        {{"dh"}, "Invalid " + H("dhcp") + " syntax", {"dhcp"}},
        {{"whitelist", "add"}, "whitelist add command needs an IP address", {"whitelist"}},
        {{"whitelist", "remove"}, "whitelist remove command needs an IP address", {"whitelist"}},
    });
}

// Addresses that cannot be read are refused, not sent as all ones.
TEST_F(SwitchctlTest, UnreadableAddresses)
{
    holdQueue();
    expectRefused({
        {{"tm", "10.0.0.500"}, "Invalid IP address specified: 10.0.0.500", {"tm_server"}},
        {{"set", "ipaddr", "switch"}, "Invalid IP address specified: switch", {"set"}},
        {{"whitelist", "add", "10.1"}, "Invalid IP address specified: 10.1", {"whitelist"}},
        {{"set", "netmask", "255.255.255.255"}, "Invalid subnet mask value", {"set"}},
        {{"set", "netmask", "0.0.0.0"}, "Invalid subnet mask value", {"set"}},
        {{"set", "netmask", "255.0.255.0"}, "Invalid subnet mask value", {"set"}},
        {{"set", "netmask", "mask"}, "Invalid subnet mask value", {"set"}},
    });
}

// One message each, its type and first payload int.
TEST_F(SwitchctlTest, MessagesToPortMapSvc)
{
    holdQueue();
    expectSent({
        {{"tm", "10.0.0.5"}, 1, 0x0A000005},
        {{"tf", "2"}, 19, 2},
        {{"show", "ipmap"}, 6, 0},
        {{"show", "pdl"}, 13, 0},
        {{"wh", "add", "10.0.0.7"}, 7, 0x0A000007},
        {{"wh", "remove", "10.0.0.8"}, 8, 0x0A000008},
        {{"wh", "process"}, 9, 0},
    });
    // whitelist with another word: nothing sent
    auto r = switchctl({"whitelist", "foo"});
    // An unknown whitelist word ends with status 0, whereas "whitelist add" without an address is
    // refused with 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(next().first, -1);
}

TEST_F(SwitchctlTest, SettingsToPortMapSvc)
{
    holdQueue();
    // The option words of set and unset can be shortened too, as "safe" and "open" show. The
    // all-ones address reads back as -1 in a signed int.
    expectSent({
        {{"set", "external", "3"}, 5, 3},
        // a typed 255.255.255.255 is a valid address
        {{"set", "ipaddr", "255.255.255.255"}, 10, -1},
        {{"set", "ipaddr", "192.168.10.2"}, 10, static_cast<int>(0xC0A80A02)},
        {{"set", "netmask", "255.255.255.0"}, 27, static_cast<int>(0xFFFFFF00)},
        {{"set", "netmask", "128.0.0.0"}, 27, static_cast<int>(0x80000000)},
        {{"set", "netmask", "255.255.255.254"}, 27, static_cast<int>(0xFFFFFFFE)},
        {{"set", "safeMultiPort", "2"}, 34, 2},
        {{"set", "openByDefault", "4"}, 35, 4},
        {{"unset", "safe", "2"}, 36, 2},
        {{"unset", "open", "4"}, 37, 4},
    });
    EXPECT_EQ(next().first, -1) << "one message each";
}

TEST_F(SwitchctlTest, SendFailures)
{
    // Neither holdQueue nor startStandin is called, so there is no queue to send to.
    expectSendFailures({
        {{"tm", "10.0.0.5"}, "Error sending TM Server IP address to PortMapSvc process"},
        {{"show", "ipmap"}, "Error sending DUMP_IPADDR_MAP to PortMapSvc process"},
        {{"show", "pdl"}, "Error sending SHOW_DEVICE_LIST to PortMapSvc process"},
        {{"tf", "2"}, "Error sending << Reset tftpboot environment for Port 2"},
    });
    auto r = switchctl({"wh", "add", "10.0.0.7"});
    EXPECT_NE(r.out.find("Error sending Add Entry to whitelist\n"), std::string::npos) << r.out;
}

TEST_F(SwitchctlTest, SettingSendFailures)
{
    expectSendFailures({
        {{"set", "external", "3"}, "Error sending EXTERNAL_PORT_SET to PortMapSvc process"},
        {{"set", "ipaddr", "10.0.0.1"}, "Error sending Set POEHUB IP address : a000001"},
        {{"set", "netmask", "255.255.255.0"}, "Error sending Set Subnet Mask : ffffff00"},
        {{"unset", "safe", "1"}, "Error sending UNSET_SAFE_MULTI_PORT to PortMapSvc process"},
        {{"unset", "open", "1"}, "Error sending UNSET_OPEN_BY_DEFAULT to PortMapSvc process"},
        {{"set", "safe", "1"}, "Error sending SET_SAFE_MULTI_PORT to PortMapSvc process"},
        {{"set", "open", "1"}, "Error sending SET_OPEN_BY_DEFAULT to PortMapSvc process"},
    });
}

TEST_F(SwitchctlTest, RegistersOnTheChip)
{
    zeltest::MdioSim sim;
    holdQueue();
    sim.SetReg(0x13, 1, 0x1e07);
    sim.SetReg(kG1, 1, 0xC801);
    auto r = switchctl({"rea", "port", "3", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "port 3 reg 01 = 1e07\n");
    // The device word is echoed as typed, not in its full form.
    r = switchctl({"read", "glob", "1", "1"});
    EXPECT_EQ(r.out, "glob 1 reg 01 = c801\n");
    // Register numbers are read as hex: "20" is 32, one past the last register, 31. Read as
    // decimal it would have been valid.
    r = switchctl({"read", "port", "3", "20"});
    EXPECT_EQ(r.out, "port 3 reg 20 read ERROR Invalid Argument\n");
    r = switchctl({"write", "phy", "2", "4", "1e1"});
    EXPECT_EQ(r.out, "phy 2 reg 04 write success\n");
    EXPECT_EQ(sim.Reg(2, 4), 0x01e1);
    // Values are hex as well, and just the low 16 bits are written: 12345 becomes 0x2345.
    r = switchctl({"write", "global", "2", "5", "12345"});
    EXPECT_EQ(r.out, "global 2 reg 05 write success\n");
    EXPECT_EQ(sim.Reg(kG2, 5), 0x2345);

    // no chip answers: every read shows the driver's failure
    sim.SetController(zeltest::MdioSim::Controller::NoAck);
    r = switchctl({"read", "port", "3", "1"});
    EXPECT_EQ(r.status, 0);
    // Only the start is compared, because the rest is the driver's own failure text.
    EXPECT_EQ(r.out.rfind("port 3 reg 01 read ERROR ", 0), 0u) << r.out;
}

TEST_F(SwitchctlTest, DumpsAndAddressUse)
{
    zeltest::MdioSim sim;
    holdQueue();
    zeltest::ToolResult r;
    // dumps read only the registers of their mask
    struct Dump {
        std::vector<std::string> args;
        std::string header;
        // Registers the dump must leave alone and print as "----".
        std::vector<int> unread;
        int device;
    };
    const std::vector<Dump> dumps = {
        {{"dump", "global", "2"}, "global 2 register dump:", {16, 17, 18, 19, 28, 30, 31}, kG2},
        {{"dump", "global", "1"}, "global 1 register dump:", {}, kG1},
        {{"dump", "port", "4"}, "port 4 register dump:", {20, 21, 23, 26, 28, 29, 30, 31}, 0x14},
        {{"dump", "phy", "1"}, "PHY 1 register dump:", {11, 12, 13, 14, 29, 30, 31}, 1},
    };
    for (const auto &d : dumps) {
        SCOPED_TRACE(d.header);
        // registers with side effects keep their values: Global 1's status,
        // address-table and statistics operations, a PHY's page select
        auto plain = [&d](int reg) {
            // True for registers that can be seeded and compared. Devices 0 to 4 are the PHYs,
            // where register 22 is left out; ports and global 2 have no exceptions.
            return d.device == kG1 ? reg != 0 && reg != 11 && reg != 0x1D : d.device > 4 || reg != 22;
        };
        // Each register gets a different value, so a line in the wrong place shows up: register 5
        // must print as "    05: 0105".
        for (int reg = 0; reg < 32; ++reg)
            if (plain(reg))
                sim.SetReg(d.device, reg, static_cast<uint16_t>(0x100 + reg));
        sim.ClearLogs();
        r = switchctl(d.args);
        auto out = lines(r.out);
        // The header and one line for each of the 32 registers.
        ASSERT_EQ(out.size(), 33u) << r.out;
        EXPECT_EQ(out[0], d.header);
        for (int reg = 0; reg < 32; ++reg) {
            char expect[32];
            bool unread = std::find(d.unread.begin(), d.unread.end(), reg) != d.unread.end();
            // The format for an unread register has no place for the value; a surplus printf
            // argument is simply ignored.
            snprintf(expect, sizeof expect, unread ? "    %02x: ----" : "    %02x: %04x", reg, 0x100 + reg);
            // A register that was read but not seeded may show any value, so just its width is
            // checked: four spaces, two digits, colon, space and four digits make 12.
            if (plain(reg) || unread)
                EXPECT_EQ(out[static_cast<size_t>(reg) + 1], expect);
            else
                EXPECT_EQ(out[static_cast<size_t>(reg) + 1].size(), 12u);
        }
        // The dashes alone would not prove that a register was left untouched; the access log
        // does.
        for (const auto &a : sim.Accesses()) {
            if (a.device == d.device && !a.write) {
                EXPECT_EQ(std::find(d.unread.begin(), d.unread.end(), a.reg), d.unread.end()) << a.reg;
            }
        }
    }

    // nobody answers the external-port request: -1 after 3 s
    auto begin = std::chrono::steady_clock::now();
    r = switchctl({"atu"});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(r.status, 0);
    // The request itself did reach the held queue, as type 39. With no external port known, no
    // line may be marked External.
    EXPECT_EQ(next().first, 39);
    EXPECT_NE(r.out.find("Number of addresses learned by Port:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("port 4: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("External"), std::string::npos) << r.out;
}

// The statistics operation words the tool writes, and the counters it shows.
TEST_F(SwitchctlTest, Statistics)
{
    zeltest::MdioSim sim;
    holdQueue();
    // The words written to the statistics operation register, in order, since the log was last
    // cleared.
    auto opWords = [&sim] {
        std::vector<uint16_t> words;
        for (const auto &a : sim.Accesses())
            if (a.device == kG1 && a.reg == 0x1D && a.write)
                words.push_back(a.value);
        return words;
    };
    // Counter numbers in the order in which the tool reads and prints them: 13 input, 7 output,
    // then 6 histogram counters.
    const std::vector<int> order = {0, 1, 2, 4, 6, 7, 22, 24, 25, 26, 27, 28, 29, 14, 15, 16, 19, 18, 21, 3,
                                    8, 9, 10, 11, 12, 13};
    // Each value exceeds 16 bits and carries the counter's number in its upper half, so a lost
    // half or a mixed-up counter shows. Counter 1 holds 0x10007, which is 65543.
    for (int c = 0; c < 32; ++c)
        sim.SetCounter(3, c, 0x10000u * static_cast<uint32_t>(c) + 7);

    auto r = switchctl({"stats", "capture", "port", "3"});
    EXPECT_EQ(r.out, "Counters for port 3 have been captured\n");
    EXPECT_EQ(opWords(), std::vector<uint16_t>{0xDC03});
    // Changed after the capture, so that a captured read (7) and an instant read (99) can be told
    // apart.
    sim.SetCounter(3, 0, 99);

    sim.ClearLogs();
    r = switchctl({"stats", "read", "port", "3"});
    // A read of captured values names just the counter in its low bits; the port was fixed by the
    // capture.
    std::vector<uint16_t> expected;
    for (int c : order)
        expected.push_back(static_cast<uint16_t>(0xCC00 | c));
    EXPECT_EQ(opWords(), expected);
    auto out = lines(r.out);
    // Three headings with underlines, two blank lines between the sections and 26 counters: 6 + 2
    // + 26 = 34.
    ASSERT_EQ(out.size(), 34u) << r.out;
    EXPECT_EQ(out[0], "Input Statistics");
    EXPECT_EQ(out[1], "================");
    EXPECT_EQ(out[2], "InGoodOctetsLo   = 7"); // the captured value
    EXPECT_EQ(out[3], "InGoodOctetsHi   = 65543");
    EXPECT_EQ(out[15], "");
    EXPECT_EQ(out[16], "Output Statistics");
    EXPECT_EQ(out[18], "OutOctetsLo      = " + std::to_string(0xE0007));
    EXPECT_EQ(out[26], "Histogram Bin Counts");
    EXPECT_EQ(out[33].rfind("1024toMax", 0), 0u) << out[33];

    // instant: the port's counters as they are, port + 1 in bits 9-5
    sim.ClearLogs();
    r = switchctl({"stats", "read", "port", "3", "instant"});
    // For port 3 the field holds 4, and 4 << 5 is 0x80. Because of the plus one, port 0 also
    // differs from a captured read, which leaves the field 0.
    expected.clear();
    for (int c : order)
        expected.push_back(static_cast<uint16_t>(0xCC00 | c | 0x80));
    EXPECT_EQ(opWords(), expected);
    EXPECT_EQ(lines(r.out)[2], "InGoodOctetsLo   = 99");

    sim.ClearLogs();
    r = switchctl({"stats", "clear", "port", "2"});
    EXPECT_EQ(r.out, "All Counters for port 2 have been cleared\n");
    r = switchctl({"stats", "clear", "all"});
    EXPECT_EQ(r.out, "All Counters of all ports have been cleared\n");
    r = switchctl({"stats", "other", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // One word for each of the two clears; the unknown operation "other" added none.
    EXPECT_EQ(opWords(), (std::vector<uint16_t>{0xAC02, 0x9C00}));
    EXPECT_EQ(sim.Reg(kG1, 0x1D) & 0x8000, 0);

    // a unit that stays busy: the hundredth read ends the wait
    sim.SetReadHook([](int device, int, int reg, uint16_t &value) {
        if (device == kG1 && reg == 0x1D)
            value |= 0x8000;
    });
    sim.ClearLogs();
    r = switchctl({"stats", "clear", "all"});
    EXPECT_EQ(r.out, "Timeout waiting for Stats Op Busy bit to clear before issuing OP\n");
    size_t reads = 0;
    for (const auto &a : sim.Accesses())
        reads += a.device == kG1 && a.reg == 0x1D && !a.write;
    EXPECT_EQ(reads, 100u);
    // Giving up means that the clear operation is not issued at all.
    EXPECT_TRUE(opWords().empty());
}

TEST_F(SwitchctlTest, AddressTableAndLinks)
{
    zeltest::MdioSim sim;
    startStandin();
    // The same address as in the commands, as bytes for the simulator's table key.
    const std::vector<uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto r = switchctl({"mac", "add", "00:11:22:33:44:55", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto atu = sim.Atu();
    ASSERT_EQ(atu.count(zeltest::MdioSim::MacKey(mac)), 1u);
    // The port vector has one bit per port, so port 2 is 4 and not 2.
    EXPECT_EQ(atu[zeltest::MdioSim::MacKey(mac)].portVector, 1u << 2);

    r = switchctl({"mac", "edit", "00:11:22:33:44:55", "e"});
    EXPECT_EQ(r.out, "");
    // The state letter is a hex digit.
    EXPECT_EQ(sim.Atu()[zeltest::MdioSim::MacKey(mac)].state, 0xE);

    // the stand-in answers the external port: 3
    r = switchctl({"atu", "dump"});
    EXPECT_NE(r.out.find("ATU Database Contents"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("port 2: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("port 3: 0  External\n"), std::string::npos) << r.out;
    // Without "dump" the entries themselves are not listed.
    r = switchctl({"atu"});
    EXPECT_EQ(r.out.find("ATU Database Contents"), std::string::npos) << r.out;

    r = switchctl({"mac", "remove", "00:11:22:33:44:55"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sim.Atu().empty());

    r = switchctl({"show", "link"});
    EXPECT_EQ(lines(r.out).size(), 5u) << r.out;

    // the log mask of PortMapSvc
    r = switchctl({"set", "loglevel", "x"}, "q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(" mask = f17\n", 0), 0u) << r.out;
    // 22 is the length of the closing line, newline included.
    EXPECT_EQ(r.out.substr(r.out.size() - 22), "Log Level not Changed\n");
}

} // namespace
