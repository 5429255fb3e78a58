/*
 * Routes the library's log calls into the zel logger through a pair of functions, installed once
 * however many callers or threads ask.
 */
#include "dcp/LibraryLog.h"

#include "dcp/LogHook.h"

#include "zelLogger.h"

#include <mutex>

namespace dcp {
namespace {

bool Enabled(u16 level)
{
    return zel::Logger::LevelIsEnabled(static_cast<zel::LogLevel>(level));
}

void Write(u16 level, const char *file, int line, const char *function, const std::string &text)
{
    zel::Logger(file, line, function, function, static_cast<zel::LogLevel>(level)).Stream() << text;
}

} // namespace

void UseLibraryLogger()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, because its address is handed over and must stay valid afterwards.
        static const LogHook hook{&Enabled, &Write};
        SetLogHook(&hook);
    });
}

} // namespace dcp
