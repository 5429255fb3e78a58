// AAC-LC audio encoder: the codec library's encoder gives raw frames; ADTS
// output gets the 7-byte header in front.
#include "alg_internal.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace ipnc {
namespace {

// Encodes interleaved 16-bit samples as AAC-LC, one frame per call, raw or with an ADTS header.
// MakeAacEncoder validates the record and returns an encoder only once Open has succeeded, so Run
// can rely on its context, frame and packet. Run feeds samples through Send, collects at most one
// packet and copies it out behind the header. Frame, packet and sample clock are reused from call
// to call.
const uint32_t kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The table position is itself the ADTS frequency index (48000 gives 3), so the order of rates
// must stay.
int RateIndex(uint32_t rate)
{
    for (int i = 0; i < static_cast<int>(sizeof kAdtsRates / sizeof kAdtsRates[0]); i++)
        if (kAdtsRates[i] == rate)
            return i;
    return -1;
}

class AacEncoder : public AudEncoder {
public:
    explicit AacEncoder(const ALG_AudEncCreate &prm)
        : prm_(prm), channels_(prm.numChannels ? prm.numChannels : 1), adts_(prm.outputFormat == ALG_AUD_FORMAT_ADTS)
    {
    }
    ~AacEncoder() override
    {
        // These calls accept null members, so an encoder whose Open stopped halfway is released
        // here too.
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }

    bool Open()
    {
        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx_->sample_rate = static_cast<int>(prm_.sampleRate);
        ctx_->bit_rate = prm_.bitrate;
        ctx_->profile = FF_PROFILE_AAC_LOW;
        av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels_));
        // The codec sets frame_size only while opening, hence the comparison afterwards.
        if (avcodec_open2(ctx_, codec, nullptr) < 0 || ctx_->frame_size != static_cast<int>(prm_.samplesPerFrame))
            return false;
        frame_->nb_samples = ctx_->frame_size;
        frame_->format = ctx_->sample_fmt;
        frame_->sample_rate = ctx_->sample_rate;
        if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            return false;
        // the encoder holds one frame back: prime it with silence
        return Send(nullptr, 0) == 0;
    }

    int Run(const int16_t *samples, uint32_t frames, uint8_t *out, size_t room, ALG_AudEncRunOut *res) override
    {
        if (Send(samples, frames) != 0)
            return -1;
        int rc = avcodec_receive_packet(ctx_, pkt_);
        // The encoder wants more input first: success with zero bytes, not an error.
        if (rc == AVERROR(EAGAIN)) {
            res->bytes = 0;
            return 0;
        }
        if (rc < 0)
            return -1;
        size_t header = adts_ ? 7 : 0;
        size_t total = header + static_cast<size_t>(pkt_->size);
        int result = 0;
        // Room is tested before the header is written, because WriteAdtsHeader does not know the
        // buffer's size.
        if (total > room || (adts_ && !WriteAdtsHeader(out, prm_.sampleRate, channels_, static_cast<uint32_t>(total)))) {
            result = -1;
        } else {
            memcpy(out + header, pkt_->data, static_cast<size_t>(pkt_->size));
            res->bytes = static_cast<uint32_t>(total);
        }
        av_packet_unref(pkt_);
        return result;
    }

private:
    // One frame of samples (silence past frames) into the encoder.
    int Send(const int16_t *samples, uint32_t frames)
    {
        // The encoder may still reference the previous samples; this gives the frame its own
        // buffer before they are overwritten.
        if (av_frame_make_writable(frame_) < 0)
            return -1;
        for (uint32_t ch = 0; ch < channels_; ch++) {
            float *dst = reinterpret_cast<float *>(frame_->data[ch]);
            // Splits interleaved input into one plane per channel: in stereo, i = 5 and ch = 1
            // reads sample 11. With frames 0, samples is never read and may be null.
            for (int i = 0; i < frame_->nb_samples; i++)
                dst[i] = static_cast<uint32_t>(i) < frames ? samples[static_cast<size_t>(i) * channels_ + ch] / 32768.0f : 0.0f;
        }
        // Counts samples: priming takes 0, the first Run 1024.
        frame_->pts = pts_;
        pts_ += frame_->nb_samples;
        return avcodec_send_frame(ctx_, frame_) < 0 ? -1 : 0;
    }

    ALG_AudEncCreate prm_;
    uint32_t channels_;
    bool adts_;
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int64_t pts_ = 0;
};

} // namespace

bool WriteAdtsHeader(uint8_t *h, uint32_t sampleRate, uint32_t channels, uint32_t frameLength)
{
    int index = RateIndex(sampleRate);
    // The length includes the header's 7 bytes and must fit 13 bits.
    if (index < 0 || frameLength > 8191 || frameLength < 7 || channels < 1 || channels > 7)
        return false;
    const uint32_t objectType = 2;  // AAC LC
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    h[2] = static_cast<uint8_t>(((objectType - 1) << 6) | (index << 2) | ((channels >> 2) & 1));
    // The length is split 2, 8 and 3 bits over bytes 3 to 5: 391 in stereo gives 0x80, 0x30, 0xFF.
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    h[6] = 0xFC;                                                   // one raw data block
    return true;
}

std::unique_ptr<AudEncoder> MakeAacEncoder(const ALG_AudEncCreate &prm)
{
    uint32_t channels = prm.numChannels ? prm.numChannels : 1;
    // The rate must be in the table even for raw output, which carries no index.
    if ((prm.outputFormat != ALG_AUD_FORMAT_ADTS && prm.outputFormat != ALG_AUD_FORMAT_RAW) ||
        prm.samplesPerFrame != 1024 || channels > 2 || prm.sampleRate < 8000 || prm.sampleRate > 48000 ||
        RateIndex(prm.sampleRate) < 0 || prm.bitrate < 8000 || prm.bitrate > 320000)
        return nullptr;
    auto enc = std::make_unique<AacEncoder>(prm);
    if (!enc->Open())
        return nullptr;
    return enc;
}

} // namespace ipnc
