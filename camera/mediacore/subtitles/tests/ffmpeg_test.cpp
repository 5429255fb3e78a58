// A recording with subtitles, checked by outside readers: a minimal
// transport stream (PAT, PMT, PCR, H.264 from ffmpeg's test source, and the
// display set copied once a second) must be listed by ffprobe with a
// dvb_subtitle "eng" stream on PID 0x103, and ffmpeg's overlay must put the
// time and identity texts on the picture where the regions say, for the
// HD and the SD display.
//
// Set MEDIASUB_KEEP_PNG=<path> to keep the rendered HD frame for a look
// (the SD one goes to <path>.sd.png).
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "cam_common.h"
#include "sub_fixture.h"
#include "sub_internal.h"
#include "zelsys/runner.h"

using subtest::SubTest;

namespace {

// Just enough of a TS writer for this test.
class MiniTs {
public:
    void Section(uint16_t pid, std::vector<uint8_t> sec)
    {
        // The checksum covers the section alone, so it is computed and appended, high byte first,
        // before the pointer byte goes in front.
        uint32_t crc = Crc(sec);
        for (int s = 24; s >= 0; s -= 8)
            sec.push_back(static_cast<uint8_t>(crc >> s));
        sec.insert(sec.begin(), 0x00); // pointer_field
        // Sections are cut into packets just as PES data is; the unit start bit in the first
        // packet tells a reader that a pointer byte follows.
        Pes(pid, sec);
    }
    void Pcr(uint64_t base)
    {
        uint8_t p[188];
        memset(p, 0xFF, sizeof p);
        // The packet has an adaptation field of 183 bytes and no payload, so its continuity
        // counter may stay 0. The PID 0xFF is the one kPmt names for the clock.
        const uint8_t head[] = {0x47, 0x00, 0xFF, 0x20, 183, 0x10,
                                static_cast<uint8_t>(base >> 25), static_cast<uint8_t>(base >> 17),
                                static_cast<uint8_t>(base >> 9), static_cast<uint8_t>(base >> 1),
                                static_cast<uint8_t>((base & 1) << 7 | 0x7E), 0x00};
        memcpy(p, head, sizeof head);
        out.insert(out.end(), p, p + 188);
    }
    void Video(uint64_t pts, const std::vector<uint8_t> &au)
    {
        // The PES length is 0, which is allowed for video in a transport stream, so an access unit
        // can have any size. The first picture's PTS of 90000 is written as 21 00 05 BF 21, with a
        // marker bit at the end of bytes 0, 2 and 4.
        std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
                                    static_cast<uint8_t>(0x21 | ((pts >> 30) & 7) << 1),
                                    static_cast<uint8_t>(pts >> 22), static_cast<uint8_t>((pts >> 14) | 1),
                                    static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>((pts << 1) | 1)};
        pes.insert(pes.end(), au.begin(), au.end());
        Pes(0x101, pes);
    }
    std::vector<uint8_t> out;

private:
    // Cuts data into 188-byte packets and pads the last one with an adaptation field, so that the
    // payload ends at byte 187. 200 bytes become one packet of 184 and one of 16 with an
    // adaptation length of 167.
    void Pes(uint16_t pid, const std::vector<uint8_t> &data)
    {
        size_t at = 0;
        while (at < data.size()) {
            size_t share = std::min<size_t>(184, data.size() - at);
            uint8_t p[188];
            memset(p, 0xFF, sizeof p);
            p[0] = 0x47;
            p[1] = static_cast<uint8_t>((at == 0 ? 0x40 : 0) | pid >> 8);
            p[2] = static_cast<uint8_t>(pid);
            // The counter runs per PID, as readers expect. The stored byte wraps at 256, a
            // multiple of 16, so the low four bits continue without a gap.
            p[3] = static_cast<uint8_t>((share < 184 ? 0x30 : 0x10) | (cc_[pid]++ & 0x0F));
            if (share < 184) {
                p[4] = static_cast<uint8_t>(183 - share);
                // A share of 183 leaves just the length byte, with value 0. Any longer field needs
                // a zero flags byte, since the 0xFF filling would announce optional fields that
                // are not there.
                if (p[4])
                    p[5] = 0x00;
            }
            memcpy(p + 188 - share, &data[at], share);
            out.insert(out.end(), p, p + 188);
            at += share;
        }
    }
    static uint32_t Crc(const std::vector<uint8_t> &d)
    {
        // The CRC used by PSI sections: it starts at all ones, takes the highest bit first and is
        // not inverted at the end.
        uint32_t crc = 0xFFFFFFFF;
        for (uint8_t b : d) {
            crc ^= static_cast<uint32_t>(b) << 24;
            for (int i = 0; i < 8; i++)
                crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
        return crc;
    }
    std::map<uint16_t, uint8_t> cc_;
};

// Program 1 has its PMT on PID 0x100. The section length 13 counts the 9 bytes after the length
// field and the 4 CRC bytes that Section appends.
const std::vector<uint8_t> kPat = {0x00, 0xB0, 0x0D, 0x00, 0xDF, 0xC3, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
// Lists H.264 on PID 0x101 and private PES data on 0x103. The subtitling descriptor gives the
// language and page 1, the page id used in the set's segments. The length 33 again includes the
// CRC.
const std::vector<uint8_t> kPmt = {
    0x02, 0xB0, 0x21, 0x00, 0x01, 0xC9, 0x00, 0x00, 0xE0, 0xFF, 0xF0, 0x00,
    0x1B, 0xE1, 0x01, 0xF0, 0x00,
    0x06, 0xE1, 0x03, 0xF0, 0x0A, 0x59, 0x08, 'e', 'n', 'g', 0x14, 0x00, 0x01, 0x00, 0x01};

// Access units of an Annex B stream made with access unit delimiters.
std::vector<std::vector<uint8_t>> AccessUnits(const std::string &es)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < es.size(); i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<uint8_t>> aus;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        aus.emplace_back(es.begin() + starts[k], es.begin() + end);
    }
    return aus;
}

