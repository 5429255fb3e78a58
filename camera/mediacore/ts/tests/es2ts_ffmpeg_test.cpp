// A real H.264 encoder's frames through the packetiser, wrapped the way the
// multiplexer assembles its chunks (PAT and PMT, PCR, telemetry, video),
// read back and decoded by ffprobe.
#include "es2ts.h"

#include "stream_buffers.h"
#include "telemetry.h"
#include "zeltest/hex.h"
#include "zeltest/ts.h"
#include "ts_layout.h"

#include "zelsys/runner.h"
#include "zeltest/capture.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using zeltest::Bytes;

namespace {

const int kFrames = 30; // two key-frame intervals
const uint64_t kFrameTicks = 900000; // 30 fps
const uint64_t kFirstTicks = 27000000ull * 10;

Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Splits an Annex B stream into access units at its access unit delimiters.
std::vector<Bytes> AccessUnits(const Bytes &es)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        units.emplace_back(es.begin() + static_cast<long>(starts[k]), es.begin() + static_cast<long>(end));
    }
    return units;
}

bool HasIdrSlice(const Bytes &au)
{
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5)
            return true;
    return false;
}

// The chunk order of the multiplexer: PAT and PMT every 2 s, a PCR with
// every frame, telemetry twice a second, then the frame's video packets;
// nothing before the first key frame.
class Assembler {
public:
    Assembler()
    {
        ts_init_pat(pat_);
        ts_init_pmt(pmt_);
        ts_init_pcr(pcr_);
    }

    void Frame(const uint8_t *buf, int fps)
    {
        FrameHeader h;
        frameHeaderGet(buf, &h);
        if (!started_ && h.keyFrame == 1)
            started_ = true;
        if (started_) {
            if (frameCount_ % (2u * fps) == 0) {
                Append(pat_);
                Append(pmt_);
                increment_cc(pat_);
                increment_cc(pmt_);
            }
            ts_write_pcr(pcr_, h.timestamp);
            Append(pcr_);
            const uint8_t *first = buf + h.pitch;
            if (frameCount_ % (fps / 2) == 0) {
                uint8_t pkt[TS_PACKET_SIZE];
                tsMuxCounters_t counters = {videoFrames_, 0, 0};
                buildSysTickTsPkt(pkt, ts_read_pes_pts(first), &counters, 1, 0, nullptr, 0x5, nullptr);
                Append(pkt);
            }
            ts_.insert(ts_.end(), first, first + h.bytes);
            ++videoFrames_;
        }
        ++frameCount_;
    }

    const Bytes &ts() const { return ts_; }
    uint32_t videoFrames() const { return videoFrames_; }

private:
    void Append(const uint8_t *pkt) { ts_.insert(ts_.end(), pkt, pkt + TS_PACKET_SIZE); }

    uint8_t pat_[TS_PACKET_SIZE], pmt_[TS_PACKET_SIZE], pcr_[TS_PACKET_SIZE];
    bool started_ = false;
    uint32_t frameCount_ = 0;
    uint32_t videoFrames_ = 0;
    Bytes ts_;
};

class RealEncoder : public ::testing::Test {
protected:
    // The test pattern at each size through the real encoder (one run),
    // split into access units: one Annex B access unit per picture, headers
    // before each key frame (every 15 pictures).
    std::vector<std::vector<Bytes>> Encode(const std::vector<std::string> &sizes)
    {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
        for (const auto &size : sizes)
            argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30"});
        for (size_t i = 0; i < sizes.size(); ++i)
            argv.insert(argv.end(), {"-map", std::to_string(i) + ":v", "-frames:v", std::to_string(kFrames),
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-bf", "0",
                                     "-g", "15", "-x264-params", "aud=1:repeat-headers=1", "-f", "h264",
                                     EsPath(i)});
        int status = zel::RunProgram(argv);
        EXPECT_EQ(0, status) << "ffmpeg could not encode the test pattern";
        std::vector<std::vector<Bytes>> out;
        for (size_t i = 0; i < sizes.size(); ++i)
            out.push_back(AccessUnits(ReadFile(EsPath(i))));
        return out;
    }
    std::string EsPath(size_t i) const { return root_.path() + "/frames" + std::to_string(i) + ".h264"; }

