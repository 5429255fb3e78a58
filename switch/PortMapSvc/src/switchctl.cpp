// switchctl: one command per run on the Ethernet switch chip (registers,
// statistics, address table, link status, initialisation), to the port
// manager PortMapSvc (messages and its log mask) or on the DHCP server
// (configuration editor, disable marker, state). A command word is
// recognised by its first letters.
#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "switchchip/MarvellSwitch.h"
#include "switchchip/PollPause.h"
#include "switchctl/DhcpConfig.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns one command line into one action, in stages that pass a Plan along. selectCommand finds
// the command from its first letters, countOk and parseWords check the further words and fill the
// Plan, and carryOut then acts on it. The work goes straight to the chip through MarvellSwitch, as
// messages to PortMapSvc, or to the DHCP functions. The order matters, because parseWords indexes
// words that countOk has counted, and carryOut relies on the letters that parseWords let through.
// An error found in these checks prints usage text and ends the run with status 1 before the chip
// object is even made.
enum class Cmd { None, Read, Write, Dump, Stats, Init, Atu, Mac, TmServer, Show, Set, Unset, Whitelist, Tftp, Dhcp };

// One command's part of the usage text. PrintUsage also matches the first letter of name, so name
// has to begin with the letter that selectCommand tests.
struct Section {
    Cmd cmd;
    const char *name;
    const char *paragraph; // shown before the section in the full usage
    std::vector<const char *> lines;
};

// Syntax lines: the letters between braces select the word.
const std::vector<Section> &sections()
{
    // Built once on the first call and kept until exit, so the references and pointers handed out
    // stay valid. The order here is the order of the full usage text.
    static const std::vector<Section> s = {
        {Cmd::Read, "read",
         "Register commands read, write or dump the registers of a MAC port, a PHY or one of the two global "
         "register sets of the switch chip.",
         {"{r}ead {po}rt <portnum> <regnum> |", "{r}ead {ph}y <phynum> <regnum> |",
          "{r}ead {g}lobal <globalnum> <regnum> |"}},
        {Cmd::Write, "write", "write sets one register to a 16-bit value given in hex.",
         {"{wr}ite {po}rt <portnum> <regnum> <data> |", "{wr}ite {ph}y <phynum> <regnum> <data> |",
          "{wr}ite {g}lobal <globalnum> <regnum> <data> |"}},
        {Cmd::Dump, "dump", "dump shows every register of a port, a PHY or a global set; registers that are not "
                            "read are shown as ----.",
         {"{du}mp {po}rt <portnum> |", "{du}mp {ph}y <phynum> |", "{du}mp {g}lobal <globalnum> |"}},
        {Cmd::Stats, "stats",
         "stats clears the counters, captures a port's counters, or reads the captured counters of a port "
         "(with instant, the port's counters as they are now).",
         {"{st}ats {cl}ear {a}ll |", "{st}ats {cl}ear {p}ort <portnum> |", "{st}ats {ca}pture {p}ort <portnum> |",
          "{st}ats {r}ead {p}ort <portnum> [{i}nstant] |"}},
        {Cmd::Mac, "mac", "mac adds, removes or edits a static entry of the chip's address table.",
         {"{m}ac {a}dd <mac-addr> <portnum>|", "{m}ac {r}emove <mac-addr> |", "{m}ac {e}dit <mac-addr> <entry-state> |"}},
        {Cmd::Atu, "atu", "atu shows the address table's use per port; with dump, every entry as well.",
         {"{a}tu [{d}ump] |"}},
        {Cmd::TmServer, "tm_server",
         "tm_server makes the server's address a static address-table entry until the next reboot.",
         {"{tm}_server <ip-addr> |"}},
        {Cmd::Whitelist, "whitelist",
         "whitelist edits the file of IP addresses whose MAC addresses enter the address table at boot, or "
         "processes it now.",
         {"{wh}itelist {a}dd <ip-addr> |", "{wh}itelist {r}emove <ip-addr> |", "{wh}itelist {p}rocess |"}},
        {Cmd::Show, "show", "show asks for the link status, the IP address map or the port device list.",
         {"{sh}ow {l}ink |", "{sh}ow {i}pmap |", "{sh}ow {p}dl |"}},
        {Cmd::Set, "set",
         "set names the external port, the IP address (used after a reboot), the net mask, PortMapSvc's log "
         "level, or adds a port to the safeMultiPorts or openByDefault files.",
         {"{se}t {e}xternal <port> |", "{se}t {i}paddr <ip-addr> |", "{se}t {n}etmask <netmask> |",
          "{se}t {l}oglevel |", "{se}t {s}afeMultiPort <port> |", "{se}t {o}penByDefault <port> |"}},
        {Cmd::Unset, "unset", "unset removes a port from the safeMultiPorts or openByDefault files.",
         {"{u}nset {s}afeMultiPort <port> |", "{u}nset {o}penByDefault <port> |"}},
        {Cmd::Tftp, "tftpbootreset",
         "tftpbootreset resets the tftpboot environment of the device on a PHY so that it can boot by tftp.",
         {"{tf}tpbootreset <phy> |"}},
        {Cmd::Dhcp, "dhcp", "dhcp edits the DHCP server's configuration, disables or enables the server, or shows "
                            "its state.",
         {"{dh}cp {ed}it", "{dh}cp {d}isable", "{dh}cp {en}able", "{dh}cp {s}how"}},
        {Cmd::Init, "init", "init initialises the switch chip, as is done at boot.", {"{init}"}},
    };
    return s;
}

