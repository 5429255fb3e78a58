// Runs a command-line tool as a process: its standard input fed from a
// text, its standard output (and, when asked, its standard error) collected.
#ifndef ZELTEST_TOOL_H
#define ZELTEST_TOOL_H

#include <string>
#include <vector>

namespace zeltest {

struct ToolResult {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
};

ToolResult RunTool(const std::string &path, const std::vector<std::string> &args, const std::string &stdinText = "",
                   bool withStderr = false);

} // namespace zeltest

#endif
