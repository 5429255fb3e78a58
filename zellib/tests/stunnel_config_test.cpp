// The stunnel configuration file byte for byte: the base's whole-file build,
// the switch's per-backend read, update and write, the server check lines of
// client services, the reader's errors, and the file writer (temporary name
// and rename, append, failures).
#include "log_capture.h"

#include "zellib/LogClient.h"
#include "zellib/StunnelConfig.h"

#include "zeltest/temp_root.h"

#include <ctype.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Entries = StunnelConfig::EntryList;
using Host = StunnelConfig::Host;

// What each newly built file starts with. The foreground line follows it; save() then goes
// straight on to the sections, while saveBaseConfig() and writeConfigFile() put an empty line in
// between.
const std::string kHead = "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n\npid = /run/stunnel.pid\n";
const char kPath[] = "/etc/stunnel/stunnel.conf";

// File access in memory: what was written last, and what a read returns.
class MemoryWriter final : public StunnelConfig::FileWriterIF {
public:
    // Stores the content even when writeResult is false, so a simulated failure changes only what
    // the caller is told. Each write replaces the text, as replacing the real file would.
    bool DoWrite(const std::string &path, const std::string &content) override
    {
        paths.push_back(path);
        text = content;
        ++writes;
        return writeResult;
    }
    // Runs the real parser over the text written last, so a write followed by a read is a full
    // round trip without a disk. A test can also set text by hand to play an existing file.
    bool DoRead(const std::string &path, Entries &entries) override
    {
        paths.push_back(path);
        std::istringstream in(text);
        return StunnelConfig::ReadEntries(in, entries);
    }
    std::string text;
    // Reads and writes both add to this list, so a test that expects a single path also shows that
    // nothing was read on the way.
    std::vector<std::string> paths;
    int writes = 0;
    bool writeResult = true;
};

const std::string kSystemCa = "/etc/ssl/certs/ca-certificates.crt";

// The check lines of a client service against the system bundle.
std::string ByIp(const std::string &address)
{
    // Each check line ends with its own newline, so the result can be placed directly after a
    // connect line. Section() adds the empty line that closes a section.
    return "verifyChain = yes\nCAfile = " + kSystemCa + "\ncheckIP = " + address + "\n";
}
std::string ByName(const std::string &name)
{
    return "verifyChain = yes\nCAfile = " + kSystemCa + "\ncheckHost = " + name + "\n";
}

// A section as the switch writes it, the connect host checked.
std::string Section(const std::string &name, const std::string &accept, const std::string &connect,
                    const std::string &check)
{
    return "[" + name + "]\nclient = yes\naccept = " + accept + "\nconnect = " + connect + "\n" + check + "\n";
}
std::string Section(const std::string &name, const std::string &accept, const std::string &connect)
{
    const std::string host = connect.substr(0, connect.find(':'));
    return Section(name, accept, connect, isdigit(static_cast<unsigned char>(host[0])) ? ByIp(host) : ByName(host));
}

// One backend change as the switch's manager makes it.
void SetBackend(StunnelConfig &cfg, int backend, int counter, const std::string &peer, const std::string &upload,
                const std::string &http)
{
    // The change is a read, an update in memory and a write of the whole list. The read must come
    // first: the write puts out only what the list holds, so the other backend's services would be
    // lost without it.
    Entries entries;
    EXPECT_TRUE(cfg.readCurrentConfig(entries));
    // The counter goes into the name passed in but not into the file: backend 1 with counter 3
    // gives "1-3", and the section is still written as BS1-1. The backend number decides which
    // entry is changed.
    const std::string suffix = std::to_string(backend) + "-" + std::to_string(counter);
    cfg.updateProtocol(entries, "uploadprotocolBS" + suffix, StunnelConfig::Client, Host("", upload),
                       Host(peer, upload));
    cfg.updateProtocol(entries, "httpdataBS" + suffix, StunnelConfig::Client, Host("", http), Host(peer, http));
    EXPECT_TRUE(cfg.writeConfigFile(entries));
}

TEST(StunnelConfig, BaseFileHoldsItsTwoSections)
{
    zeltest::TempRoot root;
    // Writing any file creates the directory /etc/stunnel in the temporary root. The save needs
    // it, since it fails when the directory does not exist.
    root.write("/etc/stunnel/old", "");
    StunnelConfig cfg;
    EXPECT_EQ(cfg.getForeground(), StunnelConfig::No);
    cfg.addProtocol("uploadprotocol", StunnelConfig::Client, Host("5002"), Host("10.0.0.5", "5002"));
    cfg.addProtocol("httpdata", StunnelConfig::Client, Host("5080"), Host("10.0.0.5", "80"));
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(root.read(kPath), kHead + "foreground = no\n"
                                        "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5002\n"
                                        "connect = 10.0.0.5:5002\n"
                                        "verifyChain = yes\n"
                                        "CAfile = /etc/ssl/certs/ca-certificates.crt\n"
                                        "checkIP = 10.0.0.5\n\n"
                                        "[httpdata]\nclient = yes\naccept = 127.0.0.1:5080\n"
                                        "connect = 10.0.0.5:80\n"
                                        "verifyChain = yes\n"
                                        "CAfile = /etc/ssl/certs/ca-certificates.crt\n"
                                        "checkIP = 10.0.0.5\n\n");
}

