// The multiplexer task in process, fed with packetised H.264 frames the way
// the ES-to-TS stage feeds it (isolated: the "ts", "lvs", "preevt" and "cfg"
// segments are fixed names).
#include "mediacore.h"
#include "mux_feed.h"
#include "mux_task.h"

#include "camcore.h"
#include "stream_buffers.h"
#include "telemetry.h"
#include "ts_layout.h"
#include "zelsys/clock.h"
#include "zeltest/ts.h"
#include "zelsys/runner.h"
#include "zeltest/capture.h"
#include "zeltest/launcher.h"

#include <ipnc/inject.h>
#include <mediasub/subtitles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string root()
{
    const char *r = getenv("ZEL_ROOT");
    return r ? r : "";
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The system clock, except for sleeps: the only ones here are the polls of
// createTsk, startTsk and stopTsk on the multiplexer task's state word. A
// sleep ends as soon as that word changes, else after three times its clock
// time, so that the hundred polls wait as long as the task takes on a
// loaded machine (up to 30 s) and no longer.
class TaskPollClock : public zel::SystemClock {
public:
    void SleepFor(std::chrono::milliseconds d) override
    {
        const uint32_t from = tsMuxTsk.state.load();
        const auto end = Steady::now() + 3 * d;
        while (tsMuxTsk.state.load() == from && Steady::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Buffers the multiplexer must give back: waited for long.
const int kBufferWaitMs = 30000;

// One run of packets with the same PID, in stream order.
struct PidRun {
    uint16_t pid;
    int packets;
    bool operator==(const PidRun &o) const { return pid == o.pid && packets == o.packets; }
};
// googletest prints the runs through this when a comparison fails; 3 packets of PID 0x101 read as
// 0x101x3.
std::ostream &operator<<(std::ostream &os, const PidRun &r)
{
    return os << std::hex << "0x" << r.pid << std::dec << "x" << r.packets;
}

// Neighbouring packets of one PID collapse into a run, so packets 0x100, 0x101, 0x101 give two
// runs; a tail shorter than a packet is left out.
std::vector<PidRun> runsOf(const Bytes &ts)
{
    std::vector<PidRun> out;
    for (size_t at = 0; at + TS_PACKET_SIZE <= ts.size(); at += TS_PACKET_SIZE) {
        uint16_t pid = ts_get_pid(&ts[at]);
        if (!out.empty() && out.back().pid == pid)
            ++out.back().packets;
        else
            out.push_back({pid, 1});
    }
    return out;
}

// The packets of pid, each 188 bytes.
std::vector<const uint8_t *> packetsOf(const Bytes &ts, uint16_t pid)
{
    std::vector<const uint8_t *> out;
    for (const auto &p : zeltest::ts::PacketsOf(ts.data(), ts.size(), pid))
        out.push_back(p.data);
    return out;
}

int continuityErrors(const Bytes &ts, uint16_t pid)
{
    return zeltest::ts::ContinuityErrors(ts.data(), ts.size(), pid);
}

// Fixture that runs the task on its global state. A typical test sets the flags and configuration,
// calls makeQueues and startMux, feeds frames, waits at the barrier and drains the segments. The
// order matters: the buffer size comes from the configuration, and the drained bytes are complete
// only after the barrier. Tests with several cases stop the task before they free its queues.
class MuxTask : public ::testing::Test {
protected:
    // The multiplexer does not look into the pictures: a small pattern
    // serves every test but the one ffprobe reads.
    static std::vector<muxfeed::AccessUnit> encode(int width, int height, int count)
    {
        std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        return muxfeed::encodeTestPattern(dir, width, height, 30, count);
    }
    static const std::vector<muxfeed::AccessUnit> &frames()
    {
        // Encoded once per process, at the first call. SetUp makes that call, so a failing ffmpeg
        // shows there. The 62 frames cover the longest run of 61 without wrapping.
        static std::vector<muxfeed::AccessUnit> aus = encode(320, 180, 62);
        return aus;
    }

    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        zel::SetClock(&pollClock);
        zel_start_logging("mediacore");
        cfgSharedMemory = open_cfg_shared_mem();
        ASSERT_NE(nullptr, cfgSharedMemory);
        configure(5, 0);
        tsSharedMemory = open_ts_shared_mem();
        lvsSharedMemory = open_lvs_shared_mem();
        ASSERT_GE(tsSharedMemory, 0);
        // The segments have fixed names and may still hold an earlier test's packets, which drain
        // would return with this test's own.
        cleanTsSharedMem(tsSharedMemory);
        cleanLvsSharedMem(lvsSharedMemory);
        ASSERT_FALSE(frames().empty()) << "ffmpeg made no H.264";
        // The multiplexer puts nothing out before a key frame, so the runs rely on frame 0 being
        // one.
        ASSERT_TRUE(frames()[0].key);
    }

    void TearDown() override
    {
        // The task goes first: it takes buffers from the queues freed below and reads the
        // subtitles through tsMux.sub.
        if (tsMuxTsk.state == OSA_TSK_RUNNING)
            stopTsk(&tsMuxTsk);
        OSA_tskDelete(&tsMuxTsk);
        freeQueues();
        // sub is a member and ends with the test, so the global pointer goes back to subParams
        // before sub's memory is freed.
        tsMux.sub = &subParams;
        if (sub.displaySetPackets)
            freeSubtitlesMem(&sub);
        recStarted = 0;
        preEvtBuffering = 0;
        lvsRunning = 0;
        ipnc_inject_clear();
        // pollClock is a member too; it is taken out only after stopTsk, whose polls still use it.
        zel::SetClock(nullptr);
    }

    // The codes as the tests use them: quality 5 is 720 lines and 3 is 480; rate 0 is 30 fps, 1 is
    // 15 and 4 is 5. Buffer sizes follow the quality, so this comes before makeQueues.
    void configure(uint32_t quality, uint32_t rate)
    {
        cfgSharedMemory->videoQuality = quality;
        cfgSharedMemory->videoFrameRate = rate;
    }

    static void makeQueue(StreamQueue &q, int count, uint32_t size)
    {
        q.count = count;
        q.size = size;
        // Cleared first, so that after a failed allocation freeQueue finds null for the buffers
        // never reached; created is set last for a like reason, as it tells freeQueue that there
        // is a queue to delete.
        memset(&q.bufs, 0, sizeof q.bufs);
        for (int i = 0; i < count; ++i) {
            q.bufs.bufVirtAddr[i] = OSA_cmemAlloc(size, 32);
            ASSERT_NE(nullptr, q.bufs.bufVirtAddr[i]);
            q.bufs.bufPhysAddr[i] = OSA_cmemGetPhysAddr(q.bufs.bufVirtAddr[i]);
        }
        q.bufs.numBuf = count;
        ASSERT_EQ(OSA_OK, OSA_bufCreate(&q.queue, &q.bufs));
        q.created = 1;
    }
    // Takes a queue half built or already freed: with created and count back at 0 a second call
    // has nothing left to release, as when TearDown follows a case that freed its own.
    static void freeQueue(StreamQueue &q)
    {
        if (q.created)
            OSA_bufDelete(&q.queue);
        for (int i = 0; i < q.count; ++i)
            if (q.bufs.bufVirtAddr[i])
                OSA_cmemFree(q.bufs.bufVirtAddr[i]);
        memset(&q.bufs, 0, sizeof q.bufs);
        q.created = 0;
        q.count = 0;
    }

    // The two queues the multiplexer takes from; video buffers of size bytes.
    void makeQueues(uint32_t videoSize = 0)
    {
        // With 0 the size follows the configured quality; the oversize test passes its own to get
        // a frame larger than the assembly buffer through.
        if (!videoSize)
            videoSize = ZEL_encodedBufSize(cfgVideoQuality());
        makeQueue(zelEncodeStream.ts, ZEL_BUF_COUNT, videoSize);
        for (int i = 0; i < ZEL_BUF_COUNT; ++i)
            muxfeed::prepareTsBuffer(static_cast<uint8_t *>(zelEncodeStream.ts.bufs.bufVirtAddr[i]), videoSize);
        makeQueue(zelAudioStream.ts, ZEL_BUF_COUNT, ZEL_AUDIO_TS_BUF_SIZE);
    }
    void freeQueues()
    {
        freeQueue(zelEncodeStream.ts);
        freeQueue(zelAudioStream.ts);
    }

    void startMux()
    {
        // The create allocates the assembly buffer, which stopTsk frees again, so the task is
        // created anew after each stop and not just started.
        ASSERT_EQ(0, createTsk(&tsMuxTsk, TsMux_Thread, 0));
        ASSERT_EQ(0, startTsk(&tsMuxTsk));
    }

    // Waits until the task handled every message sent before.
    void barrier()
    {
        // The task handles messages in order and does not know command 0x0fff; it logs the command
        // and still acknowledges it, which releases the caller. Each barrier thus leaves one
        // "Unknown CMD" line in the log.
        OSA_tskSendMsg(&tsMuxTsk, nullptr, 0x0fff, nullptr, OSA_MSG_WAIT_ACK);
    }

    // Hands one frame to the task as the ES-to-TS stage does.
    void feed(const Bytes &es, uint64_t ticks, bool key)
    {
        int id = -1;
        // Blocks until the multiplexer gives a buffer back, so a test may feed more frames than
        // there are buffers.
        ASSERT_EQ(OSA_OK, OSA_bufGetEmpty(&zelEncodeStream.ts.queue, &id, kBufferWaitMs));
        auto *buf = static_cast<uint8_t *>(OSA_bufGetBufInfo(&zelEncodeStream.ts.queue, id)->virtAddr);
        ASSERT_EQ(0, muxfeed::packetise(es, ticks, key, buf, zelEncodeStream.ts.size, &videoCc));
        // Full before the message: the task then finds the buffer as soon as it acts on the
        // command. SlowFrameIsLoggedByItsProfile turns the order round to make it wait.
        ASSERT_EQ(OSA_OK, OSA_bufPutFull(&zelEncodeStream.ts.queue, id));
        ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&tsMuxTsk, nullptr, ZEL_CMD_NEW_DATA, nullptr, 0));
    }
    // Frames 0..n-1 of the pattern, interval ticks apart; frame firstKey is
    // marked key, later ones as the encoder marked them, earlier ones not.
    void feedFrames(int n, uint64_t interval, int firstKey = 0)
    {
        for (int i = 0; i < n; ++i) {
            const auto &au = frames()[static_cast<size_t>(i) % frames().size()];
            feed(au.bytes, kStartTicks + interval * static_cast<uint64_t>(i), i == firstKey || (au.key && i > firstKey));
        }
        barrier();
    }
    void feedAudio(const Bytes &buffer)
    {
        // No barrier here, unlike feedFrames: the caller sets one before it looks at the output.
        // The data must fit in ZEL_AUDIO_TS_BUF_SIZE bytes.
        int id = -1;
        ASSERT_EQ(OSA_OK, OSA_bufGetEmpty(&zelAudioStream.ts.queue, &id, kBufferWaitMs));
        memcpy(OSA_bufGetBufInfo(&zelAudioStream.ts.queue, id)->virtAddr, buffer.data(), buffer.size());
        ASSERT_EQ(OSA_OK, OSA_bufPutFull(&zelAudioStream.ts.queue, id));
        ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&tsMuxTsk, nullptr, ZEL_CMD_NEW_AUDIO, nullptr, 0));
    }

    static Bytes drain(int h)
    {
        Bytes out;
        Bytes chunk(1 << 20);
        int n;
        // Reads in pieces of up to 1 MiB until nothing is left or the read fails. It takes only
        // what is there now, hence the barrier before it.
        while ((n = camStreamRead(h, chunk.data(), static_cast<uint32_t>(chunk.size()))) > 0)
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        return out;
    }

    void useSubtitles()
    {
        std::string fonts = root() + "/usr/share/fonts";
        ASSERT_EQ(0, zel::RunProgram({"mkdir", "-p", fonts}));
        ASSERT_EQ(0, zel::RunProgram({"cp", MEDIASUB_FONT_DIR "/hdFont.bmp", MEDIASUB_FONT_DIR "/sdFont.bmp", fonts}));
        ASSERT_EQ(0, subtitlesConfig(&sub, cfgVideoQuality(), "OFFICER 7", "UNIT 12"));
        // The continuity counter has four bits, so a set of 16, 32 or more such packets can be
        // sent again unchanged: the last one carries 15 when the first carries 0, and the next set
        // follows without a gap.
        ASSERT_EQ(0, subtitlesPacketCount(&sub) % 16);
        tsMux.sub = &sub;
    }

    // One second at 27 MHz, so the first PCR base is 27000000 / 300 = 90000. It must not be 0,
    // since checkFrameTiming stays silent when the last time stamp is 0.
    static constexpr uint64_t kStartTicks = 27000000;
    uint8_t videoCc = 0;
    TaskPollClock pollClock;
    zelSubParams sub;
    zeltest::ZlogCapture log{true};
};

