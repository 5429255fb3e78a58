// The event the companion-app tests store: its description file (the
// stream files 100.ts, bytes 4000 to 9000, and 101.ts, bytes 0 to 2500:
// 7500 bytes in all) and the stream files' bytes.
#ifndef PEERLINK_TESTS_DEP_EVENT_FILES_H
#define PEERLINK_TESTS_DEP_EVENT_FILES_H

#include <cstddef>
#include <string>

namespace peerlinktest {

inline const char *const kDescription = "<?xml version=\"1.0\"?>\n"
                                        "<event>\n"
                                        "  <video>\n"
                                        "    <streams>\n"
                                        "      <stream>\n"
                                        "        <file name=\"100.ts\" start-offset=\"4000\" stop-offset=\"9000\"/>\n"
                                        "        <file name=\"101.ts\" start-offset=\"0\" stop-offset=\"2500\"/>\n"
                                        "      </stream>\n"
                                        "    </streams>\n"
                                        "  </video>\n"
                                        "</event>\n";

// n bytes that differ from their neighbours, so that a gap or a repeat
// shows.
inline std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

// The stream files of the event and the 7500 bytes it plays.
struct EventFiles {
    std::string file100 = pattern(9500, 1);
    std::string file101 = pattern(3000, 2);
    std::string event = file100.substr(4000, 5000) + file101.substr(0, 2500);
};

} // namespace peerlinktest

#endif
