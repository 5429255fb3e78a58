// The base's queue tools as processes against stand-ins named like the
// daemons: what each command sends, prints and returns; and serialprobe
// against a scripted camera end on a pty linked as "/dev/ttyACM0".
#include "basecommon/KavroBaseIpc.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/launcher.h"
#include "zeltest/pty.h"
#include "zeltest/temp_root.h"
#include "zeltest/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using zeltest::RunTool;

std::string tool(const std::string &name)
{
    return std::string(TOOL_DIR) + "/" + name;
}

struct Sent {
    int type;
    std::vector<uint8_t> payload;
};

// Reads the integer at index i in host byte order, so i = 1 needs at least 8 bytes and takes bytes
// 4 to 7. A payload that is too short gives 0, which is why runTable checks the size separately.
int32_t intAt(const std::vector<uint8_t> &p, size_t i)
{
    int32_t v = 0;
    if (p.size() >= 4 * (i + 1))
        memcpy(&v, p.data() + 4 * i, 4);
    return v;
}

// The search for the terminating zero stops at the payload's end, so a text that fills its whole
// field is still read within bounds. The 17-character address "169.254.100.100.2" in a 17-byte
// payload is such a case.
std::string textOf(const std::vector<uint8_t> &p)
{
    return std::string(reinterpret_cast<const char *>(p.data()), strnlen(reinterpret_cast<const char *>(p.data()), p.size()));
}

// One row: arguments, exit status, what reaches the daemon (type, payload
// size, first int or text), and a line the output must hold ("" : none).
struct Row {
    std::vector<std::string> args;
    int status;
    int type; // -1: nothing sent
    // Exact payload size in bytes; 0 stands for a message that carries only its type.
    int size;
    // Compared only when text is empty and size is at least 4; other rows leave it at 0.
    int32_t value;
    std::string text;
    std::string out;
};

void runTable(const std::string &name, FakeProc &daemon, const std::vector<Row> &rows)
{
    for (const auto &r : rows) {
        std::string label = name;
        for (const auto &a : r.args)
            label += " " + a;
        // Taken before the tool starts: this count is also the index of the message the row should
        // produce.
        size_t before = daemon.Received().size();
        auto res = RunTool(tool(name), r.args);
        EXPECT_EQ(r.status, res.status) << label << "\n" << res.out;
        // The expected output is searched as a substring, so a row can name one telling line
        // instead of the whole help text.
        if (!r.out.empty()) {
            EXPECT_NE(std::string::npos, res.out.find(r.out)) << label << "\n" << res.out;
        }
        if (r.type < 0) {
            // An absent message cannot be waited for, so a wrongly sent one gets 100 ms to arrive
            // before the count is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(before, daemon.Received().size()) << label << ": nothing sent";
            continue;
        }
        // Guards the indexing below. A failure here leaves only runTable, skipping the remaining
        // rows, while the calling test continues after its call.
        ASSERT_TRUE(daemon.WaitReceived(before + 1)) << label;
        auto m = daemon.Received()[before];
        EXPECT_EQ(r.type, m.id) << label;
        EXPECT_EQ(static_cast<size_t>(r.size), m.payload.size()) << label;
        // A text row is compared up to its first zero byte; what follows in the field is covered
        // only by the size check.
        if (!r.text.empty()) {
            EXPECT_EQ(r.text, textOf(m.payload)) << label;
        } else if (r.size >= 4) {
            EXPECT_EQ(r.value, intAt(m.payload, 0)) << label;
        }
    }
}

const std::string kStationUsage = "  timeout_adjust <minutes to remove from timer>\n";

