// offloadd as a process in a transfer station (isolated). The station is a
// network namespace joined by a veth pair whose camera end is "usb0"; there
// busybox udhcpd hands out link-local leases and an upload server written
// here in Python plays the server's side of the protocol from a script.
// udhcpc is a wrapper running busybox udhcpc with a script that only sets
// the address; modprobe, rmmod, start_sshd and hwclock are recording stubs.
// Outside processes are fakeprocs; ZEL_TIME_SCALE=20 makes 30 s 1.5 s.
#include "cam_common.h"
#include "ezxml.h"
#include "fakeproc/fakeproc.h"
#include "peer_netns.h"
#include "zelsys/runner.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;

constexpr const char *kServer = "169.254.50.1";
constexpr const char *kPort = "5001";

// The upload server: runs a script of steps, logging every frame it reads
// as "<seconds> <req> <body with newlines escaped>".
//   accept | close | expect <req> | send <xml> | raw <hex> | listen <seconds>
const char kServerPy[] = R"PY(
import socket, sys, time
host, port, script, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
out = open(log, 'a', buffering=1)
t0 = time.monotonic()
def note(text):
    out.write('%.3f %s\n' % (time.monotonic() - t0, text))
def prefix(n):
    b = bytearray()
    while True:
        g = n & 0x7F
        n >>= 7
        b.append(g | (0x80 if n else 0))
        if not n:
            return bytes(b)
def read_exact(c, n):
    data = b''
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            return None
        data += part
    return data
def read_frame(c):
    n, shift = 0, 0
    while True:
        b = read_exact(c, 1)
        if b is None:
            return None
        n |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = read_exact(c, n)
    if body is None:
        return None
    text = body.decode('utf-8', 'replace')
    req = '?'
    i = text.find('req="')
    if i >= 0:
        req = text[i + 5:text.find('"', i + 5)]
    note(req + ' ' + text.replace('\n', '\\n'))
    return req
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, port))
srv.listen(4)
srv.settimeout(60)
conn = None
for line in open(script):
    cmd, _, arg = line.rstrip('\n').partition(' ')
    if cmd == 'accept':
        conn, _ = srv.accept()
        conn.settimeout(60)
        note('ACCEPT')
    elif cmd == 'close':
        conn.close()
        note('CLOSED')
    elif cmd == 'send':
        data = arg.encode()
        conn.sendall(prefix(len(data)) + data)
    elif cmd == 'raw':
        conn.sendall(bytes.fromhex(arg))
    elif cmd == 'expect':
        while True:
            req = read_frame(conn)
            if req is None:
                note('EOF')
                sys.exit(1)
            if req == arg:
                break
    elif cmd == 'listen':
        end = time.monotonic() + float(arg)
        while time.monotonic() < end:
            conn.settimeout(max(0.01, end - time.monotonic()))
            try:
                if read_frame(conn) is None:
                    note('EOF')
                    break
            except socket.timeout:
                break
        conn.settimeout(60)
note('END')
)PY";

// udhcpc's script: sets the leased address and nothing else.
const char kDhcpScript[] = R"SH(#!/bin/sh
case "$1" in
  deconfig) ip addr flush dev "$interface" ;;
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-16}" dev "$interface" ;;
esac
exit 0
)SH";

bool waitUntil(int timeoutMs, const std::function<bool()> &ok)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// One frame the server read.
struct Frame {
    double at;
    std::string req;
    std::string body;
    // The root element's attribute, or "-" when missing.
    std::string attr(const char *name) const
    {
        std::string copy = body;
        ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
        const char *v = doc ? ezxml_attr(doc, name) : nullptr;
        std::string out = v ? v : "-";
        ezxml_free(doc);
        return out;
    }
};

class Station {
public:
    explicit Station(const std::string &dir) : dir_(dir)
    {
        ok_ = ns_.Ok() &&
              dcptest::RunHere({"ip", "link", "add", "usb0", "type", "veth", "peer", "name", "st0"}) &&
              dcptest::RunHere({"ip", "link", "set", "usb0", "address", "02:00:00:00:00:25"}) &&
              dcptest::RunHere({"ip", "link", "set", "st0", "netns", ns_.Path()}) &&
              ns_.Run({"ip", "addr", "add", std::string(kServer) + "/16", "dev", "st0"}) &&
              ns_.Run({"ip", "link", "set", "st0", "up"}) && dcptest::RunHere({"ip", "link", "set", "usb0", "up"});
        writeFile(dir_ + "/server.py", kServerPy);
        writeFile(dir_ + "/udhcpd.conf", "start 169.254.50.10\nend 169.254.50.20\ninterface st0\nlease_file " + dir_ +
                                             "/udhcpd.leases\npidfile " + dir_ + "/udhcpd.pid\noption subnet 255.255.0.0\n");
        writeFile(dir_ + "/udhcpd.leases", "");
    }
    ~Station()
    {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        dcptest::RunHere({"ip", "link", "del", "usb0"});
    }
    bool ok() const { return ok_; }
    bool Run(const std::vector<std::string> &argv) const { return ns_.Run(argv); }

