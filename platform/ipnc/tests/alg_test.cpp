// Encoders: what they produce must decode with the outside tools (ffprobe,
// ffmpeg, the JPEG library's decompressor).
#include "ipnc/alg.h"
#include "ipnc/drv.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include "zelsys/runner.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A private directory for one test's output files, removed with its contents on destruction. The
// path is empty if it could not be made.
struct TempDir {
    TempDir()
    {
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ipnc_alg_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable copy with its own
        // terminating zero.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~TempDir()
    {
        // Nothing was created when the path is empty, so there is nothing to remove.
        if (!path.empty())
            zel::RunProgram({"rm", "-rf", path});
    }
    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        std::string p = path + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before an outside tool opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return p;
    }
    std::string path;
};

// ffprobe's key=value lines for the first stream of a file.
std::map<std::string, std::string> Probe(const std::string &file, const std::string &entries)
{
    std::string out;
    // Counting frames makes ffprobe decode the stream rather than just read its headers, which is
    // what fills nb_read_frames.
    int rc = zel::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "0", "-show_entries",
                              "stream=" + entries, "-of", "default=noprint_wrappers=1", file},
                             &out);
    std::map<std::string, std::string> kv;
    // After a failed probe the map is empty. Looking up a key then gives an empty string, so the
    // caller's comparisons fail without a separate check.
    if (rc != 0)
        return kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign: "width=1280" becomes the key width and the value 1280.
        // Lines without one are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// A moving semi-planar picture: luma ramps, chroma bands.
void Paint(uint8_t *pic, uint32_t pitch, uint32_t lines, uint32_t chromaOffset, int n)
{
    // Fills the whole pitch, padding included. The ramp wraps at 256 and moves by 8 per frame: the
    // top left sample is 0 in frame 0 and 8 in frame 1.
    for (uint32_t y = 0; y < lines; y++)
        for (uint32_t x = 0; x < pitch; x++)
            pic[y * pitch + x] = static_cast<uint8_t>((x + y + 8 * n) & 0xFF);
    // One chroma line serves two luma lines, with the two components in alternate bytes. The first
    // steps by 8 every 32 bytes across, so x = 64 gives 64 + 2 * 8 = 80; the second steps down by
    // 8 every 32 chroma lines.
    for (uint32_t y = 0; y < lines / 2; y++)
        for (uint32_t x = 0; x < pitch; x += 2) {
            pic[chromaOffset + y * pitch + x] = static_cast<uint8_t>(64 + (x / 32) * 8);
            pic[chromaOffset + y * pitch + x + 1] = static_cast<uint8_t>(192 - (y / 32) * 8);
        }
}

// The common H.264 record, which tests use as it is or spoil in one place. The pitch and lines
// give the layout of the input buffer, the width and height the picture coded from it.
ALG_VidEncCreate H264Record(uint16_t w, uint16_t h, uint16_t pitch, uint16_t lines, uint16_t fps, uint32_t bitrate)
{
    ALG_VidEncCreate r{};
    r.codec = ALG_VID_CODEC_H264;
    r.dataFormat = 2;
    r.width = w;
    r.height = h;
    r.offsetH = pitch;
    r.offsetV = lines;
    r.bitrate = bitrate;
    r.rateControl = 1;
    r.framerate = fps;
    r.encodePreset = 2;
    r.keyFrameSeconds = 2;
    // The same rate in thousandths, 30 becoming 30000. The field has 16 bits, so fps must not
    // exceed 65.
    r.framerateX1000 = static_cast<uint16_t>(fps * 1000);
    r.qpInit = 28;
    r.qpMin = 1;
    r.qpMax = 51;
    r.vbvPercent = 100;
    return r;
}

class AlgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ALG_sysInit(), 0); }
    void TearDown() override
    {
        // Injected failures are cleared first, so that one left by a test cannot make the exit
        // below fail.
        ipnc_inject_clear();
        EXPECT_EQ(ALG_sysExit(), 0);
        // Catches encoders still counted after the runtime has closed.
        EXPECT_EQ(ipnc_alg_encoders(), 0);
    }
    // The fixture is built anew for each test, so tests do not see each other's files.
    TempDir dir;
};