TEST(BaseCli, StationSvcCli)
{
    zeltest::TempRoot root;
    zeltest::ZelProc station("StationSvc");
    // Status 1 goes with the usage text, while an unsupported word after a known command prints a
    // message and still ends with 0. Surplus arguments are ignored, as in "docked ignored". An
    // address longer than its field is cut: the 19 characters of "169.254.100.100.255" arrive as
    // the first 17. A timeout_adjust value that is not a number is sent as 0.
    runTable("StationSvcCli", station,
             {
                 {{}, 1, -1, 0, 0, "", "Usage: " + tool("StationSvcCli") + "\n  zr8 <ipaddr>\n"},
                 {{"shutdown"}, 1, -1, 0, 0, "", kStationUsage},
                 {{"shutdown", "later"}, 0, -1, 0, 0, "", "Only cancel/now/immediate are supported\n"},
                 {{"shutdown", "cancel"}, 0, SHUTDOWN_PENDING_STATUS, 4, 1, "", ""},
                 {{"shutdown", "now"}, 0, SHUTDOWN_PENDING_STATUS, 4, 2, "", ""},
                 {{"shutdown", "immediate", "extra"}, 0, SHUTDOWN_PENDING_STATUS, 4, 3, "", ""},
                 {{"charging", "yes"}, 0, KAVRO_CHARGE_STATE, 4, 1, "", ""},
                 {{"charging", "no"}, 0, KAVRO_CHARGE_STATE, 4, 2, "", ""},
                 {{"charging", "on"}, 0, -1, 0, 0, "", "Only on and off are supported\n"},
                 {{"uploading", "no"}, 0, KAVRO_UPLOAD_IN_PROGRESS, 8, 0, "", ""},
                 {{"docked", "ignored"}, 0, KAVRO_DOCKED, 33, 0, "CLI1-12345", ""},
                 {{"storageavail"}, 0, KAVRO_MASS_STORAGE_AVAIL, 4, 1, "", ""},
                 {{"zr8", "169.254.1.10"}, 0, DISCOVERED_DVR, 17, 0, "169.254.1.10", ""},
                 {{"zr8", "169.254.100.100.255"}, 0, DISCOVERED_DVR, 17, 0, "169.254.100.100.2", ""},
                 {{"timeout_adjust", "-5"}, 0, DEBUG_MESSAGE, 4, -5, "", ""},
                 {{"timeout_adjust", "soon"}, 0, DEBUG_MESSAGE, 4, 0, "", ""},
                 {{"timeout_adjust"}, 1, -1, 0, 0, "", kStationUsage},
                 {{"reboot", "now"}, 1, -1, 0, 0, "", kStationUsage},
             });
    // The table compares just the first integer of a payload, so the second one of the 8-byte
    // upload message is checked here.
    for (const auto &m : station.Received()) {
        if (m.id == KAVRO_UPLOAD_IN_PROGRESS) {
            EXPECT_EQ(0, intAt(m.payload, 0));
            EXPECT_EQ(1, intAt(m.payload, 1)) << "completed";
        }
    }
}

TEST(BaseCli, DockLinkSvcCli)
{
    zeltest::TempRoot root;
    zeltest::ZelProc dock("DockLinkSvc");
    const std::string usage = "  upgrade_status <base_staged|base_pending|poehub_staged|poehub_pending>\n";
    // The upgrade states are numbered from 0 in the order the usage line lists them: base_staged
    // is sent as 0 and poehub_pending, the fourth, as 3. An unknown state name gives the usage
    // text and sends nothing. shutdown_on and shutdown_off share one message type and differ in
    // its value, whereas error_on and error_off use two types.
    runTable("DockLinkSvcCli", dock,
             {
                 {{}, 1, -1, 0, 0, "", usage},
                 {{"assoc_success"}, 0, KAVRO_ASSOCIATE_SUCCESS, 0, 0, "", ""},
                 {{"assoc_failure"}, 0, KAVRO_ASSOCIATE_ERROR, 0, 0, "", ""},
                 {{"error_on"}, 0, ERROR_ACTIVE, 4, 0, "", ""},
                 {{"error_off"}, 0, ERROR_CLEARED, 0, 0, "", ""},
                 {{"shutdown_on"}, 0, SHUTTING_DOWN, 4, 1, "", ""},
                 {{"shutdown_off"}, 0, SHUTTING_DOWN, 4, 0, "", ""},
                 {{"server_addr", "10.1.2.3"}, 0, UPLOAD_SERVER_ADDRESS, 17, 0, "10.1.2.3", ""},
                 {{"server_addr"}, 1, -1, 0, 0, "", usage},
                 {{"server_available"}, 0, UPLOAD_SERVER_AVAILABLE, 0, 0, "", ""},
                 {{"server_gone"}, 0, UPLOAD_SERVER_UNAVAILABLE, 0, 0, "", ""},
                 {{"upgrade_status", "base_staged"}, 0, DEVICE_UPGRADE_STATUS, 4, 0, "", ""},
                 {{"upgrade_status", "poehub_pending"}, 0, DEVICE_UPGRADE_STATUS, 4, 3, "", ""},
                 {{"upgrade_status", "later"}, 1, -1, 0, 0, "", usage},
                 {{"upgrade_status"}, 1, -1, 0, 0, "", usage},
                 {{"bogus"}, 1, -1, 0, 0, "", usage},
             });
}

