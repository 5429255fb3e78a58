/*
 * Exchanges heartbeats, ignition, upload and shutdown states with peers through dppMgr. Sending
 * functions transmit a state and remember it, so that sendState() can repeat it later. Incoming
 * traffic arrives as text or as typed elements, and both ProcessCommand() overloads hand it to
 * callbacks registered by the process. A manager thread pings the watchdog about once a second and
 * sends a heartbeat after more than 60 seconds without a reset of the heartbeat time. All state is
 * static: timeLock covers the times and the heartbeat table, callbackLock the callbacks, and
 * managerLock the starting and stopping of the thread.
 */
#include "PeerBroker/PowerProtocol.h"

#include "PeerBroker/dppMgr.h"
#include "TextCommand.h"
#include "dcp/DppElements.h"
// The system-log client of the base programs, not the DCP library's logger.
#undef ZEL_LOG
#include "zellib/LogClient.h"
#include "zellib/StringTools.h"
#include "zelsys/clock.h"

#include <ctime>
#include <iostream>

using dcp::DppMessageId;

std::mutex PowerProtocol::timeLock;
// The last states sent, not received. Undefined means there is nothing for sendState() to repeat.
std::atomic<dcp::DppIgnitionState> PowerProtocol::lastIgnitionState{dcp::DppIgnitionState::undefined};
std::atomic<dcp::DppUploadState> PowerProtocol::lastUploadState{dcp::DppUploadState::undefined};
std::atomic<dcp::DppShutDownState> PowerProtocol::lastShutDownState{dcp::DppShutDownState::undefined};
PowerProtocol::TimePoint PowerProtocol::lastHeartbeat;
PowerProtocol::TimePoint PowerProtocol::lastTimeSync;
// Last device type and time for each name, filled from text heartbeats.
std::unordered_map<std::string, std::pair<dcp::DeviceType, PowerProtocol::TimePoint>> PowerProtocol::heartbeats;
// Command name to its id and the number of fields it must carry. It has no lock, so start() fills
// it before dppMgr starts.
std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> PowerProtocol::commands;
// Names for logging, where entry n - 1 belongs to message id n.
std::vector<std::string> PowerProtocol::commandDisplayNames;
std::mutex PowerProtocol::managerLock;
peerbroker::WorkerThread PowerProtocol::manager;
std::mutex PowerProtocol::callbackLock;
PowerProtocol::ShutdownCallback_t PowerProtocol::shutdownCallback;
PowerProtocol::ShutdownAckCallback_t PowerProtocol::shutdownAckCallback;
PowerProtocol::IgnitionCallback_t PowerProtocol::ignitionCallback;
PowerProtocol::UploadCallback_t PowerProtocol::uploadCallback;

// The op argument must be a string literal, because it is joined with the colon text at compile
// time.
#define PLOG(level, op) ZEL_LOC_LOG(SysLogMsg, level) << op ": "

namespace peerbroker {
void PowerProtocolRestart() { PowerProtocol::restart(); }
} // namespace peerbroker

namespace {

PowerProtocol::TimePoint wallNow() { return zel::GetClock().WallNow(); }

// Signed difference in seconds with the fraction kept: 1,500,000,000 ns gives 1.5, and a later
// time that lies before the earlier one gives a negative result.
double seconds(PowerProtocol::TimePoint later, PowerProtocol::TimePoint earlier)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count()) / 1e9;
}

// Numbers of the text commands: decimal, no error check, kept in the
// width of their field.
uint16_t field16(const std::string &s) { return static_cast<uint16_t>(peerbroker::LeadingNumber(s)); }
// Larger numbers wrap to the low bits: 258 becomes 2 here, while field16 keeps 258 and turns 65537
// into 1.
uint8_t field8(const std::string &s) { return static_cast<uint8_t>(peerbroker::LeadingNumber(s)); }