// Runs each size through create, encode, probe and delete. The cases cover a pitch wider than the
// picture and a picture that starts below the top of its buffer.
TEST_F(AlgTest, H264StreamsDecodeAtTheirSize)
{
    static const struct {
        const char *what;
        // startY is the first line coded: 736 lines around a 720-line picture leave 16 spare, so 8
        // centres it.
        uint16_t w, h, pitch, lines, startY, fps;
        uint32_t bitrate;
        int frames;
    } kCases[] = {
        {"recording 1280x720 at 30", 1280, 720, 1280, 720, 0, 30, 5000000, 10},
        {"recording 720x480 on a 736 pitch", 720, 480, 736, 480, 0, 15, 1000000, 10},
        {"centred 1280x720 out of 736 lines", 1280, 720, 1280, 736, 8, 30, 3000000, 10},
        {"live view 576x320 at 5", 576, 320, 576, 320, 0, 5, 300000, 10},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ALG_VidEncCreate rec = H264Record(c.w, c.h, c.pitch, c.lines, c.fps, c.bitrate);
        void *enc = ALG_vidEncCreate(&rec);
        ASSERT_NE(enc, nullptr);
        // Luma plus half as much chroma, and 128 bytes in front: 1280 x 720 needs 1382528. The
        // picture starts at offset 128, so the encoder gets a pointer inside a block, not its
        // start.
        size_t inSize = size_t(c.pitch) * c.lines * 3 / 2 + 128;
        auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(inSize, 32));
        size_t outSize = size_t(c.w) * c.h / 2 + 1136;
        auto *out = static_cast<uint8_t *>(OSA_cmemAlloc(outSize, 32));
        ASSERT_TRUE(in && out);
        std::vector<uint8_t> stream;
        for (int n = 0; n < c.frames; n++) {
            // Chroma is painted straight after the last buffer line, padding lines included, while
            // the run below passes 0 as its chroma offset.
            Paint(in + 128, c.pitch, c.lines, c.pitch * c.lines, n);
            ALG_VidEncRunIn ri{0, c.startY, in + 128, out + 128, 0, 0};
            ALG_VidEncRunOut ro{};
            ASSERT_EQ(ALG_vidEncRun(enc, &ri, &ro), 0) << n;
            ASSERT_GT(ro.bytes, 0u);
            // A key frame is due every two seconds. At 5 frames a second that is every tenth, and
            // with frames 0 to 9 only the first qualifies.
            EXPECT_EQ(ro.isKeyFrame, n % (2 * c.fps) == 0 ? 1u : 0u) << n;
            // Only the reported bytes are kept, so the file is the frames joined end to end with
            // no gaps.
            stream.insert(stream.end(), out + 128, out + 128 + ro.bytes);
        }
        // Annex B start code first
        ASSERT_GE(stream.size(), 4u);
        // The OR is zero only if all three bytes are, so this expects the four-byte start code 00
        // 00 00 01 and would reject the three-byte one.
        EXPECT_EQ(stream[0] | stream[1] | stream[2], 0);
        auto kv = Probe(dir.Write("v.h264", stream), "codec_name,width,height,nb_read_frames");
        EXPECT_EQ(kv["codec_name"], "h264");
        EXPECT_EQ(kv["width"], std::to_string(c.w));
        EXPECT_EQ(kv["height"], std::to_string(c.h));
        // Every encoded frame must come out of the decoder again, so a dropped or broken one shows
        // up as a lower count.
        EXPECT_EQ(kv["nb_read_frames"], std::to_string(c.frames));
        EXPECT_EQ(ALG_vidEncDelete(enc), 0);
        OSA_cmemFree(in);
        OSA_cmemFree(out);
    }
}

