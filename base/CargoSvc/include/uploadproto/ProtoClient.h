// The client through which the upload manager runs one upload session: the
// TCP connection, the session, the identity presented for the docked camera
// and the receive buffer; it turns the session's callbacks into calls on
// the two interfaces the owner implements.
//
// Use: construct, connect, register both interfaces, set the status values,
// then executeSingle or execute until Failed, Disconnected or Complete.
// Each file upload runs as an asynchronous task on its own thread; it
// touches only the session's upload result and byte count and the
// recording-side interface. The status setters may run on another thread
// than the one driving the session. Destroying the client (or connecting
// again) first waits for a running upload.
#ifndef UPLOADPROTO_PROTOCLIENT_H
#define UPLOADPROTO_PROTOCLIENT_H

#include "uploadproto/ClientSession.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

// Result of executeSingle and execute.
enum ProtoClientResult : int {
    Idle = 0,         // nothing was waiting and nothing was sent
    Progressed = 1,   // a message was processed or an answer sent
    Failed = 2,       // the session's error is set, or a frame could not be taken
    Disconnected = 3, // not connected, the connection failed or was closed
    Complete = 4,     // the session is done without error
};

constexpr size_t kReceiveBufferSize = 131072;

// The base side (software, configuration, time, log).
class ProtoClientBaseInterface {
public:
    virtual ~ProtoClientBaseInterface() = default;
    virtual void log(Error_t code, const std::string &text) = 0;
    // The new version text, empty when the update is rejected.
    virtual std::string updateSoftware(const std::string &path, const std::string &file) = 0;
    // The configuration version text, empty when not supported.
    virtual std::string updateConfig(const std::string &message) = 0;
    virtual void updateDateTime(const std::string &time) = 0;
};

// The recording side (the docked camera's events and files).
class ProtoClientDvrInterface {
public:
    virtual ~ProtoClientDvrInterface() = default;
    virtual void destroySession() = 0;
    // The REID at index, empty past the end.
    virtual std::string getEventIdByIndex(int index) = 0;
    // The event's description document, empty when unknown.
    virtual std::string getEventXmlById(const std::string &reid) = 0;
    // Bytes sent (> 0), 0 for a failed transfer, or -Error_t. Runs on the
    // upload thread.
    virtual int64_t uploadFile(ProtoVersion_t serverVersion, const std::string &file, const std::string &path) = 0;
    // The REID when the event was deleted, empty when unknown.
    virtual std::string deleteEvent(const std::string &reid) = 0;
};

// The connection: server address, port and descriptor (-1 when none).
class ProtoClientSocket {
public:
    ProtoClientSocket(const std::string &address, int port);
    ~ProtoClientSocket();
    ProtoClientSocket(const ProtoClientSocket &) = delete;
    ProtoClientSocket &operator=(const ProtoClientSocket &) = delete;

    bool open();
    // Reads one frame into buf (resized to its body): 0 a frame, 1 an empty
    // frame, 2 read error or nothing waiting, 3 bad length, 4 too large.
    // The body of a frame too large is discarded, as much of it as has
    // arrived at once and the rest by the next reads, before they look for
    // the next frame (until then they find nothing waiting). A discard that
    // moves no byte for kFrameStallMs on the clock seam is a read error
    // (2, errno ETIMEDOUT), like a frame that stalls in read_socket.
    int readSocketMsg(std::vector<char> &buf);
    // write_socket of text on the descriptor.
    ssize_t writeSocketMsg(const char *text);
    int fd() const { return fd_; }

private:
    // Discards what has arrived of the body being skipped, into buf: true
    // when none of it is left; false with errno EAGAIN (more to come),
    // ETIMEDOUT (nothing came for kFrameStallMs) or that of the failed read
    // (ECONNRESET when the server closed).
    bool discardSkipped(std::vector<char> &buf);

    std::string address_;
    int port_;
    int fd_ = -1;
    uint64_t skip_ = 0; // body bytes of a frame too large still to discard
    std::chrono::steady_clock::time_point skipMoved_; // the skip's start or last progress
};

// The user side of every session callback.
class ProtoClientImpl {
public:
    ProtoClientImpl();
    ~ProtoClientImpl();

    // Waits for a running upload task.
    void waitUpload();
    // The callback table for the current session.
    void installCallbacks();

    static void proto_log(void *user, Error_t code, const char *text, const char *detail);
    static char *update_sw(void *user, const char *path, const char *file);
    static char *update_cfg(void *user, const char *message);
    static void update_date_time(void *user, const char *time);
    static void cleanup(void *user);
    static const char *get_event_id(void *user, int index);
    static char *get_event_xml(void *user, const char *reid);
    static void file_upload(void *user, ProtoVersion_t serverVersion, const char *file, const char *path,
                            upload_done_fn done, void *arg);
    static void *event_delete(void *user, const char *reid);

    std::future<void> upload;
    client_identity identity{};
    std::shared_ptr<client_session> session;
    std::vector<char> receiveBuffer;
    std::string lastEventId;
    std::shared_ptr<ProtoClientBaseInterface> base;
    std::shared_ptr<ProtoClientDvrInterface> dvr;
};

class ProtoClient {
public:
    ProtoClient(ProtoVersion_t version, int deviceType, const std::string &configVersion,
                const std::string &softwareVersion, const std::string &dvr, const std::string &uid,
                const std::string &source, bool availableForCheckout);
    ~ProtoClient();
    ProtoClient(const ProtoClient &) = delete;
    ProtoClient &operator=(const ProtoClient &) = delete;

    // Opens a new connection; on success starts a fresh session.
    bool connect(const std::string &address, int port);
    void registerBaseCallbacks(std::shared_ptr<ProtoClientBaseInterface> base);
    void registerDvrCallbacks(std::shared_ptr<ProtoClientDvrInterface> dvr);

    void updateBatteryStatus(int chargedState, int batChargePct);
    void updateFreeStoragePercent(int freeStoragePct);
    void updateEventTransferStatus(int eventsTransferred, int eventsTotal);
    void updateBytesTransferStatus(int64_t bytesTransferred, int64_t bytesTotal);
    void updateAssortedStatus(int deviceType, int slotId, const std::string &roomId, const std::string &stationId);

    // One step: read at most one frame, run the session, write its answer.
    int executeSingle();
    // Steps until Failed, Disconnected or Complete; sleeps pauseMs on the
    // clock seam after a step that did nothing.
    int execute(unsigned int pauseMs);

    bool isConnected() const { return connected_; }
    ProtoVersion_t version() const { return version_; }
    int32_t deviceType() const { return deviceType_; }
    // The current session's state (INIT before the first connect).
    ProtoState_t sessionState() const;

private:
    void setStatus(const std::function<void(client_status &)> &fn);

    ProtoVersion_t version_;
    std::string configVersion_, softwareVersion_, dvr_, uid_, source_;
    int32_t deviceType_;
    bool connected_ = false;
    std::shared_ptr<ProtoClientSocket> socket_;
    std::shared_ptr<ProtoClientImpl> impl_;
};

#endif
