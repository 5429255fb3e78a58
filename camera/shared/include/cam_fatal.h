/*
 * The camera daemons' fatal path: log the call stack, log why the process
 * ends, end it with that status.
 *
 * installFatalSignalHandlers() installs one handler for the fatal and
 * terminating signals (1, 2, 3, 4, 6, 7, 8, 11, 13, 14, 15, 16, 24, 25,
 * 30, 31). The handler runs once per process: the first signal runs the
 * daemon's clean-up (if given), logs the stack and the exit line and ends
 * the process with the signal number as status; a signal that arrives in
 * another thread meanwhile waits for that end, and a fault inside the
 * handler itself ends the process at once with the first status. Inside
 * the handler the lines go where the configured log sink sends every other
 * line (standard error, or a datagram to the system log's socket), in the
 * logger's line form, through async-signal-safe calls only
 * (zlog_signal_safe), so nothing that can deadlock in signal context runs.
 */
#ifndef CAM_FATAL_H
#define CAM_FATAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Logs up to 64 frames of the calling thread, "%p : %s" at error level,
 * innermost first; "No available backtrace!!" at warning level when there
 * are none. */
void showProcBacktrace(void);

/* Logs "exiting program, exitCode: %s(%d)" at notice level (the signal's
 * description for code > 0, "FATAL" below 0, "NORMAL" for 0) and ends the
 * process with status code. */
void exitProgram(int code) __attribute__((noreturn));

/* Installs the fatal-signal handler; cleanup (may be NULL) runs first in
 * the handler with the signal number and must itself be safe there.
 * Returns 0, or -1 when a handler could not be installed. */
int installFatalSignalHandlers(void (*cleanup)(int sig));

#ifdef __cplusplus
}
#endif

#endif