// Replaces each brace by the constant that switches highlighting on or off, so "{wr}ite" shows wr
// highlighted. Braces are therefore not available as literal text in a syntax line.
std::string render(const char *line)
{
    std::string out;
    for (const char *p = line; *p; ++p) {
        if (*p == '{')
            out += highlight;
        else if (*p == '}')
            out += plainText;
        else
            out += *p;
    }
    return out;
}

std::string progName;

// The usage text: one command's section, every section of commands that
// begin with letter, or (Cmd::None, letter 0) all with their paragraphs.
void PrintUsage(const std::string &message, Cmd cmd, char letter = 0)
{
    if (!message.empty())
        printf("%s\n", message.c_str());
    printf("Usage: %s\n{\n", progName.c_str());
    bool full = cmd == Cmd::None && letter == 0;
    for (const Section &s : sections()) {
        // With Cmd::None and 'd' the sections dump and dhcp pass; with a command given, only its
        // own does.
        if (!full && s.cmd != cmd && !(cmd == Cmd::None && s.name[0] == letter))
            continue;
        if (full)
            printf("%s\n\n", s.paragraph);
        for (const char *l : s.lines)
            printf("\t%s\n", render(l).c_str());
        if (full)
            printf("\n");
        // The notes on arguments follow stats because it ends the group of read, write, dump and
        // stats; moving that section in the table moves the notes too.
        if (full && s.cmd == Cmd::Stats)
            printf("All of the above commands use arguments where:\n"
                   "\t<portnum> ranges from 0 to 6 and represents a MAC port.\n"
                   "\t<phynum> ranges from 0 to 4 and represents a port with an internal PHY.\n"
                   "\t<globalnum> is either 1 or 2.\n"
                   "\t<regnum> ranges from 0 to 1f specified in hex.\n\n");
    }
    printf("}\n");
}

std::string hl(const std::string &w)
{
    return highlight + w + plainText;
}

const char *nameOf(Cmd c)
{
    for (const Section &s : sections())
        if (s.cmd == c)
            return s.name;
    return "";
}

// An argument error of command c: its text and the command's usage.
int argError(Cmd c, const std::string &text)
{
    PrintUsage(text, c);
    return 1;
}

// A position past the end gives '\0', which matches no command letter, so callers can test a
// second letter without checking the length first.
char letter(const std::string &w, size_t i)
{
    return i < w.size() ? w[i] : '\0';
}

// Reads the leading number only: "3x" gives 3, and text without one gives 0.
long decimal(const std::string &w)
{
    return strtol(w.c_str(), nullptr, 10);
}

// Hexadecimal into an int; out of range gives -1 (refused by the driver).
int hex(const std::string &w)
{
    unsigned long v = strtoul(w.c_str(), nullptr, 16);
    return v > 0x7FFFFFFFul ? -1 : static_cast<int>(v);
}

// Dotted IPv4 text into a host-order number.
bool parseIp(const std::string &w, uint32_t &ip)
{
    // Octets 1, 2, 3 and 4 give 0x01020304. ip is written only on success, so a refused text
    // leaves it as it was.
    in_addr a{};
    if (inet_pton(AF_INET, w.c_str(), &a) != 1)
        return false;
    ip = ntohl(a.s_addr);
    return true;
}