// Changes the rate in the middle of a stream and checks both where the key frames fall and that
// the joined stream is still one decodable whole.
TEST_F(AlgTest, FrameRateChangeStartsAKeyFrameAndTheStreamStillDecodes)
{
    ALG_VidEncCreate rec = H264Record(640, 368, 640, 368, 30, 2000000);
    void *enc = ALG_vidEncCreate(&rec);
    ASSERT_NE(enc, nullptr);
    auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(640 * 368 * 3 / 2, 32));
    auto *out = static_cast<uint8_t *>(OSA_cmemAlloc(200000, 32));
    std::vector<uint8_t> stream;
    std::vector<uint32_t> keys;
    for (int n = 0; n < 20; n++) {
        if (n == 10) {
            // Rates are in thousandths, so this is 15 frames a second. At the original 30 the next
            // regular key frame would be frame 60, so one at frame 10 can only come from this
            // change.
            ASSERT_EQ(ALG_vidEncSetFramerate(enc, 15000), 0);
            // Repeating the current rate must succeed as well.
            ASSERT_EQ(ALG_vidEncSetFramerate(enc, 15000), 0) << "same rate again";
        }
        Paint(in, 640, 368, 640 * 368, n);
        ALG_VidEncRunIn ri{0, 0, in, out, 0, 0};
        ALG_VidEncRunOut ro{};
        ASSERT_EQ(ALG_vidEncRun(enc, &ri, &ro), 0);
        keys.push_back(ro.isKeyFrame);
        stream.insert(stream.end(), out, out + ro.bytes);
    }
    EXPECT_EQ(keys[0], 1u);
    EXPECT_EQ(keys[10], 1u);
    // The change forces one key frame, not a run of them.
    EXPECT_EQ(keys[11], 0u);
    // Half a frame and 61 frames a second lie outside the accepted range.
    EXPECT_NE(ALG_vidEncSetFramerate(enc, 500), 0);
    EXPECT_NE(ALG_vidEncSetFramerate(enc, 61000), 0);
    // Frames from before and after the change are in one file, and all 20 must decode.
    auto kv = Probe(dir.Write("r.h264", stream), "codec_name,nb_read_frames");
    EXPECT_EQ(kv["codec_name"], "h264");
    EXPECT_EQ(kv["nb_read_frames"], "20");
    ALG_vidEncDelete(enc);
    OSA_cmemFree(in);
    OSA_cmemFree(out);
}

// Encodes one picture as JPEG, decodes it with the JPEG library and compares the brightness, then
// has ffprobe read the same bytes.
TEST_F(AlgTest, ThumbnailJpegDecodesToTheInputPicture)
{
    ALG_VidEncCreate rec{};
    rec.codec = ALG_VID_CODEC_JPEG;
    rec.dataFormat = 2;
    rec.width = 256;
    rec.height = 144;
    rec.offsetH = 256;
    rec.offsetV = 144;
    rec.qValue = 95;
    void *enc = ALG_vidEncCreate(&rec);
    ASSERT_NE(enc, nullptr);
    auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(73728, 32));
    auto *out = static_cast<uint8_t *>(OSA_cmemAlloc(0x12000, 32));
    ASSERT_TRUE(in && out);
    // 0x9000 is 256 x 144, so the chroma follows the luma directly; the run below passes the same
    // offset explicitly.
    Paint(in, 256, 144, 0x9000, 3);
    ALG_VidEncRunIn ri{0, 0, in, out, 0, 0x9000};
    ALG_VidEncRunOut ro{};
    ASSERT_EQ(ALG_vidEncRun(enc, &ri, &ro), 0);
    ASSERT_GT(ro.bytes, 100u);
    EXPECT_EQ(ro.isKeyFrame, 1u);

    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = -1, cs = -1;
    ASSERT_EQ(tjDecompressHeader3(tj, out, ro.bytes, &w, &h, &sub, &cs), 0);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 144);
    // The chroma must still be at half resolution both ways, as in the input.
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<uint8_t> gray(256 * 144);
    // Gray output is the luma plane alone, so it can be held against the painted luma. A pitch of
    // 0 means tightly packed rows, which matches the input's 256-byte lines index for index.
    ASSERT_EQ(tjDecompress2(tj, out, ro.bytes, gray.data(), 256, 0, 144, TJPF_GRAY, 0), 0);
    tjDestroy(tj);
    // Mean absolute difference per pixel. JPEG is lossy, so equality cannot be asked for; over
    // 36864 pixels the limit of 4 allows a sum just under 147456.
    double diff = 0;
    for (size_t i = 0; i < gray.size(); i++)
        diff += std::abs(int(gray[i]) - int(in[i]));
    EXPECT_LT(diff / gray.size(), 4.0);

    auto kv = Probe(dir.Write("t.jpg", std::vector<uint8_t>(out, out + ro.bytes)), "codec_name,width,height");
    EXPECT_EQ(kv["codec_name"], "mjpeg");
    EXPECT_EQ(kv["width"], "256");
    EXPECT_EQ(kv["height"], "144");

    // an output block too small for the picture fails the run
    ri.outBufSize = 64;
    EXPECT_NE(ALG_vidEncRun(enc, &ri, &ro), 0);
    ALG_vidEncDelete(enc);
    OSA_cmemFree(in);
    OSA_cmemFree(out);
}

