// Audio, thumbnail and live-view tasks in process on the capture platform
// stand-in (isolated: the segments, the "factlog" queue and the journal are
// fixed names). The tests stand in for the capture task (they fill the
// thumbnail and live-view input queues) and for the multiplexer (a task that
// collects the audio TS buffers); what the tasks produce is read back by
// ffprobe and ffmpeg.
#include "av_tasks.h"

#include "camcore.h"
#include "fakeproc/fakeproc.h"
#include "ts_layout.h"
#include "zelsys/clock.h"
#include "zeltest/launcher.h"
#include "zeltest/ts.h"
#include "zelsys/runner.h"
#include "zeltest/capture.h"

#include <ipnc/alg.h>
#include <ipnc/drv.h>
#include <ipnc/inject.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

using zeltest::WaitUntil;

std::string tmpDir()
{
    const char *t = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; taking it as it stands would turn "live.ts" into "/live.ts"
    // in the root directory.
    return t && *t ? t : "/tmp";
}

// Writes the bytes under a name the caller picks and returns the full path. A second call with the
// same name replaces the earlier file, so a test needs a name for each file it wants to keep.
std::string writeFile(const std::string &name, const Bytes &bytes)
{
    std::string p = tmpDir() + "/" + name;
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before ffprobe or ffmpeg opens the returned path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ffprobe's key=value lines for the first stream of one kind in a file;
// with times, also the presentation times (seconds) of that kind's packets
// from the same run.
std::map<std::string, std::string> probe(const std::string &file, const std::string &kind, const std::string &entries,
                                         std::vector<double> *times = nullptr)
{
    std::string out;
    // -count_frames makes ffprobe decode the whole stream, which is what fills in nb_read_frames.
    // With times, the entries become for example "stream=codec_name:packet=pts_time", so one run
    // yields both kinds of line.
    int rc = zel::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", kind, "-show_entries",
                              "stream=" + entries + (times ? ":packet=pts_time" : ""), "-of",
                              "default=noprint_wrappers=1", file},
                             &out);
    std::map<std::string, std::string> kv;
    EXPECT_EQ(0, rc) << file;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Packet times repeat, so they go to the caller's vector in file order. Of the other keys
        // the first value wins, so a field printed a second time cannot replace it.
        if (times && line.rfind("pts_time=", 0) == 0)
            times->push_back(std::stod(line.substr(eq + 1)));
        else if (eq != std::string::npos && !kv.count(line.substr(0, eq)))
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// The presentation times (seconds) of the packets of one stream kind.
std::vector<double> packetTimes(const std::string &file, const std::string &kind)
{
    std::string out;
    // With csv=p=0 the section name is dropped and a line is the bare number. Blank lines are
    // skipped below because std::stod throws on an empty string.
    EXPECT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", file},
                                 &out));
    std::vector<double> t;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            t.push_back(std::stod(line));
    return t;
}

// ffmpeg's volumedetect over each whole file, in one run: their max_volume
// in dB.
std::vector<double> maxVolumes(const std::vector<std::string> &files)
{
    // The list must not be empty: at(0) throws otherwise. The report lands beside the first file.
    std::string report = files.at(0) + ".report";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    std::string graph;
    for (size_t k = 0; k < files.size(); ++k) {
        argv.insert(argv.end(), {"-i", files[k]});
        // Two files give "[0:a]volumedetect[v0];[1:a]volumedetect[v1]". The filters are numbered
        // in graph order, so filter k belongs to files[k]; the search in the report relies on
        // that.
        graph += (k ? ";[" : "[") + std::to_string(k) + ":a]volumedetect[v" + std::to_string(k) + "]";
    }
    argv.insert(argv.end(), {"-filter_complex", graph});
    for (size_t k = 0; k < files.size(); ++k)
        argv.insert(argv.end(), {"-map", "[v" + std::to_string(k) + "]", "-f", "null", "-"});
    // volumedetect logs its result at info level (32), which "-v error" keeps off the console, so
    // it is read from a report file instead. The variable is removed right after the run, or later
    // ffmpeg and ffprobe children would write reports too.
    setenv("FFREPORT", ("file=" + report + ":level=32").c_str(), 1);
    int rc = zel::RunProgram(argv);
    unsetenv("FFREPORT");
    EXPECT_EQ(0, rc) << files[0];
    std::string text = readText(report);
    // Each filter's lines carry its instance name; a graph configured again
    // once the inputs are known logs empty statistics first: the last ones
    // count.
    std::vector<double> volumes(files.size(), 0);
    std::vector<bool> found(files.size(), false);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (size_t k = 0; k < files.size(); ++k) {
            size_t at = line.find("max_volume: ");
            // A matching line starts with "[Parsed_volumedetect_0 @ ", so the name is expected at
            // position 1, behind the bracket. The number follows the 12 characters of "max_volume:
            // ", and std::stod stops at the unit behind it.
            if (at != std::string::npos && line.find("Parsed_volumedetect_" + std::to_string(k) + " @ ") == 1) {
                volumes[k] = std::stod(line.substr(at + 12));
                found[k] = true;
            }
        }
    }
    for (size_t k = 0; k < files.size(); ++k)
        EXPECT_TRUE(found[k]) << "no volume statistics for " << files[k] << ":\n" << text;
    return volumes;
}

uint16_t pidOf(const uint8_t *p)
{
    zeltest::ts::Packet packet;
    zeltest::ts::ParsePacket(p, 0, packet);
    return packet.pid;
}

// A stream file: PAT and PMT of the recording layout, then packets.
Bytes withTables(const Bytes &packets)
{
    // The collected buffers hold audio packets without tables. PAT and PMT go in front so that a
    // demuxer can tell which PID carries which stream before the first payload comes.
    Bytes ts(2 * TS_PACKET_SIZE);
    ts_init_pat(ts.data());
    ts_init_pmt(ts.data() + TS_PACKET_SIZE);
    ts.insert(ts.end(), packets.begin(), packets.end());
    return ts;
}

// ------------------------------------------------------------------ audio

// The multiplexer's side of the audio queue: every handed-over buffer, and
// the audio-change commands.
struct AudioSink {
    std::mutex lock;
    std::vector<Bytes> frames;      // packets of each buffer
    std::vector<int16_t> muted;     // muteAudio when the buffer arrived
    int changes = 0;
    int badCount = 0;               // buffers whose byte count was not whole packets
};
// collectAudio() gets no context argument, so it finds its sink here. The fixture sets the pointer
// before it creates the collector task and clears it after deleting that task.
AudioSink *g_sink;

