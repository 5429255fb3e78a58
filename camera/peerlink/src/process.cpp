// peerlink's entry: start-up, the 100 ms loop, shutdown and the bounded
// clean-up of the fatal-signal path.
#include "cam_fatal.h"
#include "camcore_shell.h"
#include "daemon.h"
#include "managers.h"
#include "peerlink.h"
#include "pl_log.h"
#include "zelsys/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The main loop holds this while it touches the executive; the signal
// clean-up takes it with a bound.
std::timed_mutex g_loopLock;
PeerLink *g_peerLink = nullptr;

// The signal path's clean-up runs on this thread: the handler only wakes
// it and waits, with a bound, for it to finish, so a lock held by the
// interrupted thread delays the exit but never stops it.
int g_cleanupRequest = -1;
int g_cleanupDone = -1;
std::atomic<int> g_signal{0};

int cleanupBoundMs()
{
    const char *v = getenv("PEERLINK_SIGNAL_CLEANUP_MS");
    int ms = v ? atoi(v) : 0;
    return ms > 0 ? ms : 5000;
}

void cleanupThread()
{
    uint64_t v = 0;
    while (read(g_cleanupRequest, &v, sizeof v) < 0 && errno == EINTR) {
    }
    int sig = g_signal.load();
    PL_NOTICE("rcvd signal: %s(%d)", sig > 0 ? strsignal(sig) : sig < 0 ? "FATAL" : "NORMAL", sig);
    // try_lock in a bounded loop rather than a timed lock: the sanitizers
    // do not see a timed lock taken, and then report its unlock
    std::unique_lock<std::timed_mutex> g(g_loopLock, std::defer_lock);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cleanupBoundMs());
    while (!g.try_lock() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g.owns_lock() && g_peerLink)
        g_peerLink->cleanup();
    uint64_t one = 1;
    if (write(g_cleanupDone, &one, sizeof one) < 0) {
    }
}

// Runs inside the handler: only eventfd writes and poll.
void signalCleanup(int sig)
{
    g_signal.store(sig);
    uint64_t one = 1;
    if (write(g_cleanupRequest, &one, sizeof one) < 0)
        return;
    pollfd p{g_cleanupDone, POLLIN, 0};
    while (poll(&p, 1, cleanupBoundMs()) < 0 && errno == EINTR) {
    }
}

} // namespace

int peerlinkMain()
{
    g_cleanupRequest = eventfd(0, EFD_CLOEXEC);
    g_cleanupDone = eventfd(0, EFD_CLOEXEC);
    installFatalSignalHandlers(signalCleanup);

    zel_start_logging("peerlink");
    zel_register_log_filters();
    _hierarchicalLevel = 4;

    static zel::Logger dcpLogger(zlogSink);
    zel::Logger::ClrLogLevel(zel::LogLevel::ALL);

    std::thread(cleanupThread).detach();
    startDebugShell(9191);

    int q = create_msg_q();
    configParams_t *cfg = nullptr;
    bool ipcUp = q >= 0;
    if (!ipcUp) {
        PL_ERROR("cannot create RX Q");
    } else {
        cfg = open_cfg_shared_mem();
        struct Sub {
            uint8_t id;
            const char *to;
        };
        static const Sub kSubs[] = {
            {MSG_EXTERNAL_INPUT_ACTION, "mediacore"}, {MSG_GPS_DATA, "fixtrack"},
            {MSG_NTP_UPDATE, "fixtrack"},             {MSG_REMOTE_REC_STARTED, "factlog"},
            {MSG_REMOTE_REC_STOPPED, "factlog"},      {MSG_COVERT_ON, "factlog"},
            {MSG_COVERT_OFF, "factlog"},              {MSG_EXTERNAL_INPUT_ACTION, "factlog"},
            {MSG_COVERT_ON, "peerlink"},              {MSG_COVERT_OFF, "peerlink"},
            {MSG_REMOTE_REC_STARTED, "lifecycled"},   {MSG_REMOTE_REC_STOPPED, "lifecycled"},
            {MSG_SYS_SHUTDOWN, "lifecycled"},         {MSG_STATE_CAPTURE, "lifecycled"},
            {MSG_GRP_EVT_INFO, "lifecycled"},         {MSG_COVERT_ON, "panelctl"},
            {MSG_COVERT_OFF, "panelctl"},             {MSG_REMOTE_REC_STARTED, "panelctl"},
            {MSG_DENY_SLEEP, "panelctl"},             {MSG_ALLOW_SLEEP, "panelctl"},
            {MSG_REMOTE_EVT_TAG, "cardkeeper"},       {MSG_REMOTE_APP_CONNECTED, "cardkeeper"},
            {MSG_REMOTE_APP_DISCONNECTED, "cardkeeper"}, {MSG_STATUS_REQ, "cardkeeper"},
            {MSG_REMOTE_APP_CONNECTED, "radiolink"},  {MSG_REMOTE_APP_DISCONNECTED, "radiolink"},
            {MSG_REMOTE_EVT_TAG, "radiolink"},        {MSG_WIFI_START_HOTSPOT, "radiolink"},
            {MSG_WIFI_HOTSPOT_MODE, "radiolink"},
        };
        for (const Sub &s : kSubs)
            add_subscriber(s.id, s.to);
        if (send_proc_ready_msg() != 0) {
            PL_ERROR("send_proc_ready_msg");
            ipcUp = false;
        }
    }
    if (!ipcUp) {
        PL_ERROR("Could not start IPC!!!");
        send_int_msg("lifecycled", MSG_ERROR, 100);
        exitProgram(0);
    }

    static PeerLink peerLink(cfg, makeDcpExecutive);
    g_peerLink = &peerLink;
    CamIpcMsg msg;
    for (bool running = true; running;) {
        {
            std::lock_guard<std::timed_mutex> g(g_loopLock);
            int n = receive_msg(q, &msg);
            if (n < 0 && errno != EAGAIN)
                PL_ERROR("IPC RX error: errno: %s", strerror(errno));
            if (n > 0)
                running = peerLink.handle(msg, n);
            if (running)
                peerLink.checkAndTriggerDCPDiscovery();
        }
        if (running)
            zel::GetClock().SleepFor(std::chrono::milliseconds(100));
    }

    int code = 0;
    {
        std::lock_guard<std::timed_mutex> g(g_loopLock);
        peerLink.cleanup();
    }
    if (cfg)
        close_cfg_shared_mem();
    if (delete_msg_q(q) != 0) {
        PL_ERROR("delete_msg_q error: errno: %s", strerror(errno));
        code = -1;
    }
    if (send_proc_done_msg() != 0) {
        PL_ERROR("send_proc_done_msg error: errno: %s", strerror(errno));
        code = -1;
    }
    pshell_stopServer();
    cleanSubscriptionList();
    // Logging stays up for the exit line; the process ends with it.
    exitProgram(code);
}
