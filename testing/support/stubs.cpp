/*
 * Puts small shell scripts in a temporary directory in place of real programs and reads back how
 * they were called. The directory is announced through ZEL_STUB_DIR, whose former value returns on
 * destruction. Each script appends its arguments to a log beside it, which Calls parses.
 */
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zeltest {

namespace {
// A single quote can't be escaped inside single quotes, so it closes, escapes and reopens them:
// it's becomes 'it'\''s'.
std::string shellQuote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
} // namespace

StubDir::StubDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelstubs.XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const char *old = getenv("ZEL_STUB_DIR");
    // Tells an unset variable from an empty one, so the destructor restores the right one.
    hadSaved_ = old != nullptr;
    saved_ = old ? old : "";
    setenv("ZEL_STUB_DIR", dir_.c_str(), 1);
}

StubDir::~StubDir()
{
    if (hadSaved_)
        setenv("ZEL_STUB_DIR", saved_.c_str(), 1);
    else
        unsetenv("ZEL_STUB_DIR");
    RemoveTree(dir_);
}

void StubDir::Add(const std::string &name, int status, const std::string &output)
{
    std::string path = dir_ + "/" + name;
    std::string log = dir_ + "/" + name + ".calls";
    std::ofstream f(path, std::ios::trunc);
    // The script writes one line per call, with octal 037 (0x1F) between arguments, so spaces in
    // them survive. Arguments must hold neither that byte nor a line end.
    f << "#!/bin/sh\n"
      << "{ first=1; for a in \"$@\"; do if [ $first -eq 0 ]; then printf '\\037'; fi; printf '%s' \"$a\"; first=0; done; "
         "printf '\\n'; } >> "
      << shellQuote(log) << "\n";
    // Passed as data to '%s', so percent signs and backslashes in the output print as they are.
    if (!output.empty())
        f << "printf '%s' " << shellQuote(output) << "\n";
    f << "exit " << status << "\n";
    f.close();
    chmod(path.c_str(), 0755);
}

std::vector<std::vector<std::string>> StubDir::Calls(const std::string &name) const
{
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_ + "/" + name + ".calls");
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // no line end yet: a call still writing its line
        std::vector<std::string> args;
        std::string cur;
        for (char c : line) {
            if (c == '\x1f') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // An empty line is a call without arguments and gives an empty list.
        if (!line.empty())
            args.push_back(cur);
        calls.push_back(args);
    }
    return calls;
}

} // namespace zeltest