// ADTS header fields of one frame.
struct Adts {
    bool sync;
    int layer, protectionAbsent, profile, rateIndex, channels;
    uint32_t length;
};

// Reads the first six bytes, so the caller must have at least that many. The fields do not line up
// with bytes and are put together by shifting.
Adts ParseAdts(const uint8_t *h)
{
    Adts a;
    a.sync = h[0] == 0xFF && (h[1] & 0xF0) == 0xF0;
    a.layer = (h[1] >> 1) & 3;
    a.protectionAbsent = h[1] & 1;
    // The header stores the AAC object type less one, which is why LC, type 2, reads as 1.
    a.profile = h[2] >> 6;
    a.rateIndex = (h[2] >> 2) & 0xF;
    // Three bits split over two bytes: the top one ends h[2] and the lower two begin h[3].
    a.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    // Thirteen bits over three bytes, as 2, 8 and 3. A length of 263 is stored as 0, 32 and 7, and
    // 32 * 8 + 7 gives it back.
    a.length = ((h[3] & 3u) << 11) | (uint32_t(h[4]) << 3) | (h[5] >> 5);
    return a;
}

// A 1 kHz sine at 48000 samples a second, so one cycle takes 48 samples. The period is the number
// of samples in a frame; 94 frames of 1024 make 96256 samples.
std::vector<int16_t> Tone(int frames, int period)
{
    std::vector<int16_t> s(size_t(frames) * period);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = int16_t(std::lround(8192 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0)));
    return s;
}

