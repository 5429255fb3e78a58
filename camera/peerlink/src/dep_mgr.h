// The companion-app manager: the camera's end of the RKDep protocol. One
// receive thread takes every phone message, checks its sender, re-arms the
// keep-alive and hands it to one handler of the dispatch table; handlers
// answer through the send layer and turn requests into camera messages.
#ifndef PEERLINK_DEP_MGR_H
#define PEERLINK_DEP_MGR_H

#include "cam_common.h"
#include "camcore.h"
#include "dcp/RKDepEngine.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DepMgr {
public:
    using MsgId = dcp::RKDepMessageId;
    using ReportStatus = dcp::RKDepReportStatus;
    using Handler = std::function<void(DepMgr &)>;
    // One stream file of the loaded event.
    struct StreamInfo {
        std::string name; // base name, up to its first "."
        uint64_t absStartOffset = 0;
        uint64_t absStopOffset = 0;
        uint64_t relStartOffset = 0;
        uint64_t relStopOffset = 0;
        uint64_t length = 0;
    };
    // Stands in for the engine's Send (tests and the fuzzer).
    using SendHook = std::function<dcp::Status(MsgId, std::unique_ptr<dcp::DataElement>)>;

    static constexpr uint32_t kKeepAliveSeconds = 60;
    static constexpr uint32_t kPacketSize = 188;

    DepMgr() = default;
    ~DepMgr();
    DepMgr(const DepMgr &) = delete;
    DepMgr &operator=(const DepMgr &) = delete;

    // ---- main loop ----
    bool init(configParams_t *cfg);
    void cleanup();
    // No transfer starts from here on; a running one ends Aborted, reports
    // it and is waited for. Part of cleanup, and the first step of the
    // power-down.
    void endPlayback();
    // With a phone connected, waits (with a bound) until the executive has
    // sent on to the network what this manager sent before: the power-down
    // calls it before the network is released. False when that was not
    // confirmed.
    bool flushSent();
    static constexpr uint32_t kFlushTimeoutMs = 3000;
    void pairPhone();
    void sendEventStarted(ReportStatus status, const char *reid);
    void sendEventStopped(ReportStatus status);
    void sendCovertEnabled(ReportStatus status);
    void sendCovertDisabled(ReportStatus status);
    void sendPoweringDown(ReportStatus status);
    void sendStateCaptureStarted(ReportStatus status);
    void sendStateCaptureCompleted(dcp::ResultStatus result);
    void setStoragePercent(int percent) { storagePercent.store(percent); }
    void disablePlayback();
    void enablePlayback();

    // ---- debug shell ----
    void showStatus();
    void needKeepAlive(bool on) { keepAliveNeeded.store(on); }
    void overridePairing(bool noPairing) { pairingOverridden.store(noPairing); }
    void throttleEvent(uint32_t size, uint32_t rate, uint32_t transfer);

    // ---- send layer ----
    bool sendToPhone(MsgId id, std::unique_ptr<dcp::DataElement> element);
    bool sendToPhone(MsgId id);
    bool sendReportStatus(MsgId id, ReportStatus status);
    bool sendResultStatus(MsgId id, dcp::ResultStatus status);
    bool sendXml(MsgId id, std::unique_ptr<dcp::XmlElement> xml);
    bool sendString(MsgId id, const char *text);
    bool sendString(MsgId id, const std::string &text);
    bool sendIpAddr(MsgId id, std::unique_ptr<dcp::IpAddrPortElement> addr);
    bool sendEventContentStatus(dcp::RKDepEventContentStatus status, const std::string &reid);
    bool sendEventContentStatus(dcp::RKDepEventContentStatus status);
    bool sendAlert(const char *type, const char *text);
    void setHotspotMode(unsigned int mode);

    // ---- reports and preferences (receive thread) ----
    void sendCameraInfoReport();
    void sendStateReport();
    void sendPreferenceReport();
    void sendConfigurationReport();
    void setPreferences();
    std::string cameraInfoText() const;
    std::string stateText() const;
    std::string preferenceText() const;
    // The customer-service contact of the camera information report.
    void setSupportContact(const std::string &url, const std::string &phone);
    // ---- event list, event files, stream table (receive thread) ----
    void sendEventList();
    void sendEventDescription();
    void setEventDescription();
    void sendEventThumbnail();
    void sendFileContent();
    bool sendFileContent(MsgId id, const std::string &path, const std::string &fileName);
    bool sendFileContent(MsgId id, const std::string &path);
    bool loadEventInfo(const std::string &reid);
    bool getEventOffset(uint64_t absOffset, uint32_t &index, uint64_t &offset) const;
    void showEventInfo() const;
    const std::vector<StreamInfo> &streamTable() const { return streams; }
    uint64_t eventLength() const { return totalLength; }
    // "/var/zel/tick<T>-tick<T>.xml", T the second of the REID's two fields.
    static std::string descriptionPath(const std::string &reid);
    // A file the phone may fetch: a regular file directly in the recording
    // directory, an event description file or the contents list.
    static bool isOfferedFile(const std::string &path);
    // ---- playback and live streaming (receive thread) ----
    void sendEventContent();
    void pauseEventContent();
    void resumeEventContent();
    void cancelEventContent();
    void sendLiveStreamingStarted();
    void sendLiveStreamingStopped(ReportStatus status);
    // Bound of the connect to the phone's playback listener.
    static constexpr int kConnectTimeoutMs = 5000;
    // Text with the XML special characters as entities.
    static std::string xmlEscape(const std::string &text);

    // ---- connection (receive thread, timer thread) ----
    void sendConnectionResponse();
    void sendDisconnecting(ReportStatus status);
    static void appMonitor(void *self);
    void releaseEventContentResources();

    // ---- receive side ----
    bool isReceiveSuccessful(dcp::Status status);
    void dispatch();
    // One received message through the sender check and the dispatch, as
    // the receive thread handles it.
    void handleMessage(const dcp::ReceiveInfo<MsgId> &info, std::unique_ptr<dcp::DataElement> element);
    // The dispatch table: request id to handler. Later handlers add rows.
    static const std::map<MsgId, Handler> &dispatchTable();

    // ---- state, for the loop's tests and the shell ----
    bool keepAliveIsNeeded() const { return keepAliveNeeded.load(); }
    bool pairingIsOverridden() const { return pairingOverridden.load(); }
    int getStoragePercent() const { return storagePercent.load(); }
    bool connected() const { return isConnected.load(); }
    bool recording() const { return isRecording.load(); }
    bool playbackIsEnabled() const { return playbackEnabled.load(); }
    int connects() const { return numConnects.load(); }
    std::string getPairedUid() const;
    // "throttleSize throttleRate transferSize"
    std::string throttleText() const;
    void setSendHook(SendHook hook) { sendHook = std::move(hook); }
    // Runs at the start of every transfer thread run, before the thread
    // takes the transfer lock (tests hold the thread there). Set it before
    // a transfer starts.
    void setTransferStartHook(std::function<void()> hook) { transferStartHook = std::move(hook); }
    // The receive path without an engine (the fuzzer): a configuration, no
    // thread; the keep-alive timer only when asked for.
    void initForTest(configParams_t *config, bool keepAliveTimer = false);

