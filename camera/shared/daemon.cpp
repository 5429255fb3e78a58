// Option parsing and queue start of the small camera daemons.
#include "cam_daemon.h"

#include "cam_common.h"
#include "camcore.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <cstdio>

// Passes "startIPC" as the function name instead of __func__, so the log shows that name for
// camStartIpc. Each sizeof - 1 is a text length without the terminator, 8 for "startIPC".
#define LOG_AS_STARTIPC(level, ...) \
    zlog(cat, __FILE__, sizeof(__FILE__) - 1, "startIPC", sizeof("startIPC") - 1, __LINE__, level, __VA_ARGS__)

extern "C" {

int camParseBackgroundOption(int argc, char **argv, const char *usageName, int *background)
{
    static const struct option kOptions[] = {{"background", no_argument, nullptr, 'b'}, {nullptr, 0, nullptr, 0}};
    *background = 0;
    // getopt keeps its position in a global, so an earlier scan in the same process would
    // otherwise leave this one starting past the arguments.
    optind = 1;
    int c;
    // The table's last field makes "--background" return 'b' just as "-b" does. Anything else
    // getopt_long returns here is an error.
    while ((c = getopt_long(argc, argv, "b", kOptions, nullptr)) != -1) {
        if (c != 'b') {
            printf("%s usage:\n\t--background\n\t\trun in background\n", usageName);
            return -1;
        }
        *background = 1;
    }
    return 0;
}

int camStartIpc(const uint8_t *subs, size_t n, const char *readyFailText, int *ok)
{
    *ok = 1;
    int q = create_msg_q();
    if (q < 0) {
        LOG_AS_STARTIPC(ZLOG_LEVEL_ERROR, "cannot create RX Q");
        *ok = 0;
    } else {
        for (size_t i = 0; i < n; ++i)
            add_subscriber(subs[i], "lifecycled");
        // A failure here leaves the queue open and q valid, so callers must test *ok, not the
        // handle's sign, and still delete the queue.
        if (send_proc_ready_msg() != 0) {
            LOG_AS_STARTIPC(ZLOG_LEVEL_ERROR, "%s", readyFailText);
            *ok = 0;
        }
    }
    if (!*ok) {
        zlog_error(cat, "Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, CAM_ERR_IPC_NOT_STARTED);
    }
    return q;
}

int camDaemonise(int background)
{
    if (!background)
        return 0;
    // daemon() forks and lets only the child return, in "/" and with the standard streams on
    // /dev/null. Threads do not survive the fork, and relative paths change meaning, so this
    // belongs before either is used.
    if (daemon(0, 0) != 0) {
        zlog_error(cat, "daemon(): %s", strerror(errno));
        return -1;
    }
    return 0;
}

int camHandleCommonMessage(uint8_t id)
{
    switch (id) {
    case MSG_TZ_SET:
        tzset();
        return 1;
    case MSG_PING:
        send_ping_resp_msg();
        return 1;
    default:
        return 0;
    }
}

int camStopIpc(int q, const char *deleteFailText, const char *doneFailText)
{
    int status = 0;
    // A failed delete does not stop the shutdown: the done message is still sent and the list
    // still cleared, and status remembers either failure.
    if (delete_msg_q(q) != 0) {
        if (deleteFailText)
            zlog_error(cat, "%s", deleteFailText);
        status = -1;
    }
    if (send_proc_done_msg() != 0) {
        zlog_error(cat, "%s", doneFailText);
        status = -1;
    }
    cleanSubscriptionList();
    return status;
}

} // extern "C"
