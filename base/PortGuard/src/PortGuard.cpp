// The dock-line watchdog: state handlers, entry callbacks and the poll thread.
#include "portguard/PortGuard.h"

#include "basecommon/KavroBaseIpc.h"
#include "basecommon/UtilityFunctions.h"
#include "zellib/Process.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace std::chrono;

namespace portguard {

// Drives a state machine from messages on its own queue, some sent by a poll thread that turns
// line edges into DEVICE_CHANGE. Entering Undocked starts that thread; a payload of 1 moves on to
// InterruptWatchdog, where incoming messages prompt the time check that may run the reload script.
// The thread keeps running there so that a line gone low can lead back to Undocked, and entering
// Docked joins it. The GPIO must be exported before Undocked is entered, since its entry callback
// writes the line's edge file.
std::string GpioDirectory()
{
    return zel::RootPath(std::string(kGpioRoot) + "gpio" + kGpioNumber + "/");
}

EdgeSource::EdgeSource(int valueFd) : valueFd_(valueFd)
{
    // When the variable is unset or empty, or the open fails, fakeFd_ stays negative and Wait
    // polls the value file alone.
    const char *fifo = getenv("ZEL_GPIO_EDGES");
    // read-write, so that the FIFO never reports a writer gone
    if (fifo && *fifo)
        fakeFd_ = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

EdgeSource::~EdgeSource()
{
    if (fakeFd_ >= 0)
        close(fakeFd_);
}

EdgeSource::Result EdgeSource::Wait(int timeoutMs)
{
    pollfd fds[2] = {{valueFd_, POLLPRI | POLLERR, 0}, {fakeFd_, POLLIN, 0}};
    nfds_t n = fakeFd_ >= 0 ? 2 : 1;
    int r = zel::GetClock().Poll(fds, n, timeoutMs);
    // An interrupted poll counts as a timeout, so the caller's loop goes round and tests
    // stopRequested again.
    if (r < 0)
        return errno == EINTR ? Result::Timeout : Result::Error;
    if (r == 0)
        return Result::Timeout;
    if (n == 2 && (fds[1].revents & POLLIN)) {
        char drain[64];
        // Empties the non-blocking FIFO until read finds nothing more, so three bytes waiting
        // together come out as one edge.
        while (read(fakeFd_, drain, sizeof drain) > 0) {
        }
        return Result::Edge;
    }
    return (fds[0].revents & POLLPRI) ? Result::Edge : Result::Timeout;
}

} // namespace portguard

using namespace portguard;

namespace {

using Seconds = duration<double>;

void writeGpioFile(const std::string &path, const char *text)
{
    UtilityFunctions::WriteStringToFile(path, text);
}

void sendToOwnQueue(PortGuardContext *ctx, const ZelMsgBase &msg)
{
    if (ctx->ownQueue)
        ctx->ownQueue->SendMsg(msg, 0);
}

} // namespace

PortGuardContext::PortGuardContext() : ownQueue(std::make_shared<IPC_MessageQueue>(kProcessName, true)) {}

PortGuardContext::~PortGuardContext()
{
    // The join comes first because the poll thread still uses this context and sends through
    // ownQueue.
    stopPollThread();
    ownQueue.reset();
}

void PortGuardContext::stopPollThread()
{
    // Does nothing without a running thread, so repeated calls are harmless. The thread sees the
    // flag only between waits, so the join can last about one poll timeout, 1000 ms.
    if (pollThread.joinable()) {
        stopRequested = true;
        pollThread.join();
    }
}

bool isGpioValueHigh(char *buffer, int fd)
{
    // A sysfs attribute has to be read again from offset 0 to give the current level; that read
    // also rearms POLLPRI for the next edge.
    if (lseek(fd, 0, SEEK_SET) < 0)
        return false;
    // Reads at most 63 bytes to leave room for the terminator in the caller's 64-byte buffer.
    ssize_t n = read(fd, buffer, 63);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    return n == 2 && buffer[0] == '1' && buffer[1] == '\n';
}

void usbPollThread(PortGuardContext *ctx, std::string directory)
{
    std::string path = directory + "value";
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Without the file the thread ends and sends nothing; Undocked can then still be left
        // through KAVRO_DOCKED.
        PGRD_LOG(LVL_ERR) << "Couldn't open GPIO for interrupt [" << path << "]";
        return;
    }
    EdgeSource edges(fd);
    char buffer[64];
    // The last level reported to the queue, not the last one read. Starting low makes each new
    // thread report a high line afresh.
    bool high = false;
    int count = 0;
    while (!ctx->stopRequested) {
        EdgeSource::Result r = edges.Wait(kPollTimeoutMs);
        if (r == EdgeSource::Result::Error) {
            PGRD_LOG(LVL_ERR) << "Error in poll " << strerror(errno);
            break;
        }
        if (r == EdgeSource::Result::Timeout) {
            if (!high)
                continue;
            PGRD_LOG(LVL_DBG) << "Poll timed out " << (high ? "high " : "low ") << " " << count;
            // Only rising edges are armed, so a fall has to be found by reading the level. While
            // high, timeouts one to four just count and the fifth reads, about every 5 s on a
            // quiet line.
            if (++count < kTimeoutsBeforeLevelRead)
                continue;
            count = 0;
            if (!isGpioValueHigh(buffer, fd)) {
                PGRD_LOG(LVL_INF) << "Sending negative";
                sendToOwnQueue(ctx, ZelMsgInt(DEVICE_CHANGE, 0));
                high = false;
            }
            continue;
        }
        // The read stands before the test of high so that it happens on every edge; skipping it
        // would leave the event pending and the next poll would return at once. Further edges
        // while high send nothing.
        if (isGpioValueHigh(buffer, fd) && !high) {
            PGRD_LOG(LVL_INF) << "Sending positive";
            sendToOwnQueue(ctx, ZelMsgInt(DEVICE_CHANGE, 1));
            high = true;
        }
    }
    close(fd);
}