// A mask must be ones followed by zeros, so its inverse must be a run of low ones, for which
// inverse & (inverse + 1) is 0. 0xFFFFFF00 passes with 0xFF & 0x100 = 0; 0xFF00FF00 leaves
// 0x00FF0000 and is refused, as are all zeros and all ones.
bool validNetmask(uint32_t m)
{
    uint32_t inv = ~m;
    return m != 0 && inv != 0 && (inv & (inv + 1)) == 0;
}

// Takes six fields of one or two hex digits, so leading zeros may be left out. mac can hold some
// bytes after a refusal, so it counts only when true is returned.
bool parseMac(const std::string &w, MarvellSwitch::MacAddr &mac)
{
    mac.clear();
    std::istringstream in(w);
    std::string field;
    while (std::getline(in, field, ':')) {
        if (field.empty() || field.size() > 2 || field.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        mac.push_back(static_cast<uint8_t>(strtoul(field.c_str(), nullptr, 16)));
    }
    // getline yields no empty field after a final colon, so that case needs its own test; six
    // fields also mean that w is not empty when back() is called.
    return mac.size() == 6 && w.back() != ':';
}

std::string hexText(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

const std::string &codeName(MS_ReturnCode rc)
{
    return ReturnCodeName(rc);
}

// What a command carries out once its words are checked.
struct Plan {
    Cmd cmd = Cmd::None;
    std::vector<std::string> w; // further words
    char device = 0;            // 'o' port, 'h' PHY, 'g' global
    // Device number as typed, so 1 or 2 for a global set; for tftpbootreset it is the PHY.
    int number = 0;
    int reg = 0;
    int data = 0;
    // Letter of the suboperation, with a meaning that depends on cmd: 'a' clears all counters
    // under stats but adds an entry under mac.
    char op = 0;
    int port = 0;
    bool instant = false;
    // Host byte order; set netmask keeps its mask here as well.
    uint32_t ip = 0;
    MarvellSwitch::MacAddr mac;
    bool showEntries = false;
};

constexpr int kStatsOp = 0x1D;
constexpr uint16_t kStatsBusy = 0x8000;

// Waits for the statistics unit: false (and printed why) on a failing read
// or after the hundredth read.
bool statsWait(MarvellSwitch &chip, const char *phase)
{
    // phase completes the messages, telling whether the trouble came before or after the operation
    // was written. At most 99 pauses of 1 ms are made.
    for (int i = 1; i <= 100; ++i) {
        uint16_t v = 0;
        MS_ReturnCode rc = chip.ReadGlobalReg(0, kStatsOp, v);
        if (rc != MS_SUCCESS) {
            printf("Error waiting for Stats Op Busy bit to clear %s : %s\n", phase, codeName(rc).c_str());
            return false;
        }
        if (i == 100)
            break;
        if (!(v & kStatsBusy))
            return true;
        switchchip::PollPause(std::chrono::milliseconds(1));
    }
    printf("Timeout waiting for Stats Op Busy bit to clear %s\n", phase);
    return false;
}

// Wait, write the operation, wait.
bool statsOperation(MarvellSwitch &chip, uint16_t word, const std::string &failText)
{
    // A new operation may be written only to an idle unit. The unit is waited for afterwards too,
    // so true means that results can be read or reported.
    if (!statsWait(chip, "before issuing OP"))
        return false;
    MS_ReturnCode rc = chip.WriteGlobalReg(0, kStatsOp, word);
    if (rc != MS_SUCCESS) {
        printf("%s : %s\n", failText.c_str(), codeName(rc).c_str());
        return false;
    }
    return statsWait(chip, "after issuing OP");
}

void statsRead(MarvellSwitch &chip, int port, bool instant)
{
    struct Group {
        const char *title;
        const char *rule;
        std::vector<int> counters;
    };
    // The numbers are both the low bits of the read operation and keys of statsTypeStringMap, so
    // each needs a name there. Their order is the printing order: 19 comes before 18, and 3 stands
    // among the output counters.
    const Group groups[] = {
        {"Input Statistics", "================", {0, 1, 2, 4, 6, 7, 22, 24, 25, 26, 27, 28, 29}},
        {"Output Statistics", "=================", {14, 15, 16, 19, 18, 21, 3}},
        {"Histogram Bin Counts", "====================", {8, 9, 10, 11, 12, 13}},
    };
    bool first = true;
    for (const Group &g : groups) {
        if (!first)
            printf("\n");
        first = false;
        printf("%s\n%s\n", g.title, g.rule);
        for (int c : g.counters) {
            // Stays 0 when a step fails, so the counter's line is still printed after the error
            // and the loop goes on with the next one.
            uint32_t value = 0;
            // Without instant the port bits stay 0, which selects the captured counters; otherwise
            // port + 1 goes in from bit 5, so that port 0 differs from that case. Port 2 with
            // counter 14 gives 0xCC00 | 0x60 | 0x0E = 0xCC6E.
            uint16_t word = static_cast<uint16_t>(0xCC00 | c | (instant ? (port + 1) << 5 : 0));
            if (statsOperation(chip, word, "Failed to write capture port " + std::to_string(port) + " counters command")) {
                uint16_t hi = 0, lo = 0;
                MS_ReturnCode rc = chip.ReadGlobalReg(0, 0x1E, hi);
                if (rc != MS_SUCCESS) {
                    printf("Failed to read upper bits of Stats counter : %s\n", codeName(rc).c_str());
                } else if ((rc = chip.ReadGlobalReg(0, 0x1F, lo)) != MS_SUCCESS) {
                    printf("Failed to read lower bits of Stats counter : %s\n", codeName(rc).c_str());
                } else {
                    // Upper half 0x0001 and lower half 0x0002 make 0x00010002, printed as 65538.
                    value = static_cast<uint32_t>(hi) << 16 | lo;
                }
            }
            printf("%s = %u\n", statsTypeStringMap.at(static_cast<StatsType>(c)).c_str(), value);
        }
    }
}

// A failed send is only printed; the run goes on and the exit status stays 0.
void sendOrSay(IPC_MessageQueue &portMap, const ZelMsgBase &msg, const std::string &failText)
{
    if (!portMap.SendMsg(msg, SEND_NONE))
        printf("%s\n", failText.c_str());
}

std::string ipcText(IpcMsgType t)
{
    return IpcMsgText(MsgType(t));
}

// The read call of the plan's device (global number 1 or 2).
MS_ReturnCode readDevice(MarvellSwitch &chip, const Plan &p, int reg, uint16_t &v)
{
    // The driver numbers the global sets from 0, the command line from 1.
    if (p.device == 'g')
        return chip.ReadGlobalReg(p.number - 1, reg, v);
    if (p.device == 'o')
        return chip.ReadPortReg(p.number, reg, v);
    return chip.ReadPhyReg(p.number, reg, v);
}

void dump(MarvellSwitch &chip, const Plan &p)
{
    // Bit r set means that register r is read; a clear bit prints dashes and leaves the chip
    // alone.
    uint32_t mask;
    const char *title;
    if (p.device == 'g') {
        // Set 1 is read in full; set 2 leaves out registers 10-13, 1c, 1e and 1f, in hex.
        mask = p.number == 1 ? 0xFFFFFFFFu : 0x2FF0FFFFu;
        title = "global ";
    } else if (p.device == 'o') {
        // Leaves out registers 14, 15, 17, 1a and 1c-1f.
        mask = 0x0B4FFFFFu;
        title = "port ";
    } else {
        // Leaves out registers 0b-0e and 1d-1f.
        mask = 0x1FFF87FFu;
        title = "PHY ";
    }
    printf("%s%s register dump:\n", title, p.w[1].c_str());
    for (int r = 0; r < 32; ++r) {
        printf("    %02x: ", r);
        if (!(mask & (1u << r))) {
            printf("----\n");
            continue;
        }
        uint16_t v = 0;
        MS_ReturnCode rc = readDevice(chip, p, r, v);
        if (rc == MS_SUCCESS)
            printf("%04x\n", v);
        else
            printf("%s\n", codeName(rc).c_str());
    }
}

void readWrite(MarvellSwitch &chip, const Plan &p)
{
    // The line starts with the words as typed and is finished by the result, so each path below
    // has to end it with a newline.
    printf("%s %s reg %02x", p.w[0].c_str(), p.w[1].c_str(), p.reg);
    MS_ReturnCode rc;
    if (p.cmd == Cmd::Read) {
        uint16_t v = 0;
        rc = readDevice(chip, p, p.reg, v);
        if (rc == MS_SUCCESS)
            printf(" = %04x\n", v);
        else
            printf(" read ERROR %s\n", codeName(rc).c_str());
        return;
    }
    uint16_t d = static_cast<uint16_t>(p.data);
    if (p.device == 'g')
        rc = chip.WriteGlobalReg(p.number - 1, p.reg, d);
    else if (p.device == 'o')
        rc = chip.WritePortReg(p.number, p.reg, d);
    else
        rc = chip.WritePhyReg(p.number, p.reg, d);
    if (rc == MS_SUCCESS)
        printf(" write success\n");
    else
        printf(" write ERROR %s\n", codeName(rc).c_str());
}

void carryOut(const Plan &p)
{
    // Chip object and message queue are made for every command, even for dhcp, which uses neither.
    MarvellSwitch chip(17);
    IPC_MessageQueue portMap("PortMapSvc", true);
    fflush(stdout);
    switch (p.cmd) {
    case Cmd::Read:
    case Cmd::Write:
        readWrite(chip, p);
        break;
    case Cmd::Dump:
        dump(chip, p);
        break;
    case Cmd::Stats:
        // The letters come from parseWords: a clears all, p clears one port, c captures and r
        // reads. For a single port its number fills the low bits: port 3 gives 0xAC03 to clear and
        // 0xDC03 to capture.
        if (p.op == 'a') {
            if (statsOperation(chip, 0x9C00, "Failed to write clear all counters for all ports command"))
                printf("All Counters of all ports have been cleared\n");
        } else if (p.op == 'p') {
            if (statsOperation(chip, static_cast<uint16_t>(0xAC00 | p.port),
                               "Failed to write clear port " + std::to_string(p.port) + " counters command"))
                printf("All Counters for port %d have been cleared\n", p.port);
        } else if (p.op == 'c') {
            if (statsOperation(chip, static_cast<uint16_t>(0xDC00 | p.port),
                               "Failed to write capture port " + std::to_string(p.port) + " counters command"))
                printf("Counters for port %d have been captured\n", p.port);
        } else if (p.op == 'r') {
            statsRead(chip, p.port, p.instant);
        }
        break;
    case Cmd::Init:
        chip.InitSwitch();
        break;
    case Cmd::Atu: {
        // PortMapSvc is asked for the external port so that the dump can mark it. The answer is
        // read out of req itself, with a timeout of three seconds; without an answer -1 is passed,
        // which equals no port, so no line is marked.
        ZelMsgBase req(MsgType(IpcMsgType::EXTERNAL_PORT_REQ));
        timespec timeout{3, 0};
        int external = portMap.Request(req, &timeout) > 0 ? ZelMsgPayloadInt(req, 0) : -1;
        fflush(stdout);
        chip.DumpAtuDatabase(p.showEntries, external);
        break;
    }
    case Cmd::Mac: {
        MS_ReturnCode rc;
        if (p.op == 'a') {
            rc = chip.ATU_AddStaticEntry(p.mac, p.port);
            if (rc != MS_SUCCESS)
                printf("Error attempting to add MAC to ATU database: %s\n", codeName(rc).c_str());
        } else if (p.op == 'r') {
            rc = chip.ATU_RemoveEntry(p.mac);
            if (rc != MS_SUCCESS)
                printf("Error attempting to remove MAC from ATU database: %s\n", codeName(rc).c_str());
        } else {
            // Only 'e' is left here. A MAC without an entry prints no error, because ATU_EditEntry
            // logs it and returns MS_SUCCESS.
            rc = chip.ATU_EditEntry(p.mac, static_cast<uint16_t>(p.data));
            if (rc != MS_SUCCESS)
                printf("Error editing the entry state for MAC: %s\n", codeName(rc).c_str());
        }
        break;
    }
    case Cmd::TmServer:
        // The cast keeps all 32 bits, so an address with the top bit set becomes a negative number
        // with an unchanged bit pattern.
        sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::TM_SERVER_NOTIFY), static_cast<int32_t>(p.ip)),
                  "Error sending TM Server IP address to PortMapSvc process");
        break;
    case Cmd::Show:
        // Link status is fetched through the chip driver and printed here for ports 0-4; the other
        // two options only send a request, and a successful send prints nothing.
        if (p.op == 'l') {
            for (int port = 0; port < 5; ++port) {
                std::ostringstream line;
                chip.DisplayPortLinkStatus(port, line);
                printf("%s\n", line.str().c_str());
            }
        } else if (p.op == 'i') {
            sendOrSay(portMap, ZelMsgBase(MsgType(IpcMsgType::DUMP_IP_ADDRESS_MAP)),
                      "Error sending DUMP_IPADDR_MAP to PortMapSvc process");
        } else {
            sendOrSay(portMap, ZelMsgBase(MsgType(IpcMsgType::SHOW_PORT_DEVICE_LIST)),
                      "Error sending SHOW_DEVICE_LIST to PortMapSvc process");
        }
        break;
    case Cmd::Set:
        // parseWords admits e, i, n, l, s and o only, so default stands for 'o'; a new option
        // needs its own case above it.
        switch (p.op) {
        case 'e':
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::EXTERNAL_PORT_SET), p.port),
                      "Error sending EXTERNAL_PORT_SET to PortMapSvc process");
            break;
        case 'i':
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::SET_POEHUB_IP_ADDRESS), static_cast<int32_t>(p.ip)),
                      "Error sending " + ipcText(IpcMsgType::SET_POEHUB_IP_ADDRESS) + " : " + hexText(p.ip));
            break;
        case 'n':
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::SET_SUBNET_MASK), static_cast<int32_t>(p.ip)),
                      "Error sending " + ipcText(IpcMsgType::SET_SUBNET_MASK) + " : " + hexText(p.ip));
            break;
        case 'l':
            printf("%s\n", HandleLogLevel("PortMapSvc") ? "Log Level Changed" : "Log Level not Changed");
            break;
        case 's':
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::SET_SAFE_MULTI_PORT), p.port),
                      "Error sending SET_SAFE_MULTI_PORT to PortMapSvc process");
            break;
        default:
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::SET_OPEN_BY_DEFAULT), p.port),
                      "Error sending SET_OPEN_BY_DEFAULT to PortMapSvc process");
            break;
        }
        break;
    case Cmd::Unset:
        if (p.op == 's')
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::UNSET_SAFE_MULTI_PORT), p.port),
                      "Error sending UNSET_SAFE_MULTI_PORT to PortMapSvc process");
        else
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::UNSET_OPEN_BY_DEFAULT), p.port),
                      "Error sending UNSET_OPEN_BY_DEFAULT to PortMapSvc process");
        break;
    case Cmd::Whitelist:
        if (p.op == 'a')
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::ADD_WHITELIST_ENTRY), static_cast<int32_t>(p.ip)),
                      "Error sending " + ipcText(IpcMsgType::ADD_WHITELIST_ENTRY));
        else if (p.op == 'r')
            sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::REMOVE_WHITELIST_ENTRY), static_cast<int32_t>(p.ip)),
                      "Error sending " + ipcText(IpcMsgType::REMOVE_WHITELIST_ENTRY));
        else if (p.op == 'p')
            sendOrSay(portMap, ZelMsgBase(MsgType(IpcMsgType::PROCESS_WHITELIST)),
                      "Error sending " + ipcText(IpcMsgType::PROCESS_WHITELIST));
        break;
    case Cmd::Tftp:
        sendOrSay(portMap, ZelMsgInt(MsgType(IpcMsgType::RESET_TFTPBOOT_ENV), p.number),
                  "Error sending << " + ipcText(IpcMsgType::RESET_TFTPBOOT_ENV) + " for Port " +
                      std::to_string(p.number));
        break;
    case Cmd::Dhcp:
        if (p.op == 'e') {
            // Loading comes first, so that Edit starts from what the file holds.
            DhcpConfig config;
            config.LoadFile(std::cout);
            config.Edit(std::cin, std::cout);
            std::cout.flush();
        } else if (p.op == 'n') {
            DhcpEnable(std::cout);
        } else if (p.op == 'd') {
            DhcpDisable();
        } else {
            DhcpShow(std::cout);
        }
        std::cout.flush();
        break;
    case Cmd::None:
        break;
    }
    fflush(stdout);
}

