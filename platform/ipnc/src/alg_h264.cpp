// H.264 picture encoder: one Annex B access unit per picture, sequence and
// picture headers before every key frame, no frame delay.
#include "alg_internal.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

namespace ipnc {
namespace {

// Turns NV12 pictures into H.264 through one x264 encoder held in enc_. Open translates the create
// record into x264 parameters and must succeed before Run can code anything; SetFramerate replaces
// the encoder by closing it and calling Open again with the same record. Run hands x264 the
// caller's planes, then copies the coded bytes out if they fit. pts_ counts pictures and carries
// on across a change of encoder.
class H264Encoder : public VidEncoder {
public:
    explicit H264Encoder(const ALG_VidEncCreate &prm) : prm_(prm) {}
    ~H264Encoder() override { Close(); }

    bool Open(uint32_t framerateX1000)
    {
        static const char *const kPresets[] = {"veryfast", "medium", "ultrafast"};
        if (prm_.encodePreset > 2)
            return false;
        x264_param_t p;
        if (x264_param_default_preset(&p, kPresets[prm_.encodePreset], "zerolatency") < 0)
            return false;
        p.i_log_level = X264_LOG_NONE;
        p.i_threads = 1;
        p.i_width = prm_.width;
        p.i_height = prm_.height;
        p.i_csp = X264_CSP_NV12;
        p.i_fps_num = framerateX1000;
        p.i_fps_den = 1000;
        // The timebase is the inverse of the frame rate, so one tick is one picture and Run can
        // use a plain picture count as pts. For 29970 both fractions describe 29.97 pictures a
        // second.
        p.i_timebase_num = 1000;
        p.i_timebase_den = framerateX1000;
        p.b_vfr_input = 0;
        uint32_t keySeconds = prm_.keyFrameSeconds ? prm_.keyFrameSeconds : 1;
        // Rounded up to whole pictures: 29970 with 1 second gives (29970 + 999) / 1000 = 30.
        uint32_t keyint = (framerateX1000 * keySeconds + 999) / 1000;
        p.i_keyint_max = keyint > 0 ? static_cast<int>(keyint) : 1;
        p.i_keyint_min = 1;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        int qpInit = prm_.qpInit ? prm_.qpInit : 28;
        int qpMin = prm_.qpMin;
        int qpMax = prm_.qpMax ? prm_.qpMax : 51;
        if (qpInit > 51 || qpMin > 51 || qpMax > 51 || qpMin > qpMax)
            return false;
        p.rc.i_qp_min = qpMin;
        p.rc.i_qp_max = qpMax;
        if (prm_.rateControl && prm_.bitrate > 0) {
            int kbps = static_cast<int>(prm_.bitrate / 1000) > 0 ? static_cast<int>(prm_.bitrate / 1000) : 1;
            uint32_t pct = prm_.vbvPercent ? prm_.vbvPercent : 100;
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = kbps;
            p.rc.i_vbv_max_bitrate = kbps;
            // The buffer is in kbit, and vbvPercent scales it against one second of the rate:
            // 2000000 bit/s and 50 percent give kbps 2000 and a buffer of 1000, half a second. The
            // floor of 1 matters because x264 takes 0 as no buffer limit.
            p.rc.i_vbv_buffer_size = static_cast<int>(kbps * pct / 100) > 0 ? static_cast<int>(kbps * pct / 100) : 1;
        } else {
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = qpInit;
        }
        enc_ = x264_encoder_open(&p);
        if (!enc_)
            return false;
        framerateX1000_ = framerateX1000;
        return true;
    }

    int Run(const uint8_t *luma, const uint8_t *chroma, uint8_t *out, size_t room, ALG_VidEncRunOut *res) override
    {
        if (!enc_)
            return -1;
        x264_picture_t pic;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = const_cast<uint8_t *>(luma);
        pic.img.plane[1] = const_cast<uint8_t *>(chroma);
        pic.img.i_stride[0] = prm_.offsetH;
        pic.img.i_stride[1] = prm_.offsetH;
        pic.i_pts = pts_++;
        x264_nal_t *nals = nullptr;
        int numNals = 0;
        x264_picture_t picOut;
        int size = x264_encoder_encode(enc_, &nals, &numNals, &pic, &picOut);
        if (size < 0)
            return -1;
        // Checked before the copy and before res is written, so after a failure the result that
        // ALG_vidEncRun zeroed still says 0 bytes.
        if (static_cast<size_t>(size) > room)
            return -1;
        // the payloads of one call are contiguous
        if (size > 0)
            memcpy(out, nals[0].p_payload, static_cast<size_t>(size));
        res->bytes = static_cast<uint32_t>(size);
        res->isKeyFrame = size > 0 && picOut.b_keyframe ? 1 : 0;
        return 0;
    }

    int SetFramerate(uint32_t framerateX1000) override
    {
        if (framerateX1000 == framerateX1000_)
            return 0;
        // a new encoder: the next picture is a key frame with the new timing
        uint32_t old = framerateX1000_;
        Close();
        if (Open(framerateX1000))
            return 0;
        // The old encoder is already closed, so the old rate has to be opened afresh for later
        // pictures; the caller gets -1 either way.
        Open(old);
        return -1;
    }

private:
    void Close()
    {
        if (enc_)
            x264_encoder_close(enc_);
        enc_ = nullptr;
    }

    ALG_VidEncCreate prm_;
    x264_t *enc_ = nullptr;
    uint32_t framerateX1000_ = 0;
    int64_t pts_ = 0;
};

} // namespace

std::unique_ptr<VidEncoder> MakeH264Encoder(const ALG_VidEncCreate &prm)
{
    uint32_t rate = prm.framerateX1000 ? prm.framerateX1000 : prm.framerate * 1000u;
    // In thousandths of a picture per second: 1 to 60 pictures, the range ALG_vidEncSetFramerate
    // accepts too.
    if (rate < 1000 || rate > 60000)
        return nullptr;
    auto enc = std::make_unique<H264Encoder>(prm);
    if (!enc->Open(rate))
        return nullptr;
    return enc;
}

} // namespace ipnc
