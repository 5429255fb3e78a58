// Stream buffers: six queues of contiguous-memory buffers between the
// pipeline tasks, allocated once the tasks exist and freed after they stop.
#include "mediacore.h"

#include "camcore.h"

#include <cstring>

zelCaptureStream_t zelCaptureStream;
zelEncodeStream_t zelEncodeStream;
zelAudioStream_t zelAudioStream;

namespace {

struct QueueDesc {
    StreamQueue *q;
    const char *allocLog;
    const char *freeLog;
};

// In allocation (and freeing) order.
const QueueDesc kQueues[] = {
    {&zelCaptureStream.encIn, "Allocating video encode input buffers: %d of size %d bytes ",
     "Freeing video encode input buffers..."},
    {&zelCaptureStream.jpegIn, "Allocating JPEG input buffers: %d of size %d bytes ", "Freeing JPEG input buffers..."},
    {&zelCaptureStream.lvsIn, "Allocating Lvs input buffers: %d of size %d bytes ", "Freeing LVS input buffers..."},
    {&zelEncodeStream.es, "Allocating video ES 2 TS input buffers: %d of size %d bytes ",
     "Freeing video ES 2 TS input buffers..."},
    {&zelEncodeStream.ts, "Allocating video TS mux input buffers: %d of size %d bytes ",
     "Freeing video TS mux input buffers..."},
    {&zelAudioStream.ts, "Allocating audio TS mux input buffers: %d of size %d bytes ",
     "Freeing audio TS mux input buffers..."},
};

} // namespace

uint32_t encodedBufferSize(uint32_t qualityCode)
{
    uint16_t w = 0, h = 0;
    getVideoResolution(qualityCode, &w, &h);
    uint32_t w16 = w & ~15u, h16 = h & ~15u;
    return (w16 * h16 / 2 + 1136) & ~1023u;
}

void ZEL_bufAlloc(void)
{
    zlog_info(cat, "%s", __func__);
    zelCaptureStream.encIn.size =
        static_cast<uint32_t>(zelCaptureStream.pitch) * zelCaptureStream.height * 2 + FRAME_DATA_OFFSET;
    zelCaptureStream.jpegIn.size = JPEG_IN_BUF_SIZE;
    zelCaptureStream.lvsIn.size = LVS_IN_BUF_SIZE;
    const uint32_t encoded = encodedBufferSize(cfgVideoQuality() & 0xffff);
    zelEncodeStream.es.size = encoded;
    zelEncodeStream.ts.size = encoded;
    zelAudioStream.ts.count = STREAM_BUF_COUNT;
    zelAudioStream.ts.size = AUDIO_TS_BUF_SIZE;

    bool createFailed = false;
    for (const auto &d : kQueues) {
        StreamQueue &q = *d.q;
        zlog_info(cat, d.allocLog, q.count, static_cast<int>(q.size));
        memset(&q.bufs, 0, sizeof q.bufs);
        for (int i = 0; i < q.count && i < OSA_BUF_NUM_MAX; ++i) {
            void *p = OSA_cmemAlloc(q.size, 32);
            uintptr_t phys = p ? OSA_cmemGetPhysAddr(p) : 0;
            if (!p || !phys) {
                if (p)
                    OSA_cmemFree(p);
                zlog_error(cat, "OSA_cmemAlloc()");
                return;
            }
            q.bufs.bufVirtAddr[i] = p;
            q.bufs.bufPhysAddr[i] = phys;
            if (d.q == &zelEncodeStream.ts)
                prepareVideoTsBuffer(static_cast<uint8_t *>(p), q.size);
        }
        q.bufs.numBuf = q.count;
        if (q.count != 0) {
            q.created = OSA_bufCreate(&q.queue, &q.bufs) == OSA_OK;
            createFailed = createFailed || !q.created;
        }
    }
    if (createFailed)
        zlog_error(cat, "Error");
    zlog_info(cat, "%s DONE", __func__);
}

void ZEL_bufFree(void)
{
    zlog_info(cat, "%s", __func__);
    for (const auto &d : kQueues) {
        StreamQueue &q = *d.q;
        zlog_info(cat, "%s", d.freeLog);
        for (int i = 0; i < OSA_BUF_NUM_MAX; ++i) {
            if (q.bufs.bufVirtAddr[i])
                OSA_cmemFree(q.bufs.bufVirtAddr[i]);
            q.bufs.bufVirtAddr[i] = nullptr;
            q.bufs.bufPhysAddr[i] = 0;
        }
    }
    for (const auto &d : kQueues) {
        StreamQueue &q = *d.q;
        if (q.count != 0 && q.created)
            OSA_bufDelete(&q.queue);
        q.created = 0;
    }
    zlog_info(cat, " %s DONE", __func__);
}
