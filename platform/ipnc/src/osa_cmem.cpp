// Contiguous-memory blocks: aligned heap blocks registered with a stand-in
// physical address, so that drivers and codecs can check that what they are
// given lies inside one block.
#include "internal.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The size is the one asked for, without rounding, so range checks stop at the last requested
// byte.
struct Block {
    size_t size;
    uintptr_t phys;
};

struct Registry {
    std::mutex lock;
    std::map<uintptr_t, Block> blocks;  // by start address
    // Only moves forward: freeing a block does not give its physical range back.
    uintptr_t nextPhys = 0x80000000u;
};

Registry &R()
{
    // Never deleted, so the registry can still be used while static objects are being destroyed.
    static Registry *r = new Registry;
    return *r;
}

// With the lock held: the block holding p, or end().
std::map<uintptr_t, Block>::iterator Find(Registry &r, uintptr_t p)
{
    // Gives the first block starting after p, so only the one before it can hold p. With a block
    // at 0x1000 of 0x100 bytes, 0x10FF is inside and 0x1100 is not.
    auto it = r.blocks.upper_bound(p);
    if (it == r.blocks.begin())
        return r.blocks.end();
    --it;
    if (p >= it->first && p < it->first + it->second.size)
        return it;
    return r.blocks.end();
}

void *Alloc(uint32_t size, uint32_t alignment)
{
    // An alignment of 0 passes this power-of-two test and is raised to pointer size below, the
    // least posix_memalign accepts.
    if (size == 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    size_t align = alignment < sizeof(void *) ? sizeof(void *) : alignment;
    void *p = nullptr;
    if (posix_memalign(&p, align, size) != 0)
        return nullptr;
    memset(p, 0, size);
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    // Takes the current physical address before the counter moves: 0x1001 bytes at 0x80000000 put
    // the next block at 0x80002000.
    Block b{size, r.nextPhys};
    // next block starts on a fresh 4 KiB page of the stand-in address space
    r.nextPhys += (size + 0xFFFu) & ~static_cast<uintptr_t>(0xFFFu);
    r.blocks[reinterpret_cast<uintptr_t>(p)] = b;
    return p;
}

} // namespace

namespace ipnc {

// Bytes from p to the end of its block: 40 bytes into a block of 100 leaves 60. Zero means p is in
// no block.
size_t CmemRoom(const void *p)
{
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = Find(r, a);
    if (it == r.blocks.end())
        return 0;
    return it->first + it->second.size - a;
}

bool CmemContains(const void *p, size_t len) { return p && len > 0 && CmemRoom(p) >= len; }

} // namespace ipnc

namespace ipnc {

void *CmemAlloc(uint32_t size, uint32_t alignment) { return Alloc(size, alignment); }

uintptr_t CmemPhys(const void *p)
{
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = Find(r, a);
    if (it == r.blocks.end())
        return 0;
    // Keeps the offset, so a pointer inside a block maps to the same distance inside its physical
    // range.
    return it->second.phys + (a - it->first);
}

int CmemFree(void *p)
{
    if (!p)
        return OSA_FAIL;
    Registry &r = R();
    {
        std::lock_guard<std::mutex> g(r.lock);
        // Matches the start address only; a pointer into the middle of a block is refused.
        auto it = r.blocks.find(reinterpret_cast<uintptr_t>(p));
        if (it == r.blocks.end())
            return OSA_FAIL;
        // Must come before free: once freed, the address can be handed to another thread, whose
        // new entry this erase would then remove.
        r.blocks.erase(it);
    }
    free(p);
    return OSA_OK;
}

} // namespace ipnc

void *OSA_cmemAlloc(uint32_t size, uint32_t alignment)
{
    IPNC_INJECT_NULL("OSA_cmemAlloc");
    return Alloc(size, alignment);
}

void *OSA_cmemAllocCached(uint32_t size, uint32_t alignment)
{
    IPNC_INJECT_NULL("OSA_cmemAllocCached");
    return Alloc(size, alignment);
}

uintptr_t OSA_cmemGetPhysAddr(const void *virtAddr)
{
    long injected;
    // An injected value is returned as the address itself, so a test can supply any result, not
    // just a failure.
    if (ipnc::Injected("OSA_cmemGetPhysAddr", 0, &injected))
        return static_cast<uintptr_t>(injected);
    return ipnc::CmemPhys(virtAddr);
}

int OSA_cmemFree(void *virtAddr)
{
    if (!virtAddr)
        return OSA_FAIL;
    IPNC_INJECT("OSA_cmemFree", OSA_FAIL);
    return ipnc::CmemFree(virtAddr);
}

int ipnc_cmem_blocks(void)
{
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    return static_cast<int>(r.blocks.size());
}
