// Where the declarations library's log lines go. The transport library
// (target dcp) installs a hook that forwards them to zel::Logger
// (LibraryLog.h); a program that links only dcpdecl may install its own.
//
// With no hook installed the library logs nothing and builds no line. A
// hook says which levels it wants (Enabled) and takes each finished line
// (Write). Levels are single bits: CRITICAL 0x01, ERROR 0x02, WARNING 0x04,
// INFO 0x20, DEBUG 0x40, TRACE 0x80.
#ifndef DCP_LOGHOOK_H
#define DCP_LOGHOOK_H

#include "dcp/DcpTypes.h"

#include <string>

namespace dcp {

constexpr u16 kLogError = 0x02;
constexpr u16 kLogDebug = 0x40;
constexpr u16 kLogTrace = 0x80;

struct LogHook {
    bool (*enabled)(u16 level);
    void (*write)(u16 level, const char *file, int line, const char *function, const std::string &text);
};

// Installs hook (copied); nullptr removes it. Safe from any thread.
void SetLogHook(const LogHook *hook);

// True when a hook is installed and wants level.
bool LogEnabled(u16 level);

// Hands text to the hook, if one is installed.
void LogWrite(u16 level, const char *file, int line, const char *function, const std::string &text);

} // namespace dcp

// Builds the line only when its level is wanted: DCP_LOG(kLogDebug, "x " + s)
#define DCP_LOG(level, expr)                                                    \
    do {                                                                        \
        if (::dcp::LogEnabled(level))                                           \
            ::dcp::LogWrite(level, __FILE__, __LINE__, __func__, (expr));       \
    } while (0)

#endif
