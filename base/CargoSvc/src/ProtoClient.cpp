// Upload protocol client; see ProtoClient.h.
#include "uploadproto/ProtoClient.h"

#include "zelsys/clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// Runs the client side of the upload protocol over a socket. connect opens the socket and creates
// a session, installCallbacks ties it to the registered interfaces, and executeSingle reads at
// most one message, passes it to the session and writes the reply; execute repeats that until it
// fails, completes or disconnects. The static callbacks find their ProtoClientImpl through the
// user pointer and return most strings as heap copies, null for an empty one. A file upload runs
// on its own thread and reports into the session, so connect and the destructor wait for it before
// they drop the session.
char *HeapCopy(const std::string &s)
{
    return s.empty() ? nullptr : strdup(s.c_str());
}

// The text of a failed read result.
const char *ReadErrorText(int result, int err, std::string &scratch)
{
    // The numbers are readSocketMsg's results. For 2 the returned pointer leads into scratch, so
    // the caller has to keep scratch alive while it uses the text.
    switch (result) {
    case 3: return "Unable to decode 7bit encoded message length";
    case 4: return "Socket buffer size was insufficient for the message";
    case 2: scratch = "Socket error [" + std::to_string(err) + "]"; return scratch.c_str();
    default: return "Unknown error";
    }
}

} // namespace

// --- ProtoClientSocket ---

ProtoClientSocket::ProtoClientSocket(const std::string &address, int port) : address_(address), port_(port) {}

ProtoClientSocket::~ProtoClientSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

bool ProtoClientSocket::open()
{
    // Closing first lets open be called again without leaking the earlier descriptor.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    fd_ = open_client_socket(address_.c_str(), port_);
    return fd_ >= 0;
}

// Throws away the rest of a message that was too large. True means the stream stands at the next
// frame; false leaves the reason in errno, where EAGAIN means that more may still come.
bool ProtoClientSocket::discardSkipped(std::vector<char> &buf)
{
    zel::Clock &clock = zel::GetClock();
    while (skip_ > 0) {
        // Never asks for more than the rest of the skipped message: with 100 bytes left and a
        // larger buffer it asks for 100, so the next frame stays in the socket.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(skip_, buf.size()));
        ssize_t r = recv(fd_, buf.data(), want, MSG_DONTWAIT);
        if (r > 0) {
            skip_ -= static_cast<uint64_t>(r);
            // The stall time restarts with each piece received, so the limit applies to silence
            // and not to the whole message.
            skipMoved_ = clock.Now();
            continue;
        }
        if (r == 0) {
            // An orderly close does not set errno. A leftover EAGAIN would make executeSingle take
            // the closed connection for a quiet one.
            errno = ECONNRESET;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                   clock.Now() - skipMoved_ >= std::chrono::milliseconds(kFrameStallMs)) {
            // the rest of the body is not coming: a stalled frame, as in read_socket
            errno = ETIMEDOUT;
        }
        return false;
    }
    return true;
}

// Returns 0 for a message, 1 for a read of no bytes, 2 for a socket error with errno set, 3 for an
// undecodable length, 4 for a message larger than the buffer and 5 for other failures.
int ProtoClientSocket::readSocketMsg(std::vector<char> &buf)
{
    // Opens up the full reserved storage for the read; the size is cut back to the message below.
    // The capacity is therefore the limit for one message.
    buf.resize(buf.capacity());
    // The next frame begins only after the rest of the one skipped.
    if (skip_ > 0 && !discardSkipped(buf))
        return 2;
    uint64_t body = 0;
    ssize_t n = read_socket(fd_, buf.data(), buf.size(), &body);
    switch (n) {
    case -3:
        // The size of the body is remembered so that this call and later ones can drop it, which
        // keeps the connection usable after an oversized message.
        skip_ = body;
        skipMoved_ = zel::GetClock().Now();
        discardSkipped(buf); // the rest, if any, in the next reads
        return 4;
    case -2: return 3;
    case -1: return 2;
    default: break;
    }
    if (n < 0)
        return 5;
    buf.resize(static_cast<size_t>(n));
    return n == 0 ? 1 : 0;
}

