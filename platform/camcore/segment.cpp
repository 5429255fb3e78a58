// Shared-memory segments: the configuration record, the stream rings, the
// pre-event ring and the thumbnail. Layouts are in camcore.h.
#include "camcore.h"

#include "cam_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Maps named shared-memory segments on first use and moves bytes through them, with the
// bookkeeping kept in each segment's header. Every process that maps a segment must agree on these
// offsets. The two stream rings refuse data that does not fit, the pre-event ring overwrites its
// oldest bytes, and the thumbnail is replaced whole under a sequence count. g_lock covers this
// process's pointers to the mappings, while atomic operations in the headers order the data. A
// stream ring must be opened before it is read, written or cleaned; until then those calls return
// -1.
constexpr uint32_t kMagic = 0x47455343; // "CSEG"
constexpr uint32_t kTsBytes = 8u << 20;
constexpr uint32_t kLvsBytes = 1u << 20;

// Header fields by byte offset.
constexpr size_t kCapacityAt = 4, kWrittenAt = 8, kReadAt = 16, kRefusedAt = 24;
// The length at offset 0 comes from whoever opened the segment; the position, wrapped flag and
// refusal count are updated by writePreEvtSharedMem.
constexpr size_t kPreLengthAt = 0, kPrePosAt = 8, kPreWrappedAt = 12, kPreRefusedAt = 16;
constexpr size_t kJpgLengthAt = 0, kJpgSeqAt = 4;

// The offset must suit T's alignment, which is why the 64-bit counters sit at 8 and 16. The const
// overload lets camPreEvtRead work on a const segment.
template <typename T> T *field(void *base, size_t at)
{
    return reinterpret_cast<T *>(static_cast<uint8_t *>(base) + at);
}
template <typename T> const T *field(const void *base, size_t at)
{
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(base) + at);
}

// Maps segment name with at least size bytes, creating or growing it.
void *mapSegment(const char *name, size_t size)
{
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        zlog_error(cat, "shm_open %s: %s", name, strerror(errno));
        return nullptr;
    }
    struct stat st;
    // A segment is only ever grown: one that is already larger keeps its size, so another
    // process's mapping is not cut short. New bytes from ftruncate read as zero, so a fresh header
    // starts with all counters at 0.
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        zlog_error(cat, "sizing %s: %s", name, strerror(errno));
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so nothing has to keep fd open.
    close(fd);
    if (p == MAP_FAILED) {
        zlog_error(cat, "mmap %s: %s", name, strerror(errno));
        return nullptr;
    }
    return p;
}

std::mutex g_lock; // guards the mapping table below
configParams_t *g_cfg;
void *g_preevt;
void *g_jpg;

// One stream ring as this process sees it; base is null while the ring is closed. The index in
// g_rings doubles as the handle given to callers, 0 for /ts and 1 for /lvs.
struct Ring {
    const char *name;
    uint32_t capacity;
    void *base;
};
Ring g_rings[] = {{"/ts", kTsBytes, nullptr}, {"/lvs", kLvsBytes, nullptr}};
constexpr int kTs = 0, kLvs = 1;

int openRing(int index)
{
    std::lock_guard<std::mutex> g(g_lock);
    Ring &r = g_rings[index];
    if (!r.base) {
        void *p = mapSegment(r.name, CAM_SEG_HEADER + r.capacity);
        if (!p)
            return -1;
        uint32_t magic = kMagic;
        // The capacity is stored before the magic is released, so whoever sees the magic also sees
        // a valid capacity. When the magic is already there the header is left alone, and unread
        // data and counts survive a reopen.
        if (__atomic_load_n(field<uint32_t>(p, 0), __ATOMIC_ACQUIRE) != kMagic) {
            *field<uint32_t>(p, kCapacityAt) = r.capacity;
            __atomic_store(field<uint32_t>(p, 0), &magic, __ATOMIC_RELEASE);
        }
        r.base = p;
    }
    return index;
}

void closeRing(int index)
{
    std::lock_guard<std::mutex> g(g_lock);
    Ring &r = g_rings[index];
    if (r.base) {
        munmap(r.base, CAM_SEG_HEADER + r.capacity);
        r.base = nullptr;
    }
}

void *ringBase(int h, int expected)
{
    // Comparing with the expected index first keeps a /lvs handle out of the /ts calls, and keeps
    // a stray value such as -1 from indexing g_rings.
    if (h != expected)
        return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    return g_rings[h].base;
}

