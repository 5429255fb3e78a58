// Resizer: scales an interleaved 4:2:2 or semi-planar 4:2:0 picture into up
// to two semi-planar 4:2:0 outputs (nearest sample).
#include "internal.h"
#include "ipnc/drv.h"

#include <algorithm>
#include <vector>

namespace {

// Scales one input picture into the enabled outputs by picking the nearest earlier sample, without
// blending. DRV_reszRun checks the input and all enabled outputs against their contiguous-memory
// blocks first, and then runs Scale once per output. Scale does no bounds checks of its own and
// relies on those. Brightness shifts luma alone; chroma is copied unchanged.
struct InPic {
    const uint8_t *base;
    uint32_t width, height, lineOffset, format;
};

// lineOffset counts pixels for packed input, hence the factor 2: 1280 by 720 takes 1843200 bytes.
// Semi-planar input adds half a plane of chroma, giving 1382400.
size_t InBytes(const InPic &in)
{
    if (in.format == DRV_DATA_FORMAT_YUV422)
        return static_cast<size_t>(in.lineOffset) * 2 * in.height;
    return static_cast<size_t>(in.lineOffset) * in.height * 3 / 2;
}

size_t ChromaOffset(const DRV_ReszOut &o)
{
    // Zero means the chroma plane follows directly after the last full luma line.
    return o.chromaOffset ? o.chromaOffset : static_cast<size_t>(o.lineOffset) * o.height;
}

bool ValidOut(const DRV_ReszOut &o)
{
    // Even sizes are required because chroma is written in pairs, one line for two luma lines.
    if (o.format != DRV_DATA_FORMAT_YUV420 || o.width < 2 || o.height < 2 || (o.width & 1) || (o.height & 1) ||
        o.lineOffset < o.width || !o.virtAddr)
        return false;
    // The last line counts its width alone, so the block need not hold padding after it.
    size_t lumaEnd = static_cast<size_t>(o.lineOffset) * (o.height - 1) + o.width;
    size_t chroma = ChromaOffset(o);
    if (chroma < lumaEnd)
        return false;
    // For 640 by 480 with a line offset of 640, chroma starts at 307200 and the total is 307200 +
    // 640 * 239 + 640 = 460800.
    size_t total = chroma + static_cast<size_t>(o.lineOffset) * (o.height / 2 - 1) + o.width;
    return ipnc::CmemContains(o.virtAddr, total);
}

void Scale(const InPic &in, const DRV_ReszOut &o, int lumaShift)
{
    // Source columns are worked out once and reused for each line. From 1280 to 640, x = 3 maps to
    // 6; the result stays below in.width.
    std::vector<uint32_t> xs(o.width);
    for (uint32_t x = 0; x < o.width; x++)
        xs[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * in.width / o.width);
    uint8_t *luma = o.virtAddr;
    uint8_t *chroma = o.virtAddr + ChromaOffset(o);
    const bool packed = in.format == DRV_DATA_FORMAT_YUV422;
    const uint8_t *inChroma = in.base + static_cast<size_t>(in.lineOffset) * in.height;
    for (uint32_t y = 0; y < o.height; y++) {
        uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * in.height / o.height);
        uint8_t *dl = luma + static_cast<size_t>(y) * o.lineOffset;
        // Odd output lines have no chroma line of their own, so null skips the chroma step.
        uint8_t *dc = (y & 1) ? nullptr : chroma + static_cast<size_t>(y / 2) * o.lineOffset;
        if (packed) {
            const uint8_t *sl = in.base + static_cast<size_t>(sy) * in.lineOffset * 2;
            for (uint32_t x = 0; x < o.width; x++) {
                uint32_t sx = xs[x];
                // Luma sits in the odd bytes: sx = 5 gives 4 * 2 + 1 + 2 = byte 11. Clamping stops
                // the shift from wrapping around.
                dl[x] = static_cast<uint8_t>(std::clamp(sl[(sx & ~1u) * 2 + 1 + (sx & 1) * 2] + lumaShift, 0, 255));
            }
            if (dc)
                for (uint32_t x = 0; x < o.width; x += 2) {
                    // Two pixels share four bytes, so the column is rounded down to even: 5 gives
                    // offset 8, with chroma in bytes 8 and 10.
                    const uint8_t *pair = sl + (xs[x] & ~1u) * 2;
                    dc[x] = pair[0];
                    dc[x + 1] = pair[2];
                }
        } else {
            const uint8_t *sl = in.base + static_cast<size_t>(sy) * in.lineOffset;
            for (uint32_t x = 0; x < o.width; x++)
                dl[x] = static_cast<uint8_t>(std::clamp(sl[xs[x]] + lumaShift, 0, 255));
            if (dc) {
                const uint8_t *sc = inChroma + static_cast<size_t>(sy / 2) * in.lineOffset;
                for (uint32_t x = 0; x < o.width; x += 2) {
                    // Rounding down to even keeps the two interleaved chroma bytes in their order.
                    const uint8_t *pair = sc + (xs[x] & ~1u);
                    dc[x] = pair[0];
                    dc[x + 1] = pair[1];
                }
            }
        }
    }
}

} // namespace

int DRV_reszRun(DRV_ReszRunPrm *prm)
{
    if (!prm)
        return -1;
    // Declared ahead of the checks below, so its destructor also holds back their failure returns.
    IPNC_MIN_TIME("DRV_reszRun");
    IPNC_INJECT("DRV_reszRun", -1);
    if (!ipnc::DrvInitialised())
        return -1;
    InPic in{prm->inVirtAddr, prm->inWidth, prm->inHeight, prm->inLineOffset, prm->inFormat};
    if (!in.base || in.width < 2 || in.height < 2 || in.lineOffset < in.width ||
        (in.format != DRV_DATA_FORMAT_YUV422 && in.format != DRV_DATA_FORMAT_YUV420) ||
        !ipnc::CmemContains(in.base, InBytes(in)) || prm->sharpness > 100 || prm->brightness > 100)
        return -1;
    // All outputs are checked before any is written, so a bad second output leaves the first
    // untouched. Having none enabled is a failure.
    bool any = false;
    for (const DRV_ReszOut &o : prm->out) {
        if (!o.enable)
            continue;
        if (!ValidOut(o))
            return -1;
        any = true;
    }
    if (!any)
        return -1;
    // 0 and 50 both leave luma as it is; 1 gives -49 and 100 gives +50.
    int shift = prm->brightness == 0 ? 0 : prm->brightness - 50;
    for (const DRV_ReszOut &o : prm->out)
        if (o.enable)
            Scale(in, o, shift);
    return 0;
}