ssize_t ProtoClientSocket::writeSocketMsg(const char *text)
{
    return write_socket(fd_, text);
}

// --- ProtoClientImpl ---

ProtoClientImpl::ProtoClientImpl()
{
    // Sets the capacity that readSocketMsg later reads into.
    receiveBuffer.reserve(kReceiveBufferSize);
}

ProtoClientImpl::~ProtoClientImpl()
{
    waitUpload();
}

void ProtoClientImpl::waitUpload()
{
    // Before the first upload the future is not valid, and waiting on it would be undefined.
    // Waiting leaves it valid, so this can be called repeatedly.
    if (upload.valid())
        upload.wait();
}

void ProtoClientImpl::installCallbacks()
{
    // Interfaces may be registered before there is a session; connect calls this again once it has
    // created one.
    if (!session)
        return;
    client_callbacks &cb = session->cb;
    cb.baseUser = this;
    cb.log = proto_log;
    cb.update_software = update_sw;
    cb.update_config = update_cfg;
    cb.update_date_time = update_date_time;
    cb.dvrUser = this;
    cb.cleanup = cleanup;
    cb.event_id = get_event_id;
    cb.event_xml = get_event_xml;
    cb.file_upload = file_upload;
    cb.event_delete = event_delete;
}

void ProtoClientImpl::proto_log(void *user, Error_t code, const char *text, const char *detail)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    if (!impl->base)
        return;
    // A null text gives an empty line, and the detail is added only behind a text.
    std::string line = text ? text : "";
    if (text && detail)
        line += std::string(" ") + detail;
    impl->base->log(code, line);
}

char *ProtoClientImpl::update_sw(void *user, const char *path, const char *file)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    return impl->base ? HeapCopy(impl->base->updateSoftware(path, file)) : nullptr;
}

char *ProtoClientImpl::update_cfg(void *user, const char *message)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    return impl->base ? HeapCopy(impl->base->updateConfig(message)) : nullptr;
}

void ProtoClientImpl::update_date_time(void *user, const char *time)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    if (impl->base)
        impl->base->updateDateTime(time);
}

void ProtoClientImpl::cleanup(void *) {}

const char *ProtoClientImpl::get_event_id(void *user, int index)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    // The session gets a plain pointer here, so the string is kept in the object. The next call
    // overwrites it.
    impl->lastEventId = impl->dvr ? impl->dvr->getEventIdByIndex(index) : std::string();
    return impl->lastEventId.empty() ? nullptr : impl->lastEventId.c_str();
}

char *ProtoClientImpl::get_event_xml(void *user, const char *reid)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    return impl->dvr ? HeapCopy(impl->dvr->getEventXmlById(reid)) : nullptr;
}

// Starts the upload on another thread and returns; done is called when it ends, with the byte
// count or an error.
void ProtoClientImpl::file_upload(void *user, ProtoVersion_t serverVersion, const char *file, const char *path,
                                  upload_done_fn done, void *arg)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    // The task holds its own reference, so the interface lives until the upload has ended.
    std::shared_ptr<ProtoClientDvrInterface> dvr = impl->dvr;
    // Copies, because the task may still run after the caller's pointers have gone.
    std::string f = file ? file : "", p = path ? path : "";
    auto task = [dvr, serverVersion, f, p, done, arg] {
        // A negative count is a negated Error_t, which the task turns back before reporting. Zero
        // bytes count as a transfer error.
        int64_t n = dvr ? dvr->uploadFile(serverVersion, f, p) : -static_cast<int64_t>(ERROR_FILE_FAILURE);
        if (n > 0)
            done(ERROR_NONE, n, arg);
        else if (n == 0)
            done(ERROR_TRANSFER_ERR, 0, arg);
        else
            done(static_cast<Error_t>(-n), 0, arg);
    };
    // The previous task has reported already; replacing its future waits
    // for its thread to end.
    impl->waitUpload();
    // async throws when no thread can be started. The error is then reported from here, so the
    // session still gets its answer.
    try {
        impl->upload = std::async(std::launch::async, task);
    } catch (const std::system_error &) {
        done(ERROR_TRANSFER_ERR, 0, arg);
    }
}

