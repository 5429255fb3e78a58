// The transfer station of offloadd's process tests: a network namespace
// joined by a veth pair whose camera end is "usb0"; there busybox udhcpd
// hands out link-local leases and an upload server written here in Python
// plays the server's side of the protocol from a script. udhcpc is a
// wrapper running busybox udhcpc with a script that only sets the address;
// modprobe, rmmod, start_sshd and hwclock are recording stubs. Outside
// processes are fakeprocs; ZEL_TIME_SCALE=20 makes 30 s 1.5 s.
#ifndef OFFLOADD_TESTS_STATION_FIXTURE_H
#define OFFLOADD_TESTS_STATION_FIXTURE_H

#include "cam_common.h"
#include "ezxml.h"
#include "fakeproc/fakeproc.h"
#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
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

namespace offloadtest {

using zeltest::FakeProc;


constexpr const char *kServer = "169.254.50.1";
constexpr const char *kPort = "5001";

// The upload server: runs a script of steps, logging every frame it reads
// as "<seconds> <req> <body with newlines escaped>".
//   accept | close | expect <req> | send <xml> | raw <hex> | listen <seconds>
//   | junk <n> (a frame of n bytes that are no XML)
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
    elif cmd == 'junk':
        n = int(arg)
        conn.sendall(prefix(n))
        while n > 0:
            part = min(n, 65536)
            conn.sendall(b'j' * part)
            n -= part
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

// An FTP server (pyftpdlib) for user "cam", password "secret", home dir.
const char kFtpPy[] = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
host, home, log = sys.argv[1], sys.argv[2], sys.argv[3]
logging.basicConfig(filename=log, level=logging.INFO)
auth = DummyAuthorizer()
auth.add_user('cam', 'secret', home, perm='elradfmwMT')
handler = FTPHandler
handler.authorizer = auth
FTPServer((host, 21), handler).serve_forever()
)PY";

// An HTTP receiver: PUT and POST bodies are stored in <dir>/<n>.body with
// their request line and headers in <dir>/<n>.head. Paths choose the answer:
// ".../404-10/..." 404 as HTTP/1.0, ".../404-11/..." 404 as HTTP/1.1,
// ".../slow/..." reads the body slowly; anything else 200.
const char kHttpPy[] = R"PY(
import sys, os, time, http.server, itertools
host, port, store = sys.argv[1], int(sys.argv[2]), sys.argv[3]
counter = itertools.count()
class H(http.server.BaseHTTPRequestHandler):
    def store(self):
        n = next(counter)
        length = int(self.headers.get('Content-Length', '0'))
        data = b''
        while len(data) < length:
            part = self.rfile.read(min(4096, length - len(data)) if '/slow/' in self.path else length - len(data))
            if not part:
                break
            data += part
            if '/slow/' in self.path:
                time.sleep(0.2)
        with open(os.path.join(store, '%d.head' % n), 'w') as f:
            f.write(self.command + ' ' + self.path + '\n' + str(self.headers))
        with open(os.path.join(store, '%d.body' % n), 'wb') as f:
            f.write(data)
        if '/404-11/' in self.path:
            self.protocol_version = 'HTTP/1.1'
        if '/404-' in self.path:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    do_PUT = store
    do_POST = store
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((host, port), H).serve_forever()
)PY";

// udhcpc's script: sets the leased address and nothing else.
const char kDhcpScript[] = R"SH(#!/bin/sh
case "$1" in
  deconfig) ip addr flush dev "$interface" ;;
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-16}" dev "$interface" ;;
esac
exit 0
)SH";

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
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
              zeltest::RunHere({"ip", "link", "add", "usb0", "type", "veth", "peer", "name", "st0"}) &&
              zeltest::RunHere({"ip", "link", "set", "usb0", "address", "02:00:00:00:00:25"}) &&
              zeltest::RunHere({"ip", "link", "set", "st0", "netns", ns_.Path()}) &&
              ns_.Run({"ip", "addr", "add", std::string(kServer) + "/16", "dev", "st0"}) &&
              ns_.Run({"ip", "link", "set", "st0", "up"}) && zeltest::RunHere({"ip", "link", "set", "usb0", "up"});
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
        zeltest::RunHere({"ip", "link", "del", "usb0"});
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
    // FTP on port 21 serving <scratch>/ftp; HTTP receivers on 8080 and 9045
    // storing into <scratch>/http.
    void startFileServers()
    {
        zeltest::MakeDirs(dir_ + "/ftp");
        zeltest::MakeDirs(dir_ + "/http");
        writeFile(dir_ + "/ftp.py", kFtpPy);
        writeFile(dir_ + "/httprecv.py", kHttpPy);
        start({"/usr/bin/python3", dir_ + "/ftp.py", kServer, dir_ + "/ftp", dir_ + "/ftp.log"});
        for (const char *port : {"8080", "9045"})
            start({"/usr/bin/python3", dir_ + "/httprecv.py", kServer, port, dir_ + "/http"});
    }
    const std::string &dir() const { return dir_; }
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
        bool done = zeltest::WaitUntil(timeoutMs, [&] { return log().find(" END\n") != std::string::npos; });
        return done;
    }
    std::string log() const { return zeltest::ReadFile(dir_ + "/server.log"); }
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
    zeltest::Netns ns_;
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
        // queue memory is scarce on a shared machine: the user interface and
        // the radio only where a test looks at what they get
        if (withUiPeers()) {
            panel = std::make_unique<FakeProc>("panelctl");
            radio = std::make_unique<FakeProc>("radiolink");
        }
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
    virtual bool withUiPeers() const { return false; }

    void TearDown() override
    {
        // a sanitizer's report in the daemon (race, leak, undefined behaviour)
        const std::string daemonLog = log();
        EXPECT_EQ(std::string::npos, daemonLog.find("Sanitizer")) << daemonLog;
        EXPECT_EQ(std::string::npos, daemonLog.find("runtime error")) << daemonLog;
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
        zeltest::LaunchOptions opts;
        opts.name = "offloadd";
        opts.timeScale = 20;
        daemon = std::make_unique<zeltest::Daemon>(OFFLOADD_PATH, opts);
        ASSERT_TRUE(daemon->Started());
        pid_ = daemon->Pid();
        ASSERT_TRUE(life->WaitReceived(1)) << "no MSG_PROC_RDY";
    }
    void dock() { ASSERT_TRUE(life->Command("send offloadd 86 -")); }
    std::string log() const { return daemon ? daemon->Log() : ""; }
    bool logHas(const std::string &text, int timeoutMs = 20000) const
    {
        return zeltest::WaitUntil(timeoutMs, [&] { return log().find(text) != std::string::npos; });
    }
    static std::vector<FakeProc::Message> at(const FakeProc &p, int id)
    {
        std::vector<FakeProc::Message> out;
        for (auto &m : p.Received())
            if (m.id == id)
                out.push_back(m);
        return out;
    }
    // The messages of type id p received, once there are at least n (a
    // stand-in records what it reads in its own time: waits up to 30 s).
    static std::vector<FakeProc::Message> atLeast(const FakeProc &p, int id, size_t n = 1)
    {
        zeltest::WaitUntil(30000, [&] { return at(p, id).size() >= n; });
        return at(p, id);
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
    std::unique_ptr<zeltest::Daemon> daemon;
    pid_t pid_ = -1;
};

inline std::string request(const std::string &req, const std::string &attrs = "")
{
    return "<msg req=\"" + req + "\"" + (attrs.empty() ? "" : " " + attrs) + "/>";
}

} // namespace offloadtest

#endif
