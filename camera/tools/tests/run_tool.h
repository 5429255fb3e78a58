// Runs a tool's main function in process with its argument vector, its
// standard streams captured.
#ifndef RUN_TOOL_H
#define RUN_TOOL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

struct ToolRun {
    int status;
    std::string out, err;
};

inline ToolRun RunTool(int (*mainFn)(int, char **), const char *name, std::vector<std::string> args)
{
    args.insert(args.begin(), name);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int st = mainFn(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    ToolRun r{st, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

#endif