// The two displays, recorded side by side: one encoder run makes both
// pictures, one ffmpeg run overlays both recordings.
struct Display {
    bool hd;
    int width, height;
    const char *name;
};
const Display kDisplays[] = {{true, 1280, 720, "HD"}, {false, 720, 480, "SD"}};
// Pictures 0 to 29 at 25 a second make Record insert the display set twice, at 0 and 25, so the
// picked one comes three pictures after the second copy.
const int kFrames = 30;
// The picture judged: one after the display set's second copy (ffmpeg's
// overlay shows a set only from a later picture, how much later depending
// on its decoding threads).
const int kPicked = 28;

class FfmpegTest : public SubTest {
protected:
    // The recording of one display from its pictures; returns the display
    // set as built.
    subtest::ParsedSet Record(bool hd, const std::vector<std::vector<uint8_t>> &aus, const std::string &ts);
};

// Encodes both test pictures, records each with its own display set, overlays the recordings and
// compares the result with the decoded regions, pixel by pixel.
TEST_F(FfmpegTest, RecordingShowsTheOverlay)
{
    const std::string dir = root_.path();
    std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    // Both inputs must be listed before the first output, because ffmpeg applies options to the
    // file that follows; the maps below then pick inputs by index.
    for (const Display &d : kDisplays)
        encode.insert(encode.end(), {"-f", "lavfi", "-i",
                                     "testsrc=size=" + std::to_string(d.width) + "x" + std::to_string(d.height) +
                                         ":rate=25"});
    for (size_t k = 0; k < std::size(kDisplays); k++)
        encode.insert(encode.end(), {"-map", std::to_string(k) + ":v", "-frames:v", std::to_string(kFrames),
                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                     "-x264-params", "aud=1", "-f", "h264", "-y",
                                     dir + "/video" + std::to_string(k) + ".h264"});
    ASSERT_EQ(0, zel::RunProgram(encode));

    std::vector<subtest::ParsedSet> sets;
    std::vector<std::string> inputs = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    std::string filter;
    for (size_t k = 0; k < std::size(kDisplays); k++) {
        SCOPED_TRACE(kDisplays[k].name);
        const std::string n = std::to_string(k), ts = dir + "/rec" + n + ".ts";
        std::vector<std::vector<uint8_t>> aus = AccessUnits(subtest::ReadFile(dir + "/video" + n + ".h264"));
        // One access unit per picture is what ties index i in Record to a time.
        ASSERT_EQ(static_cast<size_t>(kFrames), aus.size());
        sets.push_back(Record(kDisplays[k].hd, aus, ts));
        // Record leaves the set built; the comparison below works from the parsed result.
        freeSubtitlesMem(&sp_);
        ASSERT_EQ("", sets.back().error);
        inputs.insert(inputs.end(), {"-i", ts});
        // For the first display this gives [0:v][0:s]overlay,select=eq(n\,28)[o0]. The backslash
        // keeps the comma inside the expression from ending the filter.
        filter += (k ? ";" : "") + ("[" + n + ":v][" + n + ":s]overlay,select=eq(n\\," + std::to_string(kPicked) +
                                    ")[o" + n + "]");
    }
    inputs.insert(inputs.end(), {"-filter_complex", filter});
    std::vector<std::string> overlay = inputs;
    // Gray raw video has one byte per pixel and no header, so a pixel is found at y * width + x.
    for (size_t k = 0; k < std::size(kDisplays); k++)
        overlay.insert(overlay.end(), {"-map", "[o" + std::to_string(k) + "]", "-frames:v", "1", "-pix_fmt", "gray",
                                       "-f", "rawvideo", "-y", dir + "/frame" + std::to_string(k) + ".gray"});
    ASSERT_EQ(0, zel::RunProgram(overlay));
    if (const char *keep = getenv("MEDIASUB_KEEP_PNG")) {
        std::vector<std::string> png = inputs;
        for (size_t k = 0; k < std::size(kDisplays); k++)
            png.insert(png.end(), {"-map", "[o" + std::to_string(k) + "]", "-frames:v", "1", "-y",
                                   std::string(keep) + (kDisplays[k].hd ? "" : ".sd.png")});
        // The result is ignored, so a failure to write the pictures for viewing does not fail the
        // test.
        zel::RunProgram(png);
    }

    for (size_t k = 0; k < std::size(kDisplays); k++) {
        const Display &d = kDisplays[k];
        SCOPED_TRACE(d.name);
        std::string frame = subtest::ReadFile(dir + "/frame" + std::to_string(k) + ".gray");
        ASSERT_EQ(static_cast<size_t>(d.width) * d.height, frame.size());
        // Where a region's ink is, the picture is white; where its outline
        // is, black (a few pixels may blur at the edges).
        for (int r : {1, 2, 9, 10, 15, 16, 18, 27, 39, 44, 45}) {
            const subtest::Region &reg = sets[k].regions[r];
            std::vector<uint8_t> img = subtest::DecodeObject(reg);
            ASSERT_FALSE(img.empty());
            int ink = 0, wrong = 0;
            for (int y = 0; y < reg.h; y++)
                for (int x = 0; x < reg.w; x++) {
                    uint8_t code = img[y * reg.w + x];
                    uint8_t v = static_cast<uint8_t>(frame[(reg.y + y) * d.width + reg.x + x]);
                    // Clear pixels are not judged, because the test picture shows through them.
                    if (code == 3) {
                        ink++;
                        wrong += v < 180;
                    } else if (code == 1) {
                        wrong += v > 90;
                    }
                }
            // Without this a blank region, which has no ink to get wrong, could pass.
            EXPECT_GT(ink, 20) << "region " << r;
            // Less than one pixel in twenty may be off. For an HD digit of 23 x 35 = 805 pixels
            // that allows 40.
            EXPECT_LT(wrong * 20, reg.w * reg.h) << "region " << r << ": " << wrong << " pixels off";
        }
    }
}