// The collapsed PID sequence frames [0, n) produce at cadence f, the first
// key frame at firstKey (frames before it produce nothing).
std::vector<PidRun> expectedRuns(const std::vector<muxfeed::AccessUnit> &aus, int n, int f, int firstKey,
                              int subtitlePackets)
{
    std::vector<PidRun> out;
    auto add = [&](uint16_t pid, int packets) {
        if (!out.empty() && out.back().pid == pid)
            out.back().packets += packets;
        else
            out.push_back({pid, packets});
    };
    // k counts from the first frame fed, dropped or not. With firstKey 3 and f 30 the output thus
    // starts without tables, which first come at frame 60, and telemetry first comes at frame 15.
    for (int k = firstKey; k < n; ++k) {
        if (k % (2 * f) == 0) {
            add(TS_PID_PAT, 1);
            add(TS_PID_PMT, 1);
        }
        add(TS_PID_PCR, 1);
        // Integer division: at 15 fps the telemetry packet comes every 7 frames, at 0, 7, 14, 21
        // and 28.
        if (k % (f / 2) == 0)
            add(TS_PID_TELEMETRY, 1);
        if (k % f == 0 && subtitlePackets)
            add(TS_PID_SUBTITLE, subtitlePackets);
        uint32_t es = static_cast<uint32_t>(aus[static_cast<size_t>(k) % aus.size()].bytes.size());
        // The first packet holds 153 bytes of the frame, the later ones 184, rounded up: 153 bytes
        // take 1 packet, 154 take 2 and 400 take 1 + (247 + 183) / 184 = 3.
        add(TS_PID_VIDEO, static_cast<int>(es <= 153 ? 1 : 1 + (es - 153 + 183) / 184));
    }
    return out;
}

