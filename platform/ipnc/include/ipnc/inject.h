// Failure injection, journal and state inspection of the capture platform
// stand-in, for tests.
//
// Failure injection: every public OSA_*, DRV_*, ALG_* and DM365MM_* call that
// can fail looks up its own name first (after the checks of its arguments
// that need no state). While a rule for it is armed, the call does nothing
// and returns the rule's result. Default results: -1 for calls returning a
// status; -ENODEV for DRV_audioOpen, -EIO for DRV_audioRead and
// DRV_audioClose; null for calls returning a pointer or handle; 0 for
// OSA_cmemGetPhysAddr; OSA_tskCheckMsg reports "no message". A result given
// to DRV_audioRead between 1 and the frames asked for reads that many frames
// (a short read); 0 is an overrun. An injected ALG_vidEncRun or ALG_audEncRun
// leaves its output record zeroed (0 bytes).
//
// Rules come from three places:
//  - ipnc_inject_fail / ipnc_inject_fail_ex in the process;
//  - the environment variable IPNC_FAIL, read at the first call;
//  - when ZEL_ROOT is set, the file "/run/ipnc/fail" under it, re-read when
//    it changes (a running program picks it up within 50 ms). Its rules
//    replace the earlier rules of the file.
// The text of IPNC_FAIL and the file is a list of rules separated by
// newlines, ';', ',' or blanks, each NAME[:COUNT[:RESULT[:SKIP]]]: the call
// NAME fails COUNT times (default 1; -1 for every call until cleared), after
// SKIP calls that succeed (default 0), returning RESULT. Example:
//   IPNC_FAIL="DRV_captureOpen:1;DRV_audioRead:3:0;ALG_vidEncCreate:1:0:1"
//
// Journal: sensor, I2C and power calls append one line each, in memory and,
// when ZEL_ROOT is set, to "/run/ipnc/journal" under it.
#ifndef IPNC_INJECT_H
#define IPNC_INJECT_H

#include <cstdint>
#include <string>
#include <vector>

struct OSA_BufQueue;

// The next count calls of call fail (count -1: every call).
void ipnc_inject_fail(const char *call, int count);
// As above, after skip successful calls, returning result.
void ipnc_inject_fail_ex(const char *call, int count, long result, int skip);
// Drops every rule made in the process (file rules come back when the file
// changes).
void ipnc_inject_clear(void);
// Each later call of call lasts at least us microseconds (0: as long as it
// takes; ipnc_inject_clear drops them all), so that a profile of it reads a
// known time in any build. Honoured by DRV_isifGetOutBuf, DRV_reszRun and
// ALG_vidEncRun.
void ipnc_inject_min_time(const char *call, unsigned us);
// Failures still armed for call (-1: unlimited, 0: none).
int ipnc_inject_pending(const char *call);
// Parses a rule text as IPNC_FAIL and arms its rules. Returns the number of
// rules, or -1 (nothing armed) when an entry is malformed.
int ipnc_inject_parse(const char *text);

// Journal lines, oldest first, and clearing them (the file is kept).
std::vector<std::string> ipnc_journal(void);
void ipnc_journal_clear(void);

// Inspection: driver initialised (1/0), sensor powered (1/0), register value
// in the I2C model (-1 when never written).
int ipnc_drv_initialised(void);
int ipnc_sensor_powered(void);
int ipnc_i2c_value(uint8_t devAddr, uint16_t reg);
// Contiguous-memory blocks currently allocated.
int ipnc_cmem_blocks(void);
// Encoders alive.
int ipnc_alg_encoders(void);
// Threads inside a get on q (waiting for a buffer of either side); -1 when
// the queue does not exist.
int ipnc_buf_waiters(OSA_BufQueue *q);
// Timestamps of the frames taken with DRV_isifGetOutBuf since the capture
// was opened, oldest first (the last 4096): the frames a capture task saw,
// without those the capture dropped or the task was too late for.
std::vector<uint64_t> ipnc_capture_taken(void);

#endif
