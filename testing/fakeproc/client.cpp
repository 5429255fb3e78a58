// Test side of fakeproc; see fakeproc.h.
#include "fakeproc/fakeproc.h"

#include "zelsys/runner.h"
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

bool waitUntil(int timeoutMs, const std::function<bool()> &ok)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string makeTempDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fakeproc.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

} // namespace

FakeProc::FakeProc(const std::string &name) : name_(name)
{
    dir_ = makeTempDir();
    if (dir_.empty()) {
        ADD_FAILURE() << "no directory for " << name;
        return;
    }
    std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string link = bin + "/" + name;
    if (symlink(FAKEPROC_PATH, link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << link;
        return;
    }
    pid_ = zel::StartProgram({link, "--dir", dir_});
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << name;
        return;
    }
    std::string ready = dir_ + "/ready";
    if (!waitUntil(5000, [&] { return access(ready.c_str(), F_OK) == 0; }))
        ADD_FAILURE() << name << " did not create its queue";
}

FakeProc::~FakeProc()
{
    if (pid_ > 0)
        Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

int FakeProc::Stop(int status)
{
    if (pid_ <= 0)
        return -1;
    {
        std::ofstream out(dir_ + "/commands", std::ios::app);
        out << "exit " << status << "\n";
    }
    int ws = -1;
    bool ended = waitUntil(5000, [&] { return waitpid(pid_, &ws, WNOHANG) == pid_; });
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        ADD_FAILURE() << name_ << " did not exit";
    }
    pid_ = -1;
    return ws;
}

long FakeProc::doneCount() const
{
    std::ifstream in(dir_ + "/done");
    long n = -1;
    in >> n;
    return n;
}

bool FakeProc::Command(const std::string &line)
{
    {
        std::ofstream out(dir_ + "/commands", std::ios::app);
        out << line << "\n";
    }
    long want = ++sent_;
    return waitUntil(5000, [&] { return doneCount() >= want; });
}

std::vector<FakeProc::Message> FakeProc::Received() const
{
    std::vector<Message> out;
    std::ifstream in(dir_ + "/received");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Message m;
        std::string name, hex;
        size_t len = 0;
        if (!(words >> m.id >> name >> len >> hex))
            continue;
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
            m.payload.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(m));
    }
    return out;
}

bool FakeProc::WaitReceived(size_t count, int timeoutMs) const
{
    return waitUntil(timeoutMs, [&] { return Received().size() >= count; });
}

} // namespace zeltest