TEST_F(MuxTask, ChunkOrderAndCadences)
{
    struct Case {
        const char *what;
        uint32_t quality, rateCode;
        int16_t lvs;
        int frames, firstKey;
        int cadence;     // rate the cadences follow
        uint64_t interval;
    };
    // Each run lasts two seconds of its cadence plus one frame, 2 * 30 + 1 = 61 or 2 * 15 + 1 =
    // 31, so that the last frame is due for tables again. In the third row live view with 720
    // lines halves the cadence to 15 while the frames still come 900000 ticks apart; with 480
    // lines it stays at 30.
    static const Case cases[] = {
        {"30 fps", 5, 0, 0, 61, 0, 30, 900000},
        {"15 fps", 5, 1, 0, 31, 0, 15, 1800000},
        {"30 fps, 720 lines, live view", 5, 0, 1, 31, 0, 15, 900000},
        {"30 fps, 480 lines, live view", 3, 0, 1, 61, 0, 30, 900000},
        {"first key frame at 3", 5, 0, 0, 61, 3, 30, 900000},
    };
    useSubtitles();
    const int subPackets = subtitlesPacketCount(&sub);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.quality, c.rateCode);
        lvsRunning = c.lvs;
        recStarted = 1;
        makeQueues();
        startMux();
        log.clear();
        feedFrames(c.frames, c.interval, c.firstKey);
        EXPECT_EQ(static_cast<uint32_t>(c.cadence), tsMux.cadenceFps);
        Bytes ts = drain(tsSharedMemory);
        ASSERT_EQ(0u, ts.size() % TS_PACKET_SIZE);

        const int firstKey = c.firstKey;
        auto runs = runsOf(ts);
        auto expected = expectedRuns(frames(), c.frames, c.cadence, firstKey, subPackets);
        EXPECT_EQ(expected, runs);
        if (c.firstKey == 0) {
            ASSERT_GE(runs.size(), 6u);
            EXPECT_EQ(TS_PID_PAT, runs[0].pid);
            EXPECT_EQ(TS_PID_PMT, runs[1].pid);
            EXPECT_EQ(TS_PID_PCR, runs[2].pid);
            EXPECT_EQ(TS_PID_TELEMETRY, runs[3].pid);
            EXPECT_EQ(TS_PID_SUBTITLE, runs[4].pid);
            EXPECT_EQ(TS_PID_VIDEO, runs[5].pid);
        }
        for (uint16_t pid : {TS_PID_PAT, TS_PID_PMT, TS_PID_VIDEO, TS_PID_TELEMETRY, TS_PID_SUBTITLE})
            EXPECT_EQ(0, continuityErrors(ts, pid)) << "PID " << pid;

        // PCR from each frame's time stamp; the subtitle set and telemetry
        // packet carry the PTS of the video frame they go with
        auto pcrs = packetsOf(ts, TS_PID_PCR);
        auto videos = packetsOf(ts, TS_PID_VIDEO);
        ASSERT_FALSE(pcrs.empty());
        const uint8_t *p = pcrs[0];
        // The 33-bit base sits in bytes 6 to 10 and counts at 90 kHz, a 300th of the 27 MHz ticks.
        // A first key frame at 3 gives (27000000 + 2700000) / 300 = 99000.
        uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                        (uint64_t(p[9]) << 1) | (p[10] >> 7);
        EXPECT_EQ((kStartTicks + c.interval * static_cast<uint64_t>(firstKey)) / 300, base);
        const uint8_t *firstVideo = videos[0];
        auto tels = packetsOf(ts, TS_PID_TELEMETRY);
        ASSERT_FALSE(tels.empty());
        // With the first key frame at 3 the first telemetry packet belongs to frame 15, not to the
        // first video packet, so their time stamps differ.
        if (c.firstKey == 0) {
            EXPECT_EQ(ts_read_pes_pts(firstVideo), ts_get_pts(tels[0] + TS_PACKET_PTS_OFFSET));
        }
        if (c.firstKey == 0) {
            const uint8_t *subFirst = packetsOf(ts, TS_PID_SUBTITLE)[0];
            EXPECT_EQ(0, memcmp(subFirst + TS_SUBTITLE_PES_OFFSET + TS_PES_PTS_OFFSET, firstVideo + TS_PACKET_PTS_OFFSET,
                                TS_PTS_SIZE));
        }
        EXPECT_FALSE(log.contains("Frame lost!!!!"));
        EXPECT_FALSE(log.contains("Late frame"));
        // Stopping and creating anew makes the next row count its frames from 0 again; the queues
        // go after the task that uses them.
        EXPECT_EQ(0, stopTsk(&tsMuxTsk));
        freeQueues();
        lvsRunning = 0;
    }
}