TEST_F(AlgTest, AacFramesCarryAdtsHeadersAndDecodeToTheTone)
{
    ALG_AudEncCreate rec{ALG_AUD_CODEC_AAC, ALG_AUD_FORMAT_ADTS, 1024, 1, 48000, 96000};
    // A second encoder that differs only in output format. Both get the same frames from the
    // start, so their internal state stays in step and their output can be compared byte for byte.
    ALG_AudEncCreate rawRec = rec;
    rawRec.outputFormat = ALG_AUD_FORMAT_RAW;
    void *enc = ALG_audEncCreate(&rec);
    void *raw = ALG_audEncCreate(&rawRec);
    ASSERT_TRUE(enc && raw);
    auto *in = static_cast<uint8_t *>(OSA_cmemAllocCached(2048, 32));
    auto *out = static_cast<uint8_t *>(OSA_cmemAllocCached(2048, 32));
    auto *rawOut = static_cast<uint8_t *>(OSA_cmemAllocCached(2048, 32));
    const int kFrames = 94;  // about two seconds
    std::vector<int16_t> tone = Tone(kFrames, 1024);
    std::vector<uint8_t> stream;
    for (int n = 0; n < kFrames; n++) {
        // 1024 samples of two bytes each, one full frame.
        memcpy(in, &tone[size_t(n) * 1024], 2048);
        ALG_AudEncRunIn ri{in, 2048, out, 0};
        ALG_AudEncRunOut ro{};
        ASSERT_EQ(ALG_audEncRun(enc, &ri, &ro), 0) << n;
        ASSERT_GT(ro.bytes, 7u) << n;
        Adts a = ParseAdts(out);
        EXPECT_TRUE(a.sync);
        EXPECT_EQ(a.layer, 0);
        EXPECT_EQ(a.protectionAbsent, 1);
        EXPECT_EQ(a.profile, 1) << "LC";
        EXPECT_EQ(a.rateIndex, 3) << "48000 Hz";
        EXPECT_EQ(a.channels, 1);
        // The header's length counts the header itself, so it must equal all the bytes produced.
        EXPECT_EQ(a.length, ro.bytes);
        stream.insert(stream.end(), out, out + ro.bytes);
        // the raw encoder gives the same frame without the header
        ALG_AudEncRunIn rri{in, 2048, rawOut, 0};
        ALG_AudEncRunOut rro{};
        ASSERT_EQ(ALG_audEncRun(raw, &rri, &rro), 0);
        // Without a checksum the header is 7 bytes long; the frame data behind it must be the same
        // from both encoders.
        ASSERT_EQ(rro.bytes + 7, ro.bytes);
        EXPECT_EQ(memcmp(rawOut, out + 7, rro.bytes), 0) << n;
    }
    std::string file = dir.Write("a.aac", stream);
    auto kv = Probe(file, "codec_name,profile,sample_rate,channels");
    EXPECT_EQ(kv["codec_name"], "aac");
    EXPECT_EQ(kv["profile"], "LC");
    EXPECT_EQ(kv["sample_rate"], "48000");
    EXPECT_EQ(kv["channels"], "1");

    std::string pcm;
    // Decoded to bare mono 16-bit samples with no file header, so the output can be read directly
    // as an array.
    ASSERT_EQ(zel::RunProgram({"ffmpeg", "-v", "error", "-i", file, "-f", "s16le", "-ac", "1", "-"}, &pcm), 0);
    ASSERT_GE(pcm.size(), size_t(48000) * 2);
    const int16_t *s = reinterpret_cast<const int16_t *>(pcm.data());
    // one second from the middle: 2000 zero crossings, peak near the input's
    int crossings = 0, peak = 0;
    // The range spans 48000 samples and starts half a second in, away from the encoder's start-up.
    // A 1 kHz sine changes sign twice per cycle, hence 2000 crossings.
    for (size_t i = 24000; i < 72000; i++) {
        if ((s[i - 1] < 0) != (s[i] < 0))
            crossings++;
        peak = std::max(peak, std::abs(int(s[i])));
    }
    EXPECT_NEAR(crossings, 2000, 10);
    // Lossy coding changes the level a little, so the peak may lie anywhere from 6992 to 9392.
    EXPECT_NEAR(peak, 8192, 1200);

    // a short read is padded: fewer samples still make one frame
    ALG_AudEncRunIn shortIn{in, 1000, out, 0};
    ALG_AudEncRunOut ro{};
    EXPECT_EQ(ALG_audEncRun(enc, &shortIn, &ro), 0);
    EXPECT_GT(ro.bytes, 7u);
    ALG_AudEncRunIn odd{in, 1001, out, 0};
    EXPECT_NE(ALG_audEncRun(enc, &odd, &ro), 0) << "half a sample";
    // One sample more than the 1024 a frame holds.
    ALG_AudEncRunIn tooMany{in, 2050, out, 0};
    EXPECT_NE(ALG_audEncRun(enc, &tooMany, &ro), 0);
    // The last field limits the output. Eight bytes leave room for the header and one byte more,
    // while the runs above pass 0 here.
    ALG_AudEncRunIn tiny{in, 2048, out, 8};
    EXPECT_NE(ALG_audEncRun(enc, &tiny, &ro), 0) << "output too small";

    EXPECT_EQ(ALG_audEncDelete(enc), 0);
    EXPECT_EQ(ALG_audEncDelete(raw), 0);
    EXPECT_NE(ALG_audEncDelete(enc), 0) << "deleted twice";
    OSA_cmemFree(in);
    OSA_cmemFree(out);
    OSA_cmemFree(rawOut);
}

