// The video pipeline in process on the capture platform stand-in: capture,
// resizer, the real H.264 encoder and the packetiser deliver frames to the
// multiplexer's queue with ZEL_CMD_NEW_DATA; a sink task in the
// multiplexer's task record takes them the way the multiplexer does.
// Also the sensor-head library's wiring seen in the device journal.
// Isolated: the "cfg" segment, the journal and the queues are fixed names.
#include "mediacore.h"

#include "journal.h"

#include "camcore.h"
#include "es2ts.h"
#include "ts_layout.h"
#include "zelsys/runner.h"
#include "zeltest/capture.h"

#include <ipnc/alg.h>
#include <ipnc/codec_kit.h>
#include <ipnc/drv.h>
#include <ipnc/inject.h>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using Bytes = std::vector<uint8_t>;

const uint64_t kCaptureTicks = 900000; // 27 MHz ticks between captured frames

// ThreadSanitizer slows the pipeline down several times: spacings then only
// have their lower bounds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

using mctest::journalWith;
using mctest::root;

// One packetised frame as the multiplexer finds it.
struct Frame {
    FrameHeader header;
    Bytes packets;
};

// The frames captured after the one stamped from.
std::vector<Frame> capturedAfter(const std::vector<Frame> &frames, uint64_t from)
{
    std::vector<Frame> out;
    for (const auto &f : frames)
        if (f.header.timestamp > from)
            out.push_back(f);
    return out;
}

// A consumer task: on ZEL_CMD_NEW_DATA it takes every buffer waiting on
// the full side of its queue (for the multiplexer's queue as the
// multiplexer does: the packets, then the buffer back clean).
class MuxSink {
public:
    explicit MuxSink(StreamQueue *q = &zelEncodeStream.ts) : q_(q) {}

    // set by the test thread, read by the tasks
    static std::atomic<MuxSink *> current;       // in the multiplexer's record
    static std::atomic<MuxSink *> currentLvs;    // in the live-view task's record
    static std::atomic<MuxSink *> currentJpeg;   // in the thumbnail task's record

    template <std::atomic<MuxSink *> *Sink> static int body(OSA_Task *tsk, OSA_Msg *msg)
    {
        const uint16_t cmd = OSA_msgGetCmd(msg);
        OSA_tskAckOrFreeMsg(msg, OSA_OK);
        if (cmd == ZEL_CMD_STOP) {
            tsk->state = OSA_TSK_DONE;
        } else if (cmd == ZEL_CMD_NEW_DATA) {
            if (MuxSink *s = Sink->load())
                s->drain();
        }
        return OSA_OK;
    }

    void drain()
    {
        StreamQueue &q = *q_;
        const bool packetised = q_ == &zelEncodeStream.ts;
        int id = -1;
        std::lock_guard<std::mutex> lock(m_);
        ++messages_;
        while (OSA_bufGetFull(&q.queue, &id, OSA_TIMEOUT_NONE) == OSA_OK) {
            uint8_t *buf = static_cast<uint8_t *>(OSA_bufGetBufInfo(&q.queue, id)->virtAddr);
            Frame f;
            frameHeaderGet(buf, &f.header);
            if (packetised) {
                if (f.header.pitch + f.header.bytes <= q.size)
                    f.packets.assign(buf + f.header.pitch, buf + f.header.pitch + f.header.bytes);
                else
                    badLayout_ = true;
                esToTsRelease(buf, q.size);
            }
            frames_.push_back(std::move(f));
            OSA_bufPutEmpty(&q.queue, id);
        }
    }

    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> lock(m_);
        return frames_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_);
        return frames_.size();
    }
    // Frames captured after the one stamped from.
    size_t countAfter(uint64_t from)
    {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(),
                                                 [from](const Frame &f) { return f.header.timestamp > from; }));
    }
    int messages()
    {
        std::lock_guard<std::mutex> lock(m_);
        return messages_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_);
        frames_.clear();
        messages_ = 0;
        badLayout_ = false;
    }
    bool badLayout()
    {
        std::lock_guard<std::mutex> lock(m_);
        return badLayout_;
    }