// A short run at 5 fps (tables every 10 frames, telemetry every 2, the
// subtitle set every 5) against its packets written out by hand: PID,
// payload_unit_start (upper case and +) and adaptation field (~) of each
// packet in order. SUBSET stands for the whole display set (SUB+~, then
// sub~ for each further packet).
TEST_F(MuxTask, ShortRunPacketByPacket)
{
    // The cadences count from frame 0, which puts nothing out. Frame 1 therefore opens without
    // tables or telemetry, and frame 10, a multiple of 10, 2 and 5, is the first to carry
    // everything.
    static const char *const kExpected[] = {
        "",                                 // 0: before the first key frame
        "pcr~ VID+ vid vid~",               // 1: key frame, 400 bytes
        "pcr~ TEL+ VID+",                   // 2
        "pcr~ VID+",                        // 3
        "pcr~ TEL+ VID+",                   // 4
        "pcr~ SUBSET VID+",                 // 5
        "pcr~ TEL+ VID+",                   // 6
        "pcr~ VID+",                        // 7
        "pcr~ TEL+ VID+",                   // 8
        "pcr~ VID+",                        // 9
        "PAT+ PMT+ pcr~ TEL+ SUBSET VID+",  // 10
        "pcr~ VID+",                        // 11
    };
    const int frameCount = static_cast<int>(sizeof kExpected / sizeof kExpected[0]);
    useSubtitles();
    configure(5, 4); // 720 lines, 5 fps
    recStarted = 1;
    makeQueues();
    startMux();
    for (int i = 0; i < frameCount; ++i) {
        // Plain fill bytes will do, as the multiplexer does not look into the pictures. 100 bytes
        // fit the 153 of a first packet; 400 split into 153, 184 and 63, and the last, partly
        // filled packet is the one with the adaptation field.
        Bytes es(i == 1 ? 400 : 100, static_cast<uint8_t>(0x10 + i));
        feed(es, kStartTicks + 5400000ull * static_cast<uint64_t>(i), i == 1);
    }
    barrier();
    Bytes ts = drain(tsSharedMemory);
    ASSERT_EQ(0u, ts.size() % TS_PACKET_SIZE);

    std::string expected;
    for (const char *frame : kExpected)
        expected += std::string(frame) + (*frame ? " " : "");
    const size_t subPackets = static_cast<size_t>(subtitlesPacketCount(&sub));
    // Zero would pass the multiple-of-16 check in useSubtitles and make the collapsing below index
    // past the last word.
    ASSERT_GT(subPackets, 1u);
    std::vector<std::string> actual;
    for (size_t at = 0; at + TS_PACKET_SIZE <= ts.size(); at += TS_PACKET_SIZE) {
        const uint8_t *p = &ts[at];
        static const struct {
            uint16_t pid;
            const char *name;
        } kNames[] = {{TS_PID_PAT, "PAT"}, {TS_PID_PMT, "PMT"}, {TS_PID_PCR, "PCR"}, {TS_PID_TELEMETRY, "TEL"},
                      {TS_PID_SUBTITLE, "SUB"}, {TS_PID_VIDEO, "VID"}};
        const bool start = (p[1] & 0x40) != 0;
        std::string w = "?";
        for (const auto &n : kNames)
            if (n.pid == ts_get_pid(p))
                w = n.name;
        if (!start)
            for (auto &ch : w)
                ch = static_cast<char>(tolower(ch));
        if (start)
            w += "+";
        if (p[3] & 0x20)
            w += "~";
        actual.push_back(w);
        // a whole display set reads as one word
        if (actual.size() >= subPackets && actual[actual.size() - subPackets] == "SUB+~" &&
            std::count(actual.end() - static_cast<long>(subPackets) + 1, actual.end(), "sub~") ==
                static_cast<long>(subPackets) - 1) {
            // Folded when its last packet arrives: with 16 packets, SUB+~ and 15 times sub~ become
            // SUBSET. A set with a packet missing stays spelled out and breaks the comparison.
            actual.resize(actual.size() - subPackets);
            actual.push_back("SUBSET");
        }
    }
    std::string got;
    for (const auto &w : actual)
        got += w + " ";
    EXPECT_EQ(expected, got);

    // every buffer went back with its prebuilt packet headers
    const uint32_t size = zelEncodeStream.ts.size;
    const uint32_t end = ZEL_BUF_HEADER_SIZE + ZEL_tsVideoBlocks(size) * ZEL_TS_BLOCK_SIZE;
    for (int i = 0; i < ZEL_BUF_COUNT; ++i) {
        const auto *b = static_cast<const uint8_t *>(zelEncodeStream.ts.bufs.bufVirtAddr[i]);
        for (uint32_t at = ZEL_BUF_HEADER_SIZE; at < end; at += TS_PACKET_SIZE) {
            const uint32_t slot = (at - ZEL_BUF_HEADER_SIZE) / TS_PACKET_SIZE;
            // Sync byte, PID 0x101 with the start flag clear, payload without adaptation field,
            // and the slot number as the counter: slot 17 gives 0x11.
            const uint8_t header[] = {0x47, 0x01, 0x01, static_cast<uint8_t>(0x10 | (slot % 16))};
            ASSERT_EQ(0, memcmp(header, b + at, sizeof header)) << "buffer " << i << " slot " << slot;
        }
    }
}

