// panelctl as a process among fake outside processes: the fixture and the
// helpers that move SysTick, set board facts and read the device journal.
// Included by one test source each (isolated tests: fixed queue names).
#ifndef PANELCTL_TESTS_PANEL_PROCESS_H
#define PANELCTL_TESTS_PANEL_PROCESS_H

#include "cam_common.h"
#include "fakeproc/fakeproc.h"
#include "zeltest/queue_allowance.h"
#include "zeltest/launcher.h"
#include "zeltest/temp_root.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeProc;
using zeltest::WaitUntil;

zeltest::LaunchOptions launch(const std::string &name, std::vector<std::string> args = {},
                              zeltest::LaunchOptions::Env env = {})
{
    zeltest::LaunchOptions o;
    o.name = name;
    o.args = std::move(args);
    o.env = std::move(env);
    return o;
}

// Lines of a log holding needle.
size_t countLines(const std::string &log, const std::string &needle)
{
    size_t n = 0, at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        n += log.substr(at, end - at).find(needle) != std::string::npos;
        at = end + 1;
    }
    return n;
}

constexpr uint32_t kStartTick = 100000;

std::string root()
{
    const char *r = getenv("ZEL_ROOT");
    return r ? r : "";
}

void writeFile(const std::string &devicePath, const std::string &text)
{
    std::string path = root() + devicePath;
    zeltest::MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
}

void setTick(uint32_t tick)
{
    writeFile("/sys/bus/i2c/drivers/stm32/1-0042/systick", std::to_string(tick));
}

void boardFact(const std::string &name, const std::string &value)
{
    writeFile("/run/camcore/board/" + name, value);
}

// Every device command the daemon (running under process) sent so far,
// "<command> <value>".
std::vector<std::string> commands(const std::string &process = "panelctl")
{
    std::vector<std::string> out;
    std::ifstream in(root() + "/run/camcore/journal");
    const std::string key = process + " zelSendSystemCommand ";
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, key.size(), key) == 0)
            out.push_back(l.substr(key.size()));
    }
    return out;
}

std::vector<std::string> commandsSince(size_t mark, const std::string &process = "panelctl")
{
    std::vector<std::string> all = commands(process);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

// Whether expected appears in actual in this order (other entries between).
bool inOrder(const std::vector<std::string> &expected, const std::vector<std::string> &actual)
{
    size_t i = 0;
    for (const auto &a : actual) {
        if (i < expected.size() && a == expected[i])
            ++i;
    }
    return i == expected.size();
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v)
        s += e + ", ";
    return s;
}

size_t countOf(const std::vector<std::string> &v, const std::string &e)
{
    size_t n = 0;
    for (const auto &x : v)
        n += x == e;
    return n;
}

// Waits until every entry of expected has been sent since mark (one listed
// twice, twice), then judges their order in what was sent: never a
// judgement of a journal whose last entries are still on their way.
::testing::AssertionResult sentInOrder(const std::vector<std::string> &expected, size_t mark = 0,
                                       int timeoutMs = 30000)
{
    std::vector<std::string> got;
    bool all = WaitUntil(timeoutMs, [&] {
        got = commandsSince(mark);
        for (const auto &e : expected)
            if (countOf(got, e) < countOf(expected, e))
                return false;
        return true;
    });
    if (!all)
        return ::testing::AssertionFailure() << "not all of " << join(expected) << "sent: " << join(got);
    if (!inOrder(expected, got))
        return ::testing::AssertionFailure() << "not in the order " << join(expected) << "sent: " << join(got);
    return ::testing::AssertionSuccess();
}

// Waits until the idle LED thread made n passes since mark: it sends "7 0"
// once a second of the daemon's time (not recording, nothing to blink), so
// n of them prove n - 1 seconds passed on the daemon's own clock after
// mark. A window in which a worker started before mark must not send
// closes on that, however late the test or the daemon runs.
bool waitLedPasses(size_t mark, size_t n, const std::string &process = "panelctl", int timeoutMs = 30000)
{
    return WaitUntil(timeoutMs, [&] { return countOf(commandsSince(mark, process), "7 0") >= n; });
}

size_t received(const FakeProc &p, int id)
{
    size_t n = 0;
    for (const auto &m : p.Received())
        n += m.id == id;
    return n;
}

bool waitReceived(const FakeProc &p, int id, size_t count = 1, int timeoutMs = 30000)
{
    return WaitUntil(timeoutMs, [&] { return received(p, id) >= count; });
}

[[maybe_unused]] void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class PanelctlProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        setTick(kStartTick);
        zeltest::MakeDirs(root() + "/var/zel");
        life = std::make_unique<FakeProc>("lifecycled");
        cfg(47812, 100);  // maxTsFiles
        cfg(45188, 7);    // displayBrightness
    }

    void cfg(int offset, uint32_t value) { ASSERT_TRUE(life->Command("cfg " + std::to_string(offset) + " u32 " + std::to_string(value))); }

    void start(const std::string &scale = "10")
    {
        daemon = std::make_unique<zeltest::Daemon>(PANELCTL_PATH, launch("panelctl", {}, {{"ZEL_TIME_SCALE", scale}}));
        ASSERT_TRUE(waitReceived(*life, MSG_PROC_RDY)) << daemon->Log();
    }

    void send(int id) { ASSERT_TRUE(life->Command("send panelctl " + std::to_string(id) + " -")); }
    void sendInt(int id, int32_t v)
    {
        ASSERT_TRUE(life->Command("sendint panelctl " + std::to_string(id) + " " + std::to_string(v)));
    }
    // Sends PING and waits for the answer: every earlier message was handled.
    void sync()
    {
        size_t n = received(*life, MSG_PING_RESP);
        send(MSG_PING);
        ASSERT_TRUE(waitReceived(*life, MSG_PING_RESP, n + 1)) << daemon->Log();
    }
    // Sends PING to peer p behind whatever panelctl sent it so far (one
    // queue, first in first out) and waits until p took it: all of that has
    // arrived. Call it once the step that would send has provably run.
    void drain(FakeProc &p)
    {
        size_t from = p.Received().size();
        ASSERT_TRUE(life->Command("send " + p.name() + " " + std::to_string(MSG_PING) + " -"));
        ASSERT_GE(p.WaitForId(MSG_PING, from), 0) << p.name();
    }
    bool waitCommand(const std::string &c, size_t mark, int timeoutMs = 30000)
    {
        return WaitUntil(timeoutMs, [&] { return countOf(commandsSince(mark), c) > 0; });
    }
    // The other receivers of what panelctl publishes.
    void startPeers()
    {
        for (const char *name : {"factlog", "mediacore", "cardkeeper", "offloadd", "peerlink", "radiolink", "usblinkd"})
            peers.push_back(std::make_unique<FakeProc>(name));
    }
    FakeProc &peer(const std::string &name)
    {
        for (auto &p : peers)
            if (p->name() == name)
                return *p;
        throw std::runtime_error(name);
    }
    void powerUp()
    {
        send(MSG_PWR_UP);
        ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: PRE_RUNNING_NOT_DOCKED")) << daemon->Log();
    }
    void recordingStart()
    {
        ASSERT_TRUE(life->Command("send panelctl 18 " + std::string(345 * 2, '0')));
        ASSERT_TRUE(daemon->WaitLog(">>>Adding Run state: RECORDING\n")) << daemon->Log();
    }

    std::unique_ptr<FakeProc> life;
    std::vector<std::unique_ptr<FakeProc>> peers;
    std::unique_ptr<zeltest::Daemon> daemon;
};

} // namespace

#endif