// One writer: refuses a write that does not fit the free space.
int ringWrite(void *base, const void *data, uint32_t length)
{
    if (!base || (length && !data))
        return -1;
    uint32_t cap = *field<uint32_t>(base, kCapacityAt);
    uint64_t w = __atomic_load_n(field<uint64_t>(base, kWrittenAt), __ATOMIC_RELAXED);
    uint64_t r = __atomic_load_n(field<uint64_t>(base, kReadAt), __ATOMIC_ACQUIRE);
    // Both counters grow without being reduced modulo the capacity, so w - r is the number of
    // unread bytes. Equal counters mean empty and a difference of cap means full, with no byte
    // given up to tell them apart. A refused write stores nothing and only raises the refusal
    // count.
    if (length > cap - (w - r)) {
        __atomic_add_fetch(field<uint32_t>(base, kRefusedAt), 1, __ATOMIC_RELAXED);
        return -1;
    }
    uint8_t *bytes = field<uint8_t>(base, CAM_SEG_HEADER);
    uint32_t at = static_cast<uint32_t>(w % cap);
    // Splits the copy at the end of the ring. With cap 1048576 and w 1048570, ten bytes go as six
    // at the end and four at the start; w becomes 1048580, so the next write lands at 4.
    uint32_t first = length < cap - at ? length : cap - at;
    memcpy(bytes + at, data, first);
    memcpy(bytes, static_cast<const uint8_t *>(data) + first, length - first);
    // Released after both copies, so a reader that acquires the new count also sees the bytes it
    // covers.
    __atomic_store_n(field<uint64_t>(base, kWrittenAt), w + length, __ATOMIC_RELEASE);
    return 0;
}

// Drops what the reader has not taken yet.
int ringClean(void *base)
{
    if (!base)
        return -1;
    uint64_t w = __atomic_load_n(field<uint64_t>(base, kWrittenAt), __ATOMIC_ACQUIRE);
    uint64_t r = __atomic_load_n(field<uint64_t>(base, kReadAt), __ATOMIC_ACQUIRE);
    // A failed exchange reloads r, so if the reader advanced in the meantime the loop tries again
    // from its new count, or stops once nothing is left.
    while (r != w && !__atomic_compare_exchange_n(field<uint64_t>(base, kReadAt), &r, w, false, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_ACQUIRE)) {
    }
    return 0;
}

} // namespace

extern "C" {

// Later calls return the same mapping. There is no use count: one close_cfg_shared_mem unmaps it
// for every user in the process.
configParams_t *open_cfg_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_cfg)
        g_cfg = static_cast<configParams_t *>(mapSegment("/cfg", sizeof(configParams_t)));
    return g_cfg;
}

void close_cfg_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_cfg) {
        munmap(g_cfg, sizeof(configParams_t));
        g_cfg = nullptr;
    }
}

int open_ts_shared_mem(void)
{
    return openRing(kTs);
}

int cleanTsSharedMem(int h)
{
    return ringClean(ringBase(h, kTs));
}

int writeTsSharedMem(int h, const void *data, uint32_t length)
{
    return ringWrite(ringBase(h, kTs), data, length);
}

void close_ts_shared_mem(void)
{
    closeRing(kTs);
}

int open_lvs_shared_mem(void)
{
    return openRing(kLvs);
}

int cleanLvsSharedMem(int h)
{
    return ringClean(ringBase(h, kLvs));
}

int writeLvsSharedMem(int h, const void *data, uint32_t length)
{
    return ringWrite(ringBase(h, kLvs), data, length);
}

void close_lvs_shared_mem(void)
{
    closeRing(kLvs);
}

