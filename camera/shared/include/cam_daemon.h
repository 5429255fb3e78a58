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

#ifdef __cplusplus
}
#endif

#endif
