// ALG_* entry points: the codec runtime's start and end, handle checks,
// argument checks against contiguous memory and the serialisation of runs
// within an engine group.
#include "alg_internal.h"
#include "internal.h"
#include "ipnc/codec_kit.h"
#include "ipnc/inject.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <map>
#include <mutex>

namespace {

// Connects opaque handles to encoder objects. A create call finds its algorithm in the engine
// table, builds the encoder and files it in a map under the address of its Handle; a run looks
// that address up, checks sizes and addresses, then encodes under the lock of the algorithm's
// group. The map, the engine and the start count share one lock that is held briefly, while a
// group lock is held for a whole encode. ALG_sysInit has to succeed first, since creates are
// refused while the start count is 0.
const char kEngineName[] = "alg_server";

// Kind decides which of venc and aenc is set; the other stays null. vid or aud is the copy of the
// create record that later runs check their arguments against.
struct Handle {
    enum Kind { Video, Audio } kind;
    const Engine_AlgDesc *alg;
    ALG_VidEncCreate vid;
    ALG_AudEncCreate aud;
    std::unique_ptr<ipnc::VidEncoder> venc;
    std::unique_ptr<ipnc::AudEncoder> aenc;
};

struct Alg {
    // Guards opened, engine and handles, but not the encoders, so handles can be looked up while a
    // picture is being coded.
    std::mutex lock;
    int opened = 0;
    const Engine_Desc *engine = nullptr;
    std::map<void *, std::shared_ptr<Handle>> handles;
    std::mutex groupLock[3];  // engine groups 1 and 2 (0 unused)
};

// Made on first use and not destroyed, so the locks stay valid for threads still running at
// process exit.
Alg &A()
{
    static Alg *a = new Alg;
    return *a;
}

// The handle if it is alive and of that kind; a delete meanwhile leaves it
// alive until the caller lets go.
std::shared_ptr<Handle> Find(void *h, Handle::Kind kind)
{
    Alg &a = A();
    std::lock_guard<std::mutex> g(a.lock);
    auto it = a.handles.find(h);
    if (it == a.handles.end() || it->second->kind != kind)
        return nullptr;
    return it->second;
}

std::mutex &GroupLock(const Engine_AlgDesc *alg)
{
    Alg &a = A();
    // A groupId outside 1 and 2 falls back to lock 0, so such algorithms still run one at a time
    // among themselves.
    int gid = alg->groupId >= 1 && alg->groupId <= 2 ? alg->groupId : 0;
    return a.groupLock[gid];
}

void Trace(int level, const char *what, const char *name)
{
    if (CERuntime_traceLevel() >= level)
        fprintf(stderr, "CE: %s %s\n", what, name);
}

void *Register(std::shared_ptr<Handle> h)
{
    Trace(1, "create", h->alg->name);
    Alg &a = A();
    std::lock_guard<std::mutex> g(a.lock);
    // Checked again although OpenAlg did so, because ALG_sysExit may have run while the encoder
    // was being built. On refusal the Handle and its encoder are destroyed with h.
    if (a.opened == 0)
        return nullptr;
    // Taken before the move, which leaves h null.
    void *key = h.get();
    a.handles[key] = std::move(h);
    return key;
}

bool Unregister(void *h, Handle::Kind kind)
{
    Alg &a = A();
    // Declared outside the locked block so that the map's reference outlives the lock: closing an
    // encoder then does not hold up other callers. If a run still holds the handle, the encoder
    // goes when that run ends.
    std::shared_ptr<Handle> found;
    {
        std::lock_guard<std::mutex> g(a.lock);
        auto it = a.handles.find(h);
        if (it == a.handles.end() || it->second->kind != kind)
            return false;
        found = it->second;
        a.handles.erase(it);
    }
    Trace(1, "delete", found->alg->name);
    return true;
}

// Bytes an encoder may write at out: the caller's size, or up to the end of
// out's contiguous block; 0 when out is in no block or the size overruns it.
size_t OutRoom(const uint8_t *out, uint32_t outBufSize)
{
    size_t room = ipnc::CmemRoom(out);
    if (outBufSize != 0)
        return outBufSize > room ? 0 : outBufSize;
    return room;
}

const Engine_AlgDesc *OpenAlg(const char *name)
{
    Alg &a = A();
    std::lock_guard<std::mutex> g(a.lock);
    // engine keeps its value after the last ALG_sysExit, so the count is what tells whether the
    // runtime is in use.
    if (a.opened == 0 || !a.engine)
        return nullptr;
    return Engine_findAlg(a.engine, name);
}

} // namespace