TEST_F(MuxTask, TimingCheckLogsLateAndDroppedFrames)
{
    struct Case {
        uint32_t fps;
        uint64_t last, now;
        const char *line; // "" nothing
    };
    // The limit is the frame interval plus 3 percent: 1800000 * 1.03 = 1854000 is still silent at
    // 15 fps, and 927001 is the first late gap at 30. A gap beyond two intervals is reported as
    // dropped frames, gap / interval rounded down: 3700000 / 1800000 gives 2. The rates 20 and 60
    // are measured against 5400000 ticks, the interval of 5 fps. A last time stamp of 0 reports
    // nothing.
    static const Case cases[] = {
        {15, 1000, 1000 + 1900000, "==> Late frame by 100000 27MHz ticks, expected max 1800000 27MHz ticks"},
        {15, 1000, 1000 + 3700000, "Dropped 2 frames"},
        {15, 0, 1900000, ""},
        {15, 1000, 1000 + 1854000, ""},
        {30, 5, 5 + 927000, ""},
        {30, 5, 5 + 927001, "==> Late frame by 27001 27MHz ticks, expected max 900000 27MHz ticks"},
        {30, 5, 5 + 1800000, "==> Late frame by 900000 27MHz ticks, expected max 900000 27MHz ticks"},
        {30, 5, 5 + 1800001, "Dropped 2 frames"},
        {30, 5, 5 + 9000000, "Dropped 10 frames"},
        {10, 1, 1 + 2781001, "==> Late frame by 81001 27MHz ticks, expected max 2700000 27MHz ticks"},
        {20, 1, 1 + 5562001, "==> Late frame by 162001 27MHz ticks, expected max 5400000 27MHz ticks"},
        {20, 1, 1 + 2781001, ""},
        {60, 1, 1 + 11000000, "Dropped 2 frames"},
        {30, 2000000, 1000000, "Dropped 20496382304 frames"}, // a clock step back
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.now - c.last));
        log.clear();
        checkFrameTiming(c.fps, c.now, c.last);
        auto texts = log.texts();
        if (!*c.line) {
            EXPECT_TRUE(texts.empty());
        } else if (std::string(c.line).find("20496382304") != std::string::npos) {
            // truncated to 32 bits: only that a drop is reported
            ASSERT_EQ(1u, texts.size());
            // In unsigned arithmetic 1000000 - 2000000 wraps to just under 2^64, so a step back
            // looks like a huge gap. The number in the row only selects this branch and is not
            // compared.
            EXPECT_EQ(0u, texts[0].find("Dropped "));
        } else {
            ASSERT_EQ(1u, texts.size());
            EXPECT_EQ(c.line, texts[0]);
        }
    }

    // through the task: a gap of three intervals at 15 fps after a frame
    configure(5, 1);
    recStarted = 1;
    makeQueues();
    startMux();
    log.clear();
    feed(frames()[0].bytes, kStartTicks, true);
    // 1900000 is 100000 over the interval of 1800000, late but within two intervals; the next gap
    // of 3700000 is past 3600000 and counts as 2 dropped frames.
    feed(frames()[1].bytes, kStartTicks + 1900000, false);
    feed(frames()[2].bytes, kStartTicks + 1900000 + 3700000, false);
    barrier();
    EXPECT_EQ(1u, log.count("==> Late frame by 100000 27MHz ticks, expected max 1800000 27MHz ticks"));
    EXPECT_EQ(1u, log.count("Dropped 2 frames"));
}