    pid_t start(const std::vector<std::string> &argv)
    {
        pid_t pid = -1;
        ns_.RunIn([&] { pid = zel::StartProgram(argv); });
        if (pid > 0)
            pids_.push_back(pid);
        return pid;
    }
    void startDhcpServer() { start({"busybox", "udhcpd", "-f", dir_ + "/udhcpd.conf"}); }
    // Starts the upload server on a script of steps.
    void startServer(const std::vector<std::string> &steps)
    {
        std::string script;
        for (const auto &s : steps)
            script += s + "\n";
        writeFile(dir_ + "/script", script);
        unlink((dir_ + "/server.log").c_str());
        server_ = start({"/usr/bin/python3", dir_ + "/server.py", kServer, kPort, dir_ + "/script", dir_ + "/server.log"});
    }
    // Waits for the script to end: true when every step ran.
    bool waitServer(int timeoutMs = 60000)
    {
        bool done = waitUntil(timeoutMs, [&] { return log().find(" END\n") != std::string::npos; });
        return done;
    }
    std::string log() const { return readFile(dir_ + "/server.log"); }
    std::vector<Frame> frames() const
    {
        std::vector<Frame> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            Frame f;
            words >> f.at >> f.req;
            std::getline(words, f.body);
            if (!f.body.empty() && f.body[0] == ' ')
                f.body.erase(0, 1);
            size_t p;
            while ((p = f.body.find("\\n")) != std::string::npos)
                f.body.replace(p, 2, "\n");
            out.push_back(f);
        }
        return out;
    }

private:
    std::string dir_;
    dcptest::Netns ns_;
    bool ok_ = false;
    std::vector<pid_t> pids_;
    pid_t server_ = -1;
};