// The copy of a callback slot that the caller runs, taken under the slots' lock.
template <typename F> F slotCopy(std::mutex &lock, const F &slot)
{
    std::lock_guard<std::mutex> hold(lock);
    return slot;
}

// Ids start at 1 because ProcessCommand() uses 0 for a name that is not in the table.
enum CommandId : uint32_t { kHeartbeat = 1, kIgnitionStatus = 2, kUploadStatus = 3, kShutDown = 4, kShutDownAck = 5 };

} // namespace

// --- tables and callbacks --------------------------------------------------------

void PowerProtocol::InitCommands()
{
    // The second number is the field count after the equals sign, so Heartbeat=5/unit satisfies
    // the 2 required here.
    commands["Heartbeat"] = {kHeartbeat, 2};
    commands["IgnitionStatus"] = {kIgnitionStatus, 1};
    commands["UploadStatus"] = {kUploadStatus, 4};
    commands["ShutDown"] = {kShutDown, 1};
    commands["ShutDownAck"] = {kShutDownAck, 1};
    // The order must follow the ids 1 to 5, since the names are looked up by id - 1.
    for (const char *name : {"Heartbeat", "IgnitionStatus", "UploadStatus", "ShutDown", "ShutDownAck"})
        commandDisplayNames.push_back(name);
}

void PowerProtocol::setShutdownCallback(ShutdownCallback_t callback)
{
    std::lock_guard<std::mutex> lock(callbackLock);
    shutdownCallback = std::move(callback);
}

void PowerProtocol::setShutdownAckCallback(ShutdownAckCallback_t callback)
{
    std::lock_guard<std::mutex> lock(callbackLock);
    shutdownAckCallback = std::move(callback);
}

void PowerProtocol::setIgnitionCallback(IgnitionCallback_t callback)
{
    std::lock_guard<std::mutex> lock(callbackLock);
    ignitionCallback = std::move(callback);
}

void PowerProtocol::setUploadCallback(UploadCallback_t callback)
{
    std::lock_guard<std::mutex> lock(callbackLock);
    uploadCallback = std::move(callback);
}

// --- heartbeats ------------------------------------------------------------------

void PowerProtocol::heartbeat()
{
    // Restarts the 60 second count in run(), which puts off the next heartbeat sent. This function
    // takes timeLock, so it must not be called with that lock held.
    std::lock_guard<std::mutex> lock(timeLock);
    lastHeartbeat = wallNow();
}

void PowerProtocol::heartbeat(DeviceType type, std::string name)
{
    PLOG(LVL_DBG, "heartbeat") << "Heartbeat from " << name;
    std::lock_guard<std::mutex> lock(timeLock);
    // A name seen before has its type and time overwritten, so the table holds one entry per name.
    heartbeats[name] = {type, wallNow()};
}

void PowerProtocol::heartbeatsList()
{
    std::lock_guard<std::mutex> lock(timeLock);
    for (const auto &entry : heartbeats) {
        const time_t t = std::chrono::system_clock::to_time_t(entry.second.second);
        char buf[32] = "";
        if (ctime_r(&t, buf) == nullptr)
            buf[0] = '\0';
        // No newline is added because ctime_r ends its text with one. That text needs 26 bytes,
        // which fit in the buffer.
        std::cout << entry.first << " @ " << buf;
    }
    std::cout << std::flush;
}

std::unordered_map<std::string, std::pair<dcp::DeviceType, PowerProtocol::TimePoint>> PowerProtocol::Heartbeats()
{
    std::lock_guard<std::mutex> lock(timeLock);
    // Returns a copy made under the lock, so callers can walk it while new heartbeats arrive.
    return heartbeats;
}

PowerProtocol::TimePoint PowerProtocol::LastHeartbeat()
{
    std::lock_guard<std::mutex> lock(timeLock);
    return lastHeartbeat;
}

// --- states sent -----------------------------------------------------------------