void clearUsbErrors(PortGuardContext *)
{
    KavroBaseCommon::ClearErrorMsg(DockUsbError);
}

PortGuardAnswer configureGpioInterrupt(PortGuardContext *, PortGuardState, ZelMsgBase *)
{
    writeGpioFile(zel::RootPath(std::string(kGpioRoot) + "export"), kGpioNumber);
    return {MsgState::NotHandled, PortGuardState::Undocked};
}

Permission startPollingThread(PortGuardContext *ctx, PortGuardState)
{
    // Coming back from InterruptWatchdog, the old thread may still run, and assigning over a
    // joinable std::thread terminates the process. The flag is cleared only after this join, or
    // the old thread could miss its stop.
    ctx->stopPollThread();
    writeGpioFile(GpioDirectory() + "edge", "rising");
    clearUsbErrors(ctx);
    ctx->stopRequested = false;
    ctx->pollThread = std::thread(usbPollThread, ctx, GpioDirectory());
    return Permission::Allow;
}

Permission stopPollingThread(PortGuardContext *ctx, PortGuardState)
{
    writeGpioFile(GpioDirectory() + "edge", "none");
    ctx->stopPollThread();
    clearUsbErrors(ctx);
    return Permission::Allow;
}

PortGuardAnswer undockedStateHandler(PortGuardContext *, PortGuardState, ZelMsgBase *msg)
{
    switch (msg->type) {
    case DEVICE_CHANGE:
        if (ZelMsgPayloadInt(*msg, 0) == 1)
            return {MsgState::Handled, PortGuardState::InterruptWatchdog};
        return {MsgState::NotHandled, PortGuardState::NoChange};
    // The dock message can arrive with no edge seen first; the watchdog state is then skipped.
    case KAVRO_DOCKED:
        PGRD_LOG(LVL_WRN) << "Switching right from Undocked to Docked.  Missed interrupt?";
        return {MsgState::Handled, PortGuardState::Docked};
    case KAVRO_UNDOCKED:
        return {MsgState::Handled, PortGuardState::NoChange};
    default:
        return {MsgState::NotHandled, PortGuardState::NoChange};
    }
}