class Offloadd : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_ = root.file("/scratch");
        zeltest::MakeDirs(scratch_);
        zeltest::MakeDirs(root.file("/tmp"));
        for (const char *s : {"modprobe", "rmmod", "start_sshd", "hwclock"})
            stubs.Add(s);
        writeFile(scratch_ + "/dhcp-script", kDhcpScript, 0755);
        writeFile(stubs.dir() + "/udhcpc",
                  "#!/bin/sh\necho \"$*\" >> " + stubs.dir() + "/udhcpc.calls\nexec busybox udhcpc -t 2 -T 1 -s " + scratch_ + "/dhcp-script \"$@\"\n", 0755);
        root.write("/run/camcore/board/dock_type", "T");
        root.write("/proc/modules", "smsc75xx 40960 0 - Live 0x0\n");
        station = std::make_unique<Station>(scratch_);
        ASSERT_TRUE(station->ok());

        life = std::make_unique<FakeProc>("lifecycled");
        card = std::make_unique<FakeProc>("cardkeeper");
        fact = std::make_unique<FakeProc>("factlog");
        panel = std::make_unique<FakeProc>("panelctl");
        radio = std::make_unique<FakeProc>("radiolink");
        ASSERT_TRUE(card->Command("on 91 send offloadd 80 -")); // staged at once
        ASSERT_TRUE(card->Command("upload 3 1 3000 1000"));
        ASSERT_TRUE(life->Command("on 23 send offloadd 24 -")); // state capture taken
        ASSERT_TRUE(life->Command("on 45 send offloadd 46 -")); // after-the-fact window noted
        ASSERT_TRUE(life->Command("cfg 1084 text CAM-7"));
        ASSERT_TRUE(life->Command("cfg 46272 text 3.1.0.9"));
        ASSERT_TRUE(life->Command("cfg 47300 text 12"));
        ASSERT_TRUE(life->Command("cfg 48130 text AB12-12345"));
        ASSERT_TRUE(life->Command("cfg 48392 u32 4"));
        ASSERT_TRUE(life->Command("cfg 47816 u32 3"));
        ASSERT_TRUE(life->Command("cfg 47812 u32 40"));
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (HasFailure())
            fprintf(stderr, "--- offloadd log ---\n%s\n--- server log ---\n%s\n", log().c_str(),
                    station ? station->log().c_str() : "");
    }

    // The station's driver attributes; static settings when staticIp is set.
    void attributes(const std::string &staticIp = "")
    {
        const std::string z = "/sys/class/net/usb0/zel/";
        root.write(z + "static_ip_hex", staticIp.empty() ? "0" : "a9fe3202");
        root.write(z + "static_ip", staticIp);
        root.write(z + "netmask", "255.255.0.0");
        root.write(z + "gateway", kServer);
        root.write(z + "server_ip", kServer);
        root.write(z + "server_port", kPort);
        root.write(z + "room_number", "R12");
        root.write(z + "station_number", "S7");
    }

    void start()
    {
        std::string dir = root.file("/daemon/");
        std::string link = dir + "offloadd";
        ASSERT_EQ(0, symlink(OFFLOADD_PATH, link.c_str()));
        log_ = dir + "log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("ZEL_TIME_SCALE", "20", 1);
            execl(link.c_str(), link.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(life->WaitReceived(1)) << "no MSG_PROC_RDY";
    }
    void dock() { ASSERT_TRUE(life->Command("send offloadd 86 -")); }
    std::string log() const { return readFile(log_); }
    bool logHas(const std::string &text, int timeoutMs = 20000) const
    {
        return waitUntil(timeoutMs, [&] { return log().find(text) != std::string::npos; });
    }
    static std::vector<FakeProc::Message> at(const FakeProc &p, int id)
    {
        std::vector<FakeProc::Message> out;
        for (auto &m : p.Received())
            if (m.id == id)
                out.push_back(m);
        return out;
    }
    // MSG_ERROR (or _CLEARED) values lifecycled received with that code.
    static int errors(const FakeProc &p, int id, int code)
    {
        int n = 0;
        for (auto &m : at(p, id))
            n += m.payload.size() >= 4 && m.payload[0] == (code & 0xFF) && m.payload[1] == (code >> 8) ? 1 : 0;
        return n;
    }
    static std::vector<std::string> reqs(const std::vector<Frame> &frames)
    {
        std::vector<std::string> out;
        for (const auto &f : frames)
            out.push_back(f.req);
        return out;
    }

    zeltest::TempRoot root;
    zeltest::StubDir stubs;
    std::string scratch_;
    std::unique_ptr<Station> station;
    std::unique_ptr<FakeProc> life, card, fact, panel, radio;
    pid_t pid_ = -1;
    std::string log_;
};

std::string request(const std::string &req, const std::string &attrs = "")
{
    return "<msg req=\"" + req + "\"" + (attrs.empty() ? "" : " " + attrs) + "/>";
}

