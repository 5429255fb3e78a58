// Encoders behind the ALG_* handles.
#ifndef IPNC_ALG_INTERNAL_H
#define IPNC_ALG_INTERNAL_H

#include "ipnc/alg.h"

#include <memory>

namespace ipnc {

class VidEncoder {
public:
    virtual ~VidEncoder() = default;
    // Encodes the picture whose planes were checked by the caller.
    virtual int Run(const uint8_t *luma, const uint8_t *chroma, uint8_t *out, size_t room, ALG_VidEncRunOut *res) = 0;
    virtual int SetFramerate(uint32_t framerateX1000) = 0;
};

class AudEncoder {
public:
    virtual ~AudEncoder() = default;
    virtual int Run(const int16_t *samples, uint32_t frames, uint8_t *out, size_t room, ALG_AudEncRunOut *res) = 0;
};

// Null for a record the encoder cannot take.
std::unique_ptr<VidEncoder> MakeH264Encoder(const ALG_VidEncCreate &prm);
std::unique_ptr<VidEncoder> MakeJpegEncoder(const ALG_VidEncCreate &prm);
std::unique_ptr<AudEncoder> MakeAacEncoder(const ALG_AudEncCreate &prm);

// Writes the 7-byte ADTS header (MPEG-4, AAC LC, no CRC) of a frame whose
// total length with the header is frameLength. False for a rate without
// ADTS index or a length above 8191.
bool WriteAdtsHeader(uint8_t *h, uint32_t sampleRate, uint32_t channels, uint32_t frameLength);

} // namespace ipnc

#endif