PortGuardAnswer interruptWatchdogState(PortGuardContext *ctx, PortGuardState, ZelMsgBase *msg)
{
    auto now = zel::GetClock().Now();
    double sinceStamp = duration_cast<Seconds>(now - ctx->workaroundStamp).count();
    double sinceStart = duration_cast<Seconds>(now - ctx->watchdogStart).count();
    MsgState consumed = MsgState::NotHandled;
    switch (msg->type) {
    case KAVRO_DOCKED:
        PGRD_LOG(LVL_INF) << "We took " << sinceStamp << " to receive a DOCK message (" << sinceStart << " total)";
        return {MsgState::Handled, PortGuardState::Docked};
    case DEVICE_CHANGE:
        if (ZelMsgPayloadInt(*msg, 0) == 0)
            return {MsgState::Handled, PortGuardState::Undocked};
        // A repeated high report is consumed but still goes on to the time check below, unlike the
        // cases that return.
        consumed = MsgState::Handled;
        break;
    case KAVRO_UNDOCKED:
        return {MsgState::Handled, PortGuardState::Undocked};
    default:
        break;
    }
    // Measured from entry or the last reload: 20.9 s does nothing, 21.1 s gives 21100 > 21000 and
    // runs the script.
    if (sinceStamp * 1000 > kWorkaroundMs) {
        PGRD_LOG(LVL_WRN) << "Took too long to switch.  Triggering workaround.";
        std::string output;
        if (Process::SpawnProcess({kReloadScript}, output) != 0)
            PGRD_LOG(LVL_ERR) << "Unable to spawn usb reload script [" << output << "]";
        // Restarts the wait even when the script failed, so reloads stay at least 21 s apart.
        // watchdogStart is left alone and keeps the total.
        ctx->workaroundStamp = now;
        // Tested only along with a reload: with one every 21 s or so, the eighth at about 168 s
        // sends no error and the ninth at about 189 s does.
        if (sinceStart > kErrorAfterSeconds)
            KavroBaseCommon::SendErrorMsg(DockUsbError);
    }
    return {consumed, PortGuardState::NoChange};
}

PortGuardAnswer dockedStateHandler(PortGuardContext *, PortGuardState, ZelMsgBase *msg)
{
    // The poll thread is stopped in this state, so the way back to Undocked is this message and
    // not the line.
    if (msg->type == KAVRO_UNDOCKED) {
        PGRD_LOG(LVL_INF) << "Transitioning back to undocked";
        return {MsgState::Handled, PortGuardState::Undocked};
    }
    return {MsgState::NotHandled, PortGuardState::NoChange};
}

PortGuardAnswer shutdownHandler(PortGuardContext *, PortGuardState, ZelMsgBase *msg)
{
    if (msg->type == SHUTTING_DOWN || msg->type == TERMINATE) {
        PGRD_LOG(LVL_INF) << "Switching to shutting down";
        return {MsgState::Handled, PortGuardState::ShuttingDown};
    }
    return {MsgState::NotHandled, PortGuardState::NoChange};
}

PortGuardAnswer logMsgHandler(PortGuardContext *, PortGuardState state, ZelMsgBase *msg)
{
    PGRD_LOG(LVL_ERR) << static_cast<int>(state) << " Didn't handle msg of type " << IpcMsgTypeToString(msg->type);
    return {MsgState::NotHandled, PortGuardState::NoChange};
}

void RegisterPortGuard(PortGuardMachine &m)
{
    using S = PortGuardState;
    m.AddHandler(S::Start, PortGuardMachine::FixedTransition(S::ConfigureGpio));
    m.AddHandler(S::ConfigureGpio, configureGpioInterrupt);
    m.SetEntryHandler(S::Undocked, startPollingThread);
    m.AddHandler(S::Undocked, undockedStateHandler);
    // Both times start equal on each entry; values left from an earlier docking would make the
    // first message trigger a reload at once.
    m.SetEntryHandler(S::InterruptWatchdog, [](PortGuardContext *ctx, S) {
        ctx->workaroundStamp = ctx->watchdogStart = zel::GetClock().Now();
        return Permission::Allow;
    });
    m.AddHandler(S::InterruptWatchdog, interruptWatchdogState);
    m.SetEntryHandler(S::Docked, stopPollingThread);
    m.AddHandler(S::Docked, dockedStateHandler);
    m.SetEntryHandler(S::ShuttingDown, [](PortGuardContext *, S) {
        writeGpioFile(zel::RootPath(std::string(kGpioRoot) + "unexport"), kGpioNumber);
        return Permission::Allow;
    });
    m.AddGlobalHandler(shutdownHandler);
    m.AddGlobalHandler(logMsgHandler);
}
