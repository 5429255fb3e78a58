// The camera's DRP manager: reports the camera's own recordings to its
// group as DeviceStatus, and turns what the group, the in-car recorder and
// the switch send into camera messages (remote starts and stops, group
// event information, event tags, covert requests, the recorder's location,
// vehicle inputs). A receive thread works a v1 engine; an event thread
// watches a v2 engine's events. The daemon owns the one object (drpMgr).
#ifndef PEERLINK_DRP_MGR_H
#define PEERLINK_DRP_MGR_H

#include "cam_common.h"
#include "dcp/DrpEngine.h"
#include "input_analyzer.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

// ---- records of the camera messages (all-zero, then the fields) ----

// MSG_GRP_EVT_INFO: device type, unit id (at most 255 characters and a
// NUL), event created and, when set, the REID (at most 31 and a NUL).
grpMemberEventInfo_t grpEventInfoRecord(const dcp::DeviceStatusElement &s);
// MSG_REMOTE_REC_STARTED of a group start: only the source fields, from
// s's source when it names a REID, else from s itself. The REID fills its
// 32 bytes without a terminator when it is that long.
grpMemberEventInfo_t remoteStartRecord(const dcp::DeviceStatusElement &s);
// MSG_REMOTE_EVT_TAG: tag (255 and a NUL), answer (127 and a NUL), flags.
remoteEvtTag_t evtTagRecord(const dcp::EventTagAnswerElement &answer, bool critical, bool last);
// The DeviceStatus the camera sends for its own start (Recording with the
// event and its source, or Blocked when no event was created) and stop.
dcp::DeviceStatusElement recStartStatus(const configParams_t *cfg, uint64_t uid, const grpMemberEventInfo_t &r);
dcp::DeviceStatusElement recStopStatus(const configParams_t *cfg, uint64_t uid, const grpMemberEventInfo_t &r);

// ---- the receive thread's work, apart from the engine ----

// Handles received DRP messages with the analyser it owns; publishes with
// send_msg_to_subsc. cfg is read in place on every message.
class DrpReceiver {
public:
    using Info = dcp::ReceiveInfo<dcp::DrpMessageId>;

    explicit DrpReceiver(const configParams_t *cfg);
    // One received message (element may be null: dropped where one is due).
    // False when the message was dropped for its sender's device type 0.
    bool dispatch(const Info &info, std::unique_ptr<dcp::DataElement> element);
    // After each receive: a due vehicle-input countdown starts a recording.
    void countdown();
    // The next receive's time-out in ms (0: no limit).
    uint32_t timeoutMs() const { return timeoutMs_; }

private:
    void deviceStatus(const dcp::DeviceStatusElement &s);
    void eventTagReport(const dcp::EventTagReportElement &t);
    void vehicleStatus(const dcp::VehicleStatusElement &v);

    const configParams_t *cfg_;
    ExternalInputAnalyzer analyzer_;
    uint32_t timeoutMs_ = 0;
};

class DrpMgr {
public:
    DrpMgr();
    ~DrpMgr();
    DrpMgr(const DrpMgr &) = delete;
    DrpMgr &operator=(const DrpMgr &) = delete;

    // Starts the engine and both threads once; true while (or once) started.
    bool init(configParams_t *cfg);
    // Stops both threads and deletes the engine; harmless when not started.
    void cleanup();
    void setDeviceUid(uint64_t uid) { uid_.store(uid); }
    uint64_t getDeviceUid() const { return uid_.load(); }
    // Report the camera's recording; nothing while there is no engine.
    void sendRecStart(const grpMemberEventInfo_t *info);
    void sendRecStop(const grpMemberEventInfo_t *info);

    // In-car devices: types 0x2000 to 0x3FFF.
    static bool inCarDvrDevice(dcp::DeviceType type);
    // True when a "tick*.xml" file in "/var/zel/" (under the root) holds the
    // REID's bytes; the files are searched here, literally.
    static bool isReidKnown(const std::string &reid);

    static void drpMgrThread(DrpMgr *self);
    void evtMonitor_thread();

private:
    configParams_t *cfg_ = nullptr;
    bool started_ = false;
    std::atomic<uint64_t> uid_{0};
    std::thread rxThread_;
    std::thread evtThread_;
    std::unique_ptr<dcp::DrpEngine> engine_;
    int stopFd_ = -1; // readable once the threads are to end
    std::promise<void> *evtMonitorReady_ = nullptr;
};

extern DrpMgr drpMgr;

#endif