TEST_F(Offloadd, LeaseConfigurationAndEveryRequestAnswered)
{
    attributes();
    root.write("/var/zel/staged.lst", "event R-1 R-1.xml 1\nfile R-1 a.ts 1000 0 -1 abc\n");
    station->startDhcpServer();
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("OK_ACK", "protocolVersion=\"2.3\""),
        "send " + request("GET_EVENT_LIST"),
        "expect EVENT_LIST",
        "send " + request("NEXT_EVENT", "reid=\"R-1\""),
        "expect INVALID_EVENT",
        "send " + request("GET_FILE", "reid=\"R-1\" path=\"up\" file=\"a.ts\""),
        "expect FILE_NOT_AVAILABLE",
        "send " + request("BOGUS_REQUEST"),
        "send <msg req=\"GET_EVENT_LIST\"",
        "send " + request("EVENT_XFER_COMPLETE", "reid=\"R-1\""),
        "expect EVENT_XFER_ACK",
        "send " + request("UPDATE_CONFIGURATION"),
        "expect CONFIGURATION_UPDATE_ERROR",
        "send " + request("UPDATE_SOFTWARE", "path=\"pkg\" file=\"kavro_3.2.1.45.tar\""),
        "expect SOFTWARE_UPDATE_ERROR",
        "send " + request("REQUEST_STATECAPTURE", "path=\"up\""),
        "expect REQUEST_STATECAPTURE_ERROR",
        "send " + request("REQUEST_FILELIST", "path=\"up\""),
        "expect REQUEST_FILELIST_ERROR",
        "send " + request("SET_STATUS_INTERVAL", "interval=\"-5\""),
        "expect SET_STATUS_INTERVAL_ERROR",
        "send " + request("CHECKOUT_ALERT", "interval=\"30\""),
        "expect CHECKOUT_ALERT_CONFIRM",
        "send " + request("UPDATE_DATETIME", "time=\"2016-05-01T12:34:56Z\""),
        "expect DATETIME_UPDATE_CONFIRM",
        "send " + request("UPDATE_DATETIME", "time=\"2016-05-01 12:34\""),
        "expect DATETIME_UPDATE_ERROR",
        "send " + request("CREATE_EVENT", "start-time=\"2016-05-01T12:00:00Z\""),
        "expect CREATE_EVENT_ERROR",
        "send " + request("CREATE_EVENT", "start-time=\"2016-05-01T12:00:00Z\" stop-time=\"2016-05-01T12:05:00Z\""),
        "expect CREATE_EVENT_CONFIRM",
        "listen 0.3",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();

    std::vector<Frame> frames = station->frames();
    std::vector<std::string> answers;
    for (const auto &f : frames)
        if (f.req != "STATUS" && f.req != "ACCEPT" && f.req != "END")
            answers.push_back(f.req);
    EXPECT_EQ((std::vector<std::string>{"OK", "EVENT_LIST", "INVALID_EVENT", "FILE_NOT_AVAILABLE", "EVENT_XFER_ACK",
                                        "CONFIGURATION_UPDATE_ERROR", "SOFTWARE_UPDATE_ERROR",
                                        "REQUEST_STATECAPTURE_ERROR", "REQUEST_FILELIST_ERROR",
                                        "SET_STATUS_INTERVAL_ERROR", "CHECKOUT_ALERT_CONFIRM",
                                        "DATETIME_UPDATE_CONFIRM", "DATETIME_UPDATE_ERROR", "CREATE_EVENT_ERROR",
                                        "CREATE_EVENT_CONFIRM"}),
              answers);
    // OK first, STATUS right after it
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ("OK", frames[1].req);
    EXPECT_EQ("STATUS", frames[2].req);
    EXPECT_EQ(0u, frames[1].body.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"OK\" time=\""));
    EXPECT_EQ("2.2", frames[1].attr("protocolVersion"));
    EXPECT_EQ("2.3", frames[1].attr("maxSupportedProtocolVersion"));
    EXPECT_EQ("AB12-12345", frames[1].attr("uid"));
    EXPECT_EQ("CAM-7", frames[1].attr("source"));
    const Frame &status = frames[2];
    EXPECT_EQ("R12", status.attr("RoomID"));
    EXPECT_EQ("S7", status.attr("StationID"));
    EXPECT_EQ("5", status.attr("SlotID"));
    EXPECT_EQ("3", status.attr("eventsTotal"));
    EXPECT_EQ("3000", status.attr("bytesTotal"));
    const std::map<std::string, std::string> messages = {
        {"SET_STATUS_INTERVAL_ERROR", "invalid interval value"},
        {"DATETIME_UPDATE_ERROR", "invalid time value"},
        {"CREATE_EVENT_ERROR", "stop-time missing"},
        {"REQUEST_STATECAPTURE_ERROR", "Internal Error"},
        {"REQUEST_FILELIST_ERROR", "Internal Error"},
        {"CONFIGURATION_UPDATE_ERROR", "failed to extract configuration file from messages attribute"},
    };
    for (const auto &f : frames) {
        auto m = messages.find(f.req);
        if (m != messages.end()) {
            EXPECT_EQ(m->second, f.attr("message")) << f.req;
        }
    }
    EXPECT_NE(std::string::npos, log().find("rcvd message was not an expected type"));

    // the lease, and the configuration handed to factlog byte by byte
    auto cfgs = at(*fact, MSG_XFR_CONFIG_COMPLETE);
    ASSERT_EQ(1u, cfgs.size());
    ASSERT_EQ(144u, cfgs[0].payload.size());
    const uint8_t *p = cfgs[0].payload.data();
    EXPECT_EQ(1, p[0]);
    EXPECT_EQ(0, strncmp(reinterpret_cast<const char *>(p + 1), "169.254.50.", 11));
    EXPECT_STREQ("255.255.0.0", reinterpret_cast<const char *>(p + 18));
    EXPECT_STREQ(kServer, reinterpret_cast<const char *>(p + 52));
    EXPECT_EQ(5001, p[72] | p[73] << 8);
    EXPECT_STREQ("R12", reinterpret_cast<const char *>(p + 76));
    EXPECT_STREQ("S7", reinterpret_cast<const char *>(p + 108));
    EXPECT_EQ(5, p[140]);
    EXPECT_EQ(1u, at(*fact, MSG_BACKEND_CONNECTED).size());

    // what the other processes were handed
    EXPECT_EQ(1u, at(*life, MSG_EVENT_MFD).size());
    ASSERT_EQ(1u, at(*life, MSG_RATF).size());
    EXPECT_EQ((std::vector<uint8_t>{0xC0, 0xEF, 0x25, 0x57, 0xEC, 0xF0, 0x25, 0x57}), at(*life, MSG_RATF)[0].payload);
    EXPECT_EQ(1u, at(*life, MSG_CHECKOUT_ALERT).size());
    EXPECT_EQ(1u, at(*fact, MSG_CHECKOUT_ALERT).size());
    EXPECT_EQ("1462106096\n", root.read("/run/zel-clock-set"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-w", "-u", "--adjfile=/var/log/gpsd.adjtime"}}),
              stubs.Calls("hwclock"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"smsc75xx"}, {"smsc95xx"}}), stubs.Calls("modprobe"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"start"}}), stubs.Calls("start_sshd"));
    EXPECT_EQ(std::to_string(pid_) + std::string(1, '\0'), root.read("/sys/class/net/usb0/zel/offld_pid"));
}

