/*
 * Start-up pieces the small camera service daemons share: the
 * "--background" option and the queue start with its failure report.
 */
#ifndef CAM_DAEMON_H
#define CAM_DAEMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the only option, "--background" ("-b"): 0 with *background set,
 * or -1 after printing "<usageName> usage:" and the option lines. */
int camParseBackgroundOption(int argc, char **argv, const char *usageName, int *background);

/* Creates the queue, registers every id of subs for "lifecycled" and sends
 * send_proc_ready_msg. A failure logs (under "startIPC") "cannot create RX
 * Q" or readyFailText, then "Could not start IPC!!!", and sends MSG_ERROR
 * 100 to "lifecycled". Returns the queue handle (possibly negative) and
 * sets *ok to 1 when everything succeeded, else 0. */
int camStartIpc(const uint8_t *subs, size_t n, const char *readyFailText, int *ok);

/* With background set, detaches from the terminal (daemon(0, 0)); a
 * failure is logged. 0, or -1. */
int camDaemonise(int background);

/* The messages every service daemon answers alike: MSG_TZ_SET (tzset) and
 * MSG_PING (send_ping_resp_msg). 1 when id was one of them, else 0. */
int camHandleCommonMessage(uint8_t id);

/* The end of a daemon's queue use: deletes queue q (a failure logs
 * deleteFailText when not NULL), sends send_proc_done_msg (a failure logs
 * doneFailText) and clears the subscriptions. 0, or -1 when either failed. */
int camStopIpc(int q, const char *deleteFailText, const char *doneFailText);

#ifdef __cplusplus
}
#endif

#endif
