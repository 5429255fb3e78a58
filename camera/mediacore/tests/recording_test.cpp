// A short recording through the real daemon and the stand-ins (the job of
// scripts/run.sh, shortened): fake lifecycled powers up, starts and stops
// the recording, fake cardkeeper drains the "ts" segment into a file that
// ffprobe and ffmpeg read (isolated: fixed queue and segment names).
#include "zelsys/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string scratch()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<long long> numbers(const std::string &text)
{
    std::vector<long long> out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        while (!l.empty() && (l.back() == ',' || l.back() == '\r'))
            l.pop_back();
        if (!l.empty() && l.find_first_not_of("0123456789-") == std::string::npos)
            out.push_back(std::stoll(l));
    }
    return out;
}

// What the packets of one PID carry: payload bytes, and for telemetry the
// (PTS, SysTick) pairs.
struct PidScan {
    uint64_t payloadBytes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ticks; // (seconds since 1970, SysTick)
    uint64_t firstPts = 0, lastPts = 0;
    size_t pesCount = 0;
};

uint64_t pesPts(const uint8_t *p)
{
    return (static_cast<uint64_t>((p[0] >> 1) & 7) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
           (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

PidScan scanPid(const std::string &ts, unsigned pid)
{
    PidScan out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(ts.data() + at);
        if (p[0] != 0x47 || static_cast<unsigned>(((p[1] & 0x1f) << 8) | p[2]) != pid)
            continue;
        size_t payload = 4;
        if (p[3] & 0x20)
            payload += 1 + p[4];
        if (!(p[3] & 0x10) || payload >= 188)
            continue;
        out.payloadBytes += 188 - payload;
        const uint8_t *pes = p + payload;
        if ((p[1] & 0x40) && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80)) {
            const uint64_t pts = pesPts(pes + 9);
            if (out.pesCount++ == 0)
                out.firstPts = pts;
            out.lastPts = pts;
            if (pid == 0x104 && payload == 4)
                out.ticks.emplace_back(be32(p + 24), be32(p + 20));
        }
    }
    return out;
}

TEST(Recording, ThroughTheDaemonAndTheStandIns)
{
    struct Case {
        const char *quality, *rate;
        const char *video;  // ffprobe's line for the video stream
        long long step;     // PTS step, 90 kHz: the configured rate
        size_t minFrames;   // three seconds of the configured rate
        double bps;         // the encoder's configured bit rate
    };
    static const Case cases[] = {
        {"5", "0", "codec_name=h264|width=1280|height=720|id=0x101", 3000, 90, 3000000},
        {"3", "1", "codec_name=h264|width=720|height=480|id=0x101", 6000, 45, 750000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.video);
        const std::string file = scratch() + "/recording-" + c.quality + ".ts";
        std::string out;
        // three seconds, longer when a loaded machine dropped frames: the
        // checks below need that many
        setenv("RECORD_MIN_FRAMES", std::to_string(c.minFrames).c_str(), 1);
        const int rc = zel::RunProgram({"bash", RECORD_SCRIPT, BUILD_DIR, file, "3", c.quality, c.rate}, &out);
        unsetenv("RECORD_MIN_FRAMES");
        ASSERT_EQ(0, rc) << out;
        // the daemon's log stays beside the recording
        const std::string log = readFile(scratch() + "/recording-" + c.quality + ".log");

        std::string probe;
        ASSERT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                      "program=program_id,pmt_pid,pcr_pid:stream=id,codec_name,width,height,"
                                      "r_frame_rate",
                                      "-of", "compact", file},
                                     &probe));
        EXPECT_NE(std::string::npos, probe.find("program|program_id=1|pmt_pid=256|pcr_pid=255")) << probe;
        EXPECT_NE(std::string::npos, probe.find(c.video)) << probe;
        EXPECT_NE(std::string::npos, probe.find("codec_name=dvb_subtitle|width=N/A|height=N/A|id=0x103")) << probe;
        EXPECT_NE(std::string::npos, probe.find("id=0x104")) << probe;

        std::string pts;
        ASSERT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                      "packet=pts", "-of", "csv=p=0", file},
                                     &pts));
        auto v = numbers(pts);
        ASSERT_GE(v.size(), c.minFrames);
        // the step is the configured rate's; frames the capture side dropped
        // under load leave longer gaps of whole sensor frame times (30 a
        // second), each one reported by the daemon
        size_t longer = 0;
        long long shortest = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            const long long d = v[i] - v[i - 1];
            EXPECT_TRUE(d >= c.step && d % 3000 == 0) << "frame " << i << ": step " << d;
            longer += d != c.step;
            shortest = i == 1 ? d : std::min(shortest, d);
        }
        EXPECT_EQ(c.step, shortest);
        size_t reported = 0;
        for (const char *gap : {"Dropped ", "Late frame by ", "Frame too big", "Recording frame lost"})
            reported += count(log, gap);
        EXPECT_LE(longer, reported) << "steps longer than one frame time without a report";

        const std::string report = scratch() + "/ffreport.log";
        setenv("FFREPORT", ("file=" + report + ":level=24").c_str(), 1);
        EXPECT_EQ(0, zel::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}));
        unsetenv("FFREPORT");
        const std::string text = readFile(report);
        for (const char *complaint : {"continuity", "corrupt", "error while decoding", "Invalid", "non monoton"})
            EXPECT_EQ(std::string::npos, text.find(complaint)) << text;

        EXPECT_NE(std::string::npos, log.find("Terminating")) << log;

        const std::string ts = readFile(file);
        // the telemetry's SysTick runs at two a second of its time stamps
        const PidScan telemetry = scanPid(ts, 0x104);
        ASSERT_GE(telemetry.ticks.size(), 4u);
        const auto &first = telemetry.ticks.front(), &last = telemetry.ticks.back();
        const int64_t ticks = static_cast<int64_t>(last.second - first.second);
        const int64_t seconds = static_cast<int64_t>(last.first) - first.first;
        EXPECT_GE(ticks, 4) << "SysTick " << first.second << " .. " << last.second;
        EXPECT_NEAR(static_cast<double>(2 * seconds), static_cast<double>(ticks), 3.0)
            << "SysTick " << first.second << " .. " << last.second << " over " << seconds << " s";
        // the video carries its configured bit rate, within a fifth: over
        // the time its frames stand for (frames dropped on a loaded machine
        // say nothing of the encoder's rate)
        const PidScan video = scanPid(ts, 0x101);
        const double videoSeconds = static_cast<double>(video.pesCount) * static_cast<double>(c.step) / 90000.0;
        const double bps = 8.0 * static_cast<double>(video.payloadBytes) / videoSeconds;
        EXPECT_NEAR(c.bps, bps, c.bps * 0.2) << "video bit rate over " << videoSeconds << " s";
    }
}

// A daemon that ends with a status other than 0 fails the recording, and
// its log says why.
TEST(Recording, DaemonFailureFailsTheScript)
{
    const std::string file = scratch() + "/recording-failed.ts";
    setenv("IPNC_FAIL", "DM365MM_exit:1", 1);
    std::string out;
    const int rc = zel::RunProgram({"bash", RECORD_SCRIPT, BUILD_DIR, file, "1"}, &out);
    unsetenv("IPNC_FAIL");
    EXPECT_NE(0, rc) << out;
    EXPECT_NE(std::string::npos, readFile(scratch() + "/recording-failed.log").find("DM365MM_exit()"));
}

} // namespace