void *ProtoClientImpl::event_delete(void *user, const char *reid)
{
    auto *impl = static_cast<ProtoClientImpl *>(user);
    // An empty answer from deleteEvent counts as a failure and gives null. On success impl serves
    // as the non-null result.
    if (!impl->dvr || impl->dvr->deleteEvent(reid).empty())
        return nullptr;
    return impl;
}

// --- ProtoClient ---

ProtoClient::ProtoClient(ProtoVersion_t version, int deviceType, const std::string &configVersion,
                         const std::string &softwareVersion, const std::string &dvr, const std::string &uid,
                         const std::string &source, bool availableForCheckout)
    : version_(version), configVersion_(configVersion), softwareVersion_(softwareVersion), dvr_(dvr), uid_(uid),
      source_(source), deviceType_(deviceType), impl_(std::make_shared<ProtoClientImpl>())
{
    // The identity lives in impl_ because connect passes its address to the session. The server
    // field is filled there, once the address is known.
    client_identity &id = impl_->identity;
    id.version = version;
    id.deviceType = deviceType;
    id.availableForCheckout = availableForCheckout ? 1 : 0;
    proto_copy(id.uid, sizeof id.uid, uid.c_str());
    proto_copy(id.configVersion, sizeof id.configVersion, configVersion.c_str());
    proto_copy(id.softwareVersion, sizeof id.softwareVersion, softwareVersion.c_str());
    proto_copy(id.dvr, sizeof id.dvr, dvr.c_str());
    proto_copy(id.source, sizeof id.source, source.c_str());
}

ProtoClient::~ProtoClient()
{
    // The wait comes first because a running upload still reports into the session that the next
    // line releases.
    impl_->waitUpload();
    impl_->session.reset();
    socket_.reset();
}

bool ProtoClient::connect(const std::string &address, int port)
{
    socket_ = std::make_shared<ProtoClientSocket>(address, port);
    connected_ = socket_->open();
    if (!connected_)
        return false;
    // A running upload reports into the old session: let it finish first.
    impl_->waitUpload();
    // Has to be set before the session is created from this identity.
    proto_copy(impl_->identity.server, sizeof impl_->identity.server, address.c_str());
    impl_->session = std::shared_ptr<client_session>(create_client_session(&impl_->identity), remove_client_session);
    // Picks up interfaces registered before the connection was made.
    if (impl_->base || impl_->dvr)
        impl_->installCallbacks();
    return true;
}

void ProtoClient::registerBaseCallbacks(std::shared_ptr<ProtoClientBaseInterface> base)
{
    impl_->base = std::move(base);
    impl_->installCallbacks();
}

void ProtoClient::registerDvrCallbacks(std::shared_ptr<ProtoClientDvrInterface> dvr)
{
    // Lets an upload that uses the old interface finish before the new one takes its place.
    impl_->waitUpload();
    impl_->dvr = std::move(dvr);
    impl_->installCallbacks();
}

// The update methods below each pass a function that sets just their own fields and leaves the
// rest of the status alone.
void ProtoClient::setStatus(const std::function<void(client_status &)> &fn)
{
    client_session_set_status(impl_->session.get(), fn);
}

void ProtoClient::updateBatteryStatus(int chargedState, int batChargePct)
{
    setStatus([&](client_status &s) {
        s.chargedState = chargedState;
        s.batChargePct = batChargePct;
    });
}

