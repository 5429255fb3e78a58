/*
 * Drives the logger through its C interface and compares what reaches the sink, the capture hook
 * and the log socket. captureStderr collects sink output at descriptor level, while ZlogCapture
 * keeps the records handed to the hook. Configuration is global to the process, so the tests that
 * load a configuration file end with zlog_fini and a default zlog_init, which keeps their level
 * and sink from reaching later tests.
 */
#include "zlog.h"
#include "zeltest/capture.h"
#include "zeltest/listeners.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string readAll(FILE *f)
{
    std::string out;
    // The file shares its offset with the redirected stderr, which leaves it at the end of the
    // output; without the rewind nothing would be read.
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Runs fn with stderr redirected into a temporary file; returns what it wrote.
template <typename Fn> std::string captureStderr(Fn fn)
{
    // Empties text buffered earlier, so it goes to the real stderr and not into the capture.
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(fileno(stderr));
    // Swapping the descriptor and not the stream also catches zlog_signal_safe, which writes to
    // descriptor 2 directly.
    dup2(fileno(tmp), fileno(stderr));
    fn();
    // Has to come before the descriptor is restored, or buffered output would land on the real
    // stderr.
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string out = readAll(tmp);
    fclose(tmp);
    return out;
}

TEST(Zlog, StderrLineCarriesCategoryLevelFileFunctionLineAndText)
{
    ASSERT_EQ(zlog_init(nullptr), 0);
    zlog_category_t *cat = zlog_get_category("mediacore");
    ASSERT_NE(cat, nullptr);
    std::string out = captureStderr([&] {
        zlog(cat, "src/capture.c", 13, "VIDEO_captureThread", 19, 421, ZLOG_LEVEL_WARN, "frame %d late", 7);
    });
    EXPECT_NE(out.find("WARN"), std::string::npos) << out;
    EXPECT_NE(out.find("[mediacore]"), std::string::npos) << out;
    // The directory part is dropped by the sink: "src/capture.c" is shown as "capture.c".
    EXPECT_NE(out.find("capture.c:421"), std::string::npos) << out;
    EXPECT_NE(out.find("VIDEO_captureThread"), std::string::npos) << out;
    EXPECT_NE(out.find("frame 7 late"), std::string::npos) << out;
}

TEST(Zlog, AcceptsAnyIntegerLevel)
{
    zeltest::ZlogCapture cap;
    zlog_category_t *cat = zlog_get_category("peerlink");
    // The first five have names; the others are shown as "L" and the number.
    static const struct {
        int level;
        const char *shown;
    } cases[] = {
        {20, "DEBUG"}, {40, "INFO"}, {60, "NOTICE"}, {80, "WARN"}, {100, "ERROR"},
        {30, "L30"},   {31, "L31"},  {33, "L33"},    {35, "L35"}, {37, "L37"},
    };
    for (const auto &c : cases) {
        std::string out = captureStderr([&] {
            zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, c.level,
                 "level %d", c.level);
        });
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.level << ": " << out;
    }
    // No configuration is loaded here that filters, so each call must have given one record, in
    // call order.
    ASSERT_EQ(cap.records().size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < cap.records().size(); ++i) {
        EXPECT_EQ(cap.records()[i].level, cases[i].level);
        EXPECT_EQ(cap.records()[i].text, "level " + std::to_string(cases[i].level));
        EXPECT_EQ(cap.records()[i].category, "peerlink");
    }
}

TEST(Zlog, CaptureSeesFileAndFunctionCutToTheirLengths)
{
    zeltest::ZlogCapture cap;
    zlog_category_t *cat = zlog_get_category("factlog");
    // The lengths stop before "_junk": 12 characters for the file and 9 for the function. The
    // percent sign in the argument must come through without being taken as a format.
    zlog(cat, "metadata.cpp_junk", 12, "Mtd_Write_junk", 9, 77, 40, "%s", "100% done");
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].file, "metadata.cpp");
    EXPECT_EQ(cap.records()[0].func, "Mtd_Write");
    EXPECT_EQ(cap.records()[0].line, 77);
    EXPECT_EQ(cap.records()[0].text, "100% done");
}

TEST(Zlog, LongLinesAreNotCut)
{
    zeltest::ZlogCapture cap;
    // Longer than the 1024-byte stack buffer in vzlog, so the heap path is taken; the final bar
    // shows that the end of the line survived.
    std::string big(5000, 'x');
    zlog_info(zlog_get_category("t"), "%s|", big.c_str());
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].text, big + "|");
}