int collectAudio(OSA_Task *, OSA_Msg *msg)
{
    // The command is copied out first, because the acknowledgement on the next line may free the
    // message.
    const uint16_t cmd = OSA_msgGetCmd(msg);
    OSA_tskAckOrFreeMsg(msg, OSA_OK);
    std::lock_guard<std::mutex> g(g_sink->lock);
    if (cmd == ZEL_CMD_AUD_CHANGE) {
        ++g_sink->changes;
        return OSA_OK;
    }
    if (cmd != ZEL_CMD_NEW_AUDIO)
        return OSA_OK;
    StreamQueue &q = zelAudioStream.ts;
    int id = -1;
    // The get does not wait: the buffer has to be in the queue before its message is sent. A
    // message without a buffer ends here and leaves the sink unchanged.
    if (OSA_bufGetFull(&q.queue, &id, OSA_TIMEOUT_NONE) != OSA_OK)
        return OSA_FAIL;
    const uint8_t *buf = static_cast<const uint8_t *>(OSA_bufGetBufInfo(&q.queue, id)->virtAddr);
    uint32_t count;
    // A buffer starts with a 4-byte count in host byte order, followed by that many bytes of
    // packets. With 188-byte packets a count of 376 is accepted, while 0, 400 or more than the
    // queue's buffer size less 4 counts as bad.
    memcpy(&count, buf, sizeof count);
    if (count == 0 || count % TS_PACKET_SIZE != 0 || count > q.size - 4)
        ++g_sink->badCount;
    else
        g_sink->frames.emplace_back(buf + 4, buf + 4 + count);
    // Noted for bad buffers too, so muted[i] describes frames[i] as long as badCount stays 0. It
    // is the flag at arrival: a buffer encoded before a mute but collected after it is marked
    // muted although it may still hold sound.
    g_sink->muted.push_back(muteAudio);
    // The bytes have been copied by now; from here on the audio task may fill the buffer again.
    OSA_bufPutEmpty(&q.queue, id);
    return OSA_OK;
}

// Ends the ADTS frames of some collected buffers: the PES payloads.
Bytes pesPayloads(const std::vector<Bytes> &frames, size_t from, size_t to)
{
    Bytes es;
    for (size_t f = from; f < to && f < frames.size(); ++f) {
        const Bytes &pk = frames[f];
        for (size_t at = 0; at < pk.size(); at += TS_PACKET_SIZE) {
            const uint8_t *p = &pk[at];
            // The payload starts behind the 4-byte TS header. If an adaptation field is flagged,
            // its length byte and that many bytes are skipped as well: a length of 10 moves the
            // start to 15. A unit-start packet has the PES header on top of that.
            size_t start = 4;
            if (p[3] & 0x20)
                start += 1 + p[4];
            if (p[1] & 0x40)
                start += TS_SHORT_PES_HEADER_SIZE;
            es.insert(es.end(), p + start, p + TS_PACKET_SIZE);
        }
    }
    return es;
}

Bytes joined(const std::vector<Bytes> &frames, size_t from, size_t to)
{
    Bytes out;
    for (size_t f = from; f < to && f < frames.size(); ++f)
        out.insert(out.end(), frames[f].begin(), frames[f].end());
    return out;
}

// Fixture that runs the real audio task between a scripted driver and the collecting multiplexer
// task. Its members exist before SetUp() runs, so the "factlog" process is already there when it
// is subscribed.
class AudioTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        zel_start_logging("mediacore");
        cfgSharedMemory = open_cfg_shared_mem();
        ASSERT_NE(nullptr, cfgSharedMemory);
        ASSERT_EQ(0, ALG_sysInit());
        ASSERT_EQ(0, add_subscriber(MSG_MIC_STATE_CHANGED, "factlog"));
        g_sink = &sink;
        ZEL_bufAlloc();
        ASSERT_EQ(0, OSA_tskCreate(&tsMuxTsk, collectAudio, 0, 0, OSA_TSK_NONE));
        // The baseline is taken after ZEL_bufAlloc() and compared before ZEL_bufFree(), so the
        // difference shows what the audio task itself took and did not give back.
        blocks = ipnc_cmem_blocks();
    }
    void TearDown() override
    {
        // impl is set while the task exists. Tests that delete the task themselves, or whose
        // create fails, leave nothing to stop here.
        if (audioTsk.impl) {
            stopTsk(&audioTsk);
            deleteTsk(&audioTsk);
        }
        // The collector uses both the queue buffers and g_sink, so it has to be gone before either
        // is released.
        OSA_tskDelete(&tsMuxTsk);
        ipnc_inject_clear();
        EXPECT_EQ(blocks, ipnc_cmem_blocks()) << "the audio task frees what it took";
        EXPECT_EQ(0, ipnc_alg_encoders());
        ZEL_bufFree();
        ALG_sysExit();
        cleanSubscriptionList();
        close_cfg_shared_mem();
        cfgSharedMemory = nullptr;
        g_sink = nullptr;
    }
    void startAudio()
    {
        ASSERT_EQ(0, createTsk(&audioTsk, AUDIO_Thread, 0));
        ASSERT_EQ(0, startTsk(&audioTsk));
    }
    size_t framesSoFar()
    {
        std::lock_guard<std::mutex> g(sink.lock);
        return sink.frames.size();
    }
    // Waits for count more buffers.
    void collect(size_t count)
    {
        // The target counts from this moment, not from the start of the test. Frames that arrived
        // earlier do not shorten the wait.
        size_t target = framesSoFar() + count;
        ASSERT_TRUE(WaitUntil(30000, [&] { return framesSoFar() >= target; })) << framesSoFar();
    }
    std::vector<int32_t> micMessages()
    {
        std::vector<int32_t> out;
        for (auto &m : factlog.Received())
            if (m.id == MSG_MIC_STATE_CHANGED && m.payload.size() >= 4)
                out.push_back(static_cast<int32_t>(m.payload[0] | m.payload[1] << 8 | m.payload[2] << 16 |
                                                   static_cast<uint32_t>(m.payload[3]) << 24));
        return out;
    }

    zeltest::FakeProc factlog{"factlog"};
    AudioSink sink;
    zeltest::ZlogCapture log{true};
    int blocks = 0;
};