void ProtoClient::updateFreeStoragePercent(int freeStoragePct)
{
    setStatus([&](client_status &s) { s.freeStoragePct = freeStoragePct; });
}

void ProtoClient::updateEventTransferStatus(int eventsTransferred, int eventsTotal)
{
    setStatus([&](client_status &s) {
        s.eventsTransferred = eventsTransferred;
        s.eventsTotal = eventsTotal;
    });
}

void ProtoClient::updateBytesTransferStatus(int64_t bytesTransferred, int64_t bytesTotal)
{
    setStatus([&](client_status &s) {
        s.bytesTransferred = bytesTransferred;
        s.bytesTotal = bytesTotal;
    });
}

void ProtoClient::updateAssortedStatus(int deviceType, int slotId, const std::string &roomId,
                                       const std::string &stationId)
{
    setStatus([&](client_status &s) {
        s.deviceType = deviceType;
        s.slotId = slotId;
        proto_copy(s.roomId, sizeof s.roomId, roomId.c_str());
        proto_copy(s.stationId, sizeof s.stationId, stationId.c_str());
    });
}

ProtoState_t ProtoClient::sessionState() const
{
    // Reports INIT until connect has created a session.
    return impl_->session ? impl_->session->state : INIT;
}

int ProtoClient::executeSingle()
{
    client_session *s = impl_->session.get();
    if (!connected_ || !socket_ || !s)
        return Disconnected;

    std::vector<char> &buf = impl_->receiveBuffer;
    // clear keeps the capacity, which readSocketMsg needs for its buffer.
    buf.clear();
    int read = socket_->readSocketMsg(buf);
    // Saved at once, since the protocol step and the logging below may change errno.
    int err = errno;

    char *out;
    bool readFailed = false;
    if (read == 0) {
        out = client_execute_protocol(s, buf.data(), buf.size());
    } else {
        // The session also runs without a message, so it can produce output of its own accord.
        out = client_execute_protocol(s, nullptr, 0);
        // No bytes, or a read that would have blocked, is normal waiting and is not logged.
        bool quiet = read == 1 || (read == 2 && (err == EAGAIN || err == EWOULDBLOCK));
        if (!quiet) {
            std::string scratch;
            ProtoClientImpl::proto_log(impl_.get(), ERROR_TRANSMISSION_ERR, ReadErrorText(read, err, scratch),
                                       nullptr);
            // A socket error ends the connection. After a bad length or an oversized message it
            // stays open, and the step fails only if the session has nothing to send.
            if (read == 2) {
                free(out);
                connected_ = false;
                return Disconnected;
            }
            readFailed = true;
        }
    }

    bool wrote = false;
    // The session's output belongs to this method, so each path frees it. Null or an empty string
    // means there is nothing to send.
    if (out && *out) {
        ssize_t w = socket_->writeSocketMsg(out);
        free(out);
        if (w < 0) {
            ProtoClientImpl::proto_log(impl_.get(), ERROR_TRANSMISSION_ERR, "Socket failed to write", nullptr);
            connected_ = false;
            return Disconnected;
        }
        wrote = true;
    } else {
        free(out);
        if (readFailed)
            return Failed;
    }

    // Checked after the write, so a reply that goes with an error is still sent.
    if (s->error != ERROR_NONE)
        return Failed;
    if (s->done)
        return Complete;
    // Idle is left for a read that would have blocked with nothing written.
    return read == 0 || read == 1 || wrote ? Progressed : Idle;
}

int ProtoClient::execute(unsigned int pauseMs)
{
    if (!connected_)
        return Disconnected;
    for (;;) {
        int r = executeSingle();
        // A dead connection stays dead: end the loop instead of spinning.
        if (r == Failed || r == Complete || r == Disconnected)
            return r;
        // Only an idle step pauses; after progress the next message is read at once. A pause of 0
        // polls without sleeping.
        if (r == Idle && pauseMs)
            zel::GetClock().SleepFor(std::chrono::milliseconds(pauseMs));
    }
}