TEST(BaseCli, CargoSvcCli)
{
    zeltest::TempRoot root;
    zeltest::ZelProc cargo("CargoSvc");
    // With "-d -u" the first message to arrive is the undock, so the dock is not sent ahead of it.
    // An unknown option is reported as 63, the code of the '?' that getopt returns for it, and the
    // status stays 0.
    runTable("CargoSvcCli", cargo,
             {
                 {{"-d", "-u"}, 0, KAVRO_UNDOCKED, 0, 0, "", ""},
                 {{"--dock"}, 0, KAVRO_DOCKED, 0, 0, "", ""},
                 {{"-s"}, 0, DISCOVERED_POEHUB, 0, 0, "", ""},
                 {{"-h"}, 0, -1, 0, 0, "", "Usage: " + tool("CargoSvcCli") +
                                              "\n\t[--dock] or [-d] : Send dock msg to cargosvc\n"},
                 {{}, 0, -1, 0, 0, "", ""},
                 {{"-x"}, 0, -1, 0, 0, "", "unexpected option character : 63\n"},
             });
}

TEST(BaseCli, PeerBrokerCli)
{
    zeltest::TempRoot root;
    zeltest::ZelProc broker("PeerBroker");
    const std::string usage = "  DppShutdown <zr8/poehub> <cancel/now/pending>\n";
    // Serial numbers and database commands travel in fixed-size fields, so "Refresh=1" still makes
    // a 101-byte payload. Progress takes eleven values of 4 bytes each, hence 44. Its numbers are
    // checked before anything is sent: "x9" and the too large "99999999999" are each named in the
    // error, with status 1 and no message.
    runTable("PeerBrokerCli", broker,
             {
                 {{"Dock"}, 1, -1, 0, 0, "", usage},
                 {{"Dock", "KVA1-00042"}, 0, KAVRO_DOCKED, 33, 0, "KVA1-00042", ""},
                 {{"Undock", "KVA1-00042"}, 0, KAVRO_UNDOCKED, 33, 0, "KVA1-00042", ""},
                 {{"Shutdown", "now"}, 1, -1, 0, 0, "", usage},
                 {{"Shutdown"}, 0, SHUTTING_DOWN, 4, 1, "", ""},
                 {{"--associates"}, 1, -1, 0, 0, "", usage},
                 {{"--a"}, 0, DEBUG_MESSAGE, 4, 0, "", ""},
                 {{"Associates"}, 0, DEBUG_MESSAGE, 4, 0, "", ""},
                 {{"-t"}, 0, DEBUG_MESSAGE, 4, 1, "", ""},
                 {{"Reset"}, 0, KAVRODB_RESET, 4, 0, "", ""},
                 {{"--dmp"}, 0, UPDATE_DEVICE_CONFIG_STATE, 0, 0, "", ""},
                 {{"List"}, 0, -1, 0, 0, "", ""},
                 {{"KavroDBCommand", "Refresh=1"}, 0, KAVRODB_COMMAND, 101, 0, "Refresh=1", ""},
                 {{"DppShutdown", "poehub", "now"}, 0, DEBUG_MESSAGE, 4, 7, "", ""},
                 {{"DppShutdown", "zr8", "pending"}, 0, DEBUG_MESSAGE, 4, 2, "", ""},
                 {{"DppShutdown", "zr8", "soon"}, 0, -1, 0, 0, "", "Invalid parameter [soon]\n"},
                 {{"DppShutdown", "car", "now"}, 0, -1, 0, 0, "", "Invalid parameter [car]\n"},
                 {{"Progress", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "HTTP"}, 0, UPLOAD_PROGRESS_ZR8, 44,
                  1, "", ""},
                 {{"Progress", "1", "2", "3", "4", "5", "6", "7", "8", "x9", "10", "http"}, 1, -1, 0, 0, "",
                  "Invalid number [x9]\n"},
                 {{"Progress", "1", "2", "3", "4", "5", "6", "7", "8", "99999999999", "10", "http"}, 1, -1, 0, 0, "",
                  "Invalid number [99999999999]\n"},
                 {{"Progress", "1"}, 1, -1, 0, 0, "", usage},
             });
    // the progress values in order, the upload type in capitals read as 0
    for (const auto &m : broker.Received()) {
        if (m.id != UPLOAD_PROGRESS_ZR8)
            continue;
        // Index 0 to 9 must hold 1 to 10, so a swapped pair of arguments would show; index 10 is
        // the upload type.
        for (size_t i = 0; i < 11; ++i) {
            EXPECT_EQ(i < 10 ? static_cast<int32_t>(i + 1) : 0, intAt(m.payload, i)) << i;
        }
    }
}

