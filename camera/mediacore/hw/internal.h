// Private helpers of mediahw.
#ifndef MEDIAHW_INTERNAL_H
#define MEDIAHW_INTERNAL_H

#include "camcore.h"

#include <cstring>

// A log line that carries the given function name.
#define HW_LOG(level, fn, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, fn, strlen(fn), __LINE__, level, __VA_ARGS__)

namespace mediahw {

// A hook's result; -1 when it was not wired.
inline int callHook(int (*fn)(void))
{
    return fn ? fn() : -1;
}

} // namespace mediahw

#endif
