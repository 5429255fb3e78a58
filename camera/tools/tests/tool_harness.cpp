// Tool runner and receiver bookkeeping (see tool_harness.h).
#include "tool_harness.h"

#include "zeltest/launcher.h"

#include "cam_common.h"
#include "camcore.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace camtools_test {

namespace {

// A message no tool sends: the end of one run in every receiver.
const int kMarkerId = MSG_PING;

} // namespace

std::ostream &operator<<(std::ostream &os, const Msg &m)
{
    return os << "{" << m.proc << " " << m.id << " " << m.hex << "}";
}

// The high half of each byte comes first, so 0x0a gives "0a". No bytes at all give "-", which
// keeps an empty payload visible in failure output.
std::string H(const std::vector<uint8_t> &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : bytes) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s.empty() ? "-" : s;
}

std::string I(int32_t v)
{
    // Going through unsigned makes the shifts well defined for negative values: 5 gives "05000000"
    // and -1 gives "ffffffff".
    auto u = static_cast<uint32_t>(v);
    return H({static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
              static_cast<uint8_t>(u >> 24)});
}

std::string T(const std::string &text)
{
    std::vector<uint8_t> b(text.begin(), text.end());
    // The NUL is part of the payload, so "ab" becomes "616200".
    b.push_back(0);
    return H(b);
}

std::string ToolTest::ToolPath(const std::string &tool) { return std::string(CAMTOOLS_DIR) + "/" + tool; }

void ToolTest::StartReceivers(const std::vector<std::string> &names)
{
    for (const auto &n : names) {
        procs_[n] = std::make_unique<zeltest::FakeProc>(n);
        // The map sorts by name, so the start order that Sent reports in is kept separately.
        order_.push_back(n);
        seen_[n] = 0;
    }
}

std::string ToolTest::Run(const std::string &tool, const std::vector<std::string> &args)
{
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the executed tool; the copy dup2 makes on
    // descriptor 1 does not inherit the flag and survives.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        std::string path = ToolPath(tool);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and 127 then fails the status check in the parent.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop would never see the end of the output.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reading to the end comes before waitpid, since a tool that fills the pipe would otherwise
    // block while the parent waits for it to exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool << " status " << status;
    return out;
}

std::vector<Msg> ToolTest::Sent()
{
    // mark the end of the run in every receiver first (queue names are
    // machine-wide scarce: the test sends without a queue of its own), then
    // collect
    for (const auto &name : order_)
        EXPECT_EQ(0, send_msg(name.c_str(), kMarkerId, nullptr, 0)) << name;
    std::vector<Msg> all;
    for (const auto &name : order_) {
        auto &p = *procs_[name];
        size_t from = seen_[name];
        std::vector<zeltest::FakeProc::Message> got;
        // The search starts at from because markers of earlier calls stay in the list. Each try
        // refreshes got, and the loop below works on the last copy.
        auto marked = [&] {
            got = p.Received();
            for (size_t i = from; i < got.size(); ++i)
                if (got[i].id == kMarkerId)
                    return true;
            return false;
        };
        // The result is not needed: if the marker never came, i runs to the end of got and the
        // check below reports it.
        zeltest::WaitUntil(30000, marked);
        size_t i = from;
        for (; i < got.size() && got[i].id != kMarkerId; ++i)
            all.push_back({name, got[i].id, H(got[i].payload)});
        EXPECT_LT(i, got.size()) << "no marker at " << name;
        // Steps past the marker. With two messages and the marker at index 2, the next call starts
        // at 3; stopping at 2 would make it find the old marker at once and return nothing.
        seen_[name] = i + 1;
    }
    return all;
}

void ToolTest::Check(const std::string &tool, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(tool + ": " + c.name);
        std::string out = Run(tool, c.args);
        if (c.usage) {
            EXPECT_EQ(c.out, out.substr(0, c.out.size())) << out;
            EXPECT_NE(std::string::npos, out.find("Usage")) << out;
        } else {
            EXPECT_EQ(c.out, out);
        }
        // Collecting after every case keeps its messages from being counted in the next one.
        // Messages sent before Check and not yet collected would count for the first case.
        EXPECT_EQ(c.msgs, Sent());
    }
}

std::vector<std::string> ToolTest::Journal(const std::string &tool)
{
    std::vector<std::string> lines;
    if (!root.exists("/run/camcore/journal"))
        return lines;
    std::string text = root.read("/run/camcore/journal");
    // substr throws when the start lies beyond the end, so the position is limited to the text's
    // size in case the journal became shorter.
    std::istringstream in(text.substr(std::min(journalSeen_, text.size())));
    // The position is shared by all tools, so lines of other tools passed over here are not
    // returned by a later call either.
    journalSeen_ = text.size();
    std::string line;
    // The space is part of the prefix, so a tool whose name merely begins the same does not match.
    while (std::getline(in, line))
        if (line.compare(0, tool.size() + 1, tool + " ") == 0)
            lines.push_back(line.substr(tool.size() + 1));
    return lines;
}

} // namespace camtools_test