void PowerProtocol::ignitionState(dcp::DppIgnitionState state)
{
    // The log text says Off for every state other than on, including undefined; the element
    // carries the real value.
    PLOG(LVL_INF, "ignitionState") << "Sending vehicle's ignition state = "
                                   << (state == dcp::DppIgnitionState::on ? "On" : "Off");
    peerbroker::dppMgr::send(DppMessageId::IgnitionStatus, std::make_unique<dcp::DppIgnitionStateElement>(state));
    lastIgnitionState = state;
}

void PowerProtocol::uploadState(dcp::DppUploadState state, std::string serverAddress)
{
    PLOG(LVL_INF, "uploadState") << "Sending upload state = "
                                 << (state == dcp::DppUploadState::idle ? "Idle" : "Uploading");
    peerbroker::dppMgr::send(DppMessageId::UploadStatus,
                             std::make_unique<dcp::DppUploadStateElement>(state, std::move(serverAddress)));
    // Only the state is remembered, not the server address.
    lastUploadState = state;
}

void PowerProtocol::shutDown(dcp::DppShutDownState state)
{
    // The switch only picks the log text. A state without a case is still sent and remembered
    // below.
    switch (state) {
    case dcp::DppShutDownState::cancelled:
        PLOG(LVL_CRI, "shutDown") << "Sending shut down state = cancelled";
        break;
    case dcp::DppShutDownState::pending:
        PLOG(LVL_CRI, "shutDown") << "Sending shut down state = pending";
        break;
    case dcp::DppShutDownState::now:
        PLOG(LVL_CRI, "shutDown") << "Sending shut down state = now";
        break;
    default:
        break;
    }
    peerbroker::dppMgr::send(DppMessageId::ShutDown, std::make_unique<dcp::DppShutDownStateElement>(state));
    lastShutDownState = state;
}

void PowerProtocol::sendState()
{
    PLOG(LVL_CRI, "sendState") << "Sending state information";
    // Each state is read once, so the value tested is the value sent even if another thread
    // changes it meanwhile. If only the ignition state has been sent so far, just that one message
    // goes out.
    const auto ignition = lastIgnitionState.load();
    const auto upload = lastUploadState.load();
    const auto shutdown = lastShutDownState.load();
    if (ignition != dcp::DppIgnitionState::undefined)
        peerbroker::dppMgr::send(DppMessageId::IgnitionStatus, std::make_unique<dcp::DppIgnitionStateElement>(ignition));
    if (upload != dcp::DppUploadState::undefined)
        peerbroker::dppMgr::send(DppMessageId::UploadStatus, std::make_unique<dcp::DppUploadStateElement>(upload, ""));
    if (shutdown != dcp::DppShutDownState::undefined)
        peerbroker::dppMgr::send(DppMessageId::ShutDown, std::make_unique<dcp::DppShutDownStateElement>(shutdown));
}

// --- commands --------------------------------------------------------------------

void PowerProtocol::ProcessCommand(std::string command)
{
    // Handles the text form. UploadStatus=4/unit/1/host splits into a name and four fields, which
    // become device type 4, name unit, state 1 and address host for the upload callback.
    std::cout << "Received: " << command << std::flush;
    const peerbroker::TextCommand c = peerbroker::SplitTextCommand(command);
    PLOG(LVL_INF, "ProcessCommand") << c.name << "(" << c.params << ")";
    auto it = commands.find(c.name);
    // An unknown name gets id 0 and expects 0 fields. With fields it is rejected by the count
    // check; without any it reaches the default case.
    const uint32_t id = it == commands.end() ? 0 : it->second.first;
    const uint32_t expected = it == commands.end() ? 0 : it->second.second;
    const std::vector<std::string> &f = c.fields;
    // This check keeps the f[] indexes below in range, so the counts in InitCommands() must change
    // together with the cases that read the fields.
    if (f.size() != expected) {
        PLOG(LVL_CRI, "ProcessCommand") << "Invalid Number of Parameters Received: " << c.name;
        return;
    }
    switch (id) {
    case kIgnitionStatus: {
        // Runs whether or not a callback is registered, as it does for UploadStatus.
        heartbeat();
        IgnitionCallback_t cb = slotCopy(callbackLock, ignitionCallback);
        if (cb)
            cb(static_cast<dcp::DppIgnitionState>(field8(f[0])));
        break;
    }
    case kUploadStatus: {
        heartbeat();
        UploadCallback_t cb = slotCopy(callbackLock, uploadCallback);
        if (cb)
            cb(static_cast<DeviceType>(field16(f[0])), f[1], static_cast<dcp::DppUploadState>(field8(f[2])), f[3]);
        break;
    }
    case kHeartbeat:
        heartbeat(static_cast<DeviceType>(field16(f[0])), f[1]);
        break;
    default:
        PLOG(LVL_CRI, "ProcessCommand") << "Invalid Command Received: " << command;
        break;
    }
}

