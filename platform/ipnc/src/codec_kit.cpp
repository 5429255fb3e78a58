// The codec kit: memory-map module, engine table, resource-manager registry
// and the runtime start-up hooks.
#include "internal.h"
#include "ipnc/codec_kit.h"
#include "ipnc/osa.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// ------------------------------------------------------- memory-map module

namespace {

// Checks and performs pitched copies between contiguous blocks, answers lookups in a constant
// algorithm table, and counts starts of the runtime. The memory-map module, the manager registry
// and the runtime each keep their state in an object with a lock of its own, made on first use and
// not destroyed. The first CERuntime_init reads the environment and then fills the registry, which
// copies the allocation functions out of RMAN_PARAMS; replacements for those must be in place by
// then. DM365MM_memcpy works only while DM365MM_init calls outnumber DM365MM_exit calls.
struct MemMap {
    std::mutex lock;
    int opened = 0;
};

MemMap &MM()
{
    static MemMap *m = new MemMap;
    return *m;
}

} // namespace

int DM365MM_init(void)
{
    IPNC_INJECT("DM365MM_init", -1);
    MemMap &m = MM();
    std::lock_guard<std::mutex> g(m.lock);
    m.opened++;
    return 0;
}

int DM365MM_exit(void)
{
    IPNC_INJECT("DM365MM_exit", -1);
    MemMap &m = MM();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.opened == 0)
        return -1;
    m.opened--;
    return 0;
}

int DM365MM_memcpy(void *dst, const void *src, uint32_t rowLength, uint32_t srcPitch, uint32_t rows,
                   uint32_t dstPitch)
{
    IPNC_INJECT("DM365MM_memcpy", -1);
    {
        // The lock covers only the check of the count, so copies in several threads can run side
        // by side.
        MemMap &m = MM();
        std::lock_guard<std::mutex> g(m.lock);
        if (m.opened == 0)
            return -1;
    }
    if (!dst || !src)
        return -1;
    // An empty copy succeeds whatever the pitches are. It must leave here, because rows - 1 below
    // would wrap around for 0 rows.
    if (rows == 0 || rowLength == 0)
        return 0;
    if (srcPitch < rowLength || dstPitch < rowLength)
        return -1;
    // The last row counts without its padding: 480 rows of 720 bytes at a pitch of 1024 span 1024
    // * 479 + 720 = 491216 bytes.
    size_t srcSpan = static_cast<size_t>(srcPitch) * (rows - 1) + rowLength;
    size_t dstSpan = static_cast<size_t>(dstPitch) * (rows - 1) + rowLength;
    if (!ipnc::CmemContains(src, srcSpan) || !ipnc::CmemContains(dst, dstSpan))
        return -1;
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    // Both areas may lie in the same block; memmove allows a row to overlap its own target.
    for (uint32_t r = 0; r < rows; r++)
        memmove(d + static_cast<size_t>(r) * dstPitch, s + static_cast<size_t>(r) * srcPitch, rowLength);
    return 0;
}

// ---------------------------------------------------- engine configuration

namespace {

// The names are matched exactly by Engine_findAlg. ALG_vidEncCreate and ALG_audEncCreate ask for
// "h264enc", "jpegenc" and "aaclc_enc", so renaming one of these makes its create call fail.
const Engine_AlgDesc kAlgServerAlgs[] = {
    {"g711enc", "ti.sdo.ce.speech1.ISPHENC1", 1, 0},
    {"g711dec", "ti.sdo.ce.speech1.ISPHDEC1", 1, 0},
    {"aaclc_enc", "ti.sdo.ce.audio1.IAUDENC1", 1, 1},
    {"aac_dec", "ti.sdo.ce.audio1.IAUDDEC1", 1, 1},
    {"h264enc", "ti.sdo.ce.video1.IVIDENC1", 1, 1},
    {"mpeg4enc", "ti.sdo.ce.video1.IVIDENC1", 1, 1},
    {"jpegenc", "ti.sdo.ce.image1.IIMGENC1", 1, 1},
    {"dei", "ti.sdo.ce.video1.IVIDENC1", 2, 1},
    {"ktnf", "ti.sdo.ce.video1.IVIDENC1", 2, 1},
    {"iprun", "ti.sdo.ce.video1.IVIDENC1", 2, 1},
};

} // namespace