TEST_F(AudioTask, PacketsDecodeAsAacWithToneThenMutedSilence)
{
    recStarted = 1;
    preEvtBuffering = 0;
    muteAudio = 0;
    startAudio();
    // About 100 live buffers and then 60 muted ones leave enough on both sides after the margins
    // cut away further down.
    collect(100);
    muteAudio = 1;
    collect(60);
    ASSERT_EQ(0, stopTsk(&audioTsk));

    // From here to the end of the test the sink is locked. framesSoFar() and collect() take the
    // same mutex, which is not recursive, so calling them below would hang.
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_EQ(0, sink.badCount);
    // every packet: audio PID, one PES per buffer with stream id 0xFA and
    // the frame's length, counters continuous across buffers
    int expectCc = -1;
    for (const Bytes &f : sink.frames) {
        ASSERT_FALSE(f.empty());
        for (size_t at = 0; at < f.size(); at += TS_PACKET_SIZE) {
            const uint8_t *p = &f[at];
            ASSERT_EQ(TS_SYNC_BYTE, p[0]);
            ASSERT_EQ(TS_PID_AUDIO, pidOf(p));
            ASSERT_EQ(at == 0, (p[1] & 0x40) != 0) << "unit start on the first packet only";
            // The first packet sets the starting value, whatever it is. After that the 4-bit
            // counter must go up by one and wrap from 15 to 0, also from the last packet of one
            // buffer to the first of the next.
            if (expectCc >= 0) {
                ASSERT_EQ(expectCc, p[3] & 0x0F);
            }
            expectCc = ((p[3] & 0x0F) + 1) & 0x0F;
        }
        Bytes es = pesPayloads({f}, 0, 1);
        const uint8_t *first = f.data();
        const uint8_t *pes = first + 4 + ((first[3] & 0x20) ? 1 + first[4] : 0);
        ASSERT_EQ(Bytes({0x00, 0x00, 0x01, TS_STREAM_ID_AUDIO}), Bytes(pes, pes + 4));
        // The PES length counts what follows the field: 3 bytes of flags and header length, 5
        // bytes of time stamp and the ADTS frame, hence the frame size plus 8.
        ASSERT_EQ(es.size() + 8, static_cast<size_t>(pes[4] << 8 | pes[5]));
        // In the PES header 0x80 announces a presentation time without a decoding time, and 0x05
        // is the size of that time stamp.
        ASSERT_EQ(Bytes({0x84, 0x80, 0x05}), Bytes(pes + 6, pes + 9));
        ASSERT_EQ(0xFF, es[0]) << "an ADTS frame";
        // The 13-bit ADTS frame length is spread over three bytes: 2 bits, 8 bits and 3 bits. With
        // low bits 0 in es[3], 0x20 in es[4] and 7 on top of es[5] it is 32 * 8 + 7 = 263, header
        // included.
        ASSERT_EQ(es.size(), static_cast<size_t>((es[3] & 3) << 11 | es[4] << 3 | es[5] >> 5)) << "whole frame";
    }

    // the sections: live up to the mute, silence a few frames after it
    size_t muteAt = 0;
    while (muteAt < sink.muted.size() && !sink.muted[muteAt])
        ++muteAt;
    ASSERT_GT(muteAt, 60u);
    // Margins keep frames near a change out of both sections, because buffers already queued at
    // the mute carry tone although they are marked muted. If the mute shows at buffer 100 of 160,
    // live is 5 to 97 and quiet 112 to 159; the 12 skipped frames are 256 ms.
    const size_t live0 = 5, live1 = muteAt - 2, quiet0 = muteAt + 12, quiet1 = sink.frames.size();
    ASSERT_GT(quiet1, quiet0 + 30);

    std::string live = writeFile("live.ts", withTables(joined(sink.frames, live0, live1)));
    std::vector<double> t;
    auto kv = probe(live, "a", "codec_name,sample_rate,channels,nb_read_frames", &t);
    EXPECT_EQ("aac", kv["codec_name"]);
    EXPECT_EQ("48000", kv["sample_rate"]);
    EXPECT_EQ("1", kv["channels"]);
    // One buffer holds one AAC frame, so the decoder must count as many frames as buffers were
    // joined.
    EXPECT_EQ(std::to_string(live1 - live0), kv["nb_read_frames"]);
    // bit rate of the ADTS frames: 1024 samples a frame at 48 kHz
    const double seconds = (live1 - live0) * 1024.0 / 48000.0;
    // 256 bytes a frame would be 256 * 8 * 48000 / 1024 = 96000 bit/s. The ADTS headers are
    // counted in, and the check accepts 72000 to 120000.
    const double bitrate = pesPayloads(sink.frames, live0, live1).size() * 8.0 / seconds;
    EXPECT_NEAR(96000.0, bitrate, 96000.0 * 0.25);
    // time stamps rising about a frame (1024 / 48000 s) apart: more when a
    // loaded machine made the reader late and the driver dropped samples
    ASSERT_GT(t.size(), 10u);
    for (size_t i = 1; i < t.size(); ++i)
        ASSERT_GT(t[i], t[i - 1]) << i;
    // The average over the gaps between packets, one fewer than the packets. A frame lasts 21.3
    // ms, so the two limits are about 17.3 ms and 64 ms.
    const double spacing = (t.back() - t.front()) / static_cast<double>(t.size() - 1);
    EXPECT_GT(spacing, 1024.0 / 48000.0 - 0.004);
    EXPECT_LT(spacing, 3 * 1024.0 / 48000.0);

    std::string quiet = writeFile("quiet.ts", withTables(joined(sink.frames, quiet0, quiet1)));
    const std::vector<double> volume = maxVolumes({live, quiet});
    EXPECT_GT(volume[0], -20.0) << "the tone (about -12 dBFS) is heard";
    EXPECT_LT(volume[1], -80.0) << "muted frames are silence";

    EXPECT_EQ(2, sink.changes) << "microphone on, then off";
    // The microphone messages reach "factlog" by another queue than the frames and may come later,
    // hence the wait. micMessages() does not touch the sink, so it may be called with the lock
    // held.
    EXPECT_TRUE(WaitUntil(30000, [&] { return micMessages().size() >= 2; }));
    EXPECT_EQ(std::vector<int32_t>({1, 0}), micMessages());
}

