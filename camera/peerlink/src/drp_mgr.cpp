// The camera's DRP manager (drp_mgr.h).
#include "drp_mgr.h"

#include "camcore.h"
#include "dcp/NameTables.h"
#include "pl_log.h"
#include "zelSelectTrigger.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

// Carries recording, covert, tag, GPS and vehicle messages between the DRP engine and the camera's
// own message subscribers. init starts two threads: one receives messages and passes them to a
// DrpReceiver, which publishes camera messages; the other watches a second engine for events and
// asks for a status when a peer appears. sendRecStart and sendRecStop go the other way, turning
// camera records into DeviceStatus elements. Both threads wait on the same stop descriptor, which
// cleanup signals before it joins them and releases the engine.
DrpMgr drpMgr;

namespace {

using dcp::DeviceStatusElement;
using dcp::DeviceType;
using dcp::DrpMessageId;
using dcp::RecordingState;
using dcp::Status;

// The largest camera message payload (CamIpcMsg).
constexpr size_t kMaxPayload = 514;

// Configuration fields, read in place; all zero without a configuration.
uint8_t covertMode(const configParams_t *cfg) { return cfg ? cfg->covertMode : 0; }
uint8_t remoteRecordStart(const configParams_t *cfg) { return cfg ? cfg->remoteRecordStart : 0; }
uint8_t remoteRecordStop(const configParams_t *cfg) { return cfg ? cfg->remoteRecordStop : 0; }

// A record's text field: up to its first NUL or its end.
std::string fieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Bounded formatted copy: at most size - 1 characters (to the first NUL)
// and a terminating NUL.
void copyTerminated(char *dst, size_t size, const std::string &text)
{
    // With a size of 16, a text of 20 characters is cut to 15 and the NUL goes in the last byte.
    // size must be at least 1, or size - 1 wraps around.
    size_t n = std::min(strnlen(text.c_str(), text.size()), size - 1);
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Plain copy of a field's width: no terminator when the text fills it.
void copyField(char *dst, size_t size, const std::string &text)
{
    // A text of 16 characters fills a 16-byte field completely. A shorter one gets no NUL from
    // here either, so the callers clear the record first, and fieldText reads such a field back
    // within its width.
    size_t n = std::min(strnlen(text.c_str(), text.size()), size);
    memcpy(dst, text.data(), n);
}

const char *trueFalse(bool b) { return b ? "true" : "false"; }

void publish(uint8_t id, const void *data, uint16_t length)
{
    // Messages that carry no payload pass null data with a length of 0. A failed send is logged
    // and not reported to the caller.
    if (send_msg_to_subsc(id, data, length) != 0)
        PL_ERROR("write_msg_queue error: errno: %s", strerror(errno));
}

template <typename Record> void publishRecord(uint8_t id, const Record &r)
{
    // The record goes out as its raw bytes, so it must be a plain structure without pointers or
    // owned strings.
    publish(id, &r, static_cast<uint16_t>(sizeof r));
}

// The field lines of a DeviceStatusElement from its device id on.
void logStatusFields(const DeviceStatusElement &e)
{
    PL_NOTICE(".... deviceId       = %llu", static_cast<unsigned long long>(e.deviceId));
    PL_NOTICE(".... covert         = %s", trueFalse(e.covert));
    PL_NOTICE(".... recordingState = %s", trueFalse(e.recordingState == RecordingState::Recording));
    PL_NOTICE(".... event created  = %s", trueFalse(e.eventCreated));
    PL_NOTICE(".... event reid     = %s", e.event.reid.c_str());
    PL_NOTICE(".... event start time   = %u", e.event.startTime);
    PL_NOTICE(".... event stop time    = %u", e.event.stopTime);
    PL_NOTICE(".... event source deviceType = 0x%x", static_cast<unsigned>(e.source.sourceDeviceType));
    PL_NOTICE(".... event source deviceUid  = %llu", static_cast<unsigned long long>(e.source.sourceDeviceUid));
    PL_NOTICE(".... event source reid       = %s", e.source.sourceReid.c_str());
    PL_NOTICE(".... event source startTime  = %u", e.source.sourceStartTime);
}

// The camera's own part of a DeviceStatus.
DeviceStatusElement ownStatus(const configParams_t *cfg, uint64_t uid, bool eventCreated)
{
    // Sets only what describes this camera. The recording state, event and source are left to
    // recStartStatus and recStopStatus. Without a configuration the device type is 0 and the unit
    // id is empty.
    DeviceStatusElement e;
    e.eventCreated = eventCreated;
    e.deviceType = static_cast<uint16_t>(cfg ? cfg->deviceType : 0);
    e.unitId = cfg ? fieldText(cfg->deviceId, sizeof cfg->deviceId) : std::string();
    e.deviceId = uid;
    e.covert = covertMode(cfg) != 0;
    return e;
}

} // namespace

// ---- records ----

grpMemberEventInfo_t grpEventInfoRecord(const DeviceStatusElement &s)
{
    grpMemberEventInfo_t r;
    // The record is published byte for byte, so it is cleared first: fields not set below, such as
    // the reid when no event was created, reach the subscribers as zero.
    memset(&r, 0, sizeof r);
    r.deviceType = s.deviceType;
    copyTerminated(r.unitId, sizeof r.unitId, s.unitId);
    r.eventCreated = s.eventCreated ? 1 : 0;
    if (s.eventCreated)
        copyTerminated(r.reid, sizeof r.reid, s.event.reid);
    return r;
}

grpMemberEventInfo_t remoteStartRecord(const DeviceStatusElement &s)
{
    grpMemberEventInfo_t r;
    memset(&r, 0, sizeof r);
    // Finds where the recording began. If the sender was itself triggered by another device, its
    // source is passed on; otherwise the sender's own event is the source. For example, event B2
    // with source A1 gives srcReid A1, while B2 with no source gives B2.
    if (!s.source.sourceReid.empty()) {
        r.srcDeviceType = s.source.sourceDeviceType;
        r.srcDeviceUid = s.source.sourceDeviceUid;
        copyField(r.srcReid, sizeof r.srcReid, s.source.sourceReid);
        r.srcStartTime = s.source.sourceStartTime;
    } else {
        r.srcDeviceType = s.deviceType;
        r.srcDeviceUid = s.deviceId;
        copyField(r.srcReid, sizeof r.srcReid, s.event.reid);
        r.srcStartTime = s.event.startTime;
    }
    return r;
}

remoteEvtTag_t evtTagRecord(const dcp::EventTagAnswerElement &answer, bool critical, bool last)
{
    // The tag and the answer are each cut to their field and always terminated. last marks the end
    // of one report's series of records.
    remoteEvtTag_t r;
    memset(&r, 0, sizeof r);
    copyTerminated(r.tag, sizeof r.tag, answer.tag);
    copyTerminated(r.answer, sizeof r.answer, answer.answer);
    r.critical = critical ? 1 : 0;
    r.last = last ? 1 : 0;
    return r;
}

DeviceStatusElement recStartStatus(const configParams_t *cfg, uint64_t uid, const grpMemberEventInfo_t &r)
{
    DeviceStatusElement e = ownStatus(cfg, uid, r.eventCreated != 0);
    // No event was created, so the recording is reported as blocked and the event and source
    // fields keep their defaults.
    if (!e.eventCreated) {
        e.recordingState = RecordingState::Blocked;
        return e;
    }
    e.recordingState = RecordingState::Recording;
    e.event.reid = fieldText(r.reid, sizeof r.reid);
    e.event.startTime = r.startTime;
    std::string srcReid = fieldText(r.srcReid, sizeof r.srcReid);
    // The reverse of remoteStartRecord: a source in the record is sent on unchanged, so the first
    // device of a chain stays known. A recording without a source names itself, which means the
    // source reid equals the event reid. The receiving side tests for that case in deviceStatus.
    if (!srcReid.empty()) {
        e.source.sourceDeviceType = r.srcDeviceType;
        e.source.sourceDeviceUid = r.srcDeviceUid;
        e.source.sourceReid = srcReid;
        e.source.sourceStartTime = r.srcStartTime;
    } else {
        e.source.sourceDeviceType = e.deviceType;
        e.source.sourceDeviceUid = e.deviceId;
        e.source.sourceReid = e.event.reid;
        e.source.sourceStartTime = e.event.startTime;
    }
    return e;
}

DeviceStatusElement recStopStatus(const configParams_t *cfg, uint64_t uid, const grpMemberEventInfo_t &r)
{
    // eventCreated is false for a stop. The event is still identified by its reid and start time,
    // now together with the stop time, and no source is filled in.
    DeviceStatusElement e = ownStatus(cfg, uid, false);
    e.recordingState = RecordingState::Stopped;
    e.event.reid = fieldText(r.reid, sizeof r.reid);
    e.event.startTime = r.startTime;
    e.event.stopTime = r.stopTime;
    return e;
}

// ---- receive thread's handlers ----

DrpReceiver::DrpReceiver(const configParams_t *cfg) : cfg_(cfg) { analyzer_.setExternalInputConfiguration(cfg); }

bool DrpReceiver::dispatch(const Info &info, std::unique_ptr<dcp::DataElement> element)
{
    // A sender of type 0 is the only case that returns false. The receive loop then skips its
    // countdown, so such a message does not advance a pending activation.
    if (info.srcDeviceType == 0) {
        PL_WARN("unknown device type 0x%x, ignoring message!!", static_cast<unsigned>(info.srcDeviceType));
        return false;
    }
    // Taken from the message header. deviceStatus makes the same test on the device type inside
    // the element instead.
    const bool inCar = DrpMgr::inCarDvrDevice(static_cast<DeviceType>(info.srcDeviceType));
    auto missing = [&info] {
        PL_WARN("DRP message %d without its element dropped", static_cast<int>(info.messageId));
    };
    switch (info.messageId) {
    case DrpMessageId::DeviceStatus:
        // The cast gives null both for a missing element and for one of the wrong type, so either
        // is logged and dropped.
        if (auto *s = dynamic_cast<const DeviceStatusElement *>(element.get()))
            deviceStatus(*s);
        else
            missing();
        break;
    case DrpMessageId::GroupStatus:
        PL_NOTICE("Received GroupStatus");
        break;
    case DrpMessageId::EventTagReport:
        if (auto *t = dynamic_cast<const dcp::EventTagReportElement *>(element.get()))
            eventTagReport(*t);
        else
            missing();
        break;
    case DrpMessageId::EnteringClandestine:
        PL_NOTICE("Received EnteringClandestine");
        // Acted on only for an in-car recorder and only when covert mode is off, so a repeated
        // request publishes nothing. The warning also appears when covert mode was already on.
        if (inCar && covertMode(cfg_) == 0)
            publish(MSG_COVERT_ON, nullptr, 0);
        else
            PL_WARN("EnteringClandestine not permitted from device: 0x%x", static_cast<unsigned>(info.srcDeviceType));
        break;
    case DrpMessageId::ExitingClandestine:
        PL_NOTICE("Received ExitingClandestine");
        // The counterpart of entering: nothing is published unless covert mode is currently on.
        if (inCar && covertMode(cfg_) != 0)
            publish(MSG_COVERT_OFF, nullptr, 0);
        break;
    case DrpMessageId::GpsLocation: {
        auto *g = dynamic_cast<const dcp::GpsLocationElement *>(element.get());
        if (!g) {
            missing();
            break;
        }
        if (!inCar)
            break;
        // The terminating NUL is sent too and counts towards the limit: 513 characters just fit in
        // 514 bytes, and 514 are dropped. The check also keeps the length within 16 bits for the
        // cast below.
        if (g->text.size() + 1 > kMaxPayload) {
            PL_WARN("GPS location text of %zu bytes exceeds %zu: dropped", g->text.size(), kMaxPayload - 1);
            break;
        }
        publish(MSG_GPS_DATA, g->text.c_str(), static_cast<uint16_t>(g->text.size() + 1));
        break;
    }
    case DrpMessageId::VehicleStatus:
        if (auto *v = dynamic_cast<const dcp::VehicleStatusElement *>(element.get()))
            vehicleStatus(*v);
        else
            missing();
        break;
    default:
        PL_ERROR("unknown DRP message received: %d", static_cast<int>(info.messageId));
        break;
    }
    // Messages that were dropped or not recognised also return true, so the receive loop still
    // runs its countdown after them.
    return true;
}

void DrpReceiver::deviceStatus(const DeviceStatusElement &s)
{
    PL_NOTICE("Received DeviceStatusElement from unit: %s (0x%x)", s.unitId.c_str(), static_cast<unsigned>(s.deviceType));
    logStatusFields(s);
    const bool inCar = DrpMgr::inCarDvrDevice(static_cast<DeviceType>(s.deviceType));
    // Any state other than Recording counts as a stop, including Blocked. It is passed on only if
    // the configuration allows remote stops and the sender is an in-car recorder.
    if (s.recordingState != RecordingState::Recording) {
        if (remoteRecordStop(cfg_) && inCar)
            publish(MSG_REMOTE_REC_STOPPED, nullptr, 0);
        return;
    }
    // Done before the reid check below, so covert mode follows the car even when the event itself
    // is already known.
    if (inCar && covertMode(cfg_) == 0 && s.covert)
        publish(MSG_COVERT_ON, nullptr, 0);
    // An event already found in the local files was handled before. Leaving here prevents a second
    // start and a second group record for repeated status messages.
    if (DrpMgr::isReidKnown(s.event.reid)) {
        PL_NOTICE("known REID nothing to do...");
        return;
    }
    if (remoteRecordStart(cfg_)) {
        const std::string &src = s.source.sourceReid;
        // Catches a start that comes back through another device. If this camera recorded A1 and a
        // second device answers with event B2 and source A1, then A1 is known and B2 starts
        // nothing. An empty source must be ruled out first, because isReidKnown finds an empty
        // string in any non-empty file. A source equal to the event was already looked up above.
        const bool knownSource = !src.empty() && src != s.event.reid && DrpMgr::isReidKnown(src);
        PL_NOTICE("EvtLog Rx: id: %s, evt %s, evt src %s, %s", s.unitId.c_str(), s.event.reid.c_str(), src.c_str(),
                  knownSource ? "IGN" : "REC");
        if (knownSource)
            PL_NOTICE("known Event Source REID, do not act on it...");
        else
            publishRecord(MSG_REMOTE_REC_STARTED, remoteStartRecord(s));
    }
    // Published for each new event, even when remote starts are disabled or the source was known,
    // so subscribers still learn about the other unit's recording.
    publishRecord(MSG_GRP_EVT_INFO, grpEventInfoRecord(s));
}

void DrpReceiver::eventTagReport(const dcp::EventTagReportElement &t)
{
    PL_NOTICE("Received EventTagReport");
    // One message per answer, in order. Of three answers only the third has last set; a report
    // without answers publishes nothing.
    for (size_t i = 0; i < t.answers.size(); ++i)
        publishRecord(MSG_REMOTE_EVT_TAG, evtTagRecord(t.answers[i], t.critical, i + 1 == t.answers.size()));
}

void DrpReceiver::vehicleStatus(const dcp::VehicleStatusElement &v)
{
    auto tf = [](bool b) { return b ? "T" : "F"; };
    PL_NOTICE("Received VehicleStatusElement");
    PL_NOTICE(".... external inputs    = Lights(%s), Siren(%s), Aux(%s), Brakes(%s), Ignition(%s)", tf(v.lights),
              tf(v.siren), tf(v.aux), tf(v.brakes), tf(v.ignition != dcp::IgnitionState::off));
    ExternalInputAnalyzer::ActivationMap activations;
    bool pending = false;
    // A true result means that recording should start now. The record is all zero, since the
    // trigger is a vehicle input and there is no source event to name.
    if (analyzer_.analyzeExternalInputStates(v, activations, pending)) {
        grpMemberEventInfo_t zero;
        memset(&zero, 0, sizeof zero);
        publishRecord(MSG_REMOTE_REC_STARTED, zero);
    }
    // While an activation is pending, the receive loop must wake about once a second to call
    // countdown. With 0 it waits for messages without limit.
    timeoutMs_ = pending ? 1000 : 0;
    for (const auto &a : activations) {
        // Only inputs whose state changed are published, one message each.
        if (a.second == ExternalInputAnalyzer::EventActivation::NoChange)
            continue;
        externalInputAction_t action{static_cast<uint32_t>(a.first), static_cast<uint32_t>(a.second)};
        publishRecord(MSG_EXTERNAL_INPUT_ACTION, action);
    }
}

void DrpReceiver::countdown()
{
    // Called by the receive loop after a time-out and after handled messages. Until the analyzer
    // reports that the countdown has finished, the time-out is left as it is, so a pending
    // activation keeps the loop ticking.
    if (!analyzer_.countdownExternalInputActivation())
        return;
    grpMemberEventInfo_t zero;
    memset(&zero, 0, sizeof zero);
    publishRecord(MSG_REMOTE_REC_STARTED, zero);
    // The pending start has been delivered, so the loop can go back to waiting without a limit.
    timeoutMs_ = 0;
}

// ---- manager ----

DrpMgr::DrpMgr() : started_(false) {}

DrpMgr::~DrpMgr() { cleanup(); }

bool DrpMgr::inCarDvrDevice(DeviceType type)
{
    auto t = static_cast<uint16_t>(type);
    // Both ends are included: 0x2000 and 0x3FFF are in-car recorders, 0x1FFF and 0x4000 are not.
    return t >= 0x2000 && t <= 0x3FFF;
}

bool DrpMgr::isReidKnown(const std::string &reid)
{
    // Looks for the reid as plain text in the tick*.xml files and stops at the first hit. A
    // directory that cannot be opened counts as not known, so the event is treated as new. The
    // files are read again on every call; nothing is cached.
    const std::string dir = zel::RootPath("/var/zel/");
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (!found) {
        const dirent *ent = readdir(d);
        if (!ent)
            break;
        if (fnmatch("tick*.xml", ent->d_name, 0) != 0)
            continue;
        // O_NONBLOCK keeps the open from hanging if a matching name turns out to be a FIFO. The
        // check for a regular file below then skips it.
        int fd = open((dir + ent->d_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // Searched in chunks; the tail that could start a match is kept.
            std::string window;
            char buf[8192];
            ssize_t n;
            while (!found && (n = read(fd, buf, sizeof buf)) > 0) {
                window.append(buf, static_cast<size_t>(n));
                found = window.find(reid) != std::string::npos;
                // Keeps one character less than the reid, enough to complete a match split across
                // two reads but too short to hold a whole one. For a reid of 10 characters and a
                // first read of 8192 bytes, 8183 are erased and 9 stay. The window therefore stays
                // small however large the file is.
                if (!reid.empty() && window.size() >= reid.size())
                    window.erase(0, window.size() - (reid.size() - 1));
            }
        }
        close(fd);
    }
    closedir(d);
    return found;
}

bool DrpMgr::init(configParams_t *cfg)
{
    // A repeated call leaves the running threads alone and ignores the configuration passed to it.
    if (started_)
        return true;
    engine_ = std::make_unique<dcp::DrpEngine>(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
    if (!engine_) {
        PL_ERROR("Cannot create drpEngine: errno: %s", strerror(errno));
        return false;
    }
    // Both threads poll this descriptor, so it must exist before either starts. If it cannot be
    // created, the engine is released again, and cleanup then has nothing to do.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        PL_ERROR("Cannot create drpEngine: errno: %s", strerror(errno));
        engine_.reset();
        return false;
    }
    started_ = true;
    // Set before the thread starts, because drpMgrThread reads it once to build its receiver.
    cfg_ = cfg;
    rxThread_ = std::thread(drpMgrThread, this);
    // The event thread's engine takes events once its trigger is set:
    // wait for that so that no event before it is lost.
    std::promise<void> ready;
    std::future<void> isReady = ready.get_future();
    // The promise lives on this method's stack. That works because init does not return until the
    // event thread has fulfilled it, and the thread does not use the pointer afterwards.
    evtMonitorReady_ = &ready;
    evtThread_ = std::thread(&DrpMgr::evtMonitor_thread, this);
    isReady.wait();
    return started_;
}

void DrpMgr::cleanup()
{
    // The engine pointer marks whether there is anything to stop, so a second call, or the
    // destructor after an explicit cleanup, returns at once.
    if (!engine_)
        return;
    // The value is never read back, so the descriptor stays readable and one write stops both
    // threads, whichever polls first.
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0)
        PL_ERROR("DRP stop: %s", strerror(errno));
    if (rxThread_.joinable())
        rxThread_.join();
    PL_NOTICE("drpMgrThread Done...");
    if (evtThread_.joinable())
        evtThread_.join();
    PL_NOTICE("evtMonitor Done...");
    // Released only after both joins: the receive thread holds a reference to this engine, and
    // both threads poll stopFd_.
    engine_.reset();
    close(stopFd_);
    stopFd_ = -1;
}

void DrpMgr::sendRecStart(const grpMemberEventInfo_t *info)
{
    // Does nothing before init, after cleanup or without a record.
    if (!engine_ || !info)
        return;
    DeviceStatusElement e = recStartStatus(cfg_, getDeviceUid(), *info);
    // Only a created event is logged in detail. A blocked start is still sent below, so that the
    // other side learns of it.
    if (e.eventCreated) {
        PL_NOTICE("Sending DeviceStatusElement:");
        PL_NOTICE(".... unitId         = %s", e.unitId.c_str());
        PL_NOTICE(".... deviceType     = %u", static_cast<unsigned>(e.deviceType));
        logStatusFields(e);
        PL_NOTICE("EvtLog Tx: id: %s, evt %s, evt src %s", e.unitId.c_str(), e.event.reid.c_str(),
                  e.source.sourceReid.c_str());
    }
    // The element is moved into the message, so everything that logs its fields must come before
    // this line.
    Status st = engine_->Send(DrpMessageId::DeviceStatus, std::make_unique<DeviceStatusElement>(std::move(e)), 0);
    PL_NOTICE("Sending 'rec start' to KavroBase: %s", dcp::GetCharString(st));
}

void DrpMgr::sendRecStop(const grpMemberEventInfo_t *info)
{
    // The same preconditions as sendRecStart.
    if (!engine_ || !info)
        return;
    DeviceStatusElement e = recStopStatus(cfg_, getDeviceUid(), *info);
    PL_NOTICE("Local evt status: deviceUid: %llu, covert: %u, unitId: %s, reid: %s, starttime: %u stoptime: %u",
              static_cast<unsigned long long>(e.deviceId), static_cast<unsigned>(e.covert), e.unitId.c_str(),
              e.event.reid.c_str(), e.event.startTime, e.event.stopTime);
    Status st = engine_->Send(DrpMessageId::DeviceStatus, std::make_unique<DeviceStatusElement>(std::move(e)), 0);
    PL_NOTICE("Sending 'rec stop' to KavroBase: %s", dcp::GetCharString(st));
}

void DrpMgr::drpMgrThread(DrpMgr *self)
{
    // The receiver belongs to this thread alone, so its analyzer and time-out need no lock.
    DrpReceiver receiver(self->cfg_);
    PL_NOTICE("DRP management thread started, using DRP framework library");
    dcp::DrpEngine &engine = *self->engine_;
    // The trigger gives the engine a descriptor that can be polled together with the stop
    // descriptor. It is attached before the first wait.
    auto rx = std::make_shared<zel::SelectTrigger>();
    engine.SetRxTrigger(rx);
    zel::Clock &clock = zel::GetClock();
    for (;;) {
        // Receive with the time-out: wait on the engine's receive trigger
        // and the stop descriptor (a time-out of 0 waits without limit).
        const uint32_t timeout = receiver.timeoutMs();
        // The deadline is fixed once per round, so wake-ups that bring no message do not extend
        // the wait. With a time-out of 1000 ms and an interruption after 400 ms, the next poll has
        // 600 ms left.
        const auto deadline = timeout ? clock.Now() + std::chrono::milliseconds(timeout)
                                      : zel::Clock::Steady::time_point::max();
        Status st = Status::E_Timeout;
        DrpReceiver::Info info;
        std::unique_ptr<dcp::DataElement> element;
        for (;;) {
            // Checked before each wait, so a message that is already queued is taken without
            // polling.
            if (engine.MessageWaiting()) {
                st = engine.Receive(info, element, 1);
                break;
            }
            pollfd p[2] = {{rx->GetFd(), POLLIN, 0}, {self->stopFd_, POLLIN, 0}};
            int n = clock.PollUntil(p, 2, deadline);
            // An interrupted poll is not an error and falls through to the deadline check. Any
            // other failure ends the wait and is handled as a time-out.
            if (n < 0 && errno != EINTR) {
                PL_ERROR("DRP receive wait: %s", strerror(errno));
                st = Status::E_Timeout;
                break;
            }
            // Stop is tested before the receive trigger, so a steady flow of wake-ups cannot keep
            // the thread from ending here.
            if (n > 0 && p[1].revents)
                return;
            // Only goes back to ask the engine; the message itself is read by the MessageWaiting
            // branch.
            if (n > 0 && (p[0].revents & POLLIN))
                continue;
            if (clock.Now() >= deadline)
                break;
        }
        // A time-out is the normal way to reach the countdown and is not logged. Other receive
        // errors are logged and still run the countdown.
        if (st == Status::Success) {
            if (!receiver.dispatch(info, std::move(element)))
                continue;
        } else if (st != Status::E_Timeout) {
            PL_ERROR("drpEngine->Receive error: status: %d", static_cast<int>(st));
        }
        receiver.countdown();
    }
}

void DrpMgr::evtMonitor_thread()
{
    // A separate engine, local to this thread and using protocol version v2, while the one from
    // init uses v1. It is destroyed when the thread returns.
    dcp::DrpEngine engine(dcp::ProtocolVersion::v2, "127.0.0.1", 60010);
    auto trigger = std::make_shared<zel::SelectTrigger>();
    engine.SetEventTrigger(trigger);
    if (evtMonitorReady_) {
        // Releases init, which waits for this. The pointer is cleared because the promise ends
        // with init's stack frame.
        evtMonitorReady_->set_value();
        evtMonitorReady_ = nullptr;
    }
    for (;;) {
        pollfd p[2] = {{trigger->GetFd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Waits without limit; only an event or the stop descriptor wakes the thread. After a
        // failed poll the revents fields are not used.
        if (zel::GetClock().Poll(p, 2, -1) < 0) {
            if (errno != EINTR)
                PL_ERROR("Select: %s", strerror(errno));
            continue;
        }
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        dcp::EngineEvent event{};
        Status st = engine.GetEngineEvent(event);
        // One event is taken per pass. The trigger is left set until the queue reports empty, so
        // several queued events are read in successive passes without waiting for a new signal.
        if (st != Status::Success) {
            PL_ERROR("error getting DRP event: %s", dcp::GetCharString(st));
            if (st == Status::E_Queue_Empty)
                trigger->Clear(); // nothing queued: stop the descriptor signalling
            continue;
        }
        PL_NOTICE("DRP engine trigger:  >> %s <<", dcp::GetCharString(event));
        // A connection that has just come up or a newly detected peer does not know this camera's
        // state yet, so a status is requested. Other events are only logged.
        if (event == dcp::EngineEvent::Online || event == dcp::EngineEvent::PeerDetected)
            publish(MSG_STATUS_REQ, nullptr, 0);
    }
}
