/*
 * Trace filter: programs that filter their log lines ask it before
 * formatting one. Trace levels run from 1 (Fatal) to 6 (Debug); a line
 * passes when its level is at most the program's threshold
 * _hierarchicalLevel, except at levels registered as unfiltered (second
 * flag 0), which always pass. A program without _hierarchicalLevel (it is
 * looked up weakly) has every line pass.
 */
#ifndef CAMCORE_TRACE_H
#define CAMCORE_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The program's threshold, defined by the program that filters. */
extern int _hierarchicalLevel;

/* Registers a level: name, number (1..15), first flag (the level is on by
 * default, kept for the shell's listing), second flag (the level follows
 * the threshold). 0, or -1 for a bad number or a NULL name. */
int tf_addLevel(const char *name, int level, int enabled, int filtered);
/* Ends the registration: the levels take effect. 0. */
int tf_init(void);
/* Non-zero when a line at level from file:line in func is to be written. */
int tf_isFilterPassed(const char *file, int line, const char *func, int level);
/* The name registered for level, or NULL. */
const char *tf_levelName(int level);

#ifdef __cplusplus
}
#endif

#endif