private:
    StreamQueue *q_;
    std::mutex m_;
    std::vector<Frame> frames_;
    int messages_ = 0;
    bool badLayout_ = false;
};
std::atomic<MuxSink *> MuxSink::current{nullptr};
std::atomic<MuxSink *> MuxSink::currentLvs{nullptr};
std::atomic<MuxSink *> MuxSink::currentJpeg{nullptr};

class VideoPipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        std::string cmd = "mkdir -p " + root() + "/sys/power/zel " + root() +
                          "/sys/bus/i2c/drivers/sensor-fpga/1-0041";
        ASSERT_EQ(0, system(cmd.c_str()));
        zel_start_logging("mediacore");
        initMediaHw();
        cfgSharedMemory = open_cfg_shared_mem();
        ASSERT_NE(nullptr, cfgSharedMemory);
        ASSERT_EQ(0, DRV_init());
        ASSERT_EQ(0, ALG_sysInit());
        ASSERT_EQ(0, DM365MM_init());
        MuxSink::current = &sink;
    }
    void TearDown() override
    {
        stopMediaCore();
        ipnc_inject_clear();
        recStarted = 0;
        lvsRunning = 0;
        DM365MM_exit();
        ALG_sysExit();
        DRV_exit();
        close_cfg_shared_mem();
        cfgSharedMemory = nullptr;
        MuxSink::current = nullptr;
        MuxSink::currentLvs = nullptr;
        MuxSink::currentJpeg = nullptr;
    }
    void configure(uint32_t quality, uint32_t rate)
    {
        cfgSharedMemory->videoQuality = quality;
        cfgSharedMemory->videoFrameRate = rate;
    }
    // Starts the pipeline as a recording start does and puts the sink (or
    // muxBody) in the multiplexer's task record, and lvsBody / jpegBody in
    // those of live view and thumbnail. A task record is replaced only while
    // nothing sends to it: the capture routes no frame meanwhile and the
    // frames on their way have passed.
    void startRecording(OSA_TaskBody muxBody = MuxSink::body<&MuxSink::current>, OSA_TaskBody lvsBody = nullptr,
                        OSA_TaskBody jpegBody = nullptr)
    {
        recStarted = 1;
        ASSERT_EQ(0, startEncoders());
        recStarted = 0;
        std::this_thread::sleep_for(milliseconds(800));
        ASSERT_EQ(OSA_OK, OSA_tskCreate(&tsMuxTsk, muxBody, 0, 0, OSA_TSK_RUNNING));
        if (lvsBody) {
            ASSERT_EQ(OSA_OK, OSA_tskCreate(&lvsTsk, lvsBody, 0, 0, OSA_TSK_RUNNING));
        }
        if (jpegBody) {
            ASSERT_EQ(OSA_OK, OSA_tskCreate(&jpegTsk, jpegBody, 0, 0, OSA_TSK_RUNNING));
        }
        recStarted = 1;
    }
    bool waitFrames(size_t n, int timeoutMs, MuxSink *which = nullptr)
    {
        MuxSink &s = which ? *which : sink;
        auto end = steady_clock::now() + milliseconds(timeoutMs);
        while (s.count() < n) {
            if (steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

    // Waits for n frames in s captured after the one stamped from.
    bool waitFramesAfter(size_t n, uint64_t from, MuxSink &s)
    {
        auto end = steady_clock::now() + milliseconds(30000);
        while (s.countAfter(from) < n) {
            if (steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

    MuxSink sink;
    zeltest::ZlogCapture log{true};
};

// Checks every frame's packets: PID 0x101, payload_unit_start only in the
// first, continuity counters running on across frames, and the first
// packet at 128 + 188 x its counter.
void expectPacketLayout(const std::vector<Frame> &frames)
{
    int cc = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Frame &f = frames[i];
        ASSERT_EQ(0u, f.header.bytes % 188);
        ASSERT_GE(f.header.bytes, 188u);
        const unsigned first = ts_get_cc(&f.packets[0]);
        EXPECT_EQ(128u + 188u * first, f.header.pitch);
        if (cc >= 0) {
            EXPECT_EQ(static_cast<unsigned>(cc), first);
        }
        for (size_t at = 0; at < f.packets.size(); at += 188) {
            const uint8_t *p = &f.packets[at];
            ASSERT_EQ(0x47, p[0]);
            EXPECT_EQ(TS_PID_VIDEO, ts_get_pid(p));
            EXPECT_EQ(at == 0, (p[1] & 0x40) != 0);
        }
        cc = static_cast<int>((first + f.header.bytes / 188) % 16);
    }
}

TEST_F(VideoPipeline, FramesReachTheMultiplexerAtTheConfiguredRateUntilTheStop)
{
    struct Case {
        uint32_t quality, rate;
        int fps;
        uint64_t ticks; // between encoded frames: every n-th captured one
    };
    static const Case kCases[] = {
        {4, 1, 15, 1800000},
        {2, 3, 10, 2700000},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality) + " rate code " + std::to_string(c.rate));
        sink.clear();
        configure(c.quality, c.rate);
        startRecording();
        ASSERT_TRUE(waitFrames(1, 5000));
        const size_t before = sink.count();
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(milliseconds(2000));
        const size_t got = sink.count() - before;
        const double secs = duration<double>(steady_clock::now() - t0).count();
        EXPECT_NEAR(c.fps, got / secs, c.fps * 0.3);

        std::vector<Frame> frames = sink.frames();
        ASSERT_GE(frames.size(), 10u);
        EXPECT_FALSE(sink.badLayout());
        EXPECT_GE(sink.messages(), 1);
        // frames come from the 30-a-second capture, every n-th one; a late
        // frame may cost the driver a frame, never an encoder skip too few
        size_t exact = 0, pairs = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            ASSERT_LT(frames[i - 1].header.frameCount, frames[i].header.frameCount);
            if (frames[i].header.frameCount != frames[i - 1].header.frameCount + 1)
                continue; // dropped on the way for want of a buffer
            const uint64_t d = frames[i].header.timestamp - frames[i - 1].header.timestamp;
            const uint64_t spacing = (d + kCaptureTicks / 2) / kCaptureTicks * kCaptureTicks;
            EXPECT_NEAR(static_cast<double>(spacing), static_cast<double>(d), 27000.0);
            EXPECT_GE(spacing, c.ticks);
            ++pairs;
            exact += spacing == c.ticks;
        }
        EXPECT_GE(pairs * 10, (frames.size() - 1) * 8) << "few frames lost on the way";
        EXPECT_GE(exact * 2, pairs) << "most frames at the configured spacing";
        expectPacketLayout(frames);

        EXPECT_EQ(0, stopMediaCore());
        const size_t stopped = sink.count();
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(stopped, sink.count()) << "nothing after the stop";
        EXPECT_EQ(nullptr, zelEncodeStream.encoder);
        EXPECT_EQ(0, ipnc_alg_encoders());
        EXPECT_EQ(0, ipnc_cmem_blocks());
    }
}

// The routed spacing of the frames: the frames the capture task took from
// one to the next (those the capture dropped under load never reached the
// routing). The smallest one seen, since frames dropped on the way only
// ever widen a gap. Encoder frames count only next to their predecessor in
// the routed count (a frame dropped further on for want of a buffer says
// nothing about routing).
uint64_t typicalSpacing(const std::vector<Frame> &frames, bool counted)
{
    const std::vector<uint64_t> taken = ipnc_capture_taken();
    std::vector<uint64_t> d;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (counted && frames[i].header.frameCount != frames[i - 1].header.frameCount + 1)
            continue;
        const uint64_t from = frames[i - 1].header.timestamp, to = frames[i].header.timestamp;
        auto first = std::lower_bound(taken.begin(), taken.end(), from);
        auto last = std::lower_bound(taken.begin(), taken.end(), to);
        if (first == taken.end() || *first != from || last == taken.end() || *last != to)
            continue; // taken before the record's start
        d.push_back(static_cast<uint64_t>(last - first));
    }
    if (d.empty())
        return 0;
    return *std::min_element(d.begin(), d.end());
}

