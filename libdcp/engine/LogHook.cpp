/*
 * Keeps one process-wide log hook behind a mutex and forwards log calls to it. Each call works on
 * a copy taken under the lock and invokes the callbacks after releasing it, so a callback may
 * itself log or replace the hook.
 */
#include "dcp/LogHook.h"

#include <mutex>

namespace dcp {
namespace {

std::mutex gHookLock;
LogHook gHook{nullptr, nullptr};

LogHook CurrentHook()
{
    std::lock_guard<std::mutex> lock(gHookLock);
    return gHook;
}

} // namespace

void SetLogHook(const LogHook *hook)
{
    std::lock_guard<std::mutex> lock(gHookLock);
    gHook = hook ? *hook : LogHook{nullptr, nullptr};
}

bool LogEnabled(u16 level)
{
    LogHook hook = CurrentHook();
    // A hook without an enabled callback accepts every level.
    return hook.write && (!hook.enabled || hook.enabled(level));
}

void LogWrite(u16 level, const char *file, int line, const char *function, const std::string &text)
{
    LogHook hook = CurrentHook();
    if (hook.write)
        hook.write(level, file, line, function, text);
}

} // namespace dcp
