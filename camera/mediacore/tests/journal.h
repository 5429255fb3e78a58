// Test helpers: the test's root directory and the device journal of the
// camera library under it.
#ifndef MEDIACORE_TESTS_JOURNAL_H
#define MEDIACORE_TESTS_JOURNAL_H

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace mctest {

inline std::string root()
{
    const char *r = getenv("ZEL_ROOT");
    return r ? r : "";
}

// Journal lines holding needle, in order.
inline std::vector<std::string> journalWith(const std::string &needle)
{
    std::vector<std::string> out;
    std::ifstream in(root() + "/run/camcore/journal");
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

} // namespace mctest

#endif
