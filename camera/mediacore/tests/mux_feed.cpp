// Test-side producer for the multiplexer (see mux_feed.h).
#include "mux_feed.h"

#include "es2ts.h"
#include "stream_buffers.h"
#include "ts_layout.h"
#include "zelsys/runner.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace muxfeed {

namespace {

// NAL unit type of the unit starting after the start code at i.
int nalType(const std::vector<uint8_t> &s, size_t i)
{
    // The low five bits of the NAL header hold the type: 0x65 gives 5 and 0x09 gives 9. Past the
    // end the result is -1, which matches no type.
    return i < s.size() ? s[i] & 0x1F : -1;
}

} // namespace

std::vector<AccessUnit> encodeTestPattern(const std::string &dir, int width, int height, int fps, int frames)
{
    const std::string file = dir + "/pattern.h264";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The delimiters from aud=1 are what the splitting below cuts at, and without B-frames (-bf 0)
    // the frames come out in display order, so callers can give them rising time stamps.
    int rc = zel::RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-frames:v",
                              std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                              std::to_string(fps), "-bf", "0", "-x264-params", "aud=1", "-pix_fmt", "yuv420p",
                              "-f", "h264", file});
    std::vector<AccessUnit> out;
    if (rc != 0)
        return out;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // cut before each access unit delimiter (4-byte start code, type 9)
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && nalType(s, i + 4) == 9)
            starts.push_back(i);
    // The stream's end closes the last unit: k delimiters give k + 1 cuts and so k units, and a
    // stream without a delimiter gives none.
    starts.push_back(s.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        AccessUnit au;
        au.bytes.assign(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(starts[k + 1]));
        // The three-byte pattern also matches the tail of a four-byte start code, so an IDR slice
        // (type 5) is found behind either form.
        for (size_t i = 0; i + 3 < au.bytes.size(); ++i)
            if (au.bytes[i] == 0 && au.bytes[i + 1] == 0 && au.bytes[i + 2] == 1 && nalType(au.bytes, i + 3) == 5)
                au.key = true;
        out.push_back(std::move(au));
    }
    return out;
}

void prepareTsBuffer(uint8_t *buf, uint32_t size)
{
    ZEL_tsVideoBufPrepare(buf, size);
}

int packetise(const std::vector<uint8_t> &es, uint64_t ticks, bool key, uint8_t *out, uint32_t outSize,
              uint8_t *cc)
{
    // The conversion takes the frame header and the elementary stream as one block, so room for
    // both is made here.
    std::vector<uint8_t> in(ZEL_BUF_HEADER_SIZE + es.size());
    FrameHeader h = {};
    h.timestamp = ticks;
    h.bytes = static_cast<uint32_t>(es.size());
    h.keyFrame = key ? 1 : 0;
    frameHeaderPut(in.data(), &h);
    memcpy(in.data() + ZEL_BUF_HEADER_SIZE, es.data(), es.size());
    return esToTsconvert(in.data(), static_cast<uint32_t>(in.size()), out, outSize, cc, nullptr);
}

std::vector<uint8_t> audioBuffer(const std::vector<uint8_t> &frame, uint64_t pts, uint8_t *cc)
{
    std::vector<uint8_t> out(4 + ts_pes_packet_count(frame.size()) * TS_PACKET_SIZE);
    long n = ts_packetise_pes(out.data() + 4, out.size() - 4, TS_PID_AUDIO, TS_STREAM_ID_AUDIO, cc, pts,
                              frame.data(), frame.size());
    // A failed packetising gives a count of 0, and the buffer then shrinks to the count alone.
    uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    memcpy(out.data(), &count, sizeof count);
    out.resize(4 + count);
    return out;
}

} // namespace muxfeed
