// A short recording through the real daemon and the stand-ins (the job of
// scripts/run.sh, shortened): fake lifecycled powers up, starts and stops
// the recording, fake cardkeeper drains the "ts" segment into a file that
// ffprobe and ffmpeg read (isolated: fixed queue and segment names).
#include "zelsys/runner.h"

#include <gtest/gtest.h>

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

TEST(Recording, ThroughTheDaemonAndTheStandIns)
{
    struct Case {
        const char *quality, *rate;
        const char *video;  // ffprobe's line for the video stream
        long long step;     // PTS step, 90 kHz: the configured rate
        size_t minFrames;
    };
    static const Case cases[] = {
        {"5", "0", "codec_name=h264|width=1280|height=720|id=0x101", 3000, 30},
        {"3", "1", "codec_name=h264|width=720|height=480|id=0x101", 6000, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.video);
        const std::string file = scratch() + "/recording-" + c.quality + ".ts";
        std::string out;
        ASSERT_EQ(0, zel::RunProgram({"bash", RECORD_SCRIPT, BUILD_DIR, file, "3", c.quality, c.rate}, &out)) << out;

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
        // frames the capture side dropped under load leave gaps of whole
        // sensor frame times (30 a second); the configured rate is the usual
        // step
        size_t exact = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            const long long d = v[i] - v[i - 1];
            EXPECT_TRUE(d > 0 && d % 3000 == 0) << "frame " << i << ": step " << d;
            exact += d == c.step;
        }
        EXPECT_GE(exact * 2, v.size() - 1) << "most steps are one frame time";

        const std::string report = scratch() + "/ffreport.log";
        setenv("FFREPORT", ("file=" + report + ":level=24").c_str(), 1);
        EXPECT_EQ(0, zel::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}));
        unsetenv("FFREPORT");
        const std::string text = readFile(report);
        for (const char *complaint : {"continuity", "corrupt", "error while decoding", "Invalid", "non monoton"})
            EXPECT_EQ(std::string::npos, text.find(complaint)) << text;
    }
}

} // namespace