// Runs the audio task twice in one fixture. The sink and the received messages keep growing, so
// the second case measures from the counts it notes at its start.
TEST_F(AudioTask, PreEventIsSilentUntilRecordingUnlessItsAudioIsOn)
{
    struct Case {
        uint8_t preEventAudio;              // byte 513
        bool liveBeforeRecording;
    };
    static const Case cases[] = {{0, false}, {1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.preEventAudio));
        cfgSharedMemory->preEventAudio = c.preEventAudio;
        // Both cases must start from the same microphone state; the first one ends with the
        // microphone on.
        __atomic_store_n(&subParams.mic, int16_t(0), __ATOMIC_RELAXED);
        int changes0;
        {
            std::lock_guard<std::mutex> g(sink.lock);
            changes0 = sink.changes;
        }
        size_t msgs0 = micMessages().size();
        // The search for the marker starts at this index, otherwise the second case would find the
        // marker of the first.
        const size_t from = factlog.Received().size(); // what the previous case sent has arrived
        recStarted = 0;
        preEvtBuffering = 1;
        muteAudio = 0;
        size_t start = framesSoFar();
        startAudio();
        collect(50);
        // the task published before handing over these frames: a marker
        // sent now lands behind that in the stand-in's queue
        ASSERT_EQ(0, send_int_msg("factlog", MSG_PING, 0));
        const long marker = factlog.WaitForId(MSG_PING, from);
        ASSERT_NE(-1, marker);
        // Messages in one queue keep their order, so those found between from and the marker were
        // published during the pre-event part. A microphone message sent later, at the recording,
        // lies behind the marker and is not counted.
        size_t msgsBefore = 0;
        const auto got = factlog.Received();
        for (size_t i = from; i < static_cast<size_t>(marker); ++i)
            msgsBefore += got[i].id == MSG_MIC_STATE_CHANGED;
        // Noted before the flags change, so the buffers below this index arrived in the pre-event
        // state.
        size_t recordAt = framesSoFar();
        preEvtBuffering = 0;
        recStarted = 1;
        collect(50);
        ASSERT_EQ(0, stopTsk(&audioTsk));
        // The next case creates the same task again, so it has to be deleted here and not left to
        // TearDown().
        ASSERT_EQ(0, deleteTsk(&audioTsk));

        std::lock_guard<std::mutex> g(sink.lock);
        // With start 0 and recordAt 50 this takes buffers 5 to 47. The recording part then begins
        // at 62, which leaves 12 frames for what was queued or half encoded at the switch.
        std::string pre = writeFile("pre.ts", withTables(joined(sink.frames, start + 5, recordAt - 2)));
        std::string rec = writeFile("rec.ts", withTables(joined(sink.frames, recordAt + 12, sink.frames.size())));
        const std::vector<double> volume = maxVolumes({pre, rec});
        if (c.liveBeforeRecording) {
            EXPECT_GT(volume[0], -20.0);
        } else {
            EXPECT_LT(volume[0], -80.0);
        }
        EXPECT_GT(volume[1], -20.0);
        // the microphone goes on once: at the start, or at the recording
        EXPECT_EQ(1, sink.changes - changes0);
        EXPECT_EQ(c.liveBeforeRecording ? 1u : 0u, msgsBefore);
        EXPECT_TRUE(WaitUntil(30000, [&] { return micMessages().size() >= msgs0 + 1; }));
        auto msgs = micMessages();
        EXPECT_EQ(std::vector<int32_t>({1}), std::vector<int32_t>(msgs.begin() + static_cast<long>(msgs0), msgs.end()));
    }
}

TEST_F(AudioTask, ReadFaultsAreLoggedAndPaced)
{
    recStarted = 1;
    struct Case {
        const char *rule;
        const char *line;
        bool framesFlow;     // buffers still reach the multiplexer
        int perPeriod;       // calls of the failing function a frame period at most
        bool driverPaced;    // the calls wait for the driver's samples
    };
    // A read of 512 samples is half of a 1024-sample frame, so two of them still fill one: frames
    // keep flowing at two calls a period. The other rules yield no frame. A failed read returns
    // without waiting for samples, so there the task has to do the pacing itself.
    static const Case cases[] = {
        {"DRV_audioRead:100000", "audio read error: -5 (Input/output error)!!\n", false, 1, false},
        {"DRV_audioRead:100000:-32", "audio read error: -32 (Broken pipe)!!\n", false, 1, false},
        {"DRV_audioRead:100000:0", "audio overrun !!\n", false, 1, false},
        {"DRV_audioRead:100000:512", "Audio short read, read 512 frames ", true, 2, true},
        {"ALG_audEncRun:100000", "Audio encode error !! ", false, 1, true},
    };
    // The driver keeps up to 8 periods for a reader that fell behind (a
    // loaded machine): such a reader gets them at once.
    const int kDriverBacklogPeriods = 8;
    const int kCalls = 12;
    startAudio();
    collect(3);
    // A full queue can deliver this many buffers that were made before a rule took effect. The
    // waits below ask for more than that, so stale buffers cannot satisfy them.
    const size_t queued = static_cast<size_t>(zelAudioStream.ts.count);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // Three rules hit the same function, so lines left from the case before must not be there
        // when this case looks for its own.
        log.clear();
        std::string name(c.rule, strchr(c.rule, ':'));
        // every call counted below falls after t0
        const auto t0 = steady_clock::now();
        ASSERT_EQ(1, ipnc_inject_parse(c.rule));
        // The task is already running and may have used up part of the 100000 by now. Counting
        // down from this reading leaves such calls out, which can only make the number smaller.
        const int armed = ipnc_inject_pending(name.c_str());
        const size_t before = framesSoFar();
        int used = 0;
        ASSERT_TRUE(WaitUntil(30000, [&] {
            used = armed - ipnc_inject_pending(name.c_str());
            return used >= kCalls;
        })) << used;
        // The time is taken after the last count of used, so the allowance covers at least the
        // span in which those calls were made.
        const double periods = duration<double>(steady_clock::now() - t0).count() * 48000.0 / 1024.0;
        // one call a frame period, failed or not, after what the driver
        // held: no spinning
        const int backlog = c.driverPaced ? kDriverBacklogPeriods : 0;
        // Example for a failing read: 12 calls in 11.4 periods are allowed (11 + 1 + 0) * 1 + 2 =
        // 14. For short reads over 6.2 periods the limit is (6 + 1 + 8) * 2 + 2 = 32.
        EXPECT_LE(used, (static_cast<int>(periods) + 1 + backlog) * c.perPeriod + 2) << periods << " periods";
        // each call logs before the next one
        EXPECT_TRUE(log.contains(c.line));
        if (c.framesFlow) {
            // more than the queue and the step under way held before the rule
            EXPECT_TRUE(WaitUntil(30000, [&] { return framesSoFar() > before + queued + 1; }));
        }
        // The rule still has almost its whole count left, so without this the fault would go on
        // into the recovery check and the next case.
        ipnc_inject_clear();
        collect(queued + 2); // and it goes on once the fault is gone
    }
    EXPECT_EQ(OSA_TSK_RUNNING, audioTsk.state.load());
}