// Picks the command of word; on failure prints why and returns Cmd::None.
Cmd selectCommand(const std::string &word)
{
    char a = letter(word, 0), b = letter(word, 1);
    // For first letters shared by several commands. A word of one letter is ambiguous, and a
    // second letter that fits none is invalid; both show the sections of the first letter. So "s"
    // and "sx" each list stats, show and set, while "st" gives Cmd::Stats.
    auto pick = [&](std::initializer_list<std::pair<char, Cmd>> options) {
        if (b == '\0') {
            PrintUsage("Ambiguous command specified", Cmd::None, a);
            return Cmd::None;
        }
        for (const auto &o : options)
            if (o.first == b)
                return o.second;
        PrintUsage("Invalid command syntax", Cmd::None, a);
        return Cmd::None;
    };
    switch (a) {
    case 'r':
        // The rest of the word is not looked at, so any word beginning with r means read. The same
        // holds for a, m and u below.
        return Cmd::Read;
    case 'w':
        return pick({{'r', Cmd::Write}, {'h', Cmd::Whitelist}});
    case 'd':
        return pick({{'u', Cmd::Dump}, {'h', Cmd::Dhcp}});
    case 's':
        return pick({{'t', Cmd::Stats}, {'h', Cmd::Show}, {'e', Cmd::Set}});
    case 't':
        return pick({{'m', Cmd::TmServer}, {'f', Cmd::Tftp}});
    case 'i':
        // Needs all four letters: "ini" ends at the full usage below, while "initialise" is
        // accepted.
        if (word.compare(0, 4, "init") == 0)
            return Cmd::Init;
        break;
    case 'a':
        return Cmd::Atu;
    case 'm':
        return Cmd::Mac;
    case 'u':
        return Cmd::Unset;
    default:
        break;
    }
    PrintUsage("unsupported operation requested", Cmd::None);
    return Cmd::None;
}