private:
    static void *depMgrThread(void *self);
    void receiveLoop();
    void acceptConnection(); // with linkLock held
    void writePairedPhone(const std::string &uid);
    // Writes data to path (already rooted) under a temporary name, synced
    // and renamed; false when it cannot be written.
    static bool writeReplacing(const std::string &path, const std::string &data);
    std::string receivedXmlText() const;
    static void *transferThreadEntry(void *self);
    void eventContentTransferThread();
    // With transferMutex held: waits until no transfer thread is left.
    void waitForTransferThread(std::unique_lock<std::mutex> &transfer);
    // Ends a running transfer after its chunk with that status; its socket
    // is shut so that a blocked write ends too.
    void stopRunningTransfer(dcp::RKDepEventContentStatus status);
    bool docked() const;
    void restartKeepAlive();
    template <typename T>
    static const char *nameOf(T value);

    std::atomic<bool> initialised{false};
    std::atomic<bool> isConnected{false};
    std::atomic<bool> pairingPending{false};
    std::atomic<bool> pairingOverridden{false};
    std::atomic<bool> isRecording{false};
    std::atomic<bool> transferActive{false};
    // Set once cleanup begins: no transfer starts after it.
    std::atomic<bool> closing{false};
    std::atomic<bool> playbackEnabled{true};
    std::atomic<bool> keepAliveNeeded{true};
    std::atomic<int> numConnects{0};
    std::string pairedUid;    // strLock
    std::string requestedUid; // strLock
    std::string supportUrl = "https://support.invalid/camera"; // strLock
    std::string supportPhone = "+1-800-555-0100";              // strLock
    std::atomic<dcp::DeviceUID_t> requestedSender{0};
    std::atomic<dcp::DeviceUID_t> connectedSender{0};
    std::atomic<int> storagePercent{0};
    std::atomic<int64_t> recordStartSec{0};
    std::atomic<int64_t> recordStartUsec{0};
    configParams_t *cfg = nullptr;
    std::thread depMgrThreadHandle;
    std::atomic<bool> stopThread{false};
    char activeReid[32] = {}; // strLock
    std::atomic<camTimer_t> appMonitorTimer{nullptr};
    std::unique_ptr<dcp::RKDepEngine> depEngine;
    std::unique_ptr<dcp::DataElement> rxElement;
    dcp::ReceiveInfo<MsgId> rxInfo;
    std::atomic<uint32_t> throttleSize{7520};
    std::atomic<uint32_t> throttleRate{0};
    std::atomic<uint32_t> transferSize{703120};
    std::atomic<dcp::RKDepEventContentStatus> contentStatus{};
    std::mutex transferMutex;
    std::atomic<uint32_t> hotspotMode{1};

    // The stream table (receive thread).
    std::vector<StreamInfo> streams;
    std::string loadedReid;
    uint64_t totalLength = 0;
    bool eventInfoLoaded = false;

    // The transfer (transferMutex; the socket is also shut by the main
    // thread when docking).
    std::atomic<int> transferSocket{-1};
    // Held while the socket is shut from outside the transfer or closed, so
    // that a shutdown never reaches a reused descriptor.
    std::mutex socketLock;
    // Set by docking: the resources held now are not kept for a resume.
    std::atomic<bool> discardHeld{false};
    sockaddr_in phoneAddr{};
    std::vector<uint8_t> transferBuffer;
    bool bufferHeld = false;
    uint64_t absOffsetSent = 0;
    uint32_t fileIndex = 0;
    uint64_t fileOffset = 0;
    std::vector<StreamInfo> transferStreams;
    std::string transferReid;
    // A transfer thread was started and has not ended (transferMutex): at
    // most one exists, and cleanup waits for it.
    bool transferThreadAlive = false;
    std::condition_variable transferEnded;

    mutable std::mutex strLock;
    // Serialises accepting and dropping the phone link (receive thread,
    // main thread, timer thread).
    std::mutex linkLock;
    SendHook sendHook;
    std::function<void()> transferStartHook;
};

extern DepMgr depMgr;

#endif