// The audio setup runs inside createTsk(), so its failures come back as -1 without the task being
// started. What had been taken up to the failing step must be given back, and the same task object
// must be usable for the next case.
TEST_F(AudioTask, ConfigurationFailuresEndTheTaskWithState4)
{
    struct Case {
        const char *rule;
        const char *line;
    };
    // In the allocation rules the last number selects the call that fails: 1 hits the input buffer
    // and 2 the output buffer. Without it the first allocation fails, and the general
    // configuration error is the line looked for.
    static const Case cases[] = {
        {"DRV_audioOpen", "DRV_audioOpen failed: -19"},
        {"OSA_cmemAllocCached", "Error with AUDIO_config: -1"},
        {"OSA_cmemAllocCached:1:0:1", "Failed to allocate audio input buffer"},
        {"OSA_cmemAllocCached:1:0:2", "Failed to allocate audio output buffer"},
        {"ALG_audEncCreate", "ALG_audEncCreate Failure: CodecType(1) "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        log.clear();
        ASSERT_EQ(1, ipnc_inject_parse(c.rule));
        EXPECT_EQ(-1, createTsk(&audioTsk, AUDIO_Thread, 0));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(log.contains("Error with AUDIO_config: "));
        EXPECT_TRUE(log.contains("OSA_TSK_FAIL detected.  Deleting thread."));
        ipnc_inject_clear();
        EXPECT_EQ(blocks, ipnc_cmem_blocks());
        EXPECT_EQ(0, ipnc_alg_encoders());
    }
}

// ------------------------------------------------------ microphone check

TEST(MicrophoneCheck, ReadsUpToFiveBlocksThirtyMillisecondsApart)
{
    struct Case {
        const char *rule;       // "" none
        int result;
        int failedReads;        // injected failures used (-1: none injected)
        long waitedMs;
    };
    // A wait of 30 ms follows each unsuccessful read, the fifth included. Four empty reads cost
    // 120 ms and the fifth try delivers 1024; with seven armed, five are used, 150 ms pass and the
    // result of the last read is returned. A failed open returns at once.
    static const Case cases[] = {
        {"", 1024, -1, 0},
        {"DRV_audioRead:4:0", 1024, 4, 120},
        {"DRV_audioRead:1:-5", 1024, 1, 30},
        {"DRV_audioRead:7:0", 0, 5, 150},
        {"DRV_audioRead:7:512", 512, 5, 150},
        {"DRV_audioRead:7", -5, 5, 150},
        {"DRV_audioOpen:1", -19, 0, 0},
    };
    // On a manual clock the waited time can be compared exactly in milliseconds, whatever the load
    // of the machine.
    zel::ManualClock clock;
    zel::SetClock(&clock);
    const int blocks = ipnc_cmem_blocks();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        if (*c.rule) {
            ASSERT_EQ(1, ipnc_inject_parse(c.rule));
        }
        // This is 0 when the rule is for another function, as in the open case, so the difference
        // below is 0 as well.
        const int armed = ipnc_inject_pending("DRV_audioRead");
        auto t0 = clock.Now();
        EXPECT_EQ(c.result, checkAudioInput());
        EXPECT_EQ(c.waitedMs, duration_cast<milliseconds>(clock.Now() - t0).count());
        if (c.failedReads >= 0) {
            EXPECT_EQ(c.failedReads, armed - ipnc_inject_pending("DRV_audioRead"));
        }
        EXPECT_EQ(blocks, ipnc_cmem_blocks());
        ipnc_inject_clear();
    }
    // The clock is a local object; it must be taken out of use before it goes out of scope.
    zel::SetClock(nullptr);
}

// -------------------------------------------------------------- pictures

// A moving semi-planar picture.
void paint(uint8_t *pic, uint32_t w, uint32_t h, uint32_t chromaOffset, int n)
{
    // The brightness is a diagonal ramp modulo 256 that moves with n: x = 10, y = 5, n = 3 gives
    // 10 + 10 + 18 = 38. Pictures with different n therefore encode to different data.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            pic[y * w + x] = static_cast<uint8_t>((x + 2 * y + 6 * n) & 0xFF);
    // The chroma plane has half the rows, and a row holds w bytes in pairs. At x = 60, n = 1 the
    // first byte is 64 + 2 * 8 = 80; at row 40 the second is 192 - 2 * 8 = 176.
    for (uint32_t y = 0; y < h / 2; y++)
        for (uint32_t x = 0; x < w; x += 2) {
            pic[chromaOffset + y * w + x] = static_cast<uint8_t>(64 + ((x + 4 * n) / 32) * 8);
            pic[chromaOffset + y * w + x + 1] = static_cast<uint8_t>(192 - (y / 16) * 8);
        }
}