TEST(Zlog, ConfigurationSelectsMinimumLevel)
{
    zeltest::TempRoot root;
    std::string conf = root.path() + "/zlog.conf";
    // At 60, debug (20) and info (40) are dropped, while notice (60) is kept because the limit
    // itself passes.
    std::ofstream(conf) << "# test\nsink = stderr\nlevel = 60\n";
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    zeltest::ZlogCapture cap;
    zlog_category_t *cat = zlog_get_category("panelctl");
    zlog_debug(cat, "dropped");
    zlog_info(cat, "dropped");
    zlog_notice(cat, "kept");
    zlog_error(cat, "kept too");
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"kept", "kept too"}));
    EXPECT_FALSE(zlog_level_enabled(cat, 40));
    EXPECT_TRUE(zlog_level_enabled(cat, 60));
    zlog_fini();
    ASSERT_EQ(zlog_init(nullptr), 0);
}

TEST(Zlog, MissingConfigurationGivesDefaultsAndNullCategoryIsIgnored)
{
    // A file that does not exist is not an error; -1 is for one that exists but cannot be read.
    EXPECT_EQ(zlog_init("/nonexistent/zlog.conf"), 0);
    EXPECT_EQ(zlog_get_category(""), nullptr);
    EXPECT_EQ(zlog_get_category(nullptr), nullptr);
    zlog_info(nullptr, "nothing happens");
    // One name gives one object, so callers may fetch it again instead of storing it.
    EXPECT_EQ(zlog_get_category("a"), zlog_get_category("a"));
}

// The signal-safe path writes the line the sink writes for the same record,
// to the same place; only the time stamp may differ.
TEST(Zlog, SignalSafeLineIsTheSinksLine)
{
    zeltest::TempRoot root;
    zeltest::SyslogListener syslog;
    for (const char *sink : {"stderr", "syslog"}) {
        SCOPED_TRACE(sink);
        std::string conf = root.path() + "/zlog.conf";
        std::ofstream(conf) << "sink = " << sink << "\nlevel = 40\n";
        // Must run after the root is in place, because the path of the log socket is worked out
        // while the configuration is read, not when a line is sent.
        ASSERT_EQ(zlog_init(conf.c_str()), 0);
        zlog_category_t *cat = zlog_get_category("mediacore");
        syslog.Clear();
        std::string out = captureStderr([&] {
            zlog(cat, "src/fatal.cpp", 13, "exitProgram", 11, 57, ZLOG_LEVEL_NOTICE, "%s", "exit 11");
            zlog_signal_safe(cat, "src/fatal.cpp", "exitProgram", 57, ZLOG_LEVEL_NOTICE, "exit 11");
            // DEBUG is 20 and the limit 40, so this call must add no third line under either sink.
            zlog_signal_safe(cat, "src/fatal.cpp", "exitProgram", 57, ZLOG_LEVEL_DEBUG, "below the level");
        });
        std::vector<std::string> lines;
        if (std::string(sink) == "stderr") {
            for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
                lines.push_back(out.substr(at, nl - at).substr(19)); // past "MM-DD HH:MM:SS.mmm "
        } else {
            EXPECT_EQ("", out);
            ASSERT_TRUE(syslog.WaitFor("exit 11", 5000, 2));
            for (const auto &l : syslog.Lines()) {
                // The facility "user" is 8 and the severity "notice" 5, so the datagram starts
                // with <13>.
                EXPECT_EQ(8 + 5, l.priority) << "user, notice";
                // The time stamp is left out of the comparison, since the two lines may fall on
                // either side of a second.
                lines.push_back(l.ident + ": " + l.text);
            }
        }
        ASSERT_EQ(2u, lines.size()) << out;
        EXPECT_EQ(lines[0], lines[1]);
        EXPECT_NE(std::string::npos, lines[1].find("[mediacore]")) << lines[1];
        EXPECT_NE(std::string::npos, lines[1].find("fatal.cpp:57 exitProgram: exit 11")) << lines[1];
    }
    // Frees the categories, so cat pointers from the loop are dead from here on.
    zlog_fini();
    ASSERT_EQ(zlog_init(nullptr), 0);
}

} // namespace
