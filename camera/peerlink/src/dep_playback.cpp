// The companion-app manager's event playback and live streaming
// (dep_mgr.h): an event's stream bytes pushed over a TCP connection the
// camera opens to the phone, in chunks, with pause, resume and cancel.
#include "dcp/NameTables.h"
#include "dep_mgr.h"
#include "pl_log.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using dcp::RKDepEventContentStatus;
using MsgId = DepMgr::MsgId;

// The stream name and ".ts" are appended directly, so the trailing slash is needed. The joined
// path still goes through zel::RootPath before it is opened.
const char *const kRecordingDir = "/mnt/zel/";
const char *const kRefusedClosing = "Event playback refused: shutting down";

std::string dotted(uint32_t address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Connects fd to peer within timeoutMs without blocking longer; 0 or an
// errno value.
int connectBounded(int fd, const sockaddr_in &peer, int timeoutMs)
{
    // The original flags are kept so that the socket can be made blocking again for sendAll. After
    // a failed connect they are not restored; the caller closes the descriptor.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // On the process clock, so that the bound follows ZEL_TIME_SCALE.
            const auto deadline = zel::GetClock().Now() + std::chrono::milliseconds(timeoutMs);
            // The deadline is a fixed point in time, so polls repeated after a signal do not
            // extend the bound.
            pollfd p{fd, POLLOUT, 0};
            int n;
            do
                n = zel::GetClock().PollUntil(&p, 1, deadline);
            while (n < 0 && errno == EINTR);
            if (n == 0) {
                err = ETIMEDOUT;
            } else if (n < 0) {
                err = errno;
            } else {
                // Writable only means that the connect attempt has ended. SO_ERROR tells how: 0
                // for a connection, otherwise an error such as ECONNREFUSED.
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
    }
    if (err == 0 && fcntl(fd, F_SETFL, flags) < 0)
        err = errno;
    return err;
}

// Writes all n bytes to a socket, without a broken-pipe signal.
bool sendAll(int fd, const uint8_t *data, size_t n)
{
    // One send may take only part of the data: of 188000 bytes it may accept 65536, and the next
    // round starts there with 122464 left. With n at 0 nothing is sent and the result is true.
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ playback

void DepMgr::sendEventContent()
{
    if (!isConnected.load())
        return;
    // An element of another type is dropped without an answer, since there is no REID to report a
    // status for.
    auto *req = dynamic_cast<const dcp::RKDepGetEventContentElement *>(rxElement.get());
    if (!req)
        return;
    const std::string reid = req->reid;
    // Checked before transferMutex is taken, because a running transfer holds that lock until it
    // ends and the refusal would have to wait for it.
    if (isRecording.load()) {
        PL_ERROR("Could not transfer content while recording");
        sendEventContentStatus(RKDepEventContentStatus::Aborted, reid);
        return;
    }
    if (closing.load()) {
        PL_ERROR("%s", kRefusedClosing);
        sendEventContentStatus(RKDepEventContentStatus::Aborted, reid);
        return;
    }
    // Blocks while a transfer runs, since the thread keeps this lock for its whole run. The wait
    // below covers the gap in which a thread has been started but has not yet taken the lock.
    std::unique_lock<std::mutex> g(transferMutex);
    // One transfer thread at a time: a run started but not yet under way
    // ends first, with its own status.
    waitForTransferThread(g);
    // Checked again because the shutdown may have begun while this thread was waiting for the lock
    // or for the old run.
    if (closing.load()) {
        PL_ERROR("%s", kRefusedClosing);
        sendEventContentStatus(RKDepEventContentStatus::Aborted, reid);
        return;
    }
    // Gives up what a paused transfer still held. Even if this request is refused further down,
    // the earlier transfer can no longer be resumed.
    releaseEventContentResources();

    sockaddr_in phone{};
    phone.sin_family = AF_INET;
    phone.sin_addr.s_addr = req->target.address;
    // The port arrives in host order and is converted; the address above is already in network
    // order and is copied as it is.
    phone.sin_port = htons(req->target.port);
    const std::string addr = dotted(req->target.address);
    const int port = req->target.port;
    const uint64_t start = req->offset;
    PL_NOTICE("Requesting event content: reid: %s, startOffset: %llu, ipAddr, %s, port: %d", reid.c_str(),
              static_cast<unsigned long long>(start), addr.c_str(), port);

    auto abort = [&] { sendEventContentStatus(RKDepEventContentStatus::Aborted, reid); };
    if (!playbackEnabled.load()) {
        PL_ERROR("Event playback disabled");
        return abort();
    }
    if (!loadEventInfo(reid)) {
        PL_ERROR("Could not find event content for REID: %s", reid.c_str());
        return abort();
    }
    // An offset equal to totalLength passes here and is left to getEventOffset to accept or
    // refuse.
    if (start > totalLength) {
        PL_ERROR("Requested start offset: %d GT max offset: %d", static_cast<int>(start),
                 static_cast<int>(totalLength));
        return abort();
    }
    uint32_t index = 0;
    uint64_t offset = 0;
    if (!getEventOffset(start, index, offset)) {
        PL_ERROR("Could not get event file offset: %llu", static_cast<unsigned long long>(start));
        return abort();
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PL_ERROR("Cannot create TCP socket: errno: %s(%d)", strerror(errno), errno);
        return abort();
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        // Saved first, because close and the logging may change errno.
        int e = errno;
        close(fd);
        PL_ERROR("Cannot bind to socket: address: %s, port: %d, errno: %s(%d)", "0.0.0.0", 0, strerror(e), e);
        return abort();
    }
    // Bounded: the receive thread must not hang on a phone that is gone.
    int err = connectBounded(fd, phone, kConnectTimeoutMs);
    if (err != 0) {
        close(fd);
        PL_ERROR("Could not connect to remote TCP socket: address: %s, port: %d, errno: %s(%d)", addr.c_str(), port,
                 strerror(err), err);
        return abort();
    }
    try {
        // The buffer size is the chunk size of the run, so a later change of transferSize does not
        // affect a transfer already set up. The default of 703120 bytes is 3740 packets of
        // kPacketSize. Until the socket is stored below, failures must close fd themselves.
        transferBuffer.assign(transferSize.load(), 0);
    } catch (const std::exception &) {
        close(fd);
        PL_ERROR("Could not allocate event transfer message");
        return abort();
    }
    // From here releaseEventContentResources is responsible for the socket as well as the buffer:
    // it does nothing unless this flag is set.
    bufferHeld = true;
    transferSocket.store(fd);
    phoneAddr = phone;
    fileIndex = index;
    fileOffset = offset;
    absOffsetSent = start;
    // A copy, so that loading another event into the stream table does not change the files under
    // a running or paused transfer.
    transferStreams = streams;
    transferReid = reid;
    // The run's status is set here, before the thread can run: a cancel,
    // pause, recording start or docking that comes after the start changes
    // it, and the thread never overwrites it.
    contentStatus.store(RKDepEventContentStatus::Completed);
    transferActive.store(true);
    // Docking, a recording start or the shutdown while connecting: each
    // sets its own flag before it clears transferActive, so checked after
    // arming, a stop is seen here or by the run.
    const char *refused = !playbackEnabled.load() ? "Event playback disabled"
                          : isRecording.load()    ? "Could not transfer content while recording"
                          : closing.load()        ? kRefusedClosing
                                                  : nullptr;
    if (refused) {
        transferActive.store(false);
        releaseEventContentResources();
        PL_ERROR("%s", refused);
        return abort();
    }
    transferThreadAlive = true;
    // The new thread waits for transferMutex until this method returns, so it sees all the fields
    // set above.
    if (startDetachedThread(&DepMgr::transferThreadEntry, this) != 0) {
        // Taken back because no thread will clear it; otherwise the next waitForTransferThread
        // would never return.
        transferThreadAlive = false;
        transferActive.store(false);
        releaseEventContentResources();
        abort();
    }
}

void *DepMgr::transferThreadEntry(void *self)
{
    static_cast<DepMgr *>(self)->eventContentTransferThread();
    return nullptr;
}

// Holds transferMutex for the whole run. The status stays Completed if all files were sent,
// becomes Aborted on a file or socket error, and is otherwise the one stored by whoever cleared
// transferActive. All these ends pass through the code after the loop, which reports the status
// and wakes waiters.
void DepMgr::eventContentTransferThread()
{
    if (transferStartHook)
        transferStartHook();
    std::lock_guard<std::mutex> g(transferMutex);
    const std::string addr = dotted(phoneAddr.sin_addr.s_addr);
    const int port = ntohs(phoneAddr.sin_port);
    PL_NOTICE("DEP management event content transfer thread started");
    PL_NOTICE("startFile: %d, startOffset: %llu, endFile: %d, endOffset: %llu, ipAddr: %s, port: %d",
              static_cast<int>(fileIndex), static_cast<unsigned long long>(fileOffset),
              static_cast<int>(transferStreams.size()) - 1,
              static_cast<unsigned long long>(transferStreams.empty() ? 0 : transferStreams.back().relStopOffset),
              addr.c_str(), port);
    // Paired with MSG_ALLOW_ENCODE after the loop. The loop is left by break and not by return, so
    // that the second message is sent too.
    send_msg("lifecycled", MSG_DENY_ENCODE, nullptr, 0);
    uint64_t sincePause = 0;
    const int fd = transferSocket.load();
    while (transferActive.load() && fileIndex < transferStreams.size()) {
        const StreamInfo &s = transferStreams[fileIndex];
        const std::string path = std::string(kRecordingDir) + s.name + ".ts";
        FILE *f = fopen(zel::RootPath(path).c_str(), "rbe");
        if (!f) {
            PL_ERROR("Could not open stream file: %s", s.name.c_str());
            contentStatus.store(RKDepEventContentStatus::Aborted);
            break;
        }
        // Only the first file of a run can start part way in, after a start offset or a resume;
        // the offset is reset to 0 for each file after it.
        fseeko(f, static_cast<off_t>(fileOffset), SEEK_SET);
        PL_INFO("Sending content from file[%d]: %s, startOffset: %llu, endOffset: %llu", static_cast<int>(fileIndex),
                path.c_str(), static_cast<unsigned long long>(fileOffset),
                static_cast<unsigned long long>(s.relStopOffset));
        bool failed = false;
        // The stop flag is looked at between chunks, so a pause takes effect once the current
        // chunk has gone out.
        while (transferActive.load() && fileOffset < s.relStopOffset) {
            size_t n = transferBuffer.size();
            // Shortens the last chunk of a file. With a 703120-byte buffer and a relStopOffset of
            // 1000000, a file read from 0 goes out as 703120 and then 296880 bytes.
            if (s.relStopOffset - fileOffset < n)
                n = static_cast<size_t>(s.relStopOffset - fileOffset);
            // An n of 0 comes from an empty buffer and would otherwise loop without progress.
            // Reading one item of n bytes succeeds only if all n are there, so a file shorter than
            // the table says counts as a read error.
            if (n == 0 || fread(transferBuffer.data(), n, 1, f) != 1) {
                PL_ERROR("Could not read in file contents: size: %d", static_cast<int>(n));
                sendAlert("Error", "File read error");
                failed = true;
                break;
            }
            if (!sendAll(fd, transferBuffer.data(), n)) {
                PL_ERROR("Send data error to: %s, port: %d, errno: %s(%d)", addr.c_str(), port, strerror(errno),
                         errno);
                failed = true;
                break;
            }
            // Advanced only after the whole chunk was handed to the socket, so a resume continues
            // exactly behind the last chunk sent.
            fileOffset += n;
            absOffsetSent += n;
            sincePause += n;
            uint32_t rate = throttleRate.load();
            // throttleRate is a sleep in milliseconds, and 0 turns throttling off. sincePause
            // counts the bytes since the last sleep, across files. With a throttleSize of 7520,
            // chunks of 3760 bytes sleep after every second one, while larger chunks than 7520
            // sleep after each.
            if (rate != 0 && sincePause >= throttleSize.load()) {
                PL_DEBUG("Throttling at: %d bytes, rate: %d msec", static_cast<int>(sincePause),
                         static_cast<int>(rate));
                zel::GetClock().SleepFor(std::chrono::milliseconds(rate));
                sincePause = 0;
            }
        }
        fclose(f);
        if (failed) {
            transferActive.store(false);
            contentStatus.store(RKDepEventContentStatus::Aborted);
            break;
        }
        if (fileOffset < s.relStopOffset)
            break; // stopped inside this file: a resume recomputes the position
        fileOffset = 0;
        ++fileIndex;
    }
    transferActive.store(false);
    // Read once, so that the log, the report to the phone and the decision to keep the resources
    // agree even if another thread changes the status meanwhile.
    const RKDepEventContentStatus status = contentStatus.load();
    PL_NOTICE("DEP management event content transfer thread stopped, status: %s", dcp::GetCharString(status));
    send_msg("lifecycled", MSG_ALLOW_ENCODE, nullptr, 0);
    sendEventContentStatus(status, transferReid);
    // Only a paused transfer that was not ended by docking keeps its socket and buffer for
    // resumeEventContent.
    if (status != RKDepEventContentStatus::Paused || discardHeld.load())
        releaseEventContentResources();
    else
        PL_NOTICE("Event playback paused at absolute offset: %llu", static_cast<unsigned long long>(absOffsetSent));
    // Last: whoever waits for the thread may go on once the lock is free.
    transferThreadAlive = false;
    transferEnded.notify_all();
}

// The wait gives up transferMutex, which the thread needs in order to run and finish, and holds it
// again on return. The caller can then change the transfer fields with no run in progress.
void DepMgr::waitForTransferThread(std::unique_lock<std::mutex> &transfer)
{
    if (!transferThreadAlive)
        return;
    PL_NOTICE("Waiting for the event content transfer thread to end");
    transferEnded.wait(transfer, [this] { return !transferThreadAlive; });
}

// Does not take transferMutex, which the run holds until it ends; waiting for it here would
// prevent the stop. With no transfer active the status is left alone, so a Paused one stays as it
// is.
void DepMgr::stopRunningTransfer(RKDepEventContentStatus status)
{
    std::lock_guard<std::mutex> s(socketLock);
    if (!transferActive.load())
        return;
    // The status first: a run that sees transferActive cleared reads it.
    contentStatus.store(status);
    transferActive.store(false);
    int fd = transferSocket.load();
    // Only shut, not closed: the descriptor stays with the transfer until
    // releaseEventContentResources closes it.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void DepMgr::pauseEventContent()
{
    if (!isConnected.load())
        return;
    // Stored before the flag is cleared, because the thread reads the status after it sees the
    // flag. The socket stays open for the resume, and the thread itself reports Paused to the
    // phone.
    contentStatus.store(RKDepEventContentStatus::Paused);
    transferActive.store(false);
}

void DepMgr::resumeEventContent()
{
    if (!isConnected.load())
        return;
    std::unique_lock<std::mutex> g(transferMutex);
    // A pause that came before its run got under way: that run ends first
    // (Paused), then this one goes on from where it stopped.
    waitForTransferThread(g);
    // Without a paused transfer and its resources there is nothing to continue, and the request
    // ends without an answer.
    if (contentStatus.load() != RKDepEventContentStatus::Paused || !bufferHeld)
        return;
    if (discardHeld.load() || closing.load()) {
        // Docked since the pause, or shutting down: the paused transfer is over.
        releaseEventContentResources();
        return;
    }
    PL_INFO("Event playback resumed at absolute offset: %llu", static_cast<unsigned long long>(absOffsetSent));
    for (size_t i = 0; i < transferStreams.size(); ++i) {
        const auto &s = transferStreams[i];
        // The stop offset is exclusive, so a position on a boundary belongs to the next file. For
        // a file covering 1000 to 5000 with a relStartOffset of 200, a position of 1500 gives a
        // fileOffset of 700.
        if (s.absStartOffset <= absOffsetSent && absOffsetSent < s.absStopOffset) {
            fileIndex = static_cast<uint32_t>(i);
            fileOffset = absOffsetSent - s.absStartOffset + s.relStartOffset;
            break;
        }
    }
    // Paused after the last byte: the index is put past the table, so the run sends no data and
    // reports Completed. An empty table ends the same way.
    if (absOffsetSent >= (transferStreams.empty() ? 0 : transferStreams.back().absStopOffset)) {
        fileIndex = static_cast<uint32_t>(transferStreams.size());
        fileOffset = 0;
    }
    // As at the start: the status before the thread can run.
    contentStatus.store(RKDepEventContentStatus::Completed);
    transferActive.store(true);
    if (!playbackEnabled.load()) {
        // Docked: over as well.
        transferActive.store(false);
        releaseEventContentResources();
        return;
    }
    if (isRecording.load()) {
        // A recording start since the check above: as for a paused transfer,
        // the status says so and nothing runs.
        transferActive.store(false);
        // With this status a further resume returns early. The buffer and socket stay held until a
        // release, such as the one at the next content request.
        contentStatus.store(RKDepEventContentStatus::Aborted);
        return;
    }
    transferThreadAlive = true;
    if (startDetachedThread(&DepMgr::transferThreadEntry, this) != 0) {
        // Still paused, unless a recording start or docking came meanwhile.
        transferThreadAlive = false;
        transferActive.store(false);
        auto running = RKDepEventContentStatus::Completed;
        // Replaces the status only if it is still the Completed stored above, so a status set by
        // another thread in between is kept.
        contentStatus.compare_exchange_strong(running, RKDepEventContentStatus::Paused);
    }
}

void DepMgr::cancelEventContent()
{
    if (!isConnected.load())
        return;
    // A running thread sees the cleared flag after its chunk, reports Canceled and releases the
    // resources. For a paused transfer the new status makes a later resume return early.
    contentStatus.store(RKDepEventContentStatus::Canceled);
    transferActive.store(false);
    PL_INFO("Event playback canceled");
}

void DepMgr::releaseEventContentResources()
{
    // Cleared even when nothing is held, so that an earlier docking does not keep the next
    // transfer from being paused and resumed.
    discardHeld.store(false);
    if (!bufferHeld)
        return;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity
    // allocated.
    std::vector<uint8_t>().swap(transferBuffer);
    {
        std::lock_guard<std::mutex> s(socketLock);
        // Taking the descriptor out under socketLock means stopRunningTransfer finds either an
        // open socket or -1.
        int fd = transferSocket.exchange(-1);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
    bufferHeld = false;
}

// ------------------------------------------------------------ live streaming

void DepMgr::sendLiveStreamingStarted()
{
    if (!isConnected.load())
        return;
    auto *target = dynamic_cast<const dcp::IpAddrPortElement *>(rxElement.get());
    if (!target)
        return;
    // Sent before the start message, so a stream to an earlier target is asked to end first.
    send_msg("mediacore", MSG_STOP_LIVE_STREAMING, nullptr, 0);
    const std::string addr = dotted(target->address);
    PL_INFO("StreamInfo: ipAddr: %s, port: %d", addr.c_str(), static_cast<int>(target->port));
    // Zeroed because the whole struct is sent as raw bytes, including those behind the end of the
    // address text.
    liveStreamTarget_t t{};
    snprintf(t.address, sizeof t.address, "%s", addr.c_str());
    t.port = target->port;
    t.enable = 1;
    send_msg("mediacore", MSG_START_LIVE_STREAMING, &t, sizeof t);
    // A new element is needed because sendIpAddr takes ownership, while the request still belongs
    // to rxElement. The phone gets back the address and port it asked for, without waiting for an
    // outcome from mediacore.
    auto answer = std::make_unique<dcp::IpAddrPortElement>();
    answer->address = target->address;
    answer->port = target->port;
    sendIpAddr(MsgId::LiveStreamingStarted, std::move(answer));
}

void DepMgr::sendLiveStreamingStopped(ReportStatus status)
{
    if (!isConnected.load())
        return;
    // No reply is awaited: the phone is sent the caller's status right after the stop request goes
    // out.
    send_msg("mediacore", MSG_STOP_LIVE_STREAMING, nullptr, 0);
    sendReportStatus(MsgId::LiveStreamingStopped, status);
}