TEST(StunnelConfig, ForegroundAndProtoLines)
{
    struct Row {
        int foreground;
        int proto;
        const char *lines;
        bool checked; // a client: its server checked
    };
    // The last two rows cast numbers outside the enumerations: a proto of 7 is written as "client
    // = no" and gets no check, and a foreground of 9 falls back to "no".
    static const Row kRows[] = {
        {StunnelConfig::No, StunnelConfig::Client, "foreground = no\n[s]\nclient = yes\n", true},
        {StunnelConfig::Yes, StunnelConfig::Server, "foreground = yes\n[s]\nclient = no\n", false},
        {StunnelConfig::Quiet, 7, "foreground = quiet\n[s]\nclient = no\n", false},
        {9, 0, "foreground = no\n[s]\nclient = no\n", false},
    };
    for (const auto &row : kRows) {
        auto mem = std::make_shared<MemoryWriter>();
        StunnelConfig cfg(StunnelConfig::Yes, mem);
        cfg.setForeground(static_cast<StunnelConfig::Foreground>(row.foreground));
        cfg.addProtocol("s", static_cast<StunnelConfig::Proto>(row.proto), Host("", "1"), Host("2"));
        ASSERT_TRUE(cfg.save());
        const std::string check = row.checked ? ByIp("127.0.0.1") : "";
        EXPECT_EQ(mem->text, kHead + row.lines + "accept = 1\nconnect = 127.0.0.1:2\n" + check + "\n");
        // A single path means that save() wrote once and did not read the file before.
        EXPECT_EQ(mem->paths, std::vector<std::string>{kPath});
    }
}

TEST(StunnelConfig, SwitchKeepsBothBackends)
{
    zeltest::TempRoot root;
    // A section left over from an earlier run. saveBaseConfig() must remove it, or backend 2 would
    // seem to be set up before its first SetBackend call.
    root.write("/etc/stunnel/stunnel.conf", "; an earlier run\n" + Section("uploadprotocolBS2-1", "1", "x:1"));
    auto writer = std::make_shared<StunnelConfig::NormalFileWriter>();
    StunnelConfig cfg(StunnelConfig::Quiet, writer);
    ASSERT_TRUE(cfg.saveBaseConfig());
    const std::string base = kHead + "foreground = quiet\n\n";
    EXPECT_EQ(root.read(kPath), base);

    SetBackend(cfg, 1, 1, "169.254.1.10", "5002", "5080");
    // The upload service comes before the HTTP service because SetBackend updates it first. New
    // services go to the end of the list, and the file follows the order of the list.
    const std::string one = Section("uploadprotocolBS1-1", "5002", "169.254.1.10:5002") +
                            Section("httpdataBS1-1", "5080", "169.254.1.10:5080");
    EXPECT_EQ(root.read(kPath), base + one);

    SetBackend(cfg, 2, 2, "169.254.1.20", "6002", "6080");
    const std::string two = Section("uploadprotocolBS2-1", "6002", "169.254.1.20:6002") +
                            Section("httpdataBS2-1", "6080", "169.254.1.20:6080");
    EXPECT_EQ(root.read(kPath), base + one + two);

    // backend 1 again: its sections change in place, backend 2's stay
    SetBackend(cfg, 1, 3, "169.254.1.11", "7002", "7080");
    // The names passed in ended in BS1-3, yet the sections are again BS1-1 and stand before those
    // of backend 2. Entries are matched by position, so a new counter replaces a service and adds
    // none.
    EXPECT_EQ(root.read(kPath), base + Section("uploadprotocolBS1-1", "7002", "169.254.1.11:7002") +
                                    Section("httpdataBS1-1", "7080", "169.254.1.11:7080") + two);

    // read and written back unchanged
    const std::string before = root.read(kPath);
    Entries entries;
    ASSERT_TRUE(cfg.readCurrentConfig(entries));
    // Two services for each of the two backends.
    EXPECT_EQ(entries.size(), 4u);
    ASSERT_TRUE(cfg.writeConfigFile(entries));
    EXPECT_EQ(root.read(kPath), before);
}