// Fixture for the thumbnail and live-view tasks, with the test in the place of the capture task.
// Unlike the audio fixture it has no consumer task: results are read back from where the tasks
// store them.
class PictureTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MEDIACORE_NO_RT", "1", 1);
        zel_start_logging("mediacore");
        ASSERT_EQ(0, ALG_sysInit());
        // The number of buffers is set before ZEL_bufAlloc(), which allocates the queues.
        zelCaptureStream.jpegIn.count = ZEL_BUF_COUNT;
        zelCaptureStream.lvsIn.count = ZEL_BUF_COUNT;
        ZEL_bufAlloc();
        blocks = ipnc_cmem_blocks();
    }
    void TearDown() override
    {
        // A test may use either task or none. They are deleted before the block and encoder counts
        // are checked, since the counts can match the baseline only once their buffers are back.
        for (OSA_Task *t : {&jpegTsk, &lvsTsk})
            if (t->impl)
                OSA_tskDelete(t);
        ipnc_inject_clear();
        EXPECT_EQ(blocks, ipnc_cmem_blocks()) << "the tasks free their buffers";
        EXPECT_EQ(0, ipnc_alg_encoders());
        ZEL_bufFree();
        ALG_sysExit();
    }
    // Puts one picture into a queue (as the capture task does) and tells
    // the task.
    void feed(StreamQueue &q, OSA_Task *tsk, const std::function<void(uint8_t *)> &fill)
    {
        // The order matters: the picture is complete before it enters the full queue, and it is in
        // the queue before the message goes out, so the task finds it when it wakes. The wait for
        // an empty buffer also holds the test back if the task falls behind.
        int id = -1;
        ASSERT_EQ(0, OSA_bufGetEmpty(&q.queue, &id, 30000));
        fill(static_cast<uint8_t *>(OSA_bufGetBufInfo(&q.queue, id)->virtAddr));
        ASSERT_EQ(0, OSA_bufPutFull(&q.queue, id));
        ASSERT_EQ(0, OSA_tskSendMsg(tsk, nullptr, ZEL_CMD_NEW_DATA, nullptr, 0));
    }
    zeltest::ZlogCapture log{true};
    int blocks = 0;
};

Bytes lastThumbnail()
{
    Bytes b(CAM_JPG_MAX_BYTES);
    int n = camJpgRead(b.data(), static_cast<uint32_t>(b.size()));
    // Nothing stored, or a failed read, gives an empty vector.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

TEST_F(PictureTasks, EachThumbnailRequestStoresOneWholeJpeg)
{
    ASSERT_EQ(0, createTsk(&jpegTsk, JPEG_Thread, 0));
    ASSERT_EQ(0, startTsk(&jpegTsk));
    EXPECT_TRUE(log.contains("JPEG Enc: format: 2, w: 256, h: 144, offseth: 256, offsetv: 144, qval: 95"));
    struct Case {
        const char *fail;     // platform call failing during the request
        bool stored;
    };
    // The failure sits between two good requests: the third must leave the stored picture alone,
    // and the fourth shows that the task recovers.
    static const Case cases[] = {{nullptr, true}, {nullptr, true}, {"ALG_vidEncRun", false}, {nullptr, true}};
    Bytes previous;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        if (c.fail)
            ipnc_inject_fail(c.fail, 1);
        // The same line is logged for every request, also a failed one, so its number must grow;
        // merely finding it could be the request before.
        size_t done = log.count("JPEG thumbnail created ...(");
        feed(zelCaptureStream.jpegIn, &jpegTsk,
             [&](uint8_t *pic) { paint(pic, JPEG_WIDTH, JPEG_HEIGHT, JPEG_CHROMA_OFFSET, 7 * ++n); });
        ASSERT_TRUE(WaitUntil(30000, [&] { return log.count("JPEG thumbnail created ...(") > done; }));
        Bytes jpg = lastThumbnail();
        if (!c.stored) {
            EXPECT_TRUE(log.contains("ALG_vidEncRun() "));
            EXPECT_TRUE(log.contains("JPEG thumbnail created ...(0)"));
            EXPECT_EQ(previous, jpg) << "a failed encode writes nothing";
            continue;
        }
        ASSERT_GT(jpg.size(), 100u);
        EXPECT_NE(previous, jpg) << "a new picture";
        EXPECT_TRUE(log.contains("JPEG thumbnail created ...(" + std::to_string(jpg.size()) + ")"));
        // FF D8 opens a JPEG and FF D9 closes it, so both together show that the stored picture is
        // not cut off.
        EXPECT_EQ(Bytes({0xFF, 0xD8}), Bytes(jpg.begin(), jpg.begin() + 2));
        EXPECT_EQ(Bytes({0xFF, 0xD9}), Bytes(jpg.end() - 2, jpg.end()));
        auto kv = probe(writeFile("thumb.jpg", jpg), "v", "codec_name,width,height");
        EXPECT_EQ("mjpeg", kv["codec_name"]);
        EXPECT_EQ("256", kv["width"]);
        EXPECT_EQ("144", kv["height"]);
        previous = jpg;
    }
    // a request without a picture is skipped
    ASSERT_EQ(0, OSA_tskSendMsg(&jpegTsk, nullptr, ZEL_CMD_NEW_DATA, nullptr, 0));
    // The stop is handled after the request queued before it, so the log line for the missing
    // picture is there once this returns.
    ASSERT_EQ(0, stopTsk(&jpegTsk));
    EXPECT_TRUE(log.contains("OSA_bufGetFull()"));
    EXPECT_EQ(OSA_TSK_DONE, jpegTsk.state.load());
    EXPECT_TRUE(log.contains("JPEG_Thread Done"));
}

TEST_F(PictureTasks, EncoderCreationFailureEndsTheCreate)
{
    struct Case {
        OSA_Task *tsk;
        OSA_TaskBody body;
        const char *line;
    };
    const Case cases[] = {{&jpegTsk, JPEG_Thread, "createJpegEnc() "}, {&lvsTsk, LVS_Thread, "createLvsEnc() "}};
    zel::ManualClock clock; // the create is polled for its 10 s
    zel::SetClock(&clock);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // One armed failure is enough: the task tries to create its encoder once, and nothing is
        // left over for the next case.
        ipnc_inject_fail("ALG_vidEncCreate", 1);
        log.clear();
        EXPECT_EQ(-1, createTsk(c.tsk, c.body, 0));
        // The line is written by the task's own thread and may come after the create has given up.
        EXPECT_TRUE(WaitUntil(30000, [&] { return log.contains(c.line); }));
        EXPECT_EQ(OSA_TSK_NONE, c.tsk->state.load()) << "never reaches state 1";
        OSA_tskDelete(c.tsk);
    }
    zel::SetClock(nullptr);
}

