// The library's own lines as the tests read them: "<LVL name> file:line
// [operation]  : text".
#ifndef ZELUPG_TESTS_LIB_LINES_H
#define ZELUPG_TESTS_LIB_LINES_H

#include "log_capture.h"

#include <string>
#include <vector>

namespace upgtest {

// Each captured line as "LVL [operation] text" (the name and location
// dropped), so a table can list the lines it expects.
inline std::vector<std::string> LibLines(const SyslogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &text : log.texts()) {
        size_t blank = text.find(' ');
        size_t open = text.find(" [");
        size_t close = text.find("]  : ", open == std::string::npos ? 0 : open);
        if (text.empty() || text[0] != '<' || blank == std::string::npos || open == std::string::npos ||
            close == std::string::npos) {
            out.push_back("unexpected layout: " + text);
            continue;
        }
        out.push_back(text.substr(1, blank - 1) + " [" + text.substr(open + 2, close - open - 2) + "] " +
                      text.substr(close + 5));
    }
    return out;
}

} // namespace upgtest

#endif