subtest::ParsedSet FfmpegTest::Record(bool hd, const std::vector<std::vector<uint8_t>> &aus, const std::string &ts)
{
    Build(hd, "Officer 4711", "CAR-23");
    struct tm now = {};
    // Years count from 1900 and months from 0, so the date and time drawn are 12/17/26 03:24:27.
    now.tm_year = 126;
    now.tm_mon = 11;
    now.tm_mday = 17;
    now.tm_hour = 3;
    now.tm_min = 24;
    now.tm_sec = 27;
    subtitlesDrawTime(&sp_, now);
    gpsLocationData_t gps;
    memset(&gps, 0, sizeof gps);
    // With 0 here the position regions would be drawn blank, and regions 18 and 27 would fail the
    // ink check.
    gps.fix = 1;
    gps.latHemisphere = 'N';
    gps.latDegrees = 45;
    gps.latMinutes = 30;
    gps.latFraction = 1234;
    gps.lonHemisphere = 'W';
    gps.lonDegrees = 122;
    gps.lonMinutes = 40;
    gps.lonFraction = 5678;
    subtitlesSetGps(&sp_, &gps);
    sp_.mic = 1;
    subtitlesSetMic(&sp_);

    MiniTs mux;
    std::vector<uint8_t> set(static_cast<size_t>(sp_.numPackets) * SUB_TS_PACKET_SIZE);
    for (size_t i = 0; i < aus.size(); i++) {
        // Times are in 90 kHz units: 3600 is one picture at 25 a second. The PTS lies 60000, two
        // thirds of a second, after the clock so that the data arrives before it is due.
        const uint64_t pcr = 30000 + 3600 * i, pts = pcr + 60000;
        if (i % 25 == 0) {
            mux.Section(0x0000, kPat);
            mux.Section(0x0100, kPmt);
        }
        mux.Pcr(pcr);
        mux.Video(pts, aus[i]);
        if (i % 25 == 0) {
            // The set gets the PTS of the picture it follows. Its packets bring their own counters
            // and go into the stream unchanged, so the second copy depends on the packet count
            // being a multiple of 16.
            EXPECT_EQ(sp_.numPackets, subtitlesCopyDisplaySet(&sp_, set.data(), sp_.numPackets, pts));
            mux.out.insert(mux.out.end(), set.begin(), set.end());
        }
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(ts, std::ios::binary).write(reinterpret_cast<const char *>(mux.out.data()),
                                              static_cast<std::streamsize>(mux.out.size()));

    std::string probe;
    EXPECT_EQ(0, zel::RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,id:stream_tags=language", "-of", "compact=p=0", ts},
                                 &probe));
    EXPECT_NE(std::string::npos, probe.find("codec_name=dvb_subtitle|id=0x103|tag:language=eng")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264|id=0x101")) << probe;
    // Parsed after the time, position and label were drawn, so the regions returned hold the
    // pixels that were recorded.
    return Parse();
}

} // namespace
