// The upload manager's state and the orchestration of a docked camera's
// upload: the camera's charge and storage status, the upload-server
// settings, the mount handshake with DockLinkSvc, one upload session at a
// time run step by step on a worker thread, server switching and retries,
// progress to PeerBroker and upload state to DockLinkSvc, StationSvc and
// PeerBroker.
//
// Threads: the daemon's main thread calls the message operations and
// executeUploadStateMachine, which only polls the running step's future;
// each step runs on a thread of its own (at most one at a time) and the
// client's file transfers on theirs. One recursive mutex guards the shared
// members; it is never held across a network wait. A step adopts what it
// found (server state, messages out, the client) only under that mutex and
// only while its dock lasts: an undock while it runs leaves it nothing to
// adopt and has its client dropped when it returns. The progress record's
// fields have a leaf mutex of their own, which the transfers take to write
// them. The client is always destroyed off the main thread (destroying it
// waits for a running transfer).
#ifndef CARGOSVC_CARGOSVCCONTEXT_H
#define CARGOSVC_CARGOSVCCONTEXT_H

#include "basecommon/KavroBaseIpc.h"
#include "cargosvc/DockedKavroUpload.h"
#include "cargosvc/ServerConfigManager.h"
#include "uploadproto/ProtoClient.h"
#include "zellib/IPC_MessageQueue.h"
#include "zelsys/clock.h"

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

enum class KavroMountState : int32_t { NotMounted = 0, Mounted = 1, MountedReadWrite = 2 };

// What the camera's response file tells of it.
struct KavroResponses {
    int deviceType = 0;
    std::string configVersion, softwareVersion, dvr, uid, source;
};

class CargoSvcContext : public DockedUploadContext {
public:
    enum class UpdateIp { RecordOnly = 0, Announce = 1 };

    static constexpr int kRetryDelaySeconds = 30;
    static constexpr int kMaxProtocolErrors = 10;

    CargoSvcContext();
    ~CargoSvcContext() override;
    CargoSvcContext(const CargoSvcContext &) = delete;
    CargoSvcContext &operator=(const CargoSvcContext &) = delete;

    void setIsDocked(bool docked);
    bool isCheckoutAvailable() const;
    void setCheckoutAvailable(bool available);

    void updateChargeState(KavroChargeState state);
    void updateChargePercent(int percent);
    void updateStoragePercent(int percent);
    bool isKavroStatusValid() const;
    void updateClientBatteryStatus();

    void addServerIpAddress(const std::string &address);
    void addServerIpAddressSecondary(const std::string &address);
    void addServerHostName(const std::string &name);
    void addServerHostNameSecondary(const std::string &name);
    void setServerEncryptionMode(ServerEncryptionMode mode);

    void setKavroMounted(KavroMountState state);
    KavroMountState mountState() const;
    void requestKavroMount();
    bool ensureCorrectKavroMountState();

    // Main thread: collects the last step and starts the next one.
    void executeUploadStateMachine();
    // Worker thread.
    bool executeUploadStateMachineImpl();
    bool beginUploadProtocol();
    bool executeUploadProtocol();

    bool uploadProtocolActive() const;
    void markSessionComplete(bool complete);
    void shutdownUploadClient();
    void resetUploadClient();
    void undockedCleanup();
    void setUploadError();

    // DockedUploadContext: from a step's exchange; each does nothing once
    // that step's dock is over or its client is to be dropped.
    bool markReidAcked(const std::string &reid) override;
    void updateCompletedByteCount(int64_t done, int64_t total) override;
    void sendKavroMfdMessage(const std::string &reid) override;
    void sendKavroCriticalDone() override;
    int sessionResult() const override;
    std::mutex &progressLock() override { return progressLock_; }

    void updateConnectedServerIp(const std::string &address, UpdateIp mode);
    void updateUploadProgress();
    void sendServerAvailable();
    void sendServerUnavailable();

    // The last msg of the camera's response file; false (logged) when the
    // file is unreadable, not XML or holds no msg.
    static bool parseKavroResponsesXml(const std::string &path, KavroResponses &out);

    // Test seams.
    // Runs on each step's thread as its last action, after the step has
    // handed back the client (or kept it).
    void setStepEndHook(std::function<void()> hook);
    // Runs on a step's thread just before each exchange of its connected
    // client, once the step's checks have passed.
    void setExchangeHook(std::function<void()> hook);
    // Installs a progress record as a session's begin does.
    void adoptProgressRecord(std::shared_ptr<KavroUploadProgress> record);

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    // The step's thread: the step, then the end of the step under the lock
    // (a client whose drop was asked for is dropped).
    bool runStep();
    // Lock held: the running step's dock is over, or its client is to be
    // dropped; the step adopts nothing more.
    bool stepCancelled() const;
    // Lock held: takes the client away (and the request to drop it).
    std::shared_ptr<ProtoClient> takeClient();
    void send(const std::shared_ptr<IPC_MessageQueue> &queue, const ZelMsgBase &msg);
    void sendUploadInProgress(int uploading, int completed);
    void sendMountRequest(int value);
    // Hands the client to a thread of its own to be destroyed there.
    void dropClientOffThread();
    // Replaces the progress record by an all-zero one.
    void clearProgress();

    mutable std::recursive_mutex lock_;

    std::shared_ptr<ProtoClient> protoClient;
    bool clientConnected = false;
    std::atomic<bool> abortRequested{false};
    // A step runs and has not yet come to its end; set by the main thread
    // when it starts one, cleared by the step under the lock.
    bool stepRunning = false;
    std::function<void()> stepEndHook_;
    std::function<void()> exchangeHook_;
    std::unique_ptr<ServerConfigManager> serverConfig;
    std::string roomId;
    int sessionResult_ = 0;
    bool checkoutAvailable = true;
    std::shared_ptr<IPC_MessageQueue> dockLinkQueue, stationQueue, peerBrokerQueue;
    bool chargeStateValid = false;
    KavroChargeState chargeState = KavroChargeState::Charging;
    bool chargePercentValid = false;
    int chargePercent = 0;
    bool storagePercentValid = false;
    int storagePercent = 0;
    std::string serialNumber;
    bool uploadErrorActive = false;
    KavroMountState mountState_ = KavroMountState::NotMounted;
    bool mountRequested = false;
    std::unordered_set<std::string> ackedReids;
    bool isDocked = false;
    bool retryPending = false;
    zel::Clock::Steady::time_point retryAt;
    std::shared_ptr<KavroUploadProgress> progress;
    std::mutex progressLock_; // the record's fields
    KavroUploadProgress lastSentProgress;
    std::deque<std::pair<uint32_t, zel::Clock::Steady::time_point>> rateSamples;
    std::string currentServerIp;

    int protocolErrorCount = 0;
    std::string lastAnnouncedIp;
    zel::Clock::Steady::time_point lastRateSample{};
    zel::Clock::Steady::time_point lastProgressSent{};
    bool rateRecomputed = false;

    // Last: destroyed (joined) first.
    std::future<bool> uploadTask;
};

#endif
