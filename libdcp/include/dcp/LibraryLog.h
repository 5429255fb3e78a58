// The DCP library logs through the library logger (zel::Logger).
//
// UseLibraryLogger forwards the declarations library's log lines (DCP_LOG,
// LogHook.h) to zel::Logger, so that one logger and one level mask serve
// the whole library. The connections, servers and engines call it when they
// are built; calling it again changes nothing.
#ifndef DCP_LIBRARYLOG_H
#define DCP_LIBRARYLOG_H

namespace dcp {

void UseLibraryLogger();

} // namespace dcp

#endif
