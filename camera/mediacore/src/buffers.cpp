// Stream buffers: six queues of contiguous-memory buffers between the
// pipeline tasks, allocated once the tasks exist and freed after they stop.
#include "mediacore.h"

#include "camcore.h"

#include <cstring>
#include <mutex>

zelCaptureStream_t zelCaptureStream;
zelEncodeStream_t zelEncodeStream;
zelAudioStream_t zelAudioStream;

namespace {

// In allocation (and freeing) order: the ZEL_Q_* rows of ZEL_bufPlan.
StreamQueue *const kQueues[ZEL_QUEUE_COUNT] = {
    &zelCaptureStream.encIn, &zelCaptureStream.jpegIn, &zelCaptureStream.lvsIn,
    &zelEncodeStream.es,     &zelEncodeStream.ts,      &zelAudioStream.ts,
};

zelBufPlan_t g_plan[ZEL_QUEUE_COUNT];

// The live-view ring has one writer at a time: the live-view task and the
// multiplexer's audio path take turns, and the loop's open and close wait
// for a write in progress.
std::mutex g_lvsLock;

} // namespace

void openLiveView(void)
{
    std::lock_guard<std::mutex> g(g_lvsLock);
    lvsSharedMemory = open_lvs_shared_mem();
    cleanLvsSharedMem(lvsSharedMemory);
}

void closeLiveView(void)
{
    std::lock_guard<std::mutex> g(g_lvsLock);
    close_lvs_shared_mem();
    lvsSharedMemory = -1;
}

int writeLiveView(const void *data, uint32_t length)
{
    std::lock_guard<std::mutex> g(g_lvsLock);
    return writeLvsSharedMem(lvsSharedMemory, data, length);
}

void prepareVideoTsBuffer(uint8_t *buf, uint32_t size)
{
    ZEL_tsVideoBufPrepare(buf, size);
}

void ZEL_bufAlloc(void)
{
    zlog_info(cat, "%s", __func__);
    // buffers a stop had to keep (a task could not be ended then; creating
    // the tasks again has ended it since)
    for (StreamQueue *q : kQueues)
        if (q->created || q->bufs.bufVirtAddr[0]) {
            ZEL_bufFree();
            break;
        }
    ZEL_bufPlan(cfgVideoQuality() & 0xffff, zelCaptureStream.pitch, zelCaptureStream.height, g_plan);
    // the tasks set the counts of their queues when created; the audio
    // queue's is set here
    zelAudioStream.ts.count = static_cast<int>(g_plan[ZEL_Q_TSMUX_AUDIO].count);

    bool createFailed = false;
    for (int row = 0; row < ZEL_QUEUE_COUNT; ++row) {
        StreamQueue &q = *kQueues[row];
        q.size = g_plan[row].size;
        zlog_info(cat, "Allocating %s buffers: %d of size %d bytes ", g_plan[row].allocName, q.count,
                  static_cast<int>(q.size));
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
            if (row == ZEL_Q_TSMUX_VIDEO)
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
    for (int row = 0; row < ZEL_QUEUE_COUNT; ++row) {
        StreamQueue &q = *kQueues[row];
        zlog_info(cat, "Freeing %s buffers...", g_plan[row].freeName ? g_plan[row].freeName : "");
        for (int i = 0; i < OSA_BUF_NUM_MAX; ++i) {
            if (q.bufs.bufVirtAddr[i])
                OSA_cmemFree(q.bufs.bufVirtAddr[i]);
            q.bufs.bufVirtAddr[i] = nullptr;
            q.bufs.bufPhysAddr[i] = 0;
        }
    }
    for (StreamQueue *qp : kQueues) {
        StreamQueue &q = *qp;
        if (q.count != 0 && q.created)
            OSA_bufDelete(&q.queue);
        q.created = 0;
    }
    zlog_info(cat, " %s DONE", __func__);
}