int ALG_sysInit(void)
{
    IPNC_INJECT("ALG_sysInit", -1);
    CERuntime_init();
    const Engine_Desc *engine = Engine_find(kEngineName);
    if (!engine) {
        // Takes back the start made above, so that a failed init leaves the runtime's count as it
        // was.
        CERuntime_exit();
        return -1;
    }
    av_log_set_level(AV_LOG_ERROR);
    Alg &a = A();
    std::lock_guard<std::mutex> g(a.lock);
    a.engine = engine;
    a.opened++;
    return 0;
}

int ALG_sysExit(void)
{
    IPNC_INJECT("ALG_sysExit", -1);
    Alg &a = A();
    {
        std::lock_guard<std::mutex> g(a.lock);
        // An exit without a matching init stops here and does not take a runtime start away from
        // someone else.
        if (a.opened == 0)
            return -1;
        a.opened--;
    }
    CERuntime_exit();
    return 0;
}

void *ALG_vidEncCreate(const ALG_VidEncCreate *prm)
{
    if (!prm)
        return nullptr;
    IPNC_INJECT_NULL("ALG_vidEncCreate");
    const char *name = prm->codec == ALG_VID_CODEC_H264 ? "h264enc" : prm->codec == ALG_VID_CODEC_JPEG ? "jpegenc" : nullptr;
    // Width and height must be even because 4:2:0 chroma has half as many samples each way.
    // offsetH and offsetV are the buffer's line length and line count, so they cannot be smaller
    // than the picture.
    if (!name || prm->dataFormat != ALG_DATA_FORMAT_YUV420 || prm->width < 16 || prm->height < 16 || prm->width > 4096 ||
        prm->height > 4096 || (prm->width & 1) || (prm->height & 1) || prm->offsetH < prm->width ||
        prm->offsetV < prm->height)
        return nullptr;
    const Engine_AlgDesc *alg = OpenAlg(name);
    if (!alg)
        return nullptr;
    auto enc = prm->codec == ALG_VID_CODEC_H264 ? ipnc::MakeH264Encoder(*prm) : ipnc::MakeJpegEncoder(*prm);
    if (!enc)
        return nullptr;
    return Register(std::make_shared<Handle>(Handle{Handle::Video, alg, *prm, {}, std::move(enc), nullptr}));
}

int ALG_vidEncRun(void *hndl, const ALG_VidEncRunIn *in, ALG_VidEncRunOut *out)
{
    if (!in || !out)
        return -1;
    *out = ALG_VidEncRunOut{};
    IPNC_MIN_TIME("ALG_vidEncRun");
    IPNC_INJECT("ALG_vidEncRun", -1);
    std::shared_ptr<Handle> h = Find(hndl, Handle::Video);
    // startX must be even: chroma bytes alternate U and V, and an odd start would swap the two.
    if (!h || !in->inAddr || !in->outAddr || (in->startX & 1))
        return -1;
    const ALG_VidEncCreate &p = h->vid;
    const size_t oh = p.offsetH;
    if (in->startX + p.width > p.offsetH)
        return -1;
    // With no offset given, chroma follows the luma lines directly: 1920 by 1080 puts it at byte
    // 2073600.
    size_t chromaOffset = in->chromaOffset ? in->chromaOffset : oh * p.offsetV;
    size_t lumaStart = static_cast<size_t>(in->startY) * oh + in->startX;
    // The last line counts only its visible part. 1280x720 in lines of 1920 spans 719 * 1920 +
    // 1280 = 1381760 bytes, so a block may end right after the last pixel.
    size_t lumaSpan = (p.height - 1) * oh + p.width;
    // Chroma has half the lines, hence startY / 2, but startX is not halved, since each pair of
    // pixels has two chroma bytes.
    size_t chromaStart = chromaOffset + static_cast<size_t>(in->startY / 2) * oh + in->startX;
    size_t chromaSpan = (p.height / 2 - 1) * oh + p.width;
    if (lumaStart + lumaSpan > chromaOffset || !ipnc::CmemContains(in->inAddr + lumaStart, lumaSpan) ||
        !ipnc::CmemContains(in->inAddr + chromaStart, chromaSpan))
        return -1;
    size_t room = OutRoom(in->outAddr, in->outBufSize);
    if (room == 0)
        return -1;
    Trace(2, "process", h->alg->name);
    std::lock_guard<std::mutex> g(GroupLock(h->alg));
    return h->venc->Run(in->inAddr + lumaStart, in->inAddr + chromaStart, in->outAddr, room, out);
}