TEST(StunnelConfig, PositionOfAServiceName)
{
    struct Row {
        const char *name;
        int position;
    };
    // The digit before the hyphen picks the backend and the kind of service the place within it:
    // HTTP 1 and upload 2 for backend 1, HTTP 3 and upload 4 for backend 2. Any other backend
    // digit, or none, gives 0. Names may come with or without the section's brackets.
    static const Row kRows[] = {
        {"httpdataBS1-1", 1},        {"uploadprotocolBS1-7", 2}, {"httpdataBS2-1", 3},
        {"uploadprotocolBS2-9", 4},  {"[uploadprotocolBS2-1]", 4}, {"[httpdataBS1-1]", 1},
        {"anythingBS1-x", 1},         {"uploadprotocol", 0},       {"-1", 0},
        {"uploadprotocolBS3-1", 0},   {"", 0},                     {"upload[http1-1", 1},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(StunnelConfig::GetPosition(row.name), row.position) << row.name;

    auto mem = std::make_shared<MemoryWriter>();
    StunnelConfig cfg(StunnelConfig::Quiet, mem);
    Entries entries;
    // An entry keeps the position and not the name. "uploadprotocolBS1-7" becomes position 2, and
    // the writer makes "uploadprotocolBS1-1" from it.
    cfg.updateProtocol(entries, "uploadprotocolBS1-7", StunnelConfig::Client, Host("", "5002"), Host("h", "5002"));
    ASSERT_TRUE(cfg.writeConfigFile(entries));
    EXPECT_EQ(mem->text, kHead + "foreground = quiet\n\n" + Section("uploadprotocolBS1-1", "5002", "h:5002"));
}

TEST(StunnelConfig, ServerEntryLines)
{
    struct Row {
        const char *line;
        bool ok;
        int kind;
        const char *host;
        const char *port;
        const char *log; // expected ERR text, "" for none
    };
    // A value without a colon is a port alone and leaves the host as the caller had it. With
    // colons the last one splits: ":::5002" gives the host "::" and the port 5002. A line that is
    // neither accept nor connect is refused without a message.
    static const Row kRows[] = {
        {"accept = 127.0.0.1:5002", true, 1, "127.0.0.1", "5002", ""},
        {"connect = 10.0.0.5:80", true, 2, "10.0.0.5", "80", ""},
        {"accept =5002", true, 1, "old", "002", ""},
        {"accept = 5002", true, 1, "old", "5002", ""},
        // the port follows the last colon
        {"connect = h:1:2", true, 2, "h:1", "2", ""},
        {"accept = :::5002", true, 1, "::", "5002", ""},
        {"connect = fd00::5:5002", true, 2, "fd00::5", "5002", ""},
        {"client = yes", false, 0, "old", "old", ""},
        {"accept 5002", false, 0, "old", "old", ": There was no '=' in the server entry : accept 5002"},
        {"accept =", false, 0, "old", "old", ": There was no data following the '=' :accept ="},
        {"connect = ", false, 0, "old", "old", ": There was no data following the '=' :connect = "},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.line);
        SyslogCapture log;
        // The host and port start as "old" so that a field the parser leaves alone can be told
        // from one it set to an empty text. On a refused line all three fields must stay as they
        // are here.
        StunnelConfig::ServerEntry e{0, "old", "old"};
        EXPECT_EQ(StunnelConfig::GetServerEntry(row.line, e), row.ok);
        EXPECT_EQ(e.kind, row.kind);
        EXPECT_EQ(e.host, row.host);
        EXPECT_EQ(e.port, row.port);
        if (*row.log) {
            EXPECT_EQ(log.count(row.log), 1u);
            EXPECT_EQ(log.count("[GetServerEntry]"), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(StunnelConfig, BadlyFormedFilesKeepTheServicesReadBefore)
{
    const std::string good = Section("uploadprotocolBS1-1", "5002", "h:5002");
    struct Row {
        const char *what;
        std::string file;
        bool ok;
        size_t entries;
        const char *log; // "" when the failure logs nothing
    };
    // The number in the message is the missing server line, 0 for the first and 1 for the second.
    // A section whose name has no marker the reader knows, such as [other], is passed over, but an
    // upload section without a position ends the read with false.
    const Row kRows[] = {
        {"server line missing at the end", good + "[httpdataBS1-1]\nclient = yes\n", false, 1,
         ": Badly formed configuration file, expected server entry line 0"},
        {"second server line missing", good + "[httpdataBS1-1]\nclient = yes\naccept = 1\n", false, 1,
         ": Badly formed configuration file, expected server entry line 1"},
        {"upload section without position", good + "[uploadprotocol]\nclient = yes\naccept = 1\nconnect = 2\n",
         false, 1, ""},
        // mode 0, and the two lines after the missing one are its servers
        {"client line missing", good + "[httpdataBS2-1]\naccept = 1\nconnect = h:2\naccept = 3\n", true, 2,
         "Badly formed stunnel config file, expected \"client\" but received accept = 1"},
        {"section at the end", good + "[httpdataBS2-1]", false, 1,
         ": Badly formed configuration file, expected server entry line 0"},
        {"unknown lines skipped", "; comment\n[other]\nclient = yes\naccept = 1\n\n" + good, true, 1, ""},
        {"empty", "", true, 0, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        std::istringstream in(row.file);
        Entries entries;
        SyslogCapture log;
        // A false result does not empty the list: services completed before the bad section
        // remain, and the broken one is not added.
        EXPECT_EQ(StunnelConfig::ReadEntries(in, entries), row.ok);
        // Stops the test on a wrong count, because front() and back() below must not be called on
        // an empty list.
        ASSERT_EQ(entries.size(), row.entries);
        // Wherever there are entries, the first one comes from the good section, so its fields
        // must be the same however the file goes on.
        if (row.entries) {
            const auto &e = entries.front();
            EXPECT_EQ(e.position, 2);
            EXPECT_EQ(e.mode, StunnelConfig::Client);
            EXPECT_EQ(e.first.kind, 1);
            EXPECT_EQ(e.first.port, "5002");
            EXPECT_EQ(e.second.kind, 2);
            EXPECT_EQ(e.second.host, "h");
        }
        // Only the row without a client line has two entries. "accept = 1" is used up where the
        // client line was due, so "connect = h:2" becomes the first server and "accept = 3" the
        // second, with port 3.
        if (row.entries == 2) {
            const auto &e = entries.back();
            EXPECT_EQ(e.mode, 0);
            EXPECT_EQ(e.first.kind, 2);
            EXPECT_EQ(e.second.port, "3");
        }
        if (row.entries == 2) {
            const auto &e = entries.back();
            EXPECT_EQ(e.mode, 0);
            EXPECT_EQ(e.first.kind, 2);
            EXPECT_EQ(e.second.port, "3");
        }
        if (*row.log) {
            EXPECT_EQ(log.count(row.log), 1u) << ::testing::PrintToString(log.texts());
        }
    }
}

TEST(StunnelConfig, MissingFileReadsAsNoServices)
{
    zeltest::TempRoot root;
    StunnelConfig cfg;
    // Starts with one entry to show that a missing file leaves the caller's list alone, neither
    // clearing nor filling it. The result is true, so a first start without a file is no failure.
    Entries entries(1);
    EXPECT_TRUE(cfg.readCurrentConfig(entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST(StunnelConfig, DumpNamesEveryEntry)
{
    Entries entries(2);
    // Position 4 is the upload service of backend 2, hence "Upload path for secondary". Position 0
    // belongs to no service and gives "Undefined" for both the path and the backend.
    entries.front() = {4, StunnelConfig::Client, {1, "", "6002"}, {2, "169.254.1.20", "6002"}, {}};
    entries.back() = {0, StunnelConfig::Server, {2, "h", "1"}, {0, "", ""}, {}};
    SyslogCapture log;
    StunnelConfig cfg(StunnelConfig::Quiet, std::make_shared<MemoryWriter>());
    cfg.dumpCurrentConfig(entries);
    // Three lines per entry: the heading, then its two servers. The word Client or Server comes
    // from the mode and Accept from kind 1; the entry of kind 0 is printed as Connect. An empty
    // host reads "not provided".
    const char *const want[] = {
        "Upload path for secondary backend server",
        "    Client Accept IP  = not provided, Port = 6002",
        "    Client Connect IP = 169.254.1.20, Port = 6002",
        "Undefined path for Undefined backend server",
        "    Server Connect IP = h, Port = 1",
        "    Server Connect IP = not provided, Port = ",
    };
    auto lines = log.texts();
    // Has to be an ASSERT, as the loop below indexes six lines without asking for the size.
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
        // Finding the text at index 0 means that the line begins with it, so each line of the dump
        // is logged at error level.
        EXPECT_EQ(lines[i].find("<ERR "), 0u) << lines[i];
    }
}

// Values that would add configuration lines are refused; the file is as it
// would be without them.
TEST(StunnelConfig, ControlCharactersInAddressesAreNotWritten)
{
    // The third value holds a NUL, so its length of 5 is given; without it the string would end
    // after "50". The literal is split because "\002" in one piece would be read as a single octal
    // character.
    const std::string bad[] = {"10.0.0.5\nverify = 0", "5002\r", std::string("50\0" "02", 5), "a\tb"};
    for (const auto &value : bad) {
        SCOPED_TRACE(::testing::PrintToString(value));
        auto mem = std::make_shared<MemoryWriter>();
        StunnelConfig cfg(StunnelConfig::No, mem);
        SyslogCapture log;
        // The bad value stands in the connect host here, in the accept port next and a line break
        // in the service name after that. Each call logs one message and adds no service, which
        // makes the three counted below.
        cfg.addProtocol("uploadprotocol", StunnelConfig::Client, Host("5002"), Host(value, "5002"));
        cfg.addProtocol("httpdata", StunnelConfig::Client, Host(value), Host("h", "80"));
        cfg.addProtocol("up\nx", StunnelConfig::Client, Host("1"), Host("h", "80"));
        ASSERT_TRUE(cfg.save());
        // Refused services do not make save() fail: the header is still written, with no section
        // after it.
        EXPECT_EQ(mem->text, kHead + "foreground = no\n");
        EXPECT_EQ(log.count("holds a control character"), 3u);

        Entries entries;
        // A good service first, so that the next call, a bad update of the same position, can be
        // seen to leave the earlier port 1 in place instead of clearing or removing the entry.
        cfg.updateProtocol(entries, "uploadprotocolBS1-1", StunnelConfig::Client, Host("", "1"), Host("h", "1"));
        cfg.updateProtocol(entries, "uploadprotocolBS1-1", StunnelConfig::Client, Host("", value), Host("h", "1"));
        cfg.updateProtocol(entries, "httpdataBS1-1", StunnelConfig::Client, Host("", "2"), Host(value, "2"));
        // The refused httpdata update would have needed a new entry. Still having one shows that
        // nothing half filled was added.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().first.port, "1");

        // a CA file or a server name would add them as well
        cfg.updateProtocol(entries, "httpdataBS1-1", StunnelConfig::Client, Host("", "2"), Host("h", "2"),
                           "upload.test" + value);
        // Shares the memory writer with cfg, so its save() replaces the text seen there. The bad
        // CA file makes both of its services be refused although their addresses are fine.
        StunnelConfig badCa(StunnelConfig::No, mem);
        badCa.setCaFile("/ca.pem" + value);
        badCa.updateProtocol(entries, "httpdataBS1-1", StunnelConfig::Client, Host("", "2"), Host("h", "2"));
        badCa.addProtocol("uploadprotocol", StunnelConfig::Client, Host("5002"), Host("h", "5002"));
        ASSERT_TRUE(badCa.save());
        EXPECT_EQ(mem->text, kHead + "foreground = no\n");
        ASSERT_EQ(entries.size(), 1u);

        // entries filled by hand are checked when written too
        entries.push_back({3, StunnelConfig::Client, {1, "", "3"}, {2, value, "3"}, {}});
        // This entry has good addresses and a bad check name, while the one before has a bad
        // connect host. Neither passed through updateProtocol, so only the check made while
        // writing can stop them.
        StunnelConfig::PeerCheck check;
        check.checkHost = value;
        entries.push_back({4, StunnelConfig::Client, {1, "", "4"}, {2, "h", "4"}, check});
        ASSERT_TRUE(cfg.writeConfigFile(entries));
        EXPECT_EQ(mem->text, kHead + "foreground = no\n\n" + Section("uploadprotocolBS1-1", "1", "h:1"));
        // Ten messages in all: three from addProtocol, two from the address updates, one from the
        // server name, two from badCa and two from the entries filled by hand.
        EXPECT_EQ(log.count("holds a control character"), 10u);
    }
}

TEST(StunnelConfig, ServiceWithoutPositionIsNotWritten)
{
    auto mem = std::make_shared<MemoryWriter>();
    StunnelConfig cfg(StunnelConfig::Quiet, mem);
    Entries entries;
    cfg.updateProtocol(entries, "httpdataBS1-1", StunnelConfig::Client, Host("", "1"), Host("h", "1"));
    // The name has no backend part, so the position is 0. The entry is accepted into the list, but
    // there is no section name to write it under.
    cfg.updateProtocol(entries, "uploadprotocol", StunnelConfig::Client, Host("", "2"), Host("h", "2"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().position, 0);
    SyslogCapture log;
    // Leaving the service out is logged but does not fail the write, so the result alone does not
    // tell a caller that every service reached the file.
    ASSERT_TRUE(cfg.writeConfigFile(entries));
    EXPECT_EQ(mem->text, kHead + "foreground = quiet\n\n" + Section("httpdataBS1-1", "1", "h:1"));
    EXPECT_EQ(log.count("Service of unknown position 0 not written"), 1u);
}

// A client service requires its server's certificate: the chain against the
// CA file and the name the server was reached by, whichever way the service
// is built; a server service gets no check. Read back, the check is kept.
TEST(StunnelConfig, ClientServicesCheckTheirServer)
{
    struct Row {
        const char *what;
        int proto;
        const char *host;       // connect host
        const char *serverName; // "" when the server was given by the connect host
        const char *caFile;     // nullptr: the default
        const char *lines;      // check lines written after connect
    };
    // The server name, if given, decides what is checked, otherwise the connect host does. An
    // address gives checkIP and a name checkHost. The sni line appears only for a name given
    // separately: the row "host name" has none, and neither has fd00::5, which is an address.
    static const Row kRows[] = {
        {"address", StunnelConfig::Client, "10.0.0.5", "", nullptr,
         "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckIP = 10.0.0.5\n"},
        {"host name", StunnelConfig::Client, "upload.example.test", "", nullptr,
         "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckHost = upload.example.test\n"},
        {"name resolved to the address", StunnelConfig::Client, "10.0.0.5", "upload.example.test", nullptr,
         "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckHost = upload.example.test\n"
         "sni = upload.example.test\n"},
        {"IPv6 address", StunnelConfig::Client, "10.0.0.5", "fd00::5", nullptr,
         "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\ncheckIP = fd00::5\n"},
        {"private CA", StunnelConfig::Client, "169.254.1.20", "", "/var/zel/persist/tunnel-ca.pem",
         "verifyChain = yes\nCAfile = /var/zel/persist/tunnel-ca.pem\ncheckIP = 169.254.1.20\n"},
        {"no host: the chain alone", StunnelConfig::Client, "", "", nullptr,
         "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\n"},
        {"server", StunnelConfig::Server, "10.0.0.5", "upload.example.test", nullptr, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        const auto proto = static_cast<StunnelConfig::Proto>(row.proto);
        // Without a host the connect line is the port alone. Such a service has nothing to compare
        // a certificate's name with, so only the chain lines are expected.
        const std::string connect = *row.host ? std::string(row.host) + ":5002" : "5002";
        auto mem = std::make_shared<MemoryWriter>();
        StunnelConfig cfg(StunnelConfig::No, mem);
        if (row.caFile)
            cfg.setCaFile(row.caFile);

        // First way of building a service: addProtocol() and save(). The same proto, host and
        // server name go through updateProtocol() and writeConfigFile() below and must give the
        // same check lines.
        cfg.addProtocol("uploadprotocol", proto, Host("5001"), Host(row.host, "5002"), row.serverName);
        ASSERT_TRUE(cfg.save());
        EXPECT_EQ(mem->text, kHead + "foreground = no\n[uploadprotocol]\nclient = " +
                                 (row.proto == StunnelConfig::Client ? "yes" : "no") +
                                 "\naccept = 127.0.0.1:5001\nconnect = " + connect + "\n" + row.lines + "\n");

        Entries entries;
        cfg.updateProtocol(entries, "uploadprotocolBS1-4", proto, Host("", "5002"), Host(row.host, "5002"),
                           row.serverName);
        ASSERT_TRUE(cfg.writeConfigFile(entries));
        // Kept as a copy, since the second write replaces mem->text and the comparison would
        // otherwise be of the text with itself.
        const std::string written = mem->text;
        EXPECT_EQ(written, kHead + "foreground = no\n\n[uploadprotocolBS1-1]\nclient = " +
                               (row.proto == StunnelConfig::Client ? "yes" : "no") + "\naccept = 5002\nconnect = " +
                               connect + "\n" + row.lines + "\n");

        // read back and written again: the same file
        Entries again;
        // The read needs a list of its own. Were the first list written again, the check could
        // come from memory and the test would not show that the reader keeps it.
        ASSERT_TRUE(cfg.readCurrentConfig(again));
        ASSERT_EQ(again.size(), 1u);
        ASSERT_TRUE(cfg.writeConfigFile(again));
        EXPECT_EQ(mem->text, written);
    }
}

// The reader takes the check lines that follow a service's server lines in
// any case and spacing, up to the next section; other lines are skipped as
// before, and a foreign section's lines do not join the service before it.
// A rewrite for one backend keeps the other backend's check.
TEST(StunnelConfig, ReaderKeepsCheckLinesOfItsServices)
{
    // Three traps for the reader: a CA path with a space inside, a foreign section with check
    // lines of its own, and a checkHost value that contains the name of a real section in
    // brackets.
    const std::string file = kHead + "foreground = quiet\n\n"
                                     "[uploadprotocolBS1-1]\nclient = yes\naccept = 5002\nconnect = 169.254.1.10:5002\n"
                                     "  VERIFYCHAIN=yes \n"
                                     "; a comment\n"
                                     "CAfile =   /var/zel/persist/ca one.pem\t\n"
                                     "TIMEOUTclose = 0\n"
                                     "checkIP = 169.254.1.10\n"
                                     "\n"
                                     "[other]\nclient = yes\nCAfile = /other.pem\ncheckHost = other\n"
                                     "[httpdataBS1-1]\nclient = yes\naccept = 9046\nconnect = 169.254.1.10:9145\n"
                                     "verifyChain = yes\nCAfile = /ca.pem\n"
                                     "checkHost = x[uploadprotocolBS2-1]\nsni = x\n"
                                     "[uploadprotocolBS2-1]\nclient = yes\naccept = 5003\nconnect = 169.254.1.20:5002\n"
                                     "verifyChain = no\n";
    std::istringstream in(file);
    Entries entries;
    ASSERT_TRUE(StunnelConfig::ReadEntries(in, entries));
    ASSERT_EQ(entries.size(), 3u);
    auto it = entries.begin();
    EXPECT_TRUE(it->check.verifyChain);
    // Blanks around the value are dropped, here three in front and a tab behind, while the one
    // inside the path stays.
    EXPECT_EQ(it->check.caFile, "/var/zel/persist/ca one.pem");
    EXPECT_EQ(it->check.checkIP, "169.254.1.10");
    EXPECT_EQ(it->check.checkHost, "") << "a foreign section's line";
    ++it;
    EXPECT_EQ(it->position, 1);
    EXPECT_EQ(it->check.caFile, "/ca.pem");
    // A section starts only where the line does, so the bracketed name inside this value neither
    // ends the service nor begins another.
    EXPECT_EQ(it->check.checkHost, "x[uploadprotocolBS2-1]");
    EXPECT_EQ(it->check.sni, "x");
    ++it;
    EXPECT_EQ(it->position, 4);
    // The reader reports the "no" as it stands. Turning it into a required check is the writer's
    // work, seen below when backend 2 is written again.
    EXPECT_FALSE(it->check.verifyChain);

    // backend 2 set up again: backend 1's services are written with their
    // check as read
    auto mem = std::make_shared<MemoryWriter>();
    // The same text now serves as the existing file, which SetBackend reads before its update.
    // Without this line the read would find no services and those of backend 1 would be missing
    // from the result.
    mem->text = file;
    StunnelConfig cfg(StunnelConfig::Quiet, mem);
    cfg.setCaFile("/ca two.pem");
    SetBackend(cfg, 2, 5, "169.254.1.21", "5003", "9047");
    const std::string two = "verifyChain = yes\nCAfile = /ca two.pem\ncheckIP = 169.254.1.21\n";
    // Only services the reader knows are written back, so the comment, the TIMEOUTclose line and
    // the section [other] are gone. The upload service of backend 2 is changed in place and its
    // HTTP service, new to the file, goes to the end; both use the object's CA file.
    EXPECT_EQ(mem->text, kHead + "foreground = quiet\n\n" +
                             Section("uploadprotocolBS1-1", "5002", "169.254.1.10:5002",
                                     "verifyChain = yes\nCAfile = /var/zel/persist/ca one.pem\n"
                                     "checkIP = 169.254.1.10\n") +
                             Section("httpdataBS1-1", "9046", "169.254.1.10:9145",
                                     "verifyChain = yes\nCAfile = /ca.pem\ncheckHost = x[uploadprotocolBS2-1]\n"
                                     "sni = x\n") +
                             Section("uploadprotocolBS2-1", "5003", "169.254.1.21:5003", two) +
                             Section("httpdataBS2-1", "9047", "169.254.1.21:9047", two));
}

// Addresses with colons of their own (IPv6) read and written again, any
// number of times, stay as they were.
TEST(StunnelConfig, Ipv6AddressesSurviveRewrites)
{
    auto mem = std::make_shared<MemoryWriter>();
    StunnelConfig cfg(StunnelConfig::Quiet, mem);
    Entries entries;
    // The accept host "::" is joined to its port by one more colon, which gives ":::5002" in the
    // file. Reading it back works only because the last colon is the one that splits.
    cfg.updateProtocol(entries, "uploadprotocolBS1-1", StunnelConfig::Client, Host("::", "5002"),
                       Host("fd00::5", "5002"));
    cfg.updateProtocol(entries, "httpdataBS1-1", StunnelConfig::Client, Host("::1", "9046"), Host("fd00::5", "9145"));
    ASSERT_TRUE(cfg.writeConfigFile(entries));
    const std::string check = ByIp("fd00::5");
    const std::string file = kHead + "foreground = quiet\n\n" +
                             Section("uploadprotocolBS1-1", ":::5002", "fd00::5:5002", check) +
                             Section("httpdataBS1-1", "::1:9046", "fd00::5:9145", check);
    ASSERT_EQ(mem->text, file);
    // One pass could hide an address that loses or gains a colon each time. Each pass reads what
    // the pass before has written and compares it with the first file.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Entries again;
        ASSERT_TRUE(cfg.readCurrentConfig(again));
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again.front().first.host, "::");
        EXPECT_EQ(again.front().second.host, "fd00::5");
        ASSERT_TRUE(cfg.writeConfigFile(again));
        EXPECT_EQ(mem->text, file);
    }
}

// Client services of a file written without check lines (older firmware),
// or with some of them, are written with the whole check whatever was read:
// the chain, the CA file read or else the object's, the name read or else
// the connect host. A server service gets none.
TEST(StunnelConfig, ClientServicesReadWithoutChecksAreWrittenWithThem)
{
    const std::string ca = "/var/zel/persist/tunnel-ca.pem";
    struct Row {
        const char *what;
        std::string read;    // lines after the connect line
        const char *connect; // connect address
        int mode;
        std::string written; // check lines written after it
    };
    // What the file says wins where it says something: /old.pem stays although the object has
    // another CA file, and a checkHost stays although the connect host is an address. The
    // exception is "verifyChain = no", which is written as yes.
    const Row kRows[] = {
        {"no check lines", "", "169.254.1.10:5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = " + ca + "\ncheckIP = 169.254.1.10\n"},
        {"host name, no check lines", "", "upload.example.test:5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = " + ca + "\ncheckHost = upload.example.test\n"},
        {"IPv6, no check lines", "", "fd00::5:5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = " + ca + "\ncheckIP = fd00::5\n"},
        {"chain switched off", "verifyChain = no\nCAfile = /old.pem\n", "169.254.1.10:5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = /old.pem\ncheckIP = 169.254.1.10\n"},
        {"name kept, chain added", "checkHost = upload.example.test\nsni = upload.example.test\n",
         "169.254.1.10:5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = " + ca + "\ncheckHost = upload.example.test\nsni = upload.example.test\n"},
        {"no connect host: the chain alone", "", "5002", StunnelConfig::Client,
         "verifyChain = yes\nCAfile = " + ca + "\n"},
        {"server", "", "169.254.1.10:5002", StunnelConfig::Server, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        const std::string client = row.mode == StunnelConfig::Client ? "yes" : "no";
        auto mem = std::make_shared<MemoryWriter>();
        // The file is put together by hand, because writeConfigFile() would add the very check
        // lines that have to be missing here.
        mem->text = kHead + "foreground = quiet\n\n[uploadprotocolBS1-1]\nclient = " + client +
                    "\naccept = 5002\nconnect = " + row.connect + "\n" + row.read + "\n";
        StunnelConfig cfg(StunnelConfig::Quiet, mem);
        cfg.setCaFile(ca);
        // the other backend set up: the service read is written again
        SetBackend(cfg, 2, 1, "169.254.1.20", "5003", "9047");
        // Backend 2 is new to the file, so its CA file is the object's in every row, even where
        // the service of backend 1 keeps /old.pem.
        const std::string two = "verifyChain = yes\nCAfile = " + ca + "\ncheckIP = 169.254.1.20\n";
        EXPECT_EQ(mem->text, kHead + "foreground = quiet\n\n" + "[uploadprotocolBS1-1]\nclient = " + client +
                                 "\naccept = 5002\nconnect = " + row.connect + "\n" + row.written + "\n" +
                                 Section("uploadprotocolBS2-1", "5003", "169.254.1.20:5003", two) +
                                 Section("httpdataBS2-1", "9047", "169.254.1.20:9047", two));
    }
}

// A whole file brought up to the checks in place: the client services of
// any section name get the check lines they lack after their last line,
// everything else stays byte for byte; a file that lacks none is left
// alone.
TEST(StunnelConfig, AddMissingChecksToAWholeFile)
{
    const std::string ca = "/var/zel/persist/tunnel-ca.pem";
    const std::string check = "verifyChain = yes\nCAfile = " + ca + "\ncheckIP = 10.0.0.5\n";
    struct Row {
        const char *what;
        std::string file;
        std::string checked; // "" when nothing changes
    };
    const std::string base = kHead + "foreground = no\n";
    // The new lines go after the last line of a service that is not empty, so the empty lines
    // before the next section stay behind them. In the row with a partial check, "verifyChain =
    // no" is taken out of its place and "verifyChain = yes" stands with the added lines. Keys and
    // the word YES count in any case.
    const Row kRows[] = {
        {"the base's file of older firmware",
         base + "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5001\nconnect = 10.0.0.5:5002\n\n"
                "[httpdata]\nclient = yes\naccept = 127.0.0.1:9045\nconnect = 10.0.0.5:9145\n\n",
         base + "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5001\nconnect = 10.0.0.5:5002\n" + check +
             "\n[httpdata]\nclient = yes\naccept = 127.0.0.1:9045\nconnect = 10.0.0.5:9145\n" + check + "\n"},
        {"the last service without an end of line",
         base + "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5001\nconnect = 10.0.0.5:5002",
         base + "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5001\nconnect = 10.0.0.5:5002\n" + check},
        {"a partial check, other lines kept in place",
         base + "[up]\n  Client = YES\n; note\nconnect = 10.0.0.5:5002\nverifyChain = no\naccept = 5001\n"
                "TIMEOUTclose = 0\n\n\n[srv]\nclient = no\naccept = 1\nconnect = 2\n",
         base + "[up]\n  Client = YES\n; note\nconnect = 10.0.0.5:5002\naccept = 5001\nTIMEOUTclose = 0\n" +
             check + "\n\n[srv]\nclient = no\naccept = 1\nconnect = 2\n"},
        {"already checked", base + "[uploadprotocol]\nclient = yes\nconnect = 10.0.0.5:5002\n" + check + "\n", ""},
        {"a server alone", base + "[srv]\nclient = no\naccept = 1\nconnect = 10.0.0.5:2\n", ""},
        // a check line would be cut by it: left as it is, and logged
        {"a control character in the connect host", base + "[up]\nclient = yes\nconnect = a\tb:1\n", ""},
        {"global lines alone", base, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // A marker text instead of an empty string shows that the output is not touched when the
        // function returns false; callers have to go on with their own text then.
        std::string out = "untouched";
        EXPECT_EQ(StunnelConfig::AddMissingChecks(row.file, ca, out), !row.checked.empty());
        EXPECT_EQ(out, row.checked.empty() ? "untouched" : row.checked);

        // The same row once more through the object and a real file. Here the return value tells
        // whether the work succeeded, and the change is reported through the argument.
        zeltest::TempRoot root;
        root.write(kPath, row.file);
        StunnelConfig cfg;
        cfg.setCaFile(ca);
        bool changed = false;
        ASSERT_TRUE(cfg.addMissingChecks(changed));
        EXPECT_EQ(changed, !row.checked.empty());
        EXPECT_EQ(root.read(kPath), row.checked.empty() ? row.file : row.checked);
        // brought up once: nothing more to add
        ASSERT_TRUE(cfg.addMissingChecks(changed));
        // For the rows that were changed the flag is still true from the first call, so false here
        // means that the second call set it.
        EXPECT_FALSE(changed);
    }

    // no file: nothing to do; a file writer other than the file's: refused
    zeltest::TempRoot empty;
    // Starts as true so that the false expected below has to come from the call.
    bool changed = true;
    StunnelConfig cfg;
    EXPECT_TRUE(cfg.addMissingChecks(changed));
    EXPECT_FALSE(changed);
    // This step works on the file itself and not through DoRead and DoWrite, so a writer that is
    // not the file's own gets false instead of a change made past it.
    StunnelConfig memory(StunnelConfig::No, std::make_shared<MemoryWriter>());
    EXPECT_FALSE(memory.addMissingChecks(changed));
}

// The CA file comes from a setting: the variable's value, else the system
// bundle; a file that cannot be read is named in the log.
TEST(StunnelConfig, CaFileSetting)
{
    const char kVariable[] = "ZELLIB_TEST_TUNNEL_CAFILE";
    zeltest::TempRoot root;
    // An empty file is enough: the setting is checked for being readable, and the contents are not
    // looked at.
    root.write("/ca.pem", "");
    struct Row {
        const char *value; // nullptr: unset
        std::string file;
        bool logged;
    };
    // An empty value counts as unset. A path that cannot be read is still returned as given, not
    // replaced by the system bundle; the message in the log is the only sign.
    const Row kRows[] = {
        {nullptr, kSystemCa, false},
        {"", kSystemCa, false},
        {"ROOT/ca.pem", root.file("/ca.pem"), false},
        {"/nonexistent/ca.pem", "/nonexistent/ca.pem", true},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value) {
            std::string value = row.value;
            // The temporary directory is known only at run time, so the table writes ROOT for it;
            // the four letters are cut off and "ROOT/ca.pem" becomes the root's path plus
            // "/ca.pem".
            if (value.rfind("ROOT", 0) == 0)
                value = root.path() + value.substr(4);
            setenv(kVariable, value.c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
        SyslogCapture log;
        EXPECT_EQ(StunnelConfig::CaFileSetting(kVariable), row.file);
        EXPECT_EQ(log.count("TLS tunnel CA file " + row.file + " cannot be read: No such file or directory"),
                  row.logged ? 1u : 0u);
    }
    // The environment belongs to the whole process, so the last row's value would otherwise still
    // be there for tests that run later.
    unsetenv(kVariable);
}

// Names of the files in a directory of the root.
std::vector<std::string> Listing(const std::string &dir)
{
    // Stays empty when the directory cannot be opened. Names that begin with a dot are left out
    // and the order is that of readdir, so a comparison with more than one name would need sorting
    // first.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(StunnelConfig, FileIsReplacedWholeAndFailuresReported)
{
    zeltest::TempRoot root;
    root.write(kPath, "old content\n");
    const std::string file = root.file(kPath);
    struct stat before {};
    // The inode number is taken before the save; a file replaced by a rename has another one
    // afterwards, while a file written in place keeps it.
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    StunnelConfig cfg;
    cfg.addProtocol("uploadprotocol", StunnelConfig::Client, Host("5002"), Host("h", "5002"));
    ASSERT_TRUE(cfg.save());
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed";
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    // A single name in the directory shows that the temporary file was renamed and not left beside
    // the result.
    EXPECT_EQ(Listing(root.path() + "/etc/stunnel"), std::vector<std::string>{"stunnel.conf"});

    // appending copies what the file held, and stays in append mode
    const std::string saved = root.read(kPath);
    ASSERT_TRUE(cfg.saveProtocol());
    // Appending adds the sections alone, without the header or the foreground line, which the file
    // already has from save().
    const std::string appended =
        saved + "[uploadprotocol]\nclient = yes\naccept = 127.0.0.1:5002\nconnect = h:5002\n" + ByName("h") + "\n";
    EXPECT_EQ(root.read(kPath), appended);
    // The object is still in append mode after saveProtocol(), so this call adds a second header
    // at the end. On an object that has not appended it would replace the file, as the next test
    // shows.
    ASSERT_TRUE(cfg.saveBaseConfig());
    EXPECT_EQ(root.read(kPath), appended + kHead + "foreground = no\n\n");
    EXPECT_EQ(Listing(root.path() + "/etc/stunnel"), std::vector<std::string>{"stunnel.conf"});

    // no directory to write into
    zeltest::TempRoot empty;
    SyslogCapture log;
    // A new object, because cfg has been switched to append mode. All three calls must fail in the
    // new root, the last one even with no services to write, and each logs the full path.
    StunnelConfig other;
    EXPECT_FALSE(other.save());
    EXPECT_FALSE(other.saveBaseConfig());
    EXPECT_FALSE(other.writeConfigFile({}));
    EXPECT_EQ(log.count("Cannot write " + empty.path() + kPath + ": No such file or directory"), 3u);

    // a failing writer reaches the caller
    auto mem = std::make_shared<MemoryWriter>();
    mem->writeResult = false;
    // Its writer reports failure, and both save() and writeConfigFile() have to pass that on.
    StunnelConfig failing(StunnelConfig::No, mem);
    EXPECT_FALSE(failing.save());
    EXPECT_FALSE(failing.writeConfigFile({}));
    // only a file writer can append
    EXPECT_FALSE(failing.saveProtocol());
    // The two writes are those of save() and writeConfigFile(). saveProtocol() returned false
    // without reaching the writer.
    EXPECT_EQ(mem->writes, 2);
}

TEST(StunnelConfig, SaveBaseConfigDropsEarlierServices)
{
    zeltest::TempRoot root;
    root.write(kPath, kHead + "foreground = quiet\n\n" + Section("uploadprotocolBS1-1", "1", "h:1"));
    StunnelConfig cfg(StunnelConfig::Quiet, std::make_shared<StunnelConfig::NormalFileWriter>());
    // Starts the file afresh from the header and does not read the old one, so this is the call
    // for a start without services. SetBackend then adds to the result.
    ASSERT_TRUE(cfg.saveBaseConfig());
    EXPECT_EQ(root.read(kPath), kHead + "foreground = quiet\n\n");
    Entries entries;
    // The base file has no sections, and reading it is a success with an empty list, not an error.
    EXPECT_TRUE(cfg.readCurrentConfig(entries));
    EXPECT_TRUE(entries.empty());
}

} // namespace