// Handles the typed form. Each case casts the element to the type its message id calls for; a null
// or mismatching element fails the cast and is ignored. The element stays owned by this function,
// so the raw pointers are valid only until it returns.
void PowerProtocol::ProcessCommand(dcp::ReceiveInfo<DppMessageId> info, std::unique_ptr<dcp::DataElement> element)
{
    const auto id = static_cast<size_t>(info.messageId);
    // Guards the lookup against id 0 and against ids beyond the name list, for instance before
    // start() has filled it. Such messages are merely not named in the log.
    if (id >= 1 && id <= commandDisplayNames.size())
        PLOG(LVL_DBG, "ProcessCommand") << commandDisplayNames[id - 1] << " command ";
    const auto type = static_cast<DeviceType>(info.srcDeviceType);
    dcp::DataElement *raw = element.get();
    switch (info.messageId) {
    case DppMessageId::Heartbeat:
        break;
    case DppMessageId::IgnitionStatus:
        if (auto *e = dynamic_cast<dcp::DppIgnitionStateElement *>(raw)) {
            IgnitionCallback_t cb = slotCopy(callbackLock, ignitionCallback);
            if (cb)
                cb(e->ignitionState);
        }
        break;
    case DppMessageId::UploadStatus:
        if (auto *e = dynamic_cast<dcp::DppUploadStateElement *>(raw)) {
            UploadCallback_t cb = slotCopy(callbackLock, uploadCallback);
            if (cb)
                cb(type, StringTools::mac2str(info.srcUID), e->uploadState, e->serverAddress);
        }
        break;
    case DppMessageId::ShutDown:
        if (auto *e = dynamic_cast<dcp::DppShutDownStateElement *>(raw)) {
            ShutdownCallback_t cb = slotCopy(callbackLock, shutdownCallback);
            // Without a registered callback no acknowledgement goes out. The acknowledgement
            // carries the MAC address of the device that sent the shutdown, and the receiver's
            // ShutDownAck case passes that text to its own callback.
            if (cb) {
                const std::string mac = StringTools::mac2str(info.srcUID);
                cb(type, mac, e->shutDownState);
                // Acknowledged once the process has taken the state.
                peerbroker::dppMgr::send(DppMessageId::ShutDownAck, std::make_unique<dcp::StringElement>(mac));
            }
        }
        break;
    case DppMessageId::ShutDownAck:
        if (auto *e = dynamic_cast<dcp::StringElement *>(raw)) {
            ShutdownAckCallback_t cb = slotCopy(callbackLock, shutdownAckCallback);
            if (cb)
                cb(e->text);
        }
        break;
    }
}

// --- threads ---------------------------------------------------------------------