// n counts the words after the command. These limits are what lets parseWords index w, so a case
// that reads w[1] there without a test needs at least 2 here. Where the number depends on the
// suboperation, as in stats, mac and whitelist, only the common bounds are set here and parseWords
// tests the rest.
bool countOk(Cmd c, size_t n)
{
    switch (c) {
    case Cmd::Read:
        return n == 3;
    case Cmd::Write:
        return n == 4;
    case Cmd::Dump:
    case Cmd::Set:
    case Cmd::Unset:
        return n == 2;
    case Cmd::Stats:
        return n >= 2 && n <= 4;
    case Cmd::Mac:
        return n >= 2;
    case Cmd::TmServer:
    case Cmd::Show:
    case Cmd::Tftp:
    case Cmd::Dhcp:
        return n == 1;
    case Cmd::Whitelist:
        return n >= 1;
    default:
        return true;
    }
}

std::string countText(Cmd c)
{
    std::string w = hl(nameOf(c));
    switch (c) {
    case Cmd::Mac:
        return w + " operations should have at least 2 arguments";
    case Cmd::TmServer:
        return w + " operation should have one argument";
    case Cmd::Tftp:
        return w + " operation takes a single argument";
    case Cmd::Unset:
        return w + " takes two arguments";
    default:
        return "Invalid " + w + " syntax";
    }
}

