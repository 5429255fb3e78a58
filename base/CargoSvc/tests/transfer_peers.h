// Peers of the file-transfer tests, each a child process of the test: the
// HTTP receiver (http_receiver.py) and the FTP server (ftp_server.py, on
// pyftpdlib), both run by Debian's python3, and stunnel4. Also binds a
// hosts file (and a resolver file naming nobody) over the system's in the
// test's own mount namespace.
#ifndef CARGOSVC_TESTS_TRANSFER_PEERS_H
#define CARGOSVC_TESTS_TRANSFER_PEERS_H

#include "zeltest/launcher.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace transfertest {

// A child process, killed at the end.
class Peer {
public:
    Peer() = default;
    ~Peer() { Stop(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts argv and waits until readyPath exists (false when the child
    // ended first or after 10 s).
    bool Start(const std::vector<std::string> &argv, const std::string &readyPath);
    void Stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// One request the receiver got.
struct Request {
    std::string method, target, version;
    long length = 0;
    std::string bodyPath; // empty when the body was not kept
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of the first header of that name (any case), "" when none.
    std::string Header(const std::string &name) const;
    bool HasHeader(const std::string &name) const;
};

class HttpReceiver {
public:
    HttpReceiver();
    ~HttpReceiver();
    // responsesJson: the JSON list of responses (see http_receiver.py);
    // files: directory served to GET ("" for none).
    bool Start(const std::string &address, int port, const std::string &responsesJson = "[]",
               const std::string &files = "", bool discard = false);
    void Stop() { peer_.Stop(); }
    std::vector<Request> Requests() const;
    int Connections() const;

private:
    std::string dir_;
    Peer peer_;
};

class FtpServer {
public:
    FtpServer();
    ~FtpServer();
    bool Start(const std::string &address, int port = 21);
    const std::string &root() const { return root_; }

private:
    std::string dir_, root_;
    Peer peer_;
};

// A fresh temporary directory below TMPDIR.
std::string TempDir(const std::string &name);
using zeltest::ReadFile;
bool WriteFile(const std::string &path, const std::string &content);
// Deterministic bytes of the given size.
std::string Pattern(size_t size, unsigned seed = 1);
// Binds a hosts file with these lines (and "127.0.0.1 localhost") over
// /etc/hosts, and a resolver file whose name server is 127.0.0.1 (where
// nobody answers) over /etc/resolv.conf, and gives lo a link-local address
// (IPv4 look-ups want one beyond 127/8). Needs its own namespaces.
bool BindHosts(const std::string &lines);
// Waits up to ms until a TCP socket here listens on port.
bool WaitListening(int port, int ms);

// Redirects standard error into a file while in scope.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
};

} // namespace transfertest

#endif