TEST_F(Offloadd, StatusCadenceDoneWaitAndReconnects)
{
    attributes();
    station->startDhcpServer();
    station->startServer({
        "accept",
        "expect STATUS",
        "listen 3.4", // two more STATUS, 30 s (1.5 s) apart
        "send " + request("SET_STATUS_INTERVAL", "interval=\"0\""),
        "expect SET_STATUS_INTERVAL_CONFIRM",
        "listen 2",   // none now
        "send " + request("DONE", "duration=\"1\""),
        "expect OK",  // after 60 s (3 s)
        "close",
        "accept",     // the camera comes back
        "expect OK",
        "raw 808008", // a body of 131072 bytes: refused, connection closed
        "listen 2",
        "accept",
        "expect OK",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer(90000)) << station->log();
    std::vector<Frame> frames = station->frames();
    std::vector<double> statusAt;
    double confirmAt = -1, doneSentAt = -1, okAgainAt = -1;
    for (const auto &f : frames) {
        if (f.req == "STATUS" && confirmAt < 0)
            statusAt.push_back(f.at);
        if (f.req == "STATUS" && confirmAt >= 0 && okAgainAt < 0)
            ADD_FAILURE() << "STATUS at interval 0, at " << f.at;
        if (f.req == "SET_STATUS_INTERVAL_CONFIRM")
            confirmAt = f.at;
        if (f.req == "OK" && confirmAt >= 0 && okAgainAt < 0)
            okAgainAt = f.at;
    }
    doneSentAt = confirmAt + 2;
    ASSERT_GE(statusAt.size(), 3u) << station->log();
    for (size_t i = 1; i < statusAt.size(); ++i) {
        EXPECT_GT(statusAt[i] - statusAt[i - 1], 1.2) << i;
        EXPECT_LT(statusAt[i] - statusAt[i - 1], 2.5) << i;
    }
    EXPECT_GT(okAgainAt - doneSentAt, 2.5);
    // the server's close and the refused frame each ended the connection
    auto done = at(*life, MSG_TXR_EVENTS_DONE);
    ASSERT_GE(done.size(), 2u);
    for (const auto &m : done)
        EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), m.payload);
    EXPECT_TRUE(logHas("protocol error, closing the connection", 1000));
    EXPECT_GE(at(*fact, MSG_BACKEND_DISCONNECTED).size(), 2u);
}

TEST_F(Offloadd, StaticSettings)
{
    attributes("169.254.50.2");
    station->startServer({"accept", "expect STATUS"});
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto cfgs = at(*fact, MSG_XFR_CONFIG_COMPLETE);
    ASSERT_EQ(1u, cfgs.size());
    const uint8_t *p = cfgs[0].payload.data();
    EXPECT_EQ(0, p[0]);
    EXPECT_STREQ("169.254.50.2", reinterpret_cast<const char *>(p + 1));
    EXPECT_STREQ(kServer, reinterpret_cast<const char *>(p + 35));
    EXPECT_TRUE(stubs.Calls("udhcpc").empty());
}

