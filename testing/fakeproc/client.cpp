// Test side of fakeproc; see fakeproc.h.
#include "fakeproc/fakeproc.h"

#include "zelsys/runner.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeltest {

namespace {

// Waits for what the stand-in does at once: long enough for a loaded machine.
constexpr int kLongWaitMs = 30000;

// Gives an empty string when mkdtemp fails. An unset or empty TMPDIR means /tmp.
std::string makeTempDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fakeproc.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

} // namespace

// Returns once the child's ready file exists or the wait runs out. Problems are recorded with
// ADD_FAILURE because gtest's fatal assertions cannot be used in a constructor.
FakeProc::FakeProc(const std::string &name, Speaks speaks) : name_(name)
{
    dir_ = makeTempDir();
    if (dir_.empty()) {
        ADD_FAILURE() << "no directory for " << name;
        return;
    }
    std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string link = bin + "/" + name;
    if (symlink(speaks == Speaks::Zellib ? ZELPROC_PATH : FAKEPROC_PATH, link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << link;
        return;
    }
    // run in its directory, named relatively: libzellib takes the process
    // name from the last '/' of the whole command line
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) == 0)
            execl(link.c_str(), link.c_str(), "--dir", ".", static_cast<char *>(nullptr));
        // _exit keeps the forked child from running the test process's exit handlers or flushing
        // its copied buffers.
        _exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << name;
        return;
    }
    std::string ready = dir_ + "/ready";
    if (!WaitUntil(kLongWaitMs, [&] { return access(ready.c_str(), F_OK) == 0; }))
        ADD_FAILURE() << name << " did not create its queue";
}

FakeProc::~FakeProc()
{
    // Stop comes before the removal because it writes to the commands file in dir_.
    if (pid_ > 0)
        Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

// Returns the raw wait status, not the exit code: a child exiting with 3 gives 768, which
// WEXITSTATUS turns back into 3. With no child running it returns -1.
int FakeProc::Stop(int status)
{
    if (pid_ <= 0)
        return -1;
    {
        std::ofstream out(dir_ + "/commands", std::ios::app);
        out << "exit " << status << "\n";
    }
    int ws = -1;
    bool ended = WaitUntil(kLongWaitMs, [&] { return waitpid(pid_, &ws, WNOHANG) == pid_; });
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        ADD_FAILURE() << name_ << " did not exit";
    }
    // The child is reaped by now; clearing pid_ keeps the destructor from stopping it a second
    // time.
    pid_ = -1;
    return ws;
}

// A missing or empty file leaves -1, which is below any count Command waits for.
long FakeProc::doneCount() const
{
    std::ifstream in(dir_ + "/done");
    long n = -1;
    in >> n;
    return n;
}

// The nth call waits until the done count reaches n, so the third returns true at 3 or more. A
// timeout gives false, but the command still counts in sent_.
bool FakeProc::Command(const std::string &line)
{
    {
        // The inner scope closes the stream, so the line is flushed before the wait begins.
        std::ofstream out(dir_ + "/commands", std::ios::app);
        out << line << "\n";
    }
    long want = ++sent_;
    return WaitUntil(kLongWaitMs, [&] { return doneCount() >= want; });
}

std::vector<FakeProc::Message> FakeProc::Received() const
{
    std::vector<Message> out;
    std::ifstream in(dir_ + "/received");
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // a line still being written (no newline yet)
        std::istringstream words(line);
        Message m;
        std::string hex;
        size_t len = 0;
        if (!(words >> m.id >> m.from >> len >> hex))
            continue;
        // Two hex digits make one byte: "0aff" becomes 10, 255. A lone "-" stands for an empty
        // payload.
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
            m.payload.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(m));
    }
    return out;
}

// count is the total since the log began, not the number of new messages.
bool FakeProc::WaitReceived(size_t count, int timeoutMs) const
{
    return WaitUntil(timeoutMs, [&] { return Received().size() >= count; });
}

// Gives the index in Received() of the first match at or after from, or -1 on timeout. Passing
// that index plus one as from finds the next match.
long FakeProc::WaitForId(int id, size_t from, int timeoutMs) const
{
    long at = -1;
    WaitUntil(timeoutMs, [&] {
        std::vector<Message> got = Received();
        for (size_t i = from; i < got.size(); ++i)
            if (got[i].id == id) {
                at = static_cast<long>(i);
                return true;
            }
        return false;
    });
    return at;
}

} // namespace zeltest