// The timestamp of the last frame the capture task took (0 before any).
uint64_t lastTaken()
{
    const std::vector<uint64_t> taken = ipnc_capture_taken();
    return taken.empty() ? 0 : taken.back();
}

// 720 lines at 30 fps: live view takes every sixth frame and halves the
// encoder's rate while it runs (switched once each way); a thumbnail
// request gets one frame.
TEST_F(VideoPipeline, LiveViewHalvesTheHdRateAndThumbnailsTakeOneFrame)
{
    MuxSink lvs(&zelCaptureStream.lvsIn), jpeg(&zelCaptureStream.jpegIn);
    // the tasks stop before the sinks they push into go
    struct StopFirst {
        ~StopFirst()
        {
            stopMediaCore();
            MuxSink::currentLvs = nullptr;
            MuxSink::currentJpeg = nullptr;
        }
    } stopFirst;
    configure(5, 0);
    MuxSink::currentLvs = &lvs;
    MuxSink::currentJpeg = &jpeg;
    startRecording(MuxSink::body<&MuxSink::current>, MuxSink::body<&MuxSink::currentLvs>,
                   MuxSink::body<&MuxSink::currentJpeg>);

    struct Phase {
        int16_t liveView;
        uint64_t encoderSpacing; // captured frames between encoded ones
        const char *switchLine;  // logged once on entering the phase ("" none)
    };
    static const Phase kPhases[] = {
        {0, 1, ""},
        {1, 2, "Changing frame rate to 15 fps..."},
        {0, 1, "Changing frame rate to 30 fps..."},
    };
    for (const auto &p : kPhases) {
        SCOPED_TRACE(p.liveView);
        log.clear();
        lvsRunning = p.liveView;
        // every frame the capture task takes after this one is routed the
        // new way; frames still on their way are older
        const uint64_t from = lastTaken();
        sink.clear();
        lvs.clear();
        ASSERT_TRUE(waitFramesAfter(12, from, sink));
        // under ThreadSanitizer's slowdown frames are dropped on the way:
        // the spacing is then at least the routed one
        if (kSlowBuild) {
            EXPECT_LE(p.encoderSpacing, typicalSpacing(capturedAfter(sink.frames(), from), true));
        } else {
            EXPECT_EQ(p.encoderSpacing, typicalSpacing(capturedAfter(sink.frames(), from), true));
        }
        if (p.liveView) {
            ASSERT_TRUE(waitFramesAfter(4, from, lvs));
            if (kSlowBuild) {
                EXPECT_LE(6u, typicalSpacing(capturedAfter(lvs.frames(), from), false));
            } else {
                EXPECT_EQ(6u, typicalSpacing(capturedAfter(lvs.frames(), from), false));
            }
        } else {
            EXPECT_EQ(0u, lvs.countAfter(from));
        }
        int switches = 0;
        for (const auto &t : log.texts())
            switches += t.rfind("Changing frame rate to", 0) == 0;
        EXPECT_EQ(*p.switchLine ? 1 : 0, switches);
        if (*p.switchLine) {
            EXPECT_TRUE(log.contains(p.switchLine));
        }
    }
    expectPacketLayout(sink.frames());

    // one thumbnail per request, with or without live view
    for (int16_t liveView : {0, 1}) {
        lvsRunning = liveView;
        jpeg.clear();
        ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&videoCaptureTsk, nullptr, ZEL_CMD_JPEG_REQUEST, nullptr, 0));
        ASSERT_TRUE(waitFrames(1, 30000, &jpeg));
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(1u, jpeg.count()) << "live view " << liveView;
    }
    lvsRunning = 0;
}