TEST_F(MuxTask, DestinationsOfVideoAndAudio)
{
    struct Case {
        const char *what;
        int16_t rec;
        uint8_t always;
        int16_t preEvt, lvs;
        bool toTs, toPre, toLvs, lost;
    };
    // Recording takes precedence: with always-record and pre-event both on, the packets go to the
    // recording segment alone. Live view gets only audio from the multiplexer, so live view on its
    // own still logs each video frame as lost.
    static const Case cases[] = {
        {"recording", 1, 0, 0, 0, true, false, false, false},
        {"always record", 0, 1, 1, 0, true, false, false, false},
        {"pre-event", 0, 0, 1, 0, false, true, false, false},
        {"recording and live view", 1, 0, 0, 1, true, false, true, false},
        {"nowhere", 0, 0, 0, 0, false, false, false, true},
        {"live view only", 0, 0, 0, 1, false, false, true, true},
    };
    preEvtSharedMemory = open_preevt_shared_mem(0);
    ASSERT_NE(nullptr, preEvtSharedMemory);
    const uint32_t ringLength = 8u << 20;
    const Bytes aac(300, 0x5A);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The header begins with the ring's length; zeroing the rest of it empties the ring
        // between rows.
        memset(preEvtSharedMemory, 0, CAM_SEG_HEADER);
        memcpy(preEvtSharedMemory, &ringLength, sizeof ringLength);
        recStarted = c.rec;
        cfgSharedMemory->alwaysRecordToStorage = c.always;
        preEvtBuffering = c.preEvt;
        lvsRunning = c.lvs;
        makeQueues();
        startMux();
        log.clear();
        uint8_t audioCc = 0;
        feedAudio(muxfeed::audioBuffer(aac, 1000, &audioCc)); // before the first key frame: dropped
        feedFrames(3, 900000);
        feedAudio(muxfeed::audioBuffer(aac, 2000, &audioCc));
        barrier();
        Bytes ts = drain(tsSharedMemory), lvs = drain(lvsSharedMemory);
        Bytes pre(ringLength);
        int preBytes = camPreEvtRead(preEvtSharedMemory, pre.data(), ringLength);
        ASSERT_GE(preBytes, 0);
        pre.resize(static_cast<size_t>(preBytes));
        const Bytes &stored = c.toTs ? ts : pre;
        if (c.toTs || c.toPre) {
            EXPECT_EQ(3u, packetsOf(stored, TS_PID_PCR).size());
            ASSERT_EQ(2u, packetsOf(stored, TS_PID_AUDIO).size()) << "one audio frame after the key frame";
            // 300 bytes take two packets, so the first audio frame used counters 0 and 1. A 2 here
            // shows that it was the one dropped.
            EXPECT_EQ(2u, ts_get_cc(packetsOf(stored, TS_PID_AUDIO)[0])) << "the frame sent second";
            EXPECT_EQ(TS_PID_AUDIO, ts_get_pid(&stored[stored.size() - 2 * TS_PACKET_SIZE]));
        }
        EXPECT_EQ(c.toTs, !ts.empty());
        EXPECT_EQ(c.toPre, !pre.empty());
        EXPECT_EQ(c.toLvs ? 2u : 0u, packetsOf(lvs, TS_PID_AUDIO).size());
        EXPECT_EQ(0u, packetsOf(lvs, TS_PID_VIDEO).size()) << "live-view video is not the multiplexer's";
        // One line for each of the three video frames; audio without a destination adds none.
        EXPECT_EQ(c.lost ? 3u : 0u, log.count("Frame lost!!!!"));
        EXPECT_EQ(0, stopTsk(&tsMuxTsk));
        freeQueues();
    }
    // TearDown does not reset this field of the shared configuration, so it is put back here.
    cfgSharedMemory->alwaysRecordToStorage = 0;
}

// The vehicle inputs, the low-battery flag and the microphone state redraw
// exactly their labels, each on a change only; a command the task does not
// know is logged and acknowledged.
TEST_F(MuxTask, InputActionsLowBatteryAndMicRedrawTheirLabels)
{
    useSubtitles();
    struct Step {
        const char *what;
        uint32_t bits;
        int16_t lowBattery;
        std::vector<int> redrawn; // label regions written
        const char *line;         // logged ("" none)
    };
    // Each step starts from the state the last one left. From 0x1 to 0xE all four bits flip, so
    // labels 38, 40, 41 and 42 are drawn at once; 0x30 lies above the four bits and draws nothing.
    // The last step clears three inputs and the battery flag: 40 to 43.
    const Step steps[] = {
        {"brakes on", 0x1, 0, {38}, ""},
        {"no change", 0x1, 0, {}, ""},
        {"brakes off, lights, siren and aux on", 0xE, 0, {38, 40, 41, 42}, ""},
        {"bits above aux mean nothing", 0xE | 0x30, 0, {}, ""},
        {"low battery", 0xE, 1, {43}, "lowbat flag is SET"},
        {"still low", 0xE, 1, {}, ""},
        {"battery back", 0, 0, {40, 41, 42, 43}, "lowbat flag is CLEARED"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        uint32_t before[SUB_REGIONS + 1];
        memcpy(before, sub.regionWrites, sizeof before);
        log.clear();
        extInputActionBits = st.bits;
        __atomic_store_n(&sub.lowBattery, st.lowBattery, __ATOMIC_RELAXED);
        checkForInputActions();
        std::vector<int> redrawn;
        for (int region = 1; region <= SUB_REGIONS; ++region)
            if (sub.regionWrites[region] != before[region])
                redrawn.push_back(region);
        EXPECT_EQ(st.redrawn, redrawn);
        EXPECT_EQ((st.bits & 1) != 0, sub.brakes != 0);
        EXPECT_EQ((st.bits & 2) != 0, sub.lights != 0);
        EXPECT_EQ((st.bits & 4) != 0, sub.siren != 0);
        EXPECT_EQ((st.bits & 8) != 0, sub.aux != 0);
        if (*st.line) {
            EXPECT_EQ(1u, log.count(st.line));
        } else {
            EXPECT_EQ(0u, log.count("lowbat flag is"));
        }
    }

    // ZEL_CMD_AUD_CHANGE (773) redraws the microphone label from the state
    // the audio task published
    makeQueues();
    startMux();
    uint32_t micBefore = sub.regionWrites[39];
    __atomic_store_n(&sub.mic, static_cast<int16_t>(1), __ATOMIC_RELAXED);
    ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&tsMuxTsk, nullptr, ZEL_CMD_AUD_CHANGE, nullptr, 0));
    log.clear();
    barrier();
    EXPECT_EQ(micBefore + 1, sub.regionWrites[39]);
    EXPECT_EQ(1u, log.count("Unknown CMD = 0x0fff ")) << "the barrier's own command";
    __atomic_store_n(&sub.mic, static_cast<int16_t>(0), __ATOMIC_RELAXED);
    // The bits are global and outlive the test, unlike sub.
    extInputActionBits = 0;
}