// The entry with a null name ends the search in Engine_find and has to stay last.
const Engine_Desc Engine_config[] = {
    {"alg_server", kAlgServerAlgs, sizeof kAlgServerAlgs / sizeof kAlgServerAlgs[0], 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

const Engine_Desc *Engine_find(const char *name)
{
    if (!name)
        return nullptr;
    for (const Engine_Desc *e = Engine_config; e->name; e++)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

const Engine_AlgDesc *Engine_findAlg(const Engine_Desc *engine, const char *algName)
{
    if (!engine || !algName)
        return nullptr;
    for (size_t i = 0; i < engine->numAlgs; i++)
        if (strcmp(engine->algs[i].name, algName) == 0)
            return &engine->algs[i];
    return nullptr;
}

// ------------------------------------------------------ resource managers

namespace {

void *RmanAlloc(size_t size, size_t alignment)
{
    return ipnc::CmemAlloc(static_cast<uint32_t>(size), static_cast<uint32_t>(alignment));
}

void RmanFree(void *addr) { ipnc::CmemFree(addr); }

void *DefaultAlloc(size_t size, size_t alignment)
{
    void *p = nullptr;
    // posix_memalign refuses an alignment smaller than a pointer, so small ones are raised: 4
    // becomes 8 on a 64-bit system. A larger one must be a power of two.
    return posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size) == 0 ? p : nullptr;
}

void DefaultFree(void *addr) { free(addr); }

// RMAN_autoRegister copies one entry per name, so the list must not outgrow RMAN_MAX_ENTRIES.
const char *const kManagers[] = {"HDVICP", "VICP2", "ADDRSPACE", "MEMTCM", "EDMA3CHAN", "GROUPUTILS"};

struct Rman {
    std::mutex lock;
    RMAN_Entry entries[RMAN_MAX_ENTRIES] = {};
    int count = 0;
};

Rman &RM()
{
    static Rman *r = new Rman;
    return *r;
}

} // namespace

RMAN_Params RMAN_PARAMS = {RmanAlloc, RmanFree};

int RMAN_autoRegister(void)
{
    Rman &r = RM();
    std::lock_guard<std::mutex> g(r.lock);
    // Starting from 0 makes a repeated call replace the entries instead of adding them again.
    r.count = 0;
    for (const char *name : kManagers) {
        // each manager's own defaults, with the allocation functions replaced
        RMAN_Entry e{name, DefaultAlloc, DefaultFree};
        e.allocFxn = RMAN_PARAMS.allocFxn;
        e.freeFxn = RMAN_PARAMS.freeFxn;
        r.entries[r.count++] = e;
    }
    return 0;
}

int RMAN_registeredCount(void)
{
    Rman &r = RM();
    std::lock_guard<std::mutex> g(r.lock);
    return r.count;
}

// The pointer leads into the registry itself, not to a copy, so a later RMAN_autoRegister rewrites
// what it points to.
const RMAN_Entry *RMAN_registeredEntry(int i)
{
    Rman &r = RM();
    std::lock_guard<std::mutex> g(r.lock);
    return i >= 0 && i < r.count ? &r.entries[i] : nullptr;
}

// ----------------------------------------------------------------- runtime

namespace {

struct Runtime {
    std::mutex lock;
    int starts = 0;
    int traceLevel = 0;
    int paramCheck = 0;
    std::string traceMask;
};

Runtime &RT()
{
    static Runtime *r = new Runtime;
    return *r;
}

int EnvInt(const char *name, int dflt)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return dflt;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    // The whole text has to be a number: "2" gives 2, while "2x" gives the default.
    return *end == '\0' ? static_cast<int>(n) : dflt;
}

} // namespace

void CERuntime_init(void)
{
    Runtime &r = RT();
    {
        std::lock_guard<std::mutex> g(r.lock);
        // Nested starts only raise the count; the environment is read again only after the last
        // exit and a new first start.
        if (r.starts++ > 0)
            return;
        int debug = EnvInt("CE_DEBUG", 0);
        // Only 1 and 2 are levels; CE_DEBUG=3 turns tracing off just as 0 does.
        r.traceLevel = (debug == 1 || debug == 2) ? debug : 0;
        r.paramCheck = EnvInt("CE_CHECK", 0) == 1 ? 1 : 0;
        const char *mask = getenv("CE_TRACE");
        r.traceMask = mask ? mask : "";
        // Uses the field directly, because CERuntime_traceLevel would take the same non-recursive
        // lock a second time.
        if (r.traceLevel > 0)
            fprintf(stderr, "CE: runtime start (trace %d, checking %s, mask \"%s\")\n", r.traceLevel,
                    r.paramCheck ? "on" : "off", r.traceMask.c_str());
    }
    RMAN_autoRegister();
    IPC_generatedInit();
    DMAN3_CE_init();
}

void CERuntime_exit(void)
{
    Runtime &r = RT();
    std::lock_guard<std::mutex> g(r.lock);
    // An exit with no start is ignored, so the count cannot go below 0. With two starts the first
    // exit leaves 1 and returns, and the second does the shutdown.
    if (r.starts == 0 || --r.starts > 0)
        return;
    if (r.traceLevel > 0)
        fprintf(stderr, "CE: runtime end\n");
    DMAN3_CE_exit();
    r.traceLevel = 0;
    r.paramCheck = 0;
    r.traceMask.clear();
}

void ti_sdo_ce_CERuntime_init__F(void) { CERuntime_init(); }

int CERuntime_isStarted(void)
{
    Runtime &r = RT();
    std::lock_guard<std::mutex> g(r.lock);
    return r.starts > 0 ? 1 : 0;
}

int CERuntime_traceLevel(void)
{
    Runtime &r = RT();
    std::lock_guard<std::mutex> g(r.lock);
    return r.traceLevel;
}

int CERuntime_paramCheck(void)
{
    Runtime &r = RT();
    std::lock_guard<std::mutex> g(r.lock);
    return r.paramCheck;
}

const char *CERuntime_traceMask(void)
{
    Runtime &r = RT();
    std::lock_guard<std::mutex> g(r.lock);
    // The pointer is into traceMask, so it holds only until a first start or a last exit changes
    // the string.
    return r.traceMask.c_str();
}

// An empty hook, like DMAN3_CE_exit and IPC_generatedInit; the runtime calls them at its first
// start and last exit.
void DMAN3_CE_init(void) {}

void DMAN3_CE_exit(void) {}

// Grants nothing and ignores its arguments; 0 just lets the caller go on.
int DMAN3_grantDmaChannels(int, void *, void *, int) { return 0; }

int DMAN3_releaseDmaChannels(void *, void *, int) { return 0; }

void IPC_generatedInit(void) {}