// Live view: drains the segment.
class LiveView : public PictureTasks {
protected:
    void SetUp() override
    {
        PictureTasks::SetUp();
        lvsSharedMemory = open_lvs_shared_mem();
        ASSERT_GE(lvsSharedMemory, 0);
        // Data left in the segment by an earlier run would otherwise turn up at the head of the
        // drained stream.
        cleanLvsSharedMem(lvsSharedMemory);
        lvsRunning = 1;
    }
    void TearDown() override
    {
        // Live view is switched off before the segment closes, because the base TearDown() deletes
        // the task only after that.
        lvsRunning = 0;
        close_lvs_shared_mem();
        PictureTasks::TearDown();
    }
    void drain()
    {
        uint8_t buf[65536];
        int n;
        while ((n = camStreamRead(lvsSharedMemory, buf, sizeof buf)) > 0)
            stream.insert(stream.end(), buf, buf + n);
    }
    void feedPicture(int i)
    {
        feed(zelCaptureStream.lvsIn, &lvsTsk, [&](uint8_t *buf) {
            // Time stamps count 27 MHz ticks and start at one second. At 5 pictures a second the
            // step is 5400000, so picture 3 gets 43200000. Multiplying before dividing keeps
            // rounding from adding up.
            const uint64_t t = 27000000ull + static_cast<uint64_t>(i) * 27000000ull / LVS_FPS;
            FrameHeader h = {};
            h.timestamp = t;
            frameHeaderPut(buf, &h);
            paint(buf + ZEL_BUF_HEADER_SIZE, LVS_WIDTH, LVS_HEIGHT, LVS_WIDTH * LVS_HEIGHT, i);
        });
        // Emptying the segment after each picture keeps it from filling up over a long run. The
        // picture just fed may not be written yet; a later drain picks it up.
        drain();
    }
    Bytes stream;
};

TEST_F(LiveView, DrainedStreamIs576x320AtFiveFramesWithTablesEveryTenth)
{
    ASSERT_EQ(0, createTsk(&lvsTsk, LVS_Thread, 0));
    ASSERT_EQ(0, startTsk(&lvsTsk));
    const int pictures = 50;
    for (int i = 0; i < pictures; ++i)
        feedPicture(i);
    // stopping live view stops the writes; the task goes on
    // an unknown command is answered in turn: every picture before it is done
    ASSERT_EQ(0, OSA_tskSendMsg(&lvsTsk, nullptr, 0x0999, nullptr, 0));
    ASSERT_TRUE(WaitUntil(30000, [&] { return log.contains("LVS: Unknown CMD = 0x0999 "); }));
    lvsRunning = 0;
    for (int i = pictures; i < pictures + 3; ++i)
        feedPicture(i);
    ASSERT_EQ(0, stopTsk(&lvsTsk)); // after the pictures before it
    drain();
    // The counter covers pictures handled, including the three that were not written, while the
    // stream below must hold just the 50.
    EXPECT_EQ(static_cast<uint32_t>(pictures + 3), static_cast<uint32_t>(lvsFramesHandled));
    ASSERT_EQ(0u, stream.size() % TS_PACKET_SIZE);

    // layout: picture n (counted from 1) is [PAT PMT when n % 10 == 0] PCR
    // video...; the video counter runs on without a jump
    int picture = 0, pats = 0, videoCc = -1;
    size_t pcrsSeen = 0;
    for (size_t at = 0; at < stream.size(); at += TS_PACKET_SIZE) {
        const uint8_t *p = &stream[at];
        ASSERT_EQ(TS_SYNC_BYTE, p[0]) << at;
        const uint16_t pid = pidOf(p);
        if (pid == TS_PID_PAT) {
            ++pats;
            // pats has already been raised, so the first PAT is expected to carry counter 0.
            EXPECT_EQ((pats - 1) & 15, p[3] & 15);
            ASSERT_LT(at + 3 * TS_PACKET_SIZE, stream.size());
            EXPECT_EQ(TS_PID_PMT, pidOf(p + TS_PACKET_SIZE));
            EXPECT_EQ(TS_PID_PCR, pidOf(p + 2 * TS_PACKET_SIZE));
            // picture counts the units begun so far. Tables found after nine of them belong to the
            // tenth, and (9 + 1) % 10 is 0.
            EXPECT_EQ(0, (picture + 1) % 10) << "tables ahead of picture " << picture + 1;
        } else if (pid == TS_PID_PCR) {
            ++pcrsSeen;
            // A PCR packet is directly followed by the first video packet of its picture, the one
            // with the unit start.
            EXPECT_EQ(TS_PID_VIDEO, pidOf(p + TS_PACKET_SIZE));
            EXPECT_TRUE(p[TS_PACKET_SIZE + 1] & 0x40);
        } else if (pid == TS_PID_VIDEO) {
            if (p[1] & 0x40)
                ++picture;
            if (videoCc >= 0) {
                EXPECT_EQ(videoCc, p[3] & 15);
            }
            videoCc = ((p[3] & 15) + 1) & 15;
        } else {
            EXPECT_EQ(TS_PID_PMT, pid);
        }
    }
    EXPECT_EQ(pictures, picture);
    EXPECT_EQ(static_cast<size_t>(pictures), pcrsSeen);
    EXPECT_EQ(pictures / 10, pats);

    std::string file = writeFile("lvs.ts", stream);
    auto kv = probe(file, "v", "codec_name,width,height,nb_read_frames");
    EXPECT_EQ("h264", kv["codec_name"]);
    EXPECT_EQ("576", kv["width"]);
    EXPECT_EQ("320", kv["height"]);
    EXPECT_GE(std::stoi(kv["nb_read_frames"]), pictures - 10);
    auto t = packetTimes(file, "v");
    ASSERT_GT(t.size(), 20u);
    // At 5 pictures a second the average distance is 0.2 s, held to within a millisecond.
    EXPECT_NEAR(1.0 / LVS_FPS, (t.back() - t.front()) / static_cast<double>(t.size() - 1), 0.001);
    // bit rate of the pictures over their time
    size_t bytes = 0;
    std::string sizes;
    ASSERT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size",
                                  "-of", "csv=p=0", file},
                                 &sizes));
    std::istringstream in(sizes);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line))
        if (!line.empty()) {
            bytes += std::stoul(line);
            ++count;
        }
    // Average picture size times the picture rate: 7500 bytes at 5 a second are 300000 bit/s.
    // Table and PCR packets are not part of it.
    const double bitrate = bytes * 8.0 * LVS_FPS / static_cast<double>(count);
    EXPECT_NEAR(300000.0, bitrate, 300000.0 * 0.4);
}