// A multiplexer that takes its messages but no buffers.
int stalledMux(OSA_Task *tsk, OSA_Msg *msg)
{
    if (OSA_msgGetCmd(msg) == ZEL_CMD_STOP)
        tsk->state = OSA_TSK_DONE;
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    return OSA_OK;
}

// A multiplexer that stops taking buffers costs frames (logged once per
// run), not the pipeline: frames flow again when it resumes, and the stop
// is seen at once.
TEST_F(VideoPipeline, StalledMultiplexerCostsFramesNotTheStop)
{
    configure(4, 1);
    startRecording(stalledMux);
    std::this_thread::sleep_for(milliseconds(1500)); // 8 buffers fill in about half a second
    auto startsWith = [&](const std::string &prefix) {
        int n = 0;
        for (const auto &t : log.texts())
            n += t.rfind(prefix, 0) == 0;
        return n;
    };
    EXPECT_EQ(1, startsWith("OSA_bufGetEmpty(")) << "one line for the run of drops";

    // the ES-to-TS task sends nothing while every buffer is full
    ASSERT_EQ(OSA_OK, OSA_tskCreate(&tsMuxTsk, MuxSink::body<&MuxSink::current>, 0, 0, OSA_TSK_RUNNING));
    ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&tsMuxTsk, nullptr, ZEL_CMD_NEW_DATA, nullptr, 0)); // what it missed
    ASSERT_TRUE(waitFrames(20, 5000));
    EXPECT_EQ(1, startsWith("packetised video: ")) << "the run's length when it ended";
    std::vector<Frame> frames = sink.frames();
    expectPacketLayout(frames);

    const auto t0 = steady_clock::now();
    EXPECT_EQ(0, stopMediaCore());
    EXPECT_LT(duration<double>(steady_clock::now() - t0).count(), 3.0);
    for (OSA_Task *t : {&videoCaptureTsk, &videoEncodeTsk, &videoEs2TsTsk})
        EXPECT_EQ(OSA_TSK_DONE, t->state.load());
    EXPECT_FALSE(log.contains("timeout!!!"));
}

