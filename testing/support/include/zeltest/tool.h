// Runs a command-line tool as a process: its standard input fed from a
// text, its standard output (and, when asked, its standard error) collected.
// A tool still running after timeoutMs (real) is killed: status -1,
// timedOut set and a line saying so at the end of out, so that a test
// fails with the reason instead of hanging.
#ifndef ZELTEST_TOOL_H
#define ZELTEST_TOOL_H

#include <string>
#include <vector>

namespace zeltest {

struct ToolResult {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    bool timedOut = false;
};

// Long enough for a loaded machine; a tool that takes longer is stuck.
constexpr int kToolTimeoutMs = 60000;

ToolResult RunTool(const std::string &path, const std::vector<std::string> &args, const std::string &stdinText = "",
                   bool withStderr = false, int timeoutMs = kToolTimeoutMs);

} // namespace zeltest

#endif
