// Runs upload_server.py; see upload_server_peer.h.
#include "upload_server_peer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

// Spawns a Python child and exchanges data with it through files in a private temporary directory.
// Start writes the script there and polls for the ready file; Lines rereads the transcript on
// every call, and Received and Failure filter its result. A positive pid_ means a child not yet
// reaped, so whichever of Start, Wait or the destructor reaps it, the others leave it alone.
extern char **environ;

namespace prototest {

UploadServer::UploadServer()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/uploadsrv.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp rewrites the X's in place, so it needs a writable, terminated buffer.
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        dir_ = buf.data();
}

UploadServer::~UploadServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaping first means the child can no longer write files while the directory is emptied
        // for rmdir.
        waitpid(pid_, nullptr, 0);
    }
    for (const char *f : {"/script.json", "/transcript", "/transcript.ready"})
        unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
}

bool UploadServer::Start(const std::string &scriptJson)
{
    if (dir_.empty())
        return false;
    // The temporary stream closes at the end of this statement, so the script is flushed before
    // the child starts.
    std::ofstream(dir_ + "/script.json") << scriptJson;
    std::string script = UPLOAD_SERVER_SCRIPT, json = dir_ + "/script.json", out = dir_ + "/transcript";
    const char *argv[] = {"/usr/bin/python3", script.c_str(), json.c_str(), out.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        pid_ = -1;
        return false;
    }
    struct stat st;
    // About 10 s of polling; on timeout pid_ stays set, leaving the kill to the destructor.
    for (int i = 0; i < 1000; i++) {
        if (stat((out + ".ready").c_str(), &st) == 0)
            return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int UploadServer::Wait(int ms)
{
    // Polls before sleeping: ms 0 checks once, ms 10 three times (0, 5, 10).
    for (int waited = 0; pid_ > 0 && waited <= ms; waited += 5) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0)
        return -1;
    // status_ outlives the reaping, so a repeated call returns the same code; death by signal also
    // gives -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::vector<std::string> UploadServer::Lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/transcript");
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<Msg> UploadServer::Received() const
{
    std::vector<Msg> msgs;
    for (const std::string &l : Lines())
        if (!l.empty() && l[0] != '#')
            msgs.push_back(ParseMsg(l));
    return msgs;
}

std::string UploadServer::Failure() const
{
    for (const std::string &l : Lines())
        if (l.rfind("#FAIL", 0) == 0)
            return l;
    return "";
}

std::string Json(const std::string &s)
{
    std::string j = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            j += '\\';
            j += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            j += b;
        } else {
            j += static_cast<char>(c);
        }
    }
    return j + "\"";
}

} // namespace prototest
