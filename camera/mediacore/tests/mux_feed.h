// Test-side producer for the multiplexer: H.264 access units from ffmpeg and
// their packetising into packetised-video buffers, as the ES-to-TS stage
// does.
#ifndef MEDIACORE_TESTS_MUX_FEED_H
#define MEDIACORE_TESTS_MUX_FEED_H

#include <cstdint>
#include <string>
#include <vector>

namespace muxfeed {

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Encodes frames of the test pattern (width x height, fps) with ffmpeg's
// H.264 encoder into dir and splits the stream into access units; empty
// when ffmpeg fails.
std::vector<AccessUnit> encodeTestPattern(const std::string &dir, int width, int height, int fps, int frames);

// Writes the prebuilt packet blocks of a packetised-video buffer.
void prepareTsBuffer(uint8_t *buf, uint32_t size);

// Packetises es (time stamp ticks, key flag) into the packetised buffer out
// at the counter *cc; 0, or -1 when the frame was dropped.
int packetise(const std::vector<uint8_t> &es, uint64_t ticks, bool key, uint8_t *out, uint32_t outSize,
              uint8_t *cc);

// An audio TS buffer: u32 count then the PES packets of frame at pts.
std::vector<uint8_t> audioBuffer(const std::vector<uint8_t> &frame, uint64_t pts, uint8_t *cc);

} // namespace muxfeed

#endif