// Each row breaks one rule of an encoder's creation record and must give a null handle.
TEST_F(AlgTest, CreationRecordsTheEncodersCannotTakeAreRefused)
{
    static const struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // can be static.
        void (*spoil)(ALG_VidEncCreate &);
    } kVideo[] = {
        {"codec 1", [](ALG_VidEncCreate &r) { r.codec = 1; }},
        {"format 1", [](ALG_VidEncCreate &r) { r.dataFormat = 1; }},
        {"odd width", [](ALG_VidEncCreate &r) { r.width = 641; }},
        {"width 8", [](ALG_VidEncCreate &r) { r.width = 8; }},
        {"line offset below width", [](ALG_VidEncCreate &r) { r.offsetH = 600; }},
        {"lines below height", [](ALG_VidEncCreate &r) { r.offsetV = 300; }},
        {"no frame rate", [](ALG_VidEncCreate &r) { r.framerate = 0; r.framerateX1000 = 0; }},
        {"quantiser above 51", [](ALG_VidEncCreate &r) { r.qpMax = 52; }},
        {"minimum above maximum", [](ALG_VidEncCreate &r) { r.qpMin = 40; r.qpMax = 30; }},
        {"preset 3", [](ALG_VidEncCreate &r) { r.encodePreset = 3; }},
        {"JPEG quality 0", [](ALG_VidEncCreate &r) { r.codec = ALG_VID_CODEC_JPEG; r.qValue = 0; }},
    };
    for (const auto &c : kVideo) {
        // A fresh record for each case, so one case's change cannot carry over into the next.
        ALG_VidEncCreate r = H264Record(640, 360, 640, 360, 30, 1000000);
        c.spoil(r);
        EXPECT_EQ(ALG_vidEncCreate(&r), nullptr) << c.what;
    }
    static const struct {
        const char *what;
        // The values run codec, output format, samples per frame, channels, sample rate, bit rate.
        // Each row changes one of 1, 3, 1024, 1, 48000, 96000.
        ALG_AudEncCreate rec;
    } kAudio[] = {
        {"codec 0", {0, 3, 1024, 1, 48000, 96000}},   {"format 1", {1, 1, 1024, 1, 48000, 96000}},
        {"960 samples", {1, 3, 960, 1, 48000, 96000}}, {"three channels", {1, 3, 1024, 3, 48000, 96000}},
        {"rate 47000", {1, 3, 1024, 1, 47000, 96000}}, {"rate 96000", {1, 3, 1024, 1, 96000, 96000}},
        {"bit rate 1000", {1, 3, 1024, 1, 48000, 1000}},
    };
    for (const auto &c : kAudio)
        EXPECT_EQ(ALG_audEncCreate(&c.rec), nullptr) << c.what;
    // A refused creation must not leave an encoder in the count.
    EXPECT_EQ(ipnc_alg_encoders(), 0);
}