TEST(BaseCli, FailedSendsAreReportedWithTheUsualStatus)
{
    zeltest::TempRoot root;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
    } cases[] = {{"StationSvcCli", {"docked"}, 0},
                 {"DockLinkSvcCli", {"error_on"}, 0},
                 {"CargoSvcCli", {"-d"}, 0},
                 {"PeerBrokerCli", {"Shutdown"}, 0}};
    for (const auto &c : cases) {
        auto r = RunTool(tool(c.name), c.args);
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_NE(std::string::npos, r.out.find("failed to send message\n")) << c.name << "\n" << r.out;
    }
}

// --- serialprobe against a scripted camera end -------------------------

struct Frame {
    uint16_t command = 0;
    uint16_t length = 0;
    uint32_t crc = 0;
    std::string payload;
};

// One pty serves the whole test, even when the test starts the tool several times. Received bytes
// that no call has asked for yet stay in the buffer "in" between calls, so a test that runs
// several cases clears it before each.
class Serialprobe : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera = zeltest::OpenRawPty();
        ASSERT_GE(camera, 0);
        // Reads must return at once when no data is there, because take and quiet poll against
        // their own time limits.
        fcntl(camera, F_SETFL, O_NONBLOCK);
        zeltest::MakeDirs(root.path() + "/dev");
        // The link lets the tool open its fixed port path under the temporary root and reach the
        // pty's slave side.
        ASSERT_EQ(0, symlink(ptsname(camera), root.file("/dev/ttyACM0").c_str()));
    }
    void TearDown() override { close(camera); }

    // Pass portThere as false when the port is missing: the line would never be set, and the wait
    // for it would fail after 30 s.
    void start(const std::vector<std::string> &args, bool portThere = true)
    {
        zeltest::LaunchOptions o;
        o.args = args;
        // The new process starts before the previous Daemon object is released, so a test that
        // calls this repeatedly must first wait for the old process to exit.
        probe = std::make_unique<zeltest::Daemon>(SERIALPROBE, o);
        // the line is set (and its input flushed) before the camera speaks
        if (!portThere)
            return;
        ASSERT_TRUE(lineSet());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The tool has set the line (its input flushed before).
    bool lineSet()
    {
        // On Linux both ends of a pty share their terminal settings, so the tool's changes can be
        // read from the camera's end. A failed tcgetattr simply counts as not yet set and is tried
        // again.
        return zeltest::WaitUntil(30000, [&] {
            termios tio;
            return tcgetattr(camera, &tio) == 0 && tio.c_cc[VMIN] == 8 && (tio.c_cflag & CREAD);
        });
    }
    // The bytes go out in one write because the tool judges each received chunk as a whole; a
    // frame written in pieces could be taken as several chunks.
    void send(const std::string &bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(camera, bytes.data(), bytes.size())); }
    // Bytes from the tool within timeoutMs.
    std::string take(size_t want, int timeoutMs = 30000)
    {
        // Returns fewer bytes than wanted when the time runs out, so callers have to check the
        // size.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (in.size() < want && std::chrono::steady_clock::now() < end) {
            char buf[256];
            ssize_t n = read(camera, buf, sizeof buf);
            // One read may bring more than was asked for. If a 12-byte header and its 20-byte
            // payload arrive together, take(12) leaves 20 bytes in the buffer for the next call.
            // No data and a read error are treated alike: wait 5 ms and try again until the
            // deadline.
            if (n > 0)
                in.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string out = in.substr(0, std::min(want, in.size()));
        in.erase(0, out.size());
        return out;
    }
    // Reads one frame: four marker bytes, then command, length and checksum with the low byte
    // first, then the payload. If the header is short or its marker is wrong, f keeps its old
    // values, but the bytes taken are gone.
    bool frame(Frame &f, int timeoutMs = 30000)
    {
        std::string head = take(12, timeoutMs);
        if (head.size() < 12 || head.compare(0, 4, "\x02zel") != 0)
            return false;
        // The step through uint8_t prevents sign extension where char is signed: 0x80 would
        // otherwise widen to 0xFFFFFF80 and spoil the other bytes. Command 0x8001 arrives as 01 80
        // and becomes 0x01 | 0x80 << 8.
        auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
        f.command = static_cast<uint16_t>(u8(4) | u8(5) << 8);
        f.length = static_cast<uint16_t>(u8(6) | u8(7) << 8);
        f.crc = u8(8) | u8(9) << 8 | u8(10) << 16 | u8(11) << 24;
        // A length of 0 asks for no bytes and returns at once, so frames without payload need no
        // special case.
        f.payload = take(f.length, timeoutMs);
        return f.payload.size() == f.length;
    }
    // Nothing from the tool for ms.
    bool quiet(int ms)
    {
        // Sleeps for the whole period and then reads once. Bytes left over from an earlier take
        // also count as noise, and bytes read here are dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        char buf[64];
        return in.empty() && read(camera, buf, sizeof buf) <= 0;
    }

    zeltest::TempRoot root;
    int camera = -1;
    std::string in;
    std::unique_ptr<zeltest::Daemon> probe;
};