// Returns the number of bytes copied, 0 when the ring is empty or max is 0, and -1 for a bad
// handle, a closed ring or a null buffer. The read count moves only after the copy, so the writer
// cannot reuse that space while it is being read.
int camStreamRead(int h, void *buf, uint32_t max)
{
    void *base = (h == kTs || h == kLvs) ? ringBase(h, h) : nullptr;
    if (!base || !buf)
        return -1;
    uint32_t cap = *field<uint32_t>(base, kCapacityAt);
    for (;;) {
        uint64_t r = __atomic_load_n(field<uint64_t>(base, kReadAt), __ATOMIC_ACQUIRE);
        uint64_t w = __atomic_load_n(field<uint64_t>(base, kWrittenAt), __ATOMIC_ACQUIRE);
        uint64_t avail = w - r;
        uint32_t n = avail < max ? static_cast<uint32_t>(avail) : max;
        if (n == 0)
            return 0;
        const uint8_t *bytes = field<uint8_t>(base, CAM_SEG_HEADER);
        uint32_t at = static_cast<uint32_t>(r % cap);
        uint32_t first = n < cap - at ? n : cap - at;
        memcpy(buf, bytes + at, first);
        memcpy(static_cast<uint8_t *>(buf) + first, bytes, n - first);
        // A clean by the writer meanwhile moves the read count: copy again.
        if (__atomic_compare_exchange_n(field<uint64_t>(base, kReadAt), &r, r + n, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return static_cast<int>(n);
    }
}

void *open_preevt_shared_mem(uint32_t n)
{
    (void)n; // the ring's length is set by the caller in the header
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_preevt)
        g_preevt = mapSegment("/preevt", CAM_SEG_HEADER + static_cast<size_t>(CAM_PREEVT_MAX_BYTES));
    return g_preevt;
}

int writePreEvtSharedMem(void *h, const void *data, uint32_t length)
{
    if (!h || (length && !data))
        return -1;
    uint32_t len = *field<uint32_t>(h, kPreLengthAt);
    // A length of 0 means nobody has set the ring's size yet. Refusing writes longer than len also
    // ensures that one subtraction is enough to wrap pos below.
    if (len == 0 || len > static_cast<uint32_t>(CAM_PREEVT_MAX_BYTES) || length > len) {
        __atomic_add_fetch(field<uint32_t>(h, kPreRefusedAt), 1, __ATOMIC_RELAXED);
        return -1;
    }
    uint32_t pos = *field<uint32_t>(h, kPrePosAt);
    // A position beyond the end can be left over when the length in the header is made smaller;
    // writing then restarts at the beginning.
    if (pos >= len)
        pos = 0;
    uint8_t *bytes = field<uint8_t>(h, CAM_SEG_HEADER);
    uint32_t first = length < len - pos ? length : len - pos;
    memcpy(bytes + pos, data, first);
    memcpy(bytes, static_cast<const uint8_t *>(data) + first, length - first);
    pos += length;
    // With len 10 and pos 8, a 5-byte write puts two bytes at the end and three at the start; pos
    // goes to 13, then 3, and the wrapped flag is set. Landing exactly on len wraps too, to 0.
    if (pos >= len) {
        pos -= len;
        *field<uint8_t>(h, kPreWrappedAt) = 1;
    }
    __atomic_store_n(field<uint32_t>(h, kPrePosAt), pos, __ATOMIC_RELEASE);
    return 0;
}

int camPreEvtRead(const void *h, void *buf, uint32_t max)
{
    if (!h || !buf)
        return -1;
    uint32_t len = *field<uint32_t>(h, kPreLengthAt);
    if (len > static_cast<uint32_t>(CAM_PREEVT_MAX_BYTES))
        return -1;
    uint32_t pos = __atomic_load_n(field<uint32_t>(h, kPrePosAt), __ATOMIC_ACQUIRE);
    if (pos >= len)
        pos = 0;
    bool wrapped = *field<uint8_t>(h, kPreWrappedAt) != 0;
    const uint8_t *bytes = field<uint8_t>(h, CAM_SEG_HEADER);
    uint32_t older = wrapped ? len - pos : 0; // bytes after pos are the oldest once wrapped
    // The content is returned whole or not at all: a buffer that is too small gets -1 and no
    // bytes. With len 10, pos 3 and the flag set, older is 7 and the total is 10.
    if (older + pos > max)
        return -1;
    memcpy(buf, bytes + pos, older);
    memcpy(static_cast<uint8_t *>(buf) + older, bytes, pos);
    return static_cast<int>(older + pos);
}

void close_preevt_shared_mem(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_preevt) {
        munmap(g_preevt, CAM_SEG_HEADER + static_cast<size_t>(CAM_PREEVT_MAX_BYTES));
        g_preevt = nullptr;
    }
}

static void *jpgSegment()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_jpg)
        g_jpg = mapSegment("/jpg", CAM_SEG_HEADER + CAM_JPG_MAX_BYTES);
    return g_jpg;
}

// The handle is ignored, since the segment is mapped on first use. A length of 0 is accepted and
// stores an empty image.
int writeJpgSharedMem(int h, const void *data, uint32_t length)
{
    (void)h;
    void *base = jpgSegment();
    if (!base || length > CAM_JPG_MAX_BYTES || (length && !data))
        return -1;
    uint32_t *seq = field<uint32_t>(base, kJpgSeqAt);
    __atomic_add_fetch(seq, 1, __ATOMIC_ACQ_REL); // odd: being written
    memcpy(field<uint8_t>(base, CAM_SEG_HEADER), data, length);
    *field<uint32_t>(base, kJpgLengthAt) = length;
    // Makes the count even again. A write that starts at 4 passes through 5 and ends at 6, so a
    // reader that began at 4 notices the change.
    __atomic_add_fetch(seq, 1, __ATOMIC_RELEASE);
    return 0;
}

int camJpgRead(void *buf, uint32_t max)
{
    void *base = jpgSegment();
    if (!base || !buf)
        return -1;
    const uint32_t *seq = field<uint32_t>(base, kJpgSeqAt);
    // Gives up with -1 after 1000 attempts instead of waiting for the writer without limit.
    for (int tries = 0; tries < 1000; ++tries) {
        uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        if (before & 1)
            continue;
        uint32_t len = *field<uint32_t>(base, kJpgLengthAt);
        // Checked before the copy, so neither buf nor the mapped area is overrun.
        if (len > max || len > CAM_JPG_MAX_BYTES)
            return -1;
        memcpy(buf, field<uint8_t>(base, CAM_SEG_HEADER), len);
        // Keeps the reads of the image ahead of the second look at the count; without it an
        // unchanged count would not prove an unchanged image.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before)
            return static_cast<int>(len);
    }
    return -1;
}

} // extern "C"

// For the library's other segments (services.cpp).
void *camcoreMapSegment(const char *name, size_t size)
{
    return mapSegment(name, size);
}

// The size must be the one passed when mapping, because it is not recorded anywhere.
void camcoreUnmapSegment(void *base, size_t size)
{
    munmap(base, size);
}