// A frame whose handling takes more than 100 ms (here: its buffer comes
// 150 ms after its message) is logged once, and the maximum starts again.
TEST_F(MuxTask, SlowFrameIsLoggedByItsProfile)
{
    recStarted = 1;
    makeQueues();
    startMux();
    log.clear();
    int id = -1;
    ASSERT_EQ(OSA_OK, OSA_bufGetEmpty(&zelEncodeStream.ts.queue, &id, kBufferWaitMs));
    auto *buf = static_cast<uint8_t *>(OSA_bufGetBufInfo(&zelEncodeStream.ts.queue, id)->virtAddr);
    ASSERT_EQ(0, muxfeed::packetise(frames()[0].bytes, kStartTicks, true, buf, zelEncodeStream.ts.size, &videoCc));
    ASSERT_EQ(OSA_OK, OSA_tskSendMsg(&tsMuxTsk, nullptr, ZEL_CMD_NEW_DATA, nullptr, 0));
    // the task took the message and waits for the buffer
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return ipnc_buf_waiters(&zelEncodeStream.ts.queue) == 1; }));
    // Counted from the moment the task is seen waiting, so the frame takes at least 150 ms, well
    // over the limit of 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(OSA_OK, OSA_bufPutFull(&zelEncodeStream.ts.queue, id));
    barrier();
    EXPECT_EQ(1u, log.count("==> tsMuxPrf.maxTime = "));
    EXPECT_EQ(0u, tsMuxPrf.maxTime) << "restarted after the line";
    const uint32_t before = tsMuxPrf.totalTime;
    feed(frames()[1].bytes, kStartTicks + 900000, false);
    barrier();
    // the frame's own time by the profile: a loaded machine may make even
    // this one take more than 100 ms, and then it is logged too
    const uint32_t took = tsMuxPrf.totalTime - before;
    EXPECT_EQ(took > 100 ? 2u : 1u, log.count("==> tsMuxPrf.maxTime = ")) << "a quick frame logs nothing: " << took << " ms";
}

TEST_F(MuxTask, WriteLossIsLoggedOncePerChange)
{
    struct Case {
        const char *what;
        int16_t rec;
        const char *lostLine, *recoveredLine;
        const char *audioLost, *audioRecovered;
    };
    static const Case cases[] = {
        {"pre-event", 0, "Pre-event frame lost!!!", "Pre-event frame recovered!", "Pre-event audio lost!!!",
         "Pre-event audio recovered!"},
        {"recording", 1, "Recording frame lost!!!", "Recording frame recovered!", "Recording audio lost!!!",
         "Recording audio recovered!"},
    };
    preEvtSharedMemory = open_preevt_shared_mem(0);
    ASSERT_NE(nullptr, preEvtSharedMemory);
    const Bytes aac(100, 0x11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recStarted = c.rec;
        // Pre-event buffering stays on in both rows; in the second, recording takes precedence, as
        // the "Recording" lines show.
        preEvtBuffering = 1;
        makeQueues();
        startMux();
        // refuse: the pre-event ring without a length, the recording ring
        // through a handle that is not the ring's
        memset(preEvtSharedMemory, 0, CAM_SEG_HEADER);
        const int ts = tsSharedMemory;
        // Changed only while the task is idle, here and after the barrier below, so no frame is
        // half way through a write.
        if (c.rec)
            tsSharedMemory = -1;
        log.clear();
        uint8_t audioCc = 0;
        feedFrames(4, 900000);
        feedAudio(muxfeed::audioBuffer(aac, 1, &audioCc));
        feedAudio(muxfeed::audioBuffer(aac, 2, &audioCc));
        barrier();
        // Four frames and two audio buffers are refused, yet one line of each kind appears: only
        // the change from written to lost is logged. Audio and video keep separate states.
        EXPECT_EQ(1u, log.count(c.lostLine));
        EXPECT_EQ(1u, log.count(c.audioLost));
        EXPECT_EQ(0u, log.count(c.recoveredLine));
        // accept again
        const uint32_t ringLength = 1u << 20;
        memcpy(preEvtSharedMemory, &ringLength, sizeof ringLength);
        tsSharedMemory = ts;
        feedFrames(3, 900000);
        feedAudio(muxfeed::audioBuffer(aac, 3, &audioCc));
        barrier();
        EXPECT_EQ(1u, log.count(c.recoveredLine));
        EXPECT_EQ(1u, log.count(c.audioRecovered));
        EXPECT_EQ(1u, log.count(c.lostLine));
        EXPECT_EQ(0u, log.count("Frame lost!!!!"));
        EXPECT_EQ(0, stopTsk(&tsMuxTsk));
        freeQueues();
        // The recorded packets were not drained, so the segment is emptied for what follows.
        cleanTsSharedMem(tsSharedMemory);
    }
}

TEST_F(MuxTask, OversizeFrameIsDroppedAndThePreambleKept)
{
    // a buffer larger than the assembly buffer holds a frame whose packets
    // do not fit after the tables, PCR and telemetry packet
    const uint32_t size = 128 + 3008 * 197;
    recStarted = 1;
    makeQueues(size);
    startMux();
    log.clear();
    Bytes big(577000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 131 + 7);
    feed(big, kStartTicks, true);
    feed(frames()[1].bytes, kStartTicks + 900000, false);
    barrier();
    // 577000 bytes need 1 + 577030 / 184 = 3137 packets, or 589756 bytes; the limit is what four
    // packets (PAT, PMT, PCR and telemetry) leave of the assembly buffer.
    const int bigPackets = 1 + (577000 - 153 + 183) / 184;
    EXPECT_TRUE(log.contains("Frame too big, dropping video frame  (" + std::to_string(bigPackets * 188) + " > " +
                             std::to_string(MUX_BUF_SIZE - 4 * 188) + ")"));
    Bytes ts = drain(tsSharedMemory);
    auto runs = runsOf(ts);
    ASSERT_GE(runs.size(), 5u);
    // The four packets ahead of the dropped frame are still written, and right after them comes
    // the next frame's PCR.
    EXPECT_EQ((std::vector<PidRun>{{TS_PID_PAT, 1}, {TS_PID_PMT, 1}, {TS_PID_PCR, 1}, {TS_PID_TELEMETRY, 1}, {TS_PID_PCR, 1}}),
              std::vector<PidRun>(runs.begin(), runs.begin() + 5));
    EXPECT_EQ(TS_PID_VIDEO, runs[5].pid) << "the next frame goes on";
    // its buffer came back clean: the prebuilt headers are as before
    for (int i = 0; i < ZEL_BUF_COUNT; ++i) {
        const auto *b = static_cast<const uint8_t *>(zelEncodeStream.ts.bufs.bufVirtAddr[i]);
        for (uint32_t at = 128; at + 188 <= size; at += 188) {
            ASSERT_EQ(0x01, b[at + 1]) << "buffer " << i << " byte " << at;
            ASSERT_EQ(0x10, b[at + 3] & 0xF0) << "buffer " << i << " byte " << at;
        }
    }
}