int ALG_vidEncSetFramerate(void *hndl, uint32_t framerateX1000)
{
    IPNC_INJECT("ALG_vidEncSetFramerate", -1);
    std::shared_ptr<Handle> h = Find(hndl, Handle::Video);
    if (!h || framerateX1000 < 1000 || framerateX1000 > 60000)
        return -1;
    // Keeps a run from using the encoder while SetFramerate closes and reopens it.
    std::lock_guard<std::mutex> g(GroupLock(h->alg));
    return h->venc->SetFramerate(framerateX1000);
}

int ALG_vidEncDelete(void *hndl)
{
    IPNC_INJECT("ALG_vidEncDelete", -1);
    return Unregister(hndl, Handle::Video) ? 0 : -1;
}

void *ALG_audEncCreate(const ALG_AudEncCreate *prm)
{
    if (!prm)
        return nullptr;
    IPNC_INJECT_NULL("ALG_audEncCreate");
    if (prm->codec != ALG_AUD_CODEC_AAC)
        return nullptr;
    const Engine_AlgDesc *alg = OpenAlg("aaclc_enc");
    if (!alg)
        return nullptr;
    auto enc = ipnc::MakeAacEncoder(*prm);
    if (!enc)
        return nullptr;
    return Register(std::make_shared<Handle>(Handle{Handle::Audio, alg, {}, *prm, nullptr, std::move(enc)}));
}

int ALG_audEncRun(void *hndl, const ALG_AudEncRunIn *in, ALG_AudEncRunOut *out)
{
    if (!in || !out)
        return -1;
    *out = ALG_AudEncRunOut{};
    IPNC_INJECT("ALG_audEncRun", -1);
    std::shared_ptr<Handle> h = Find(hndl, Handle::Audio);
    // A null input address is accepted when inBytes is 0; the encoder is then called with 0
    // frames.
    if (!h || !in->outAddr || (in->inBytes > 0 && !in->inAddr))
        return -1;
    uint32_t channels = h->aud.numChannels ? h->aud.numChannels : 1;
    uint32_t frameBytes = 2 * channels;
    // Only whole frames of 16-bit samples, and at most samplesPerFrame of them. In stereo a frame
    // is 4 bytes, so 4096 bytes are 1024 frames and 4098 bytes are refused.
    if (in->inBytes % frameBytes != 0 || in->inBytes / frameBytes > h->aud.samplesPerFrame)
        return -1;
    size_t room = OutRoom(in->outAddr, in->outBufSize);
    if (room == 0)
        return -1;
    Trace(2, "process", h->alg->name);
    std::lock_guard<std::mutex> g(GroupLock(h->alg));
    return h->aenc->Run(static_cast<const int16_t *>(in->inAddr), in->inBytes / frameBytes, in->outAddr, room, out);
}

int ALG_audEncDelete(void *hndl)
{
    IPNC_INJECT("ALG_audEncDelete", -1);
    return Unregister(hndl, Handle::Audio) ? 0 : -1;
}

// Counts video and audio handles together; a deleted one no longer counts, even if a run is still
// using it.
int ipnc_alg_encoders(void)
{
    Alg &a = A();
    std::lock_guard<std::mutex> g(a.lock);
    return static_cast<int>(a.handles.size());
}