    // What one ffprobe run, decoding every picture, tells of a stream.
    struct Probe {
        std::vector<std::string> programs; // "program|..." lines
        std::vector<std::string> streams;  // "stream|..." lines
        std::vector<std::string> videoPts; // the video packets' PTS in stream order
        std::string frames;                // nb_read_frames of the video stream
        std::string errors;                // the report's error lines
    };
    Probe ProbeStream(const std::string &ts)
    {
        Probe p;
        std::string out = Run({"ffprobe", "-hide_banner", "-loglevel", "error", "-count_frames", "-show_entries",
                               "program=program_id:stream=index,id,codec_name,codec_type,nb_read_frames:"
                               "packet=stream_index,pts",
                               "-of", "compact", ts},
                              &p.errors);
        std::vector<std::pair<std::string, std::string>> packets;
        std::string videoIndex;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("program|", 0) == 0)
                p.programs.push_back(line);
            if (line.rfind("stream|", 0) != 0 && line.rfind("packet|", 0) != 0)
                continue;
            std::map<std::string, std::string> field;
            std::istringstream parts(line);
            for (std::string kv; std::getline(parts, kv, '|');) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos)
                    field[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            if (line[1] == 'a') {
                packets.emplace_back(field["stream_index"], field["pts"]);
            } else {
                p.streams.push_back(line);
                if (field["codec_type"] == "video") {
                    videoIndex = field["index"];
                    p.frames = field["nb_read_frames"];
                }
            }
        }
        for (const auto &packet : packets)
            if (packet.first == videoIndex)
                p.videoPts.push_back(packet.second);
        return p;
    }

    // Runs a program with its log lines at error level and above going to a
    // report file; returns its standard output and the report's error lines.
    std::string Run(const std::vector<std::string> &argv, std::string *errors)
    {
        std::string report = root_.path() + "/report.log";
        unlink(report.c_str());
        setenv("FFREPORT", ("file=" + report + ":level=16").c_str(), 1);
        std::string out;
        int status = zel::RunProgram(argv, &out);
        unsetenv("FFREPORT");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " status " << status;
        // The report starts with a few lines about the run itself; what
        // follows the command line are the messages.
        std::ifstream f(report);
        std::string line;
        bool body = false;
        while (std::getline(f, line)) {
            if (body && !line.empty() && line.rfind("Report written", 0) != 0)
                *errors += line + "\n";
            if (line.rfind("Command line:", 0) == 0)
                std::getline(f, line), body = true; // the command line itself
        }
        return out;
    }

    // Packetises every access unit through one prebuilt buffer and assembles
    // the stream.
    Bytes Packetise(const std::vector<Bytes> &units)
    {
        zeltest::ZlogCapture logs(true);
        const uint32_t size = ZEL_encodedBufSize(4);
        std::unique_ptr<uint8_t[]> in(new uint8_t[size]);
        std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
        ZEL_tsVideoBufPrepare(out.get(), size);
        gpsLocationData_t gps = {};
        gps.timeAccuracyScore = 7;
        uint8_t cc = 0;
        Assembler mux;
        for (size_t i = 0; i < units.size(); ++i) {
            FrameHeader h = {};
            h.timestamp = kFirstTicks + i * kFrameTicks;
            h.bytes = static_cast<uint32_t>(units[i].size());
            h.keyFrame = HasIdrSlice(units[i]) ? 1 : 0;
            frameHeaderPut(in.get(), &h);
            memcpy(in.get() + 128, units[i].data(), units[i].size());
            EXPECT_EQ(0, esToTsconvert(in.get(), size, out.get(), size, &cc, &gps)) << "frame " << i;
            mux.Frame(out.get(), 30);
            esToTsRelease(out.get(), size);
        }
        EXPECT_EQ(units.size(), mux.videoFrames());
        return mux.ts();
    }

    zeltest::TempRoot root_;
};

TEST_F(RealEncoder, StreamIsReadAndDecodedAsH264)
{
    static const struct {
        const char *size;
        const char *what;
    } kCases[] = {
        {"320x240", "frames of a few hundred bytes to a few kilobytes"},
        {"32x32", "mostly frames of at most 153 bytes, filled to the packet's end"},
    };
    std::vector<std::string> sizes;
    for (const auto &c : kCases)
        sizes.push_back(c.size);
    std::vector<std::vector<Bytes>> encoded = Encode(sizes);
    ASSERT_EQ(sizes.size(), encoded.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(kCases[k].what);
        const std::vector<Bytes> &units = encoded[k];
        ASSERT_EQ(static_cast<size_t>(kFrames), units.size());
        ASSERT_TRUE(HasIdrSlice(units[0]));
        const std::string ts = root_.path() + "/stream.ts";
        WriteFile(ts, Packetise(units));

        Probe p = ProbeStream(ts);
        EXPECT_EQ("", p.errors) << "reading or decoding reported errors";
        ASSERT_EQ(1u, p.programs.size());
        EXPECT_NE(std::string::npos, p.programs[0].find("program_id=1")) << p.programs[0];
        std::string streams;
        for (const auto &line : p.streams)
            streams += line + "\n";
        EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video|id=0x101")) << streams;
        EXPECT_NE(std::string::npos, streams.find("codec_type=data|id=0x104")) << streams;

        uint64_t expected = kFirstTicks / 300 + 60000;
        for (size_t i = 0; i < p.videoPts.size(); ++i, expected += kFrameTicks / 300)
            ASSERT_EQ(std::to_string(expected), p.videoPts[i]) << "packet " << i;
        EXPECT_EQ(static_cast<size_t>(kFrames), p.videoPts.size());
        EXPECT_EQ(std::to_string(kFrames), p.frames) << "frames decoded\n" << streams;
    }
}

// The error check above is not blind: the same stream with one video
// packet missing is reported.
TEST_F(RealEncoder, LostPacketIsReported)
{
    Bytes stream = Packetise(Encode({"320x240"}).at(0));
    for (size_t at = stream.size() / 2 / 188 * 188; at + 188 <= stream.size(); at += 188) {
        if (ts_get_pid(&stream[at]) == TS_PID_VIDEO && !(stream[at + 1] & 0x40)) {
            stream.erase(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + 188));
            break;
        }
    }
    const std::string ts = root_.path() + "/lossy.ts";
    WriteFile(ts, stream);
    EXPECT_NE("", ProbeStream(ts).errors);
}

} // namespace