// Checks the further words into p; 0, or the exit status of an error.
int parseWords(Plan &p)
{
    const std::vector<std::string> &w = p.w;
    const Cmd c = p.cmd;
    // Shared by the commands that take an address: stores it in p.ip and gives 0, or prints the
    // error and gives 1, so a case can return its result directly.
    auto ip = [&](const std::string &text) {
        if (parseIp(text, p.ip))
            return 0;
        return argError(c, "Invalid IP address specified: " + text);
    };
    switch (c) {
    case Cmd::Read:
    case Cmd::Write:
    case Cmd::Dump: {
        // Port and PHY both begin with p, so they need a second letter and a bare p is refused; g
        // alone is enough for global.
        char d0 = letter(w[0], 0), d1 = letter(w[0], 1);
        p.number = static_cast<int>(decimal(w[1]));
        if (d0 == 'p' && d1 == 'o') {
            p.device = 'o';
            if (p.number < 0 || p.number > 6)
                return argError(c, "bad port number specified");
        } else if (d0 == 'p' && d1 == 'h') {
            p.device = 'h';
            if (p.number < 0 || p.number > 4)
                return argError(c, "bad PHY number specified");
        } else if (d0 == 'g') {
            p.device = 'g';
            if (p.number != 1 && p.number != 2)
                return argError(c, "bad global port number specified");
        } else {
            return argError(c, "Invalid device requested");
        }
        // dump has no register word; for read and write w[2] exists because countOk asks for 3 or
        // 4 words.
        if (c != Cmd::Dump)
            p.reg = hex(w[2]);
        if (c == Cmd::Write)
            p.data = hex(w[3]);
        return 0;
    }
    case Cmd::Stats: {
        char o0 = letter(w[0], 0), o1 = letter(w[0], 1);
        // countOk cannot settle the number of words, since "clear all" has two and the operations
        // on a port need a third; needsPort asks for that one below.
        bool needsPort = false;
        if (o0 == 'c' && o1 == 'l') {
            char what = letter(w[1], 0);
            if (what == 'a') {
                p.op = 'a';
            } else if (what == 'p') {
                p.op = 'p';
                needsPort = true;
            }
        } else if (o0 == 'c' && o1 == 'a') {
            p.op = 'c';
            needsPort = true;
        } else if (o0 == 'r') {
            p.op = 'r';
            needsPort = true;
            // The fourth word needs only its i; without it the captured counters are read.
            p.instant = w.size() == 4 && letter(w[3], 0) == 'i';
        }
        if (needsPort) {
            if (w.size() < 3)
                return argError(c, "bad stats operation syntax");
            // Checked as long before it is narrowed, so that a huge number cannot turn into one
            // from 0 to 6.
            long port = decimal(w[2]);
            if (port < 0 || port > 6)
                return argError(c, "bad port number specified");
            p.port = static_cast<int>(port);
        }
        return 0;
    }
    case Cmd::Mac: {
        p.op = letter(w[0], 0);
        if (p.op != 'a' && p.op != 'r' && p.op != 'e')
            return argError(c, "bad MAC operation specified");
        if (!parseMac(w[1], p.mac))
            return argError(c, "Invalid MAC address specified: " + w[1]);
        if (p.op == 'a') {
            if (w.size() < 3)
                return argError(c, "No port number specified");
            long port = decimal(w[2]);
            if (port < 0 || port > 6)
                return argError(c, "Invalid port number");
            p.port = static_cast<int>(port);
        } else if (p.op == 'e') {
            if (w.size() < 3)
                return argError(c, "No entry state specified");
            // The state is in hex, so e gives 14, which the driver uses as its static state; f is
            // refused, and so is an overflowing text, which arrives as -1. State 0 makes the edit
            // a purge.
            p.data = hex(w[2]);
            if (p.data < 0 || p.data > 14)
                return argError(c, "Invalid entry state specified");
        }
        return 0;
    }
    case Cmd::Atu:
        // Entries are listed just for a single word beginning with d; otherwise only the counts
        // per port are shown.
        p.showEntries = w.size() == 1 && letter(w[0], 0) == 'd';
        return 0;
    case Cmd::TmServer:
        return ip(w[0]);
    case Cmd::Show:
        p.op = letter(w[0], 0);
        if (p.op != 'l' && p.op != 'i' && p.op != 'p')
            return argError(c, "Invalid show option");
        return 0;
    case Cmd::Set:
        p.op = letter(w[0], 0);
        switch (p.op) {
        case 'e':
        case 's':
        case 'o':
            p.port = static_cast<int>(decimal(w[1]));
            return 0;
        case 'i':
            return ip(w[1]);
        // The mask travels in p.ip like an address and must also pass validNetmask.
        case 'n':
            if (!parseIp(w[1], p.ip) || !validNetmask(p.ip))
                return argError(c, "Invalid subnet mask value");
            return 0;
        case 'l':
            return 0;
        default:
            return argError(c, "Invalid set option");
        }
    case Cmd::Unset:
        p.op = letter(w[0], 0);
        if (p.op != 's' && p.op != 'o')
            return argError(c, "Invalid unset option");
        p.port = static_cast<int>(decimal(w[1]));
        return 0;
    case Cmd::Whitelist:
        p.op = letter(w[0], 0);
        // process takes no address, so the second word is required only for add and remove, and
        // countOk asks for just one.
        if (p.op == 'a' || p.op == 'r') {
            if (w.size() < 2)
                return argError(c, std::string("whitelist ") + (p.op == 'a' ? "add" : "remove") +
                                       " command needs an IP address");
            return ip(w[1]);
        }
        return 0;
    case Cmd::Tftp:
        p.number = static_cast<int>(decimal(w[0]));
        if (p.number < 0 || p.number > 4)
            return argError(c, "bad PHY number specified");
        return 0;
    case Cmd::Dhcp: {
        // edit and enable share their first letter and need the second, ed or en; enable is stored
        // as 'n' to keep the two apart.
        char o0 = letter(w[0], 0), o1 = letter(w[0], 1);
        if (o0 == 'e' && o1 == 'd')
            p.op = 'e';
        else if (o0 == 'e' && o1 == 'n')
            p.op = 'n';
        else if (o0 == 'd')
            p.op = 'd';
        else if (o0 == 's')
            p.op = 's';
        else
            return argError(c, "Invalid " + hl("dhcp") + " syntax");
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    progName = argv[0];
    LogClient::Instance()->ProcessName("switchctl");
    if (argc < 2) {
        PrintUsage("No command argument", Cmd::None);
        return 1;
    }
    Plan p;
    p.cmd = selectCommand(argv[1]);
    if (p.cmd == Cmd::None)
        return 1;
    p.w.assign(argv + 2, argv + argc);
    if (!countOk(p.cmd, p.w.size()))
        return argError(p.cmd, countText(p.cmd));
    if (int rc = parseWords(p))
        return rc;
    // From here on failures are printed, not returned: the status is 1 for a command line refused
    // above and 0 once carryOut has returned.
    carryOut(p);
    return 0;
}