TEST_F(Offloadd, Signal44SoftRedocks)
{
    attributes();
    station->startDhcpServer();
    station->startServer({"accept", "expect STATUS", "listen 0.5", "accept", "expect STATUS", "listen 1"});
    start();
    dock();
    ASSERT_TRUE(waitUntil(20000, [&] { return station->log().find(" STATUS ") != std::string::npos; }));
    kill(pid_, 44);
    ASSERT_TRUE(station->waitServer()) << station->log();
    EXPECT_NE(std::string::npos, log().find("!! LAN7500 driver unbound, soft redocking !!"));
    EXPECT_EQ(2u, at(*fact, MSG_BACKEND_CONNECTED).size());
    // the undock removed the loaded driver only
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"smsc75xx"}}), stubs.Calls("rmmod"));
    EXPECT_EQ(2u, stubs.Calls("modprobe").size() / 2);

    // undocked, the signal only logs
    size_t mark = log().size();
    ASSERT_TRUE(life->Command("send offloadd 87 -"));
    ASSERT_TRUE(waitUntil(10000, [&] { return log().find("to \"Idle\"", mark) != std::string::npos; }));
    mark = log().size();
    kill(pid_, 44);
    ASSERT_TRUE(waitUntil(10000, [&] { return log().find("processKernelSignal: 44", mark) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, stubs.Calls("modprobe").size() / 2) << "no dock after the second signal";
}

TEST_F(Offloadd, NoDeviceRaisesAndClears37Once)
{
    start();
    dock();
    ASSERT_TRUE(waitUntil(20000, [&] { return errors(*life, MSG_ERROR, 37) > 0; })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a few more 24 s periods
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 37));
    std::string journal = root.read("/run/camcore/journal");
    size_t toggles = 0;
    for (size_t p = 0; (p = journal.find("usbChangeMode 1 1", p)) != std::string::npos; ++p)
        ++toggles;
    EXPECT_EQ(3u, toggles);
    attributes(); // the adapter shows up
    ASSERT_TRUE(waitUntil(10000, [&] { return errors(*life, MSG_ERROR_CLEARED, 37) > 0; })) << log();
    EXPECT_TRUE(logHas("LAN7500 USB module"));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 37));
    EXPECT_TRUE(waitUntil(5000, [&] { return at(*card, MSG_READY_TO_STAGE).size() == 1; }));
}

TEST_F(Offloadd, DhcpFailureRaises502OnceAndALeaseClearsIt)
{
    attributes();
    station->startServer({"accept", "expect STATUS"});
    start();
    dock();
    ASSERT_TRUE(waitUntil(40000, [&] { return errors(*life, MSG_ERROR, 502) > 0; })) << log();
    EXPECT_EQ(3u, stubs.Calls("udhcpc").size());
    EXPECT_TRUE(logHas("USB net device recovery triggered"));
    // more runs, silently
    ASSERT_TRUE(waitUntil(30000, [&] { return stubs.Calls("udhcpc").size() >= 5; }));
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 502));
    station->startDhcpServer();
    ASSERT_TRUE(station->waitServer()) << station->log();
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 502));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 502));
}

TEST_F(Offloadd, LinkNeverUpRaises503AndUndockClearsIt)
{
    attributes("169.254.50.2");
    ASSERT_TRUE(station->Run({"ip", "link", "set", "st0", "down"}));
    start();
    dock();
    ASSERT_TRUE(waitUntil(30000, [&] { return errors(*life, MSG_ERROR, 503) > 0; })) << log();
    EXPECT_TRUE(logHas("Transition from state \"Waiting for Link Up\" to \"Idle\""));
    size_t restarts = 0;
    std::string journal = root.read("/run/camcore/journal");
    for (size_t p = 0; (p = journal.find("restartIface usb0", p)) != std::string::npos; ++p)
        ++restarts;
    EXPECT_EQ(10u, restarts);
    ASSERT_TRUE(life->Command("send offloadd 87 -")); // undock
    ASSERT_TRUE(waitUntil(10000, [&] { return errors(*life, MSG_ERROR_CLEARED, 503) > 0; })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, errors(*life, MSG_ERROR, 503));
    EXPECT_EQ(1, errors(*life, MSG_ERROR_CLEARED, 503));
    EXPECT_EQ(0, errors(*life, MSG_ERROR_CLEARED, 502));
}

} // namespace