TEST_F(MuxTask, CountersAndTableCountersSurviveARestart)
{
    recStarted = 1;
    makeQueues();
    startMux();
    feedFrames(2, 900000);
    const uint32_t muxed = tsMux.counters.videoFramesMuxed;
    EXPECT_EQ(0, stopTsk(&tsMuxTsk));
    EXPECT_EQ(OSA_TSK_DONE, tsMuxTsk.state.load());
    // Emptied so that the drained packets are those of the second run alone.
    cleanTsSharedMem(tsSharedMemory);
    startMux();
    feedFrames(1, 900000);
    Bytes ts = drain(tsSharedMemory);
    EXPECT_EQ(muxed + 1, tsMux.counters.videoFramesMuxed);
    auto pats = packetsOf(ts, TS_PID_PAT);
    ASSERT_EQ(1u, pats.size()) << "tables again at the first frame after the start";
    auto tel = packetsOf(ts, TS_PID_TELEMETRY);
    ASSERT_EQ(1u, tel.size());
    // A big-endian counter in bytes 28 to 31 of the packet. It equals muxed, not muxed + 1, as the
    // packet is made before its own frame is counted.
    uint32_t telVideo = (uint32_t(tel[0][28]) << 24) | (uint32_t(tel[0][29]) << 16) | (uint32_t(tel[0][30]) << 8) |
                        tel[0][31];
    EXPECT_EQ(muxed, telVideo) << "the telemetry counters continue";
    EXPECT_NE(0u, ts_get_cc(pats[0])) << "the PAT counter continues";
}

TEST_F(MuxTask, AssemblyBufferThatCannotBeAllocatedFailsTheCreate)
{
    const int blocks = ipnc_cmem_blocks();
    // Fails one call, meant for the task's allocation of its assembly buffer. No queue is made in
    // this test, as makeQueue allocates through the same function.
    ipnc_inject_fail("OSA_cmemAlloc", 1);
    {
        // the state word stays 0: the create is polled for its 10 s at once
        zel::ManualClock manual;
        zel::SetClock(&manual);
        EXPECT_EQ(-1, createTsk(&tsMuxTsk, TsMux_Thread, 0));
        // The manual clock ends with this block, so pollClock has to be back in place before that.
        zel::SetClock(&pollClock);
    }
    EXPECT_TRUE(log.contains("timeout!!!"));
    // the task's failed create, whenever the machine let it run
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return log.contains("OSA_cmemAlloc()"); }));
    EXPECT_EQ(0, ipnc_inject_pending("OSA_cmemAlloc")) << "the task's allocation failed";
    EXPECT_EQ(OSA_TSK_NONE, tsMuxTsk.state.load());
    EXPECT_EQ(blocks, ipnc_cmem_blocks());
    // the next create succeeds
    EXPECT_EQ(0, createTsk(&tsMuxTsk, TsMux_Thread, 0));
    EXPECT_EQ(blocks + 1, ipnc_cmem_blocks());
    EXPECT_EQ(0, startTsk(&tsMuxTsk));
    EXPECT_EQ(0, stopTsk(&tsMuxTsk));
    EXPECT_EQ(blocks, ipnc_cmem_blocks()) << "the stop frees the assembly buffer";
    EXPECT_TRUE(log.contains("...DONE "));
}

TEST_F(MuxTask, RecordingOpensInFfprobe)
{
    // Sized for quality 5, 720 lines, which SetUp configured; 60 frames are two seconds.
    const auto hd = encode(1280, 720, 60);
    ASSERT_EQ(60u, hd.size());
    recStarted = 1;
    makeQueues();
    startMux();
    for (size_t i = 0; i < hd.size(); ++i)
        feed(hd[i].bytes, kStartTicks + 900000 * i, hd[i].key);
    barrier();
    Bytes ts = drain(tsSharedMemory);
    std::string dir = root().empty() ? "/tmp" : root();
    std::string file = dir + "/mux.ts";
    {
        // The block closes the file, so that everything is written out before ffprobe opens it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(ts.data()), static_cast<std::streamsize>(ts.size()));
    }
    std::string probe;
    ASSERT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "program=program_id,pmt_pid,pcr_pid:stream=index,id,codec_name,width,height,r_frame_rate",
                                  "-of", "compact", file},
                                 &probe));
    EXPECT_NE(std::string::npos, probe.find("program|program_id=1|pmt_pid=256|pcr_pid=255")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264|width=1280|height=720|id=0x101|r_frame_rate=30/1"))
        << probe;
    std::string pts;
    ASSERT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                                  "-of", "csv=p=0", file},
                                 &pts));
    std::istringstream lines(pts);
    std::vector<long long> values;
    for (std::string l; std::getline(lines, l);)
        if (!l.empty())
            values.push_back(std::stoll(l));
    ASSERT_EQ(60u, values.size());
    // 900000 ticks at 27 MHz are 3000 at the 90 kHz of the PTS, one frame at 30 fps.
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_EQ(3000, values[i] - values[i - 1]) << i;
    // ffmpeg reads it through without complaints
    std::string report = dir + "/ffreport.log";
    // The report file gets warnings too (level 24), though -v error keeps them off the console, so
    // complaints that ffmpeg rates as mere warnings are searched as well.
    setenv("FFREPORT", ("file=" + report + ":level=24").c_str(), 1);
    ASSERT_EQ(0, zel::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}));
    // Otherwise a later ffmpeg run from this process would write a report as well.
    unsetenv("FFREPORT");
    std::string text = readFile(report);
    for (const char *complaint : {"continuity", "corrupt", "error while decoding", "Invalid", "non monoton"})
        EXPECT_EQ(std::string::npos, text.find(complaint)) << text;
}

} // namespace
