// Codec kit of the capture platform: the memory-map module, the engine
// configuration (as data) and the runtime hooks the kit calls at start.
#ifndef IPNC_CODEC_KIT_H
#define IPNC_CODEC_KIT_H

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------- memory-map module

int DM365MM_init(void);
int DM365MM_exit(void);
// Strided copy: rows of rowLength bytes from src (srcPitch bytes apart) to
// dst (dstPitch bytes apart). Both ranges must lie inside contiguous-memory
// blocks; needs DM365MM_init.
int DM365MM_memcpy(void *dst, const void *src, uint32_t rowLength, uint32_t srcPitch, uint32_t rows,
                   uint32_t dstPitch);

// ---------------------------------------------------- engine configuration

struct Engine_AlgDesc {
    const char *name;
    const char *interfaceClass;
    int groupId;
    int usesResourceManager;
};

struct Engine_Desc {
    const char *name;
    const Engine_AlgDesc *algs;   // numAlgs rows
    size_t numAlgs;
    int remote;                   // 0: runs on the application processor
    const char *serverImage;      // null: no separate server image
};

// Engine table, ended by a row with a null name.
extern const Engine_Desc Engine_config[];

// Looks an engine up by name; null when absent.
const Engine_Desc *Engine_find(const char *name);
// Looks an algorithm of an engine up by name; null when absent.
const Engine_AlgDesc *Engine_findAlg(const Engine_Desc *engine, const char *algName);

// ------------------------------------------------------ resource managers

typedef void *(*RMAN_AllocFxn)(size_t size, size_t alignment);
typedef void (*RMAN_FreeFxn)(void *addr);

struct RMAN_Params {
    RMAN_AllocFxn allocFxn;
    RMAN_FreeFxn freeFxn;
};

// The resource manager's own parameters (its allocation functions).
extern RMAN_Params RMAN_PARAMS;

struct RMAN_Entry {
    const char *name;
    RMAN_AllocFxn allocFxn;
    RMAN_FreeFxn freeFxn;
};

#define RMAN_MAX_ENTRIES 8

// Fills the registry with the six managers (HDVICP, VICP2, ADDRSPACE, MEMTCM,
// EDMA3CHAN, GROUPUTILS, in that order), each with its default parameters
// whose allocation functions are replaced by RMAN_PARAMS'. Returns 0.
int RMAN_autoRegister(void);
// Entries registered, and entry i (null outside).
int RMAN_registeredCount(void);
const RMAN_Entry *RMAN_registeredEntry(int i);

// ----------------------------------------------------------------- runtime

// Starts the runtime: trace level from CE_DEBUG (1 and 2 select more detailed
// traces, to standard error), parameter checking from CE_CHECK (1 on, 0 off),
// extra trace masks from CE_TRACE; then the modules in order (resource
// managers, inter-processor set-up, DMA manager). Calling it again only counts.
void CERuntime_init(void);
// Ends the runtime when every init has its exit.
void CERuntime_exit(void);
void ti_sdo_ce_CERuntime_init__F(void);

// Runtime state for checks: started, trace level, parameter checking, trace
// mask text ("" when CE_TRACE is unset).
int CERuntime_isStarted(void);
int CERuntime_traceLevel(void);
int CERuntime_paramCheck(void);
const char *CERuntime_traceMask(void);

void DMAN3_CE_init(void);
void DMAN3_CE_exit(void);
int DMAN3_grantDmaChannels(int groupId, void *algHandles, void *dmaFxns, int numAlgs);
int DMAN3_releaseDmaChannels(void *algHandles, void *dmaFxns, int numAlgs);
void IPC_generatedInit(void);

#endif