// The hex escapes end before the z because it is not a hex digit, so each string is one control
// byte followed by "zel".
const std::string kEnq = "\x05zel", kAck = "\x06zel";

TEST_F(Serialprobe, WithoutACommandTheDateExchangeThenMassStorage)
{
    start({});
    ASSERT_TRUE(quiet(300)) << "nothing before the enquiry";
    send(kEnq);
    Frame f;
    ASSERT_TRUE(frame(f)) << probe->Log();
    EXPECT_EQ(0x8001, f.command);
    // Twenty characters fit a date of 10, a 'T' at index 10, a time of 8 and a 'Z' at index 19.
    // The size has to be asserted first, as the checksum and index checks below rely on it.
    ASSERT_EQ(20u, f.payload.size()) << f.payload;
    EXPECT_EQ(20, f.length);
    EXPECT_EQ(static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(f.payload.data()), 20)), f.crc);
    EXPECT_EQ('T', f.payload[10]);
    EXPECT_EQ('Z', f.payload[19]);
    send(kAck);
    ASSERT_TRUE(frame(f)) << probe->Log();
    EXPECT_EQ(0x8000, f.command);
    EXPECT_EQ(0, f.length);
    EXPECT_EQ(0u, f.crc);
    send(kAck); // the receive thread's last read
    int ws = probe->Wait(30000);
    ASSERT_TRUE(WIFEXITED(ws)) << probe->Log();
    EXPECT_EQ(0, WEXITSTATUS(ws));
    std::string log = probe->Log();
    EXPECT_NE(std::string::npos, log.find("WAITING FOR KAVRO:[0x05]zel\n")) << log;
    // The second value is the payload length in hex: 0x0014 is 20.
    EXPECT_NE(std::string::npos, log.find("serial payload header\n0x8001\n0x0014\n")) << log;
}

TEST_F(Serialprobe, SplitOrTrailedEnquiriesDoNotAdvance)
{
    start({"shutdown"});
    send("\x05z");
    // the tool took the first part alone (its read ends 0.2 s after a byte)
    ASSERT_TRUE(probe->WaitLog("WAITING FOR KAVRO:[0x05]z\n")) << probe->Log();
    // The rule looks at the end of one chunk and does not join chunks, so these two bytes do not
    // complete the enquiry begun above.
    send("el");
    ASSERT_TRUE(quiet(400)) << "a split enquiry";
    send(kEnq + "x");
    ASSERT_TRUE(quiet(400)) << "an enquiry with bytes after it";
    // Bytes before the enquiry do no harm: the last four bytes of this chunk are the enquiry
    // itself. In the previous chunk they were "zelx".
    send("noise" + kEnq);
    Frame f;
    ASSERT_TRUE(frame(f)) << probe->Log();
    EXPECT_EQ(0x8001, f.command);
    send(kAck);
    ASSERT_TRUE(frame(f));
    EXPECT_EQ(0x8005, f.command);
    send(kEnq); // not the command's acknowledgement
    ASSERT_TRUE(probe->Running());
    // Gives the tool time to take the enquiry as a chunk of its own before the acknowledgement
    // follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(kAck);
    int ws = probe->Wait(30000);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(0, WEXITSTATUS(ws));
}