bool PowerProtocol::start(bool heartbeatEnabled)
{
    PLOG(LVL_CRI, "start") << "Starting the Power Protocol";
    // The tables and the receive callback are set up before dppMgr starts at the end, so the first
    // message received finds them ready.
    InitCommands();
    peerbroker::dppMgr::callback([](dcp::ReceiveInfo<DppMessageId> info, std::unique_ptr<dcp::DataElement> e) {
        ProcessCommand(info, std::move(e));
    });
    // Without this the last heartbeat would lie at the clock's epoch, and the new thread would
    // find a heartbeat due at once.
    heartbeat();
    if (heartbeatEnabled) {
        // Enabled before the thread exists, because run() starts the watchdog as its first action.
        PowerProtocolWatchDog::enable();
        std::lock_guard<std::mutex> lock(managerLock);
        // A second start() while the thread is active leaves that thread running instead of
        // starting another.
        if (!manager.active())
            manager.start(&PowerProtocol::run);
        PLOG(LVL_CRI, "start") << "Heartbeat enabled";
    }
    return peerbroker::dppMgr::start();
}

void PowerProtocol::run()
{
    PLOG(LVL_CRI, "run") << "Power manager thread started";
    PowerProtocolWatchDog::start();
    {
        // Gives the first pass a recent time to measure from; otherwise it would see a gap since
        // the epoch and take it for a clock jump.
        std::lock_guard<std::mutex> lock(timeLock);
        lastTimeSync = wallNow();
    }
    while (manager.running()) {
        zel::GetClock().SleepFor(std::chrono::seconds(1));
        PowerProtocolWatchDog::ping();
        // Taken after the sleep, so other threads can use the times meanwhile. It is held to the
        // end of the pass, which is why lastHeartbeat is set directly: heartbeat() would lock the
        // same mutex again.
        std::lock_guard<std::mutex> lock(timeLock);
        const TimePoint now = wallNow();
        // Passes are normally about 1 second apart. If the clock is set forward an hour, the gap
        // is about 3601 seconds, so the 60 second count restarts from the new time and no
        // heartbeat is sent on this pass.
        if (seconds(now, lastTimeSync) >= 3.0) {
            // The wall clock jumped forward, or this thread was held up.
            lastHeartbeat = now;
            lastTimeSync = now;
        } else {
            lastTimeSync = now;
            // Exactly 60 seconds is not enough; the heartbeat goes out on the first pass beyond
            // that.
            if (seconds(now, lastHeartbeat) > 60.0) {
                PLOG(LVL_DBG, "run") << "Sending heartbeat";
                peerbroker::dppMgr::send(DppMessageId::Heartbeat);
                lastHeartbeat = now;
            }
        }
    }
    PLOG(LVL_CRI, "run") << "Power manager thread stopped!";
}

void PowerProtocol::restart()
{
    // Held across both calls, so a concurrent start() or stop() cannot act between them. A new
    // thread is started only if manager.stop() returns true.
    std::lock_guard<std::mutex> lock(managerLock);
    if (manager.stop())
        manager.start(&PowerProtocol::run);
}

bool PowerProtocol::stop()
{
    // The watchdog is stopped before the thread whose pings it receives, and dppMgr last, because
    // the thread sends its heartbeats through it.
    PowerProtocolWatchDog::stop();
    {
        std::lock_guard<std::mutex> lock(managerLock);
        manager.stop();
    }
    return peerbroker::dppMgr::stop();
}

void PowerProtocol::ResetForTest()
{
    {
        // Clears data only. The manager thread, the watchdog and dppMgr are left as they are;
        // ending those is the work of stop().
        std::lock_guard<std::mutex> lock(timeLock);
        heartbeats.clear();
        lastHeartbeat = TimePoint();
        lastTimeSync = TimePoint();
    }
    // These two containers have no lock, so no command may be processing while they are cleared.
    // start() fills them again.
    commands.clear();
    commandDisplayNames.clear();
    lastIgnitionState = dcp::DppIgnitionState::undefined;
    lastUploadState = dcp::DppUploadState::undefined;
    lastShutDownState = dcp::DppShutDownState::undefined;
    std::lock_guard<std::mutex> lock(callbackLock);
    shutdownCallback = nullptr;
    shutdownAckCallback = nullptr;
    ignitionCallback = nullptr;
    uploadCallback = nullptr;
}
