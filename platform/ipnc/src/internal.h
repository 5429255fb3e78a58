// Shared internals of the capture platform stand-in.
#ifndef IPNC_INTERNAL_H
#define IPNC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipnc {

// True when an armed rule makes this call of name fail; *result is then the
// rule's result, or dflt when the rule gives none.
bool Injected(const char *name, long dflt, long *result);

// Appends one line to the journal.
void Journal(const std::string &line);

// Contiguous memory for the stand-in's own use: as the OSA_cmem* calls, but
// never touched by failure injection.
void *CmemAlloc(uint32_t size, uint32_t alignment);
uintptr_t CmemPhys(const void *p);
int CmemFree(void *p);

// Bytes from p to the end of the contiguous-memory block holding it, 0 when p
// is in no block.
size_t CmemRoom(const void *p);
// True when [p, p + len) lies in one block.
bool CmemContains(const void *p, size_t len);

// True when the calling thread is a task thread whose delete is under way.
bool CurrentTaskEnding();

// True between DRV_init and DRV_exit.
bool DrvInitialised();

// Steady-clock microseconds.
uint64_t NowUs();

// Makes the call it is declared in last at least the time a test set for
// name (ipnc_inject_min_time): on leaving, waits out the rest on the
// steady clock.
class MinTime {
public:
    explicit MinTime(const char *name);
    ~MinTime();
    MinTime(const MinTime &) = delete;
    MinTime &operator=(const MinTime &) = delete;

private:
    uint64_t untilUs_ = 0;
};

} // namespace ipnc

// Returns the injected result from the calling function when armed.
#define IPNC_INJECT(name, dflt)                                                                    \
    do {                                                                                           \
        long ipnc_inj_result_;                                                                     \
        if (::ipnc::Injected(name, (dflt), &ipnc_inj_result_))                                     \
            return static_cast<int>(ipnc_inj_result_);                                             \
    } while (0)

// A call's least duration; declared first in the calls that honour it.
#define IPNC_MIN_TIME(name) ::ipnc::MinTime ipnc_min_time_(name)

// For calls returning a pointer: null when armed.
#define IPNC_INJECT_NULL(name)                                                                     \
    do {                                                                                           \
        long ipnc_inj_result_;                                                                     \
        if (::ipnc::Injected(name, 0, &ipnc_inj_result_))                                          \
            return nullptr;                                                                        \
    } while (0)

#endif