// Uses one working encoder and varies the run arguments, then passes handles of the wrong kind,
// null and deleted ones.
TEST_F(AlgTest, RunsOnMemoryOutsideContiguousBlocksOrWrongHandlesAreRefused)
{
    ALG_VidEncCreate rec = H264Record(320, 240, 320, 240, 30, 500000);
    void *enc = ALG_vidEncCreate(&rec);
    ALG_AudEncCreate arec{ALG_AUD_CODEC_AAC, ALG_AUD_FORMAT_ADTS, 1024, 1, 48000, 96000};
    void *aenc = ALG_audEncCreate(&arec);
    ASSERT_TRUE(enc && aenc);
    auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(320 * 240 * 3 / 2, 32));
    auto *out = static_cast<uint8_t *>(OSA_cmemAlloc(100000, 32));
    // Large enough for the picture but not from OSA_cmemAlloc, so where the memory comes from is
    // the one thing wrong with it.
    static uint8_t plain[320 * 240 * 3 / 2];
    ALG_VidEncRunOut ro{};
    // The 320 x 240 picture fills its buffer exactly, so moving it by 2 either way runs over:
    // columns would end at 322 of 320, lines at 242 of 240. A chroma offset of 1000 falls inside
    // the 76800 luma bytes.
    static const struct {
        const char *what;
        uint16_t x, y;
        bool plainIn, plainOut;
        uint32_t chroma;
    } kCases[] = {{"odd start x", 1, 0, false, false, 0},     {"picture past the line", 2, 0, false, false, 0},
                  {"picture past the block", 0, 2, false, false, 0}, {"input not contiguous", 0, 0, true, false, 0},
                  {"output not contiguous", 0, 0, false, true, 0},   {"chroma over luma", 0, 0, false, false, 1000}};
    for (const auto &c : kCases) {
        ALG_VidEncRunIn ri{c.x, c.y, c.plainIn ? plain : in, c.plainOut ? plain : out, 0, c.chroma};
        EXPECT_NE(ALG_vidEncRun(enc, &ri, &ro), 0) << c.what;
    }
    // The same encoder and blocks succeed with plain arguments, so the refusals above came from
    // the arguments and did no lasting harm to the encoder.
    ALG_VidEncRunIn ok{0, 0, in, out, 0, 0};
    EXPECT_EQ(ALG_vidEncRun(enc, &ok, &ro), 0);
    EXPECT_NE(ALG_vidEncRun(aenc, &ok, &ro), 0) << "audio handle";
    EXPECT_NE(ALG_vidEncRun(nullptr, &ok, &ro), 0);
    EXPECT_NE(ALG_vidEncDelete(aenc), 0) << "audio handle";
    ALG_vidEncDelete(enc);
    EXPECT_NE(ALG_vidEncRun(enc, &ok, &ro), 0) << "deleted";
    ALG_audEncDelete(aenc);
    OSA_cmemFree(in);
    OSA_cmemFree(out);
}

// Not a fixture test, because AlgTest would open the runtime beforehand. It depends on earlier
// tests having closed it again.
TEST(AlgSys, EncodersExistOnlyWhileTheRuntimeIsOpen)
{
    ALG_VidEncCreate rec = H264Record(320, 240, 320, 240, 30, 500000);
    EXPECT_EQ(ALG_vidEncCreate(&rec), nullptr);
    ALG_AudEncCreate arec{ALG_AUD_CODEC_AAC, ALG_AUD_FORMAT_ADTS, 1024, 1, 48000, 96000};
    EXPECT_EQ(ALG_audEncCreate(&arec), nullptr);
    // Closing a runtime that is not open is an error, not a silent success.
    EXPECT_NE(ALG_sysExit(), 0);
    ASSERT_EQ(ALG_sysInit(), 0);
    void *enc = ALG_vidEncCreate(&rec);
    EXPECT_NE(enc, nullptr);
    EXPECT_EQ(ALG_vidEncDelete(enc), 0);
    EXPECT_EQ(ALG_sysExit(), 0);
}

} // namespace

