// healthmon: when the boot environment defines ENABLE_HEALTHMON, logs low
// memory, the largest memory and processor users, processor shares and
// load averages. Every line passes the trace filter first.
#ifndef HEALTHMON_H
#define HEALTHMON_H

#include "procstat.h"

// The trace threshold the library's filter reads (exported).
extern "C" int _hierarchicalLevel;

// Trace levels of the filter.
enum { TRACE_FATAL = 1, TRACE_ERROR, TRACE_WARNING, TRACE_NOTICE, TRACE_INFO, TRACE_DEBUG };

// Logging, trace levels, queue; a queue failure ends the process (-1).
void healthStartUp();
// One loop pass: false once MSG_PWR_DOWN was taken.
bool healthLoopPass();
// The exit status.
int healthShutDown();

// Registers the trace levels and sets the threshold to 4.
void registerTraceLevels();
// Whether fw_printenv defines ENABLE_HEALTHMON.
bool IsHealthMonEnabled();
// One 500 ms tick of the checks.
void ProcessTasks();
// 1 when memory is low (and logged), else 0.
int CheckAndLogLowMemory();
void LogProcessMemoryHog();
void LogProcessCpuHog();
// Back to the start state (zero records, tick 0).
void resetHealthState();

#endif