// The multiplexer's PAT and PMT, a PCR before each frame, then the frames.
std::string writeStream(const std::vector<Frame> &frames, size_t from, const std::string &path)
{
    uint8_t pat[188], pmt[188], pcr[188];
    ts_init_pat(pat);
    ts_init_pmt(pmt);
    ts_init_pcr(pcr);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(pat), 188);
    out.write(reinterpret_cast<const char *>(pmt), 188);
    for (size_t i = from; i < frames.size(); ++i) {
        ts_write_pcr(pcr, frames[i].header.timestamp);
        out.write(reinterpret_cast<const char *>(pcr), 188);
        out.write(reinterpret_cast<const char *>(frames[i].packets.data()),
                  static_cast<std::streamsize>(frames[i].packets.size()));
    }
    return path;
}

std::string run(const std::vector<std::string> &argv)
{
    std::string out;
    int status = zel::RunProgram(argv, &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " status " << status << "\n" << out;
    return out;
}

TEST_F(VideoPipeline, PacketisedFramesAreH264OnPid0x101)
{
    configure(4, 1);
    startRecording();
    // the real multiplexer takes the frames until the sink replaces it: the
    // sink's first key frame can be the second one the encoder makes
    ASSERT_TRUE(waitFrames(75, 15000));
    EXPECT_EQ(0, stopMediaCore());
    std::vector<Frame> frames = sink.frames();
    expectPacketLayout(frames);
    size_t first = 0;
    while (first < frames.size() && !frames[first].header.keyFrame)
        ++first;
    ASSERT_LT(first + 30, frames.size()) << "a key frame early on";
    const size_t count = frames.size() - first;

    const std::string ts = writeStream(frames, first, root() + "/video.ts");
    std::string streams = run({"ffprobe", "-hide_banner", "-loglevel", "error", "-show_entries",
                               "program=program_id:stream=codec_name,codec_type,id,width,height", "-of",
                               "compact=p=0", ts});
    EXPECT_NE(std::string::npos, streams.find("program_id=1")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video|width=720|height=480|id=0x101"))
        << streams;

    std::string decoded = run({"ffprobe", "-hide_banner", "-loglevel", "error", "-select_streams", "v",
                               "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", ts});
    std::istringstream lines(decoded);
    int reports = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        EXPECT_EQ(std::to_string(count), line) << "frames decoded";
        ++reports;
    }
    EXPECT_GT(reports, 0) << decoded;
    // decoding reports nothing at error level
    const std::string report = root() + "/ffreport.log";
    setenv("FFREPORT", ("file=" + report + ":level=16").c_str(), 1);
    run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", ts, "-map", "0:v", "-f", "null", "-"});
    unsetenv("FFREPORT");
    std::ifstream f(report);
    std::string line, errors;
    bool body = false;
    while (std::getline(f, line)) {
        if (body && !line.empty() && line.rfind("Report written", 0) != 0)
            errors += line + "\n";
        if (line.rfind("Command line:", 0) == 0)
            std::getline(f, line), body = true; // the command line itself
    }
    EXPECT_EQ("", errors) << "decoder messages";
}

// ------------------------------------------------ sensor-head wiring

class HwWiring : public VideoPipeline {
protected:
    static void send(uint8_t id, int32_t value)
    {
        CamIpcMsg msg;
        memset(&msg, 0, sizeof msg);
        msg.id = id;
        for (int i = 0; i < 4; ++i)
            msg.payload[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
        handleMessage(&msg, CAM_IPC_HEADER_SIZE + 4);
    }
};

// Sleep with a two-piece head: both LEDs off, sensor
// power through the platform hook, the green-screen state written back.
TEST_F(HwWiring, SleepDrivesTheHeadThroughTheLibrary)
{
    twoPieceReady = 1;
    cfgSharedMemory->sensorLedBrightness = 5;
    cfgSharedMemory->covertMode = 0;
    const size_t green = journalWith("green_screen").size();
    ipnc_journal_clear();
    send(MSG_SYS_SLEEP, 0);
    EXPECT_EQ(1, inSleepMode);
    auto record = journalWith("setSensorRecordLed");
    auto power = journalWith("setSensorPowerLed");
    ASSERT_FALSE(record.empty());
    ASSERT_FALSE(power.empty());
    const std::string off = " " + std::to_string(ledDriveValue(0, 0));
    EXPECT_EQ(off, record.back().substr(record.back().rfind(' '))) << "record LED off";
    EXPECT_EQ(" " + std::to_string(ledDriveValue(1, 0)), power.back().substr(power.back().rfind(' ')));
    EXPECT_GT(journalWith("green_screen").size(), green);
    auto ipnc = ipnc_journal();
    EXPECT_NE(ipnc.end(), std::find(ipnc.begin(), ipnc.end(), "DRV_powerDown"));
    twoPieceReady = 0;
    inSleepMode = 0;
}

// The performance report of the loop's checks reads the video tasks'
// profiles while they run.
TEST_F(HwWiring, PerformanceReportCoversTheVideoTasks)
{
    // each run of the judged calls takes 2 ms or more: a task quicker than a
    // millisecond (an optimised build's resizer) leaves its record's total
    // at 0, and its row rightly out
    for (const char *call : {"DRV_isifGetOutBuf", "DRV_reszRun", "ALG_vidEncRun"})
        ipnc_inject_min_time(call, 2000);
    configure(4, 1);
    startRecording();
    ASSERT_TRUE(waitFrames(10, 30000));
    send(MSG_MEDIACORE_PERF, 1); // every 10 passes
    log.clear();
    // ten reports while the tasks run: the report reads and clears the
    // records the tasks write
    for (int pass = 0; pass < 110; ++pass) {
        periodicChecks(mediaHw);
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (const char *row : {" CAPTURE  |", " ENCODE   |", " RESIZER  |"}) {
        bool found = false;
        for (const auto &t : log.texts())
            found = found || t.rfind(row, 0) == 0;
        EXPECT_TRUE(found) << row;
    }
    send(MSG_MEDIACORE_PERF, 0);
}

// The report period is ten passes a unit; one that does not fit 32 bits is
// refused with a log line and the running report kept.
TEST_F(HwWiring, PerformancePeriodOutOfRangeIsRefused)
{
    static const struct {
        int32_t value;
        int16_t enabled;
        int32_t period;
        bool refused;
    } kCases[] = {
        {3, 1, 30, false},
        {214748364, 1, 2147483640, false},
        {214748365, 1, 2147483640, true},
        {INT32_MAX, 1, 2147483640, true},
        {INT32_MIN, 1, 2147483640, true},
        {0, 0, 2147483640, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.value);
        log.clear();
        send(MSG_MEDIACORE_PERF, c.value);
        EXPECT_EQ(c.enabled, perfEnabled);
        EXPECT_EQ(c.period, perfPeriod);
        EXPECT_EQ(c.refused ? 1u : 0u, log.count("passes is out of range, ignored"));
    }
}

// ------------------------------------------------------ subtitle wiring

// Power-up builds the display set for the configured display, GPS records
// are drawn as they arrive, the battery messages set the label's flag for
// the multiplexer.
TEST_F(HwWiring, SubtitleSetFollowsTheLoopsMessages)
{
    for (const char *font : {"hdFont.bmp", "sdFont.bmp"}) {
        std::ifstream in(std::string(MEDIASUB_FONT_DIR "/") + font, std::ios::binary);
        ASSERT_TRUE(in.good()) << font;
        ASSERT_EQ(0, system(("mkdir -p " + root() + "/usr/share/fonts").c_str()));
        std::ofstream out(root() + "/usr/share/fonts/" + font, std::ios::binary);
        out << in.rdbuf();
    }
    struct Case {
        uint32_t quality;
        uint8_t hd;
    };
    static const Case kCases[] = {{4, 0}, {6, 1}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.quality);
        cfgSharedMemory->videoQuality = c.quality;
        send(MSG_PWR_UP, 0);
        EXPECT_EQ(c.hd, subParams.hd);
        EXPECT_GT(subtitlesPacketCount(&subParams), 0);
    }

    uint32_t before[SUB_REGIONS + 1];
    memcpy(before, subParams.regionWrites, sizeof before);
    gpsLocationData_t gps = {};
    gps.fix = 1;
    gps.latHemisphere = 'N';
    gps.latDegrees = 51;
    gps.latMinutes = 30;
    gps.latFraction = 1234;
    gps.lonHemisphere = 'W';
    gps.lonDegrees = 0;
    gps.lonMinutes = 7;
    gps.lonFraction = 5678;
    CamIpcMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.id = MSG_GPS_DATA;
    memcpy(msg.payload, &gps, sizeof gps);
    handleMessage(&msg, CAM_IPC_HEADER_SIZE + static_cast<int>(sizeof gps));
    EXPECT_EQ(0, memcmp(&gps, subParams.lastGps, sizeof gps));
    int drawn = 0;
    for (int region = 17; region <= 37; ++region)
        drawn += subParams.regionWrites[region] > before[region];
    EXPECT_GT(drawn, 10) << "the position's regions were drawn";
    EXPECT_EQ(before[1], subParams.regionWrites[1]) << "the time is the multiplexer's";

    send(MSG_BATT_LOW, 0);
    EXPECT_EQ(1, subParams.lowBattery);
    send(MSG_BATT_OK, 0);
    EXPECT_EQ(0, subParams.lowBattery);
    freeSubtitlesMem(&subParams);
}

} // namespace
