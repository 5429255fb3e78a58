// See transfer_peers.h.
#include "transfer_peers.h"

#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/netns.h"
#include "zeltest/temp_root.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the tests' helper servers as child processes and exchanges settings and results with them
// through temporary directories. Each server signals that it is up by creating a ready file, which
// Peer::Start polls for, and is killed before its directory is removed. The HTTP receiver's log is
// read afresh on each query, so requests can be looked at while it still runs. The remaining
// helpers prepare the surroundings: host names, test bytes and captured standard error.
extern char **environ;

namespace transfertest {

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

} // namespace

bool Peer::Start(const std::vector<std::string> &argv, const std::string &readyPath)
{
    Stop();
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        return false;
    }
    for (int i = 0; i < 1000; i++) {
        if (Exists(readyPath))
            return true;
        int status;
        // Reaps a child that ended before it was ready; pid_ is then cleared so that Stop cannot
        // signal a process that has since taken the number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 1000 polls of 10 ms have passed. The child still runs and pid_ is kept, so a later Stop ends
    // it.
    return false;
}

void Peer::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string Request::Header(const std::string &name) const
{
    for (const auto &h : headers)
        if (Lower(h.first) == Lower(name))
            return h.second;
    return "";
}

bool Request::HasHeader(const std::string &name) const
{
    for (const auto &h : headers)
        if (Lower(h.first) == Lower(name))
            return true;
    return false;
}

HttpReceiver::HttpReceiver() : dir_(TempDir("receiver")) {}

HttpReceiver::~HttpReceiver()
{
    // Explicit, because peer_'s own destructor runs only after this body, and until then the
    // receiver could still write into the directory being removed.
    peer_.Stop();
    zeltest::RemoveTree(dir_);
}

bool HttpReceiver::Start(const std::string &address, int port, const std::string &responsesJson,
                         const std::string &files, bool discard)
{
    mkdir((dir_ + "/bodies").c_str(), 0755);
    std::ostringstream cfg;
    cfg << "{\"address\": \"" << address << "\", \"port\": " << port << ", \"responses\": " << responsesJson
        << ", \"files\": \"" << files << "\", \"bodies\": \"" << dir_ << "/bodies\", \"discard\": "
        << (discard ? "true" : "false") << "}";
    WriteFile(dir_ + "/config.json", cfg.str());
    return peer_.Start({"/usr/bin/python3", HTTP_RECEIVER_SCRIPT, dir_ + "/config.json", dir_ + "/log"},
                       dir_ + "/log.ready");
}

std::vector<Request> HttpReceiver::Requests() const
{
    std::vector<Request> out;
    std::ifstream in(dir_ + "/log");
    Request cur;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("REQ ", 0) == 0) {
            cur = Request();
            std::istringstream f(line.substr(4));
            f >> cur.method >> cur.target >> cur.version >> cur.length >> cur.bodyPath;
            if (cur.bodyPath == "-")
                cur.bodyPath.clear();
        } else if (line.rfind("H ", 0) == 0) {
            // The search starts at 2, past the "H " mark. "H Host: a" gives Host and a; "H
            // X-Empty:" has no ": ", so the mark and the final colon are cut off and the value is
            // empty.
            const size_t colon = line.find(": ", 2);
            if (colon != std::string::npos)
                cur.headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
            else
                cur.headers.emplace_back(line.substr(2, line.size() - 3), "");
        } else if (line == "END") {
            // A request counts only once its END line is there, so one still being written is left
            // out.
            out.push_back(cur);
        }
    }
    return out;
}

int HttpReceiver::Connections() const
{
    std::ifstream in(dir_ + "/log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == "CONNECT";
    return n;
}

FtpServer::FtpServer() : dir_(TempDir("ftp")), root_(dir_ + "/root")
{
    mkdir(root_.c_str(), 0777);
}

FtpServer::~FtpServer()
{
    peer_.Stop();
    zeltest::RemoveTree(dir_);
}

bool FtpServer::Start(const std::string &address, int port)
{
    return peer_.Start({"/usr/bin/python3", FTP_SERVER_SCRIPT, address, std::to_string(port), root_, dir_ + "/ready"},
                       dir_ + "/ready");
}

std::string TempDir(const std::string &name)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy; on failure the
    // result is an empty string.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // State of a xorshift generator: the same seed gives the same bytes, and a shorter pattern is
    // the start of a longer one with that seed.
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

bool BindHosts(const std::string &lines)
{
    const std::string dir = TempDir("hosts");
    const std::string hosts = dir + "/hosts", resolv = dir + "/resolv.conf";
    if (!WriteFile(hosts, "127.0.0.1 localhost\n" + lines) ||
        !WriteFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        return false;
    // look-ups ask for IPv4 only where an address other than 127/8 exists
    std::string out;
    // With replace the command also succeeds when the address is already there, so several tests
    // can call this in one namespace.
    if (zel::RunProgram({"ip", "addr", "replace", "169.254.46.1/32", "dev", "lo"}, &out) != 0)
        return false;
    return mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

bool WaitListening(int port, int ms)
{
    return zeltest::WaitUntil(ms, [port] { return zeltest::TcpListening(port); });
}

StderrCapture::StderrCapture()
{
    path_ = TempDir("stderr") + "/err";
    // Text buffered so far still belongs to the old standard error, so it is flushed before
    // descriptor 2 changes.
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy at 2 does not inherit O_CLOEXEC, so child processes started meanwhile write into
    // the file too.
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    const std::string dir = path_.substr(0, path_.rfind('/'));
    zeltest::RemoveTree(dir);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    return ReadFile(path_);
}

} // namespace transfertest