TEST_F(Serialprobe, CommandsAndTheirArguments)
{
    struct Case {
        std::vector<std::string> args;
        int code;           // -1: nothing sent after the date
        std::string payload; // or the help text printed
    } cases[] = {
        {{"wifi", "station", "secret"}, 0x8003, "station,secret"},
        {{"upload", "1", "4", "20", "80"}, 0x8004, "1,4,20,80"},
        {{"composite"}, 0x8002, ""},
        {{"wifi", "station"}, -1, "Need to pass two additional parameters:\n"},
        {{"upload", "1", "2"}, -1, " upload EventIdx EventTotal MByteCur MByteTotal\n"},
        {{"dance"}, -1, "Malformed command\n"},
    };
    // Every case goes through the date exchange first, because the command is sent only after the
    // date is acknowledged. Each case waits for its process to end, so two tools never share the
    // line.
    for (const auto &c : cases) {
        in.clear();
        start(c.args);
        send(kEnq);
        Frame f;
        ASSERT_TRUE(frame(f)) << c.args[0];
        send(kAck);
        if (c.code < 0) {
            // An argument error needs no further acknowledgement: the tool ends by itself with
            // status 1.
            EXPECT_TRUE(quiet(400)) << c.args[0] << ": nothing sent";
            int ws = probe->Wait(30000);
            ASSERT_TRUE(WIFEXITED(ws)) << c.args[0];
            EXPECT_EQ(1, WEXITSTATUS(ws)) << c.args[0];
            EXPECT_NE(std::string::npos, probe->Log().find(c.payload)) << probe->Log();
            continue;
        }
        ASSERT_TRUE(frame(f)) << c.args[0];
        EXPECT_EQ(c.code, f.command) << c.args[0];
        EXPECT_EQ(c.payload, f.payload) << c.args[0];
        send(kAck);
        int ws = probe->Wait(30000);
        ASSERT_TRUE(WIFEXITED(ws)) << c.args[0];
        EXPECT_EQ(0, WEXITSTATUS(ws)) << c.args[0];
    }
}

// A bad command line is found once the camera has acknowledged the date:
// the tool prints the help and ends with 1, its receive thread (waiting
// for the next read) ended cleanly, with no sanitizer report.
TEST_F(Serialprobe, ArgumentErrorsEndTheReceiveThreadCleanly)
{
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {{"bogus"}, "Malformed command\n"},
        {{"upload", "1"}, "Need to pass four additional parameters:\n"},
    };
    for (const auto &c : cases) {
        in.clear();
        // the camera's end while the tool runs: the enquiry, then the date's
        // acknowledgement
        std::thread cameraEnd([&] {
            if (!lineSet())
                return;
            send(kEnq);
            Frame f;
            if (frame(f) && f.command == 0x8001)
                send(kAck);
        });
        auto r = RunTool(SERIALPROBE, c.args, "", true);
        // The thread uses the fixture and the loop variable by reference and must end before the
        // next case; destroying a joinable thread would also terminate the test program.
        cameraEnd.join();
        EXPECT_FALSE(r.timedOut) << c.args[0] << "\n" << r.out;
        EXPECT_EQ(1, r.status) << c.args[0] << "\n" << r.out;
        // Shows that the date was acknowledged before the arguments were judged.
        EXPECT_NE(std::string::npos, r.out.find("WAITING FOR ACK:[0x06]zel\n")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.printed)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Sanitizer")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("runtime error")) << r.out;
    }
}

TEST_F(Serialprobe, AMissingPortEndsWithTheSystemError)
{
    // Removes just the link; the pty stays open for TearDown to close.
    unlink(root.file("/dev/ttyACM0").c_str());
    start({}, false);
    int ws = probe->Wait(30000);
    ASSERT_TRUE(WIFEXITED(ws));
    // An exit status keeps only the low eight bits, so -1 also appears as 255.
    EXPECT_EQ(255, WEXITSTATUS(ws));
    EXPECT_NE(std::string::npos, probe->Log().find("/dev/ttyACM0: No such file or directory")) << probe->Log();
}

TEST(SerialprobeLink, OnlyTheCLibraryThreadsAndZlib)
{
    auto r = RunTool("/usr/bin/readelf", {"-d", SERIALPROBE});
    ASSERT_EQ(0, r.status);
    // Matching "[libz.so" accepts any version suffix. The two libraries that must be present also
    // prove that readelf printed the list, without which the two absence checks would pass on
    // empty output.
    EXPECT_NE(std::string::npos, r.out.find("[libz.so")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[libc.so")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("libstdc++")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("libzelsys")) << r.out;
}

} // namespace