// ------------------------------------------------------- live-view packets

TEST(LiveViewPackets, ChunkLayoutBySize)
{
    // The first video packet has 4 + 14 header bytes and carries 170 of the frame, later ones up
    // to 184. So 354 bytes fill two packets, while 355 need a third with 1 byte, padded by an
    // adaptation field of 188 - 4 - 1 - 1 = 182. The PES length is F + 8. A length of -2 means the
    // size is not compared.
    struct Case {
        uint32_t F;
        uint32_t n;                 // pictures handled
        size_t room;
        long length;                // chunk bytes (-1 dropped)
        std::vector<uint16_t> pids; // packets in order
        int lastAf;                 // adaptation_field_length of the last packet (-1 none)
        uint16_t pesLength;
    };
    const uint16_t P = TS_PID_PCR, V = TS_PID_VIDEO, A = TS_PID_PAT, M = TS_PID_PMT;
    static const size_t kRoom = LVS_BUF_SIZE;
    const Case cases[] = {
        {170, 1, kRoom, 0, {}, -1, 0},
        {171, 1, kRoom, 3 * 188, {P, V, V}, 182, 179},
        {354, 1, kRoom, 3 * 188, {P, V, V}, -1, 362},
        {355, 1, kRoom, 4 * 188, {P, V, V, V}, 182, 363},
        {171, 10, kRoom, 5 * 188, {A, M, P, V, V}, 182, 179},
        {171, 20, kRoom, 5 * 188, {A, M, P, V, V}, 182, 179},
        {65527, 1, kRoom, -2, {}, 146, 65535},
        {65528, 1, kRoom, -2, {}, 145, 0},   // too long for the 16-bit field: unbounded
        {355, 10, 5 * 188, -1, {}, -1, 0},  // does not fit the chunk: dropped
        {361000, 1, kRoom, -1, {}, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.F) + " bytes, picture " + std::to_string(c.n));
        lvsTsState_t s;
        lvsTsStateInit(&s);
        // A start value other than 0 shows that the counter is carried on from the state and not
        // begun anew.
        s.videoCc = 9;
        Bytes frame(c.F);
        // The pattern repeats after 256 bytes, not after a packet's 184, so a lost or swapped
        // packet changes the result.
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 13 + 5);
        // One extra packet filled with 0xEE lies behind the room given to EStoTS(), so the byte
        // after the chunk can be checked even when the chunk uses the whole room.
        Bytes chunk(c.room + 188, 0xEE);
        const uint64_t T = 300ull * 90000 * 3 + 7; // 3 s and 7 ticks
        long len = EStoTS(&s, chunk.data(), c.room, frame.data(), c.F, T, c.n);
        if (c.length == -1) {
            EXPECT_EQ(-1, len);
            EXPECT_EQ(9, s.videoCc) << "counters untouched";
            EXPECT_EQ(0, s.pat[3] & 15);
            continue;
        }
        if (c.length >= 0) {
            ASSERT_EQ(c.length, len);
        }
        ASSERT_GE(len, 0);
        EXPECT_EQ(0xEE, chunk[static_cast<size_t>(len)]) << "nothing past the chunk";
        if (len == 0)
            continue;
        std::vector<uint16_t> pids;
        for (long at = 0; at < len; at += 188)
            pids.push_back(pidOf(&chunk[static_cast<size_t>(at)]));
        if (!c.pids.empty()) {
            EXPECT_EQ(c.pids, pids);
        }
        size_t first = 0;
        while (pidOf(&chunk[first]) != V)
            first += 188;
        const uint8_t *pcr = &chunk[first - 188];
        // The packet has PID 0xFF and an adaptation field without payload: 0xB7 is its length,
        // 183, which with the 5 bytes before it fills the 188. The flag 0x10 within 0x50 announces
        // the PCR.
        EXPECT_EQ(Bytes({0x47, 0x00, 0xFF, 0x20, 0xB7, 0x50}), Bytes(pcr, pcr + 6));
        zeltest::ts::Packet pcrPacket;
        ASSERT_TRUE(zeltest::ts::ParsePacket(pcr, 0, pcrPacket));
        ASSERT_TRUE(pcrPacket.hasPcr);
        // T splits into a 90 kHz base and a 27 MHz rest: here 270000 and 7.
        EXPECT_EQ(T / 300, pcrPacket.pcrBase);
        EXPECT_EQ(T % 300, pcrPacket.pcrExtension);
        const uint8_t *v = &chunk[first];
        EXPECT_EQ(Bytes({0x47, 0x41, 0x01, 0x19, 0x00, 0x00, 0x01, 0xE0}), Bytes(v, v + 8));
        EXPECT_EQ(c.pesLength, v[8] << 8 | v[9]);
        EXPECT_EQ(Bytes({0x84, 0x80, 0x05}), Bytes(v + 10, v + 13));
        // The presentation time is 60000 ticks of 90 kHz, two thirds of a second, behind the PCR:
        // 330000 here.
        EXPECT_EQ(T / 300 + 60000, ts_get_pts(v + 13));
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 170), Bytes(v + 18, v + 188));
        // the whole frame, in order, across the video packets
        std::string error;
        auto units = zeltest::ts::GatherPes(&chunk[first], static_cast<size_t>(len) - first, V, &error);
        EXPECT_EQ("", error);
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(9u, units[0].firstCc);
        ASSERT_GE(units[0].bytes.size(), 14u);
        // The gathered unit starts with the 14-byte PES header, and the frame must follow it
        // unchanged and complete.
        EXPECT_EQ(frame, Bytes(units[0].bytes.begin() + 14, units[0].bytes.end()));
        const uint8_t *last = &chunk[static_cast<size_t>(len) - 188];
        EXPECT_EQ(c.lastAf, (last[3] & 0x20) ? last[4] : -1);
        if (c.n % 10 == 0) {
            // The state holds the counter for the next tables, so one use moves both from 0 to 1.
            EXPECT_EQ(1, s.pat[3] & 15);
            EXPECT_EQ(1, s.pmt[3] & 15);
        }
    }
}

} // namespace
