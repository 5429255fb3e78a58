// JPEG picture encoder (4:2:0).
#include "alg_internal.h"

#include <cstring>
#include <vector>

#include <turbojpeg.h>

namespace ipnc {
namespace {

// Compresses each NV12 picture to a complete JPEG with TurboJPEG. Open makes the compressor and a
// worst-case output buffer once; Run then splits the chroma into u_ and v_, compresses into buf_
// and copies the result to the caller if it fits. These buffers are reused by each Run, so two
// runs on one encoder must not overlap; ALG_vidEncRun holds the group lock for that.
class JpegEncoder : public VidEncoder {
public:
    explicit JpegEncoder(const ALG_VidEncCreate &prm)
        : prm_(prm), u_(static_cast<size_t>(prm.width / 2) * (prm.height / 2)), v_(u_.size())
    {
    }
    ~JpegEncoder() override
    {
        if (tj_)
            tjDestroy(tj_);
        if (buf_)
            tjFree(buf_);
    }

    bool Open()
    {
        tj_ = tjInitCompress();
        if (!tj_)
            return false;
        bufSize_ = tjBufSize(prm_.width, prm_.height, TJSAMP_420);
        buf_ = tjAlloc(static_cast<int>(bufSize_));
        return buf_ != nullptr;
    }

    int Run(const uint8_t *luma, const uint8_t *chroma, uint8_t *out, size_t room, ALG_VidEncRunOut *res) override
    {
        // split the interleaved chroma into the planes the compressor takes
        const int cw = prm_.width / 2;
        const int ch = prm_.height / 2;
        for (int y = 0; y < ch; y++) {
            const uint8_t *row = chroma + static_cast<size_t>(y) * prm_.offsetH;
            for (int x = 0; x < cw; x++) {
                u_[static_cast<size_t>(y) * cw + x] = row[2 * x];
                v_[static_cast<size_t>(y) * cw + x] = row[2 * x + 1];
            }
        }
        const unsigned char *planes[3] = {luma, u_.data(), v_.data()};
        int strides[3] = {prm_.offsetH, cw, cw};
        // Goes in as the capacity of buf_ and comes back as the length of the JPEG.
        // TJFLAG_NOREALLOC keeps buf_ in place, which works because tjBufSize gave the largest
        // size this format can need.
        unsigned long size = bufSize_;
        if (tjCompressFromYUVPlanes(tj_, planes, prm_.width, strides, prm_.height, TJSAMP_420, &buf_, &size,
                                    prm_.qValue, TJFLAG_NOREALLOC) != 0)
            return -1;
        if (size > room)
            return -1;
        memcpy(out, buf_, size);
        res->bytes = static_cast<uint32_t>(size);
        res->isKeyFrame = 1;
        return 0;
    }

    int SetFramerate(uint32_t) override { return -1; }

private:
    ALG_VidEncCreate prm_;
    // Declaration order matters: v_ is sized from u_.size(), so u_ has to be built first.
    std::vector<uint8_t> u_, v_;
    tjhandle tj_ = nullptr;
    unsigned char *buf_ = nullptr;
    unsigned long bufSize_ = 0;
};

} // namespace

std::unique_ptr<VidEncoder> MakeJpegEncoder(const ALG_VidEncCreate &prm)
{
    if (prm.qValue < 1 || prm.qValue > 100)
        return nullptr;
    auto enc = std::make_unique<JpegEncoder>(prm);
    // A half-finished Open needs no cleanup here; the destructor frees whichever of tj_ and buf_
    // exists.
    if (!enc->Open())
        return nullptr;
    return enc;
}

} // namespace ipnc
