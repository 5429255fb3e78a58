// Interval profiles in milliseconds.
#include "internal.h"
#include "ipnc/osa.h"

#include <cstring>

int OSA_prfReset(OSA_PrfHndl *prf)
{
    if (!prf)
        return OSA_FAIL;
    memset(prf, 0, sizeof(*prf));
    return OSA_OK;
}

int OSA_prfBegin(OSA_PrfHndl *prf)
{
    if (!prf)
        return OSA_FAIL;
    prf->curStartUs = ipnc::NowUs();
    return OSA_OK;
}

int OSA_prfEnd(OSA_PrfHndl *prf, uint32_t count)
{
    // A start of 0 means that no interval is open, so an end without a begin, or a second end,
    // fails.
    if (!prf || prf->curStartUs == 0)
        return OSA_FAIL;
    // Whole milliseconds, rounded down: 1999 microseconds count as 1.
    uint64_t ms = (ipnc::NowUs() - prf->curStartUs) / 1000;
    uint32_t t = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    prf->totalTime += t;
    if (t > prf->maxTime)
        prf->maxTime = t;
    // A reset leaves minTime at 0, which no interval could undercut, so the first one sets it
    // outright.
    if (prf->count == 0 || t < prf->minTime)
        prf->minTime = t;
    prf->count += count;
    prf->curStartUs = 0;
    return OSA_OK;
}