namespace {

// The recording path end to end: captured frames through the resizer into
// encoder-input buffers on the capture pitch, then the H.264 encoder.
TEST_F(AlgTest, CapturedFramesEncodeToAStreamThatDecodes)
{
    ASSERT_EQ(DRV_init(), 0);
    uint16_t w = 720, h = 480;
    // Changes w and h in place; the capture, the resizer and the centring below all use the padded
    // size.
    ASSERT_EQ(DRV_imgWidthHeightPad(4, &w, &h), 0);
    // Rounds up to a multiple of 32: 720 becomes 736, and 736 stays.
    const uint16_t pitch = (w + 31) & ~31;
    DRV_CaptureConfig cfg{w, h, 30, 0, 0, {}};
    DRV_CaptureInfo info{};
    ASSERT_EQ(DRV_captureOpen(&cfg, &info), 0);
    // The coded size is rounded down to multiples of 16, while the pitch and line count still
    // describe the whole captured picture.
    ALG_VidEncCreate rec = H264Record(w & ~15, h & ~15, pitch, h, 30, 1500000);
    void *enc = ALG_vidEncCreate(&rec);
    ASSERT_NE(enc, nullptr);
    auto *in = static_cast<uint8_t *>(OSA_cmemAlloc(pitch * h * 2 + 128, 32));
    // Rounded down to a multiple of 1024: for 720 x 480 that is 173936 cut to 173056.
    auto *out = static_cast<uint8_t *>(OSA_cmemAlloc((w * h / 2 + 1136) & ~1023, 32));
    ASSERT_TRUE(in && out);
    ASSERT_EQ(DRV_captureStart(), 0);
    std::vector<uint8_t> stream;
    const int kFrames = 15;
    for (int n = 0; n < kFrames; n++) {
        int id;
        ASSERT_EQ(DRV_isifGetOutBuf(&id, 30000), 0);
        DRV_FrameInfo *f = DRV_isifGetOutBufInfo(id);
        ASSERT_NE(f, nullptr);
        DRV_ReszRunPrm rz{};
        rz.inVirtAddr = f->virtAddr;
        rz.inWidth = static_cast<uint16_t>(f->width);
        rz.inHeight = static_cast<uint16_t>(f->height);
        rz.inLineOffset = static_cast<uint16_t>(info.lineOffset / 2);
        rz.inFormat = info.dataFormat;
        // The resizer writes at the address and pitch the encoder reads from, so no copy is needed
        // in between.
        rz.out[0] = DRV_ReszOut{1, DRV_DATA_FORMAT_YUV420, w, h, pitch, 0, 0, in + 128};
        rz.sharpness = 10;
        rz.brightness = 50;
        ASSERT_EQ(DRV_reszRun(&rz), 0);
        // Given back only after the resizer has read the frame. The encoder works from the resized
        // picture, so the capture buffer is free again before encoding.
        ASSERT_EQ(DRV_isifPutOutBuf(id), 0);
        // Centres the coded picture in the captured one. The start column is forced even, since an
        // odd one is refused: a width of 734 leaves 14 spare, half is 7, and that becomes 6.
        ALG_VidEncRunIn ri{static_cast<uint16_t>(((w - rec.width) / 2) & ~1), static_cast<uint16_t>((h - rec.height) / 2),
                           in + 128, out + 128, 0, 0};
        ALG_VidEncRunOut ro{};
        ASSERT_EQ(ALG_vidEncRun(enc, &ri, &ro), 0);
        stream.insert(stream.end(), out + 128, out + 128 + ro.bytes);
    }
    ASSERT_EQ(DRV_captureStop(), 0);
    ASSERT_EQ(DRV_captureClose(), 0);
    auto kv = Probe(dir.Write("cap.h264", stream), "codec_name,width,height,nb_read_frames");
    EXPECT_EQ(kv["codec_name"], "h264");
    EXPECT_EQ(kv["width"], "720");
    EXPECT_EQ(kv["height"], "480");
    EXPECT_EQ(kv["nb_read_frames"], std::to_string(kFrames));

    // the first decoded picture shows the bars: white at the left, yellow
    // second, black at the right
    std::string pic;
    // Decodes just the first frame to raw semi-planar bytes, so single pixels can be looked up by
    // offset.
    ASSERT_EQ(zel::RunProgram({"ffmpeg", "-v", "error", "-i", dir.path + "/cap.h264", "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "nv12", "-"},
                              &pic),
              0);
    ASSERT_EQ(pic.size(), size_t(720) * 480 * 3 / 2);
    // Plain char may be signed, and 235 would then read as -21.
    auto at = [&](size_t i) { return int(static_cast<uint8_t>(pic[i])); };
    const size_t row = 470, chroma = size_t(720) * 480 + (row / 2) * 720;
    // Video range luma: 235 is white and 16 is black. The tolerance covers coding loss.
    EXPECT_NEAR(at(row * 720 + 4), 235, 8);
    EXPECT_NEAR(at(row * 720 + 715), 16, 8);
    // An even column holds Cb and the odd one after it Cr for the same pair of pixels; 16 and 146
    // together are yellow.
    EXPECT_NEAR(at(chroma + 134), 16, 10);
    EXPECT_NEAR(at(chroma + 135), 146, 10);
    ALG_vidEncDelete(enc);
    OSA_cmemFree(in);
    OSA_cmemFree(out);
    DRV_exit();
}

} // namespace
