/*
 * Keeps a table of bases and the cameras listed under each, mirrors it to a file and passes
 * changes to the peer through depMgr. Text commands, engine messages and direct calls end in the
 * same operations, which change the table under dbLock, send the change and save. The file is
 * itself a list of text commands, so loading replays it through ProcessCommand, and the command
 * table must be filled first. After the load a manager thread saves whenever the last save is too
 * long ago. The latest transfer record is kept apart, under its own lock.
 */
#include "PeerBroker/KavroDB.h"

#include "PeerBroker/depMgr.h"
#include "TextCommand.h"
#include "dcp/RKBDepElements.h"
// The system-log client of the base programs, not the DCP library's logger.
#undef ZEL_LOG
#include "zellib/LogClient.h"
#include "zellib/StringTools.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

using dcp::RKBDepMessageId;
using kdb::kavroBase;
using kdb::kavroCamera;

// Guards kavroBases and is not recursive: an operation that holds it must release it before
// calling another that locks, as AddKavro and UpdateKavro do for each other. saveDB and pruneDB
// expect it held.
std::mutex KavroDB::dbLock;
kdb::kavroBaseMap KavroDB::kavroBases;
// True until loadDB has replayed the file. The replay uses the same AddBase and AddKavro as live
// commands, and this flag keeps them from sending or saving what was just read.
std::atomic<bool> KavroDB::initialLoad{true};
// Wall-clock nanoseconds of the last load or save. Atomic because run reads it without dbLock.
std::atomic<int64_t> KavroDB::lastUpdate{0};
kdb::kavroBaseTransfer KavroDB::kavroBaseTransfers;
// Separate from dbLock, so transfer reports don't wait for a save. Where both are needed this one
// is taken first; mixing the orders could deadlock.
std::mutex KavroDB::transferLock;
// Command name to its handler and the exact number of fields it takes. ProcessCommand checks the
// number, so the handlers index their fields without checking.
std::unordered_map<std::string, std::pair<std::function<void(const std::vector<std::string> &)>, unsigned>>
    KavroDB::commands;
// Log names for message ids 1 to 8, in id order, so the name of id n stands at n - 1.
std::vector<std::string> KavroDB::commandDisplayNames;
std::mutex KavroDB::managerLock;
peerbroker::WorkerThread KavroDB::manager;
std::ofstream KavroDB::transferOutStream;

#define KLOG(level, op) ZEL_LOC_LOG(SysLogMsg, level) << op

namespace peerbroker {
void KavroDBRestart() { KavroDB::restart(); }
} // namespace peerbroker

namespace {

// Integer field: its leading decimal number, 0 when none.
long number(const std::string &s) { return peerbroker::LeadingNumber(s); }
int32_t int32(const std::string &s) { return static_cast<int32_t>(number(s)); }
// Only the low eight bits survive, so "300" becomes 44; a field with no number becomes 0.
uint8_t low8(const std::string &s) { return static_cast<uint8_t>(number(s)); }

bool breaksLine(const std::string &s) { return s.find_first_of("/\r\n") != std::string::npos; }

// For log text: a line end in a received value would split one log entry into two. The rest of the
// text is left as it is.
std::string printable(std::string s)
{
    for (char &c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

std::vector<kavroCamera> sortedCameras(std::vector<kavroCamera> list)
{
    // Ids are compared as text, so "10" comes before "9".
    std::sort(list.begin(), list.end(), [](const kavroCamera &a, const kavroCamera &b) { return a.id < b.id; });
    return list;
}

std::unique_ptr<dcp::RKBDepKavroBaseElement> baseElement(const kavroBase &base)
{
    auto e = std::make_unique<dcp::RKBDepKavroBaseElement>();
    e->baseId = base.id;
    e->ipAddress = base.ipAddress;
    e->thirdText = base.thirdText;
    e->macAddress = base.macAddress;
    e->gateway = base.gateway;
    e->baseStatus = base.status;
    return e;
}

std::unique_ptr<dcp::RKBDepKavroElementEx> kavroElement(const std::string &id, const std::string &mac,
                                                        const std::string &baseId, const std::string &time,
                                                        dcp::RKBDepKavroStatus status)
{
    auto e = std::make_unique<dcp::RKBDepKavroElementEx>();
    e->kavroId = id;
    e->macAddress = mac;
    e->baseId = baseId;
    e->statusTime = time;
    e->kavroStatus = status;
    return e;
}

} // namespace

std::string KavroDB::DatabasePath() { return zel::RootPath("/var/zel/persist/kavro.db"); }

// A value holding "/" or a line end would break its line of the file.
bool KavroDB::refuseField(const char *op, const std::string &value)
{
    if (!breaksLine(value))
        return false;
    KLOG(LVL_CRI, op) << ": Refusing value with a separator: " << printable(value);
    return true;
}

// --- file ------------------------------------------------------------------

void KavroDB::saveDB()
{
    // A save during the load would put a half-filled table in place of the file still being read.
    if (initialLoad)
        return;
    pruneDB();
    const std::string path = DatabasePath();
    // The temporary file lies beside the real one, since rename can replace a file in one step
    // only within one file system.
    const std::string tmp = path + "_tmp";
    std::string text;
    for (const auto &b : kavroBases) {
        const kavroBase &base = b.second;
        // The six fields stand in the order in which the AddBase handler in InitCommands reads
        // them; change both together.
        text += "AddBase=" + base.id + "/" + base.ipAddress + "/" + base.thirdText + "/" + base.macAddress + "/" +
                base.gateway + "/" + std::to_string(static_cast<unsigned>(base.status)) + "\n";
        // Cameras follow their base because AddKavro ignores a camera whose base is unknown.
        for (const auto &c : base.cameras) {
            const kavroCamera &cam = c.second;
            if (cam.id.empty() && cam.macAddress.empty())
                continue;
            // The status is written as 0 rather than its current value, so a reload brings back
            // the camera and its time but not its last status. A line reads AddKavro=id/base
            // id/MAC/0/time.
            text += "AddKavro=" + cam.id + "/" + base.id + "/" + cam.macAddress + "/0/" + cam.statusTime + "\n";
        }
    }
    // Written whole under a temporary name, synced, then renamed over the
    // old file: a crash leaves either the old or the new database.
    bool ok = false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = true;
        size_t done = 0;
        while (done < text.size()) {
            // write may take less than asked, so the loop goes on from what is done; a result of 0
            // or below ends the attempt.
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (ok && ::fsync(fd) != 0)
            ok = false;
        // Closed even after a failed write, so the descriptor isn't leaked; a failing close also
        // keeps the old file in place.
        if (::close(fd) != 0)
            ok = false;
        if (ok)
            ok = ::rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok)
            ::unlink(tmp.c_str());
    }
    // Restarts the 300 seconds after which run saves by itself.
    lastUpdate = peerbroker::WallNanos();
    KLOG(LVL_DBG, "saveDB") << ": Kavro Database saved";
}

void KavroDB::loadDB()
{
    std::ifstream in(DatabasePath());
    std::string line;
    // Each line takes the normal command path, whose operations lock dbLock themselves, so the
    // lock can't be taken here until the whole file is read.
    while (in && std::getline(in, line))
        ProcessCommand(line);
    in.close();

    std::lock_guard<std::mutex> lock(dbLock);
    // A base that has no cameras after the replay isn't kept. This happens before pruning, so a
    // base that loses its last camera in the prune below stays in the table until a later load.
    for (auto it = kavroBases.begin(); it != kavroBases.end();) {
        if (it->second.cameras.empty()) {
            ZEL_LOC_LOG(SysLogMsg, LVL_CRI) << "Purging empty Air Station " << it->second.macAddress;
            it = kavroBases.erase(it);
        } else {
            ++it;
        }
    }
    lastUpdate = peerbroker::WallNanos();
    initialLoad = false;
    KLOG(LVL_CRI, "loadDB") << ": Kavro Database loaded";
    pruneDB();
}

// Drops cameras whose status time is more than seven days old and sends a delete for each. Bases
// stay, even when emptied. The caller holds dbLock. Because saveDB calls this, an iterator into a
// camera map may be invalid after a save.
void KavroDB::pruneDB()
{
    time_t now = std::chrono::system_clock::to_time_t(zel::GetClock().WallNow());
    struct tm local {};
    // A year before 2016 is taken as a clock that isn't set; ages measured against it would be
    // wrong, so nothing is removed.
    if (!localtime_r(&now, &local) || local.tm_year + 1900 < 2016)
        return;
    for (auto &b : kavroBases) {
        auto &cams = b.second.cameras;
        for (auto it = cams.begin(); it != cams.end();) {
            const kavroCamera &cam = it->second;
            struct tm tm {};
            const char *end = nullptr;
            if (cam.statusTime != "now")
                end = strptime(cam.statusTime.c_str(), "%F %T", &tm);
            // "now" and texts that are not a time have no age and stay.
            if (end == nullptr || *end != '\0') {
                ++it;
                continue;
            }
            // Lets mktime work out whether daylight saving applied at that time. Left at 0, a
            // summer time would be read as standard time and be an hour off.
            tm.tm_isdst = -1;
            time_t then = mktime(&tm);
            double age = std::difftime(now, then);
            // 604800 seconds are 7 days of 86400; an age of exactly that stays, one second more
            // goes.
            if (age > 604800.0) {
                KLOG(LVL_CRI, "pruneDB") << ": " << cam.id << " has been removed (" << static_cast<long long>(age)
                                         << " seconds old)";
                // Sent before the erase, which destroys the camera that cam refers to.
                SendDeleteKavro(cam.id, b.first);
                it = cams.erase(it);
            } else {
                ++it;
            }
        }
    }
    KLOG(LVL_DBG, "pruneDB") << ": Kavro Database pruned";
}

// --- text commands -----------------------------------------------------------

void KavroDB::InitCommands()
{
    commandDisplayNames = {"TransferReport", "AddBase",     "DeleteBase", "UpdateBase",
                           "AddKavro",       "DeleteKavro", "UpdateKavro", "Refresh"};
    commands.clear();
    commands["TransferReport"] = {[](const std::vector<std::string> &f) {
                                      kdb::kavroBaseTransfer t;
                                      t.transferStatus = static_cast<dcp::RKBDepTransferStatus>(low8(f[0]));
                                      t.transferStatusDetail = static_cast<dcp::RKBDepTransferStatusDetail>(low8(f[1]));
                                      t.eventCount = int32(f[2]);
                                      t.eventNumber = int32(f[3]);
                                      t.totalFileCount = int32(f[4]);
                                      t.eventFileCount = int32(f[5]);
                                      t.eventFileNumber = int32(f[6]);
                                      t.totalFileNumber = int32(f[7]);
                                      // std::stod throws on text that isn't a number or is out of
                                      // range; the whole report is then dropped rather than stored
                                      // with a rate missing.
                                      try {
                                          t.rateKBps = std::stod(f[8]);
                                          t.rateKbps = std::stod(f[9]);
                                      } catch (const std::exception &) {
                                          KLOG(LVL_CRI, "ProcessCommand") << ": Invalid Rate Received: TransferReport";
                                          return;
                                      }
                                      t.tenthValue = int32(f[10]);
                                      t.filePercent = int32(f[11]);
                                      t.eventsRemaining = int32(f[12]);
                                      t.totalKB = int32(f[13]);
                                      UpdateTransfer(t);
                                  },
                                  14};
    commands["AddBase"] = {[](const std::vector<std::string> &f) {
                               kavroBase b;
                               b.id = f[0];
                               b.ipAddress = f[1];
                               b.thirdText = f[2];
                               b.macAddress = f[3];
                               b.gateway = f[4];
                               b.status = static_cast<BaseStatus>(low8(f[5]));
                               AddBase(std::move(b));
                           },
                           6};
    commands["DeleteBase"] = {[](const std::vector<std::string> &f) { DeleteBase(f[0]); }, 1};
    commands["UpdateBase"] = {
        [](const std::vector<std::string> &f) { UpdateBase(f[0], static_cast<BaseStatus>(low8(f[1]))); }, 2};
    commands["AddKavro"] = {[](const std::vector<std::string> &f) {
                                kavroCamera c;
                                c.id = f[0];
                                c.macAddress = f[2];
                                c.status = static_cast<Status>(low8(f[3]));
                                c.statusTime = f[4];
                                // "now" becomes the current time. In other texts underscores
                                // become spaces, so a date and time joined by "_" reach the table
                                // with the space that pruneDB expects between them.
                                if (c.statusTime == "now")
                                    c.statusTime = StringTools::BuildTimestamp();
                                else
                                    std::replace(c.statusTime.begin(), c.statusTime.end(), '_', ' ');
                                AddKavro(std::move(c), f[1]);
                            },
                            5};
    commands["DeleteKavro"] = {[](const std::vector<std::string> &f) { DeleteKavro(f[0], f[1]); }, 2};
    commands["UpdateKavro"] = {[](const std::vector<std::string> &f) {
                                   std::string time = f[3] == "now" ? StringTools::BuildTimestamp() : f[3];
                                   UpdateKavro(f[0], f[1], static_cast<Status>(low8(f[2])), time, "");
                               },
                               4};
    // Clears the table and sends Refresh, but leaves the file alone until the next save writes the
    // emptied table over it; resetHard removes the file at once.
    commands["ResetKavroDB"] = {[](const std::vector<std::string> &) {
                                    std::lock_guard<std::mutex> lock(dbLock);
                                    kavroBases.clear();
                                    peerbroker::depMgr::send(RKBDepMessageId::Refresh);
                                },
                                0};
}

// Splits the line into name and fields, checks the field count against the command table and runs
// the handler. Anything that doesn't fit is logged and dropped, with no result for the caller. No
// database lock may be held here, as the handlers take their own.
void KavroDB::ProcessCommand(std::string command)
{
    std::cout << "Received: " << printable(command) << std::flush;
    const peerbroker::TextCommand c = peerbroker::SplitTextCommand(command);
    const std::string &name = c.name;
    const std::vector<std::string> &fields = c.fields;
    KLOG(LVL_INF, "ProcessCommand") << ": " << printable(name) << "(" << printable(c.params) << ")";
    // A line end inside a command would split its line in the file.
    if (command.find_first_of("\r\n") != std::string::npos) {
        KLOG(LVL_CRI, "ProcessCommand") << ": Invalid Command Received: " << printable(command);
        return;
    }
    auto it = commands.find(name);
    // An unknown name expects 0 fields, so with fields it is reported as a wrong count and without
    // them as an invalid command.
    unsigned expected = it == commands.end() ? 0 : it->second.second;
    if (fields.size() != expected) {
        KLOG(LVL_CRI, "ProcessCommand") << ": Invalid Number of Parameters Received: " << name;
        return;
    }
    if (it == commands.end()) {
        KLOG(LVL_CRI, "ProcessCommand") << ": Invalid Command Received: " << command;
        return;
    }
    it->second.first(fields);
}

// Turns a message from the peer into the same operation a text command would reach. An element
// that is absent or of another type makes the cast null, and the message then ends at the log line
// at the bottom with nothing changed.
void KavroDB::ProcessCommand(dcp::ReceiveInfo<RKBDepMessageId> info, std::unique_ptr<dcp::DataElement> element)
{
    const auto id = static_cast<unsigned>(info.messageId);
    // The size is checked as well as the range, because the name list is empty until InitCommands
    // runs.
    if (id >= 1 && id <= 8 && commandDisplayNames.size() == 8)
        KLOG(LVL_INF, "ProcessCommand") << ": " << commandDisplayNames[id - 1] << " command ";
    auto fixTime = [](std::string t) { return t == "now" ? StringTools::BuildUTCTimestamp() : t; };
    auto *raw = element.get();
    switch (info.messageId) {
    case RKBDepMessageId::TransferReport:
        if (auto *e = dynamic_cast<dcp::RKBDepTransferElement *>(raw)) {
            kdb::kavroBaseTransfer t;
            t.transferStatus = e->transferStatus;
            t.transferStatusDetail = e->transferStatusDetail;
            t.eventCount = static_cast<int32_t>(e->eventCount);
            t.eventNumber = static_cast<int32_t>(e->eventNumber);
            t.eventFileCount = static_cast<int32_t>(e->eventFileCount);
            t.eventFileNumber = static_cast<int32_t>(e->eventFileNumber);
            t.totalFileCount = static_cast<int32_t>(e->totalFileCount);
            t.totalFileNumber = static_cast<int32_t>(e->totalFileNumber);
            t.filePercent = static_cast<int32_t>(e->filePercent);
            t.rateKBps = e->rateKBps / 1000.0;
            t.rateKbps = e->rateKbps / 1000.0;
            t.tenthValue = static_cast<int32_t>(e->tenthValue);
            t.totalKB = static_cast<int32_t>(e->totalKB);
            t.eventsRemaining = static_cast<int32_t>(e->eventsRemaining);
            UpdateTransfer(t);
            return;
        }
        break;
    case RKBDepMessageId::AddBase:
        if (auto *e = dynamic_cast<dcp::RKBDepKavroBaseElement *>(raw)) {
            kavroBase b;
            b.id = e->baseId;
            b.ipAddress = e->ipAddress;
            b.thirdText = e->thirdText;
            b.macAddress = e->macAddress;
            b.gateway = e->gateway;
            b.status = e->baseStatus;
            AddBase(std::move(b));
            return;
        }
        break;
    case RKBDepMessageId::DeleteBase:
        if (auto *e = dynamic_cast<dcp::StringElement *>(raw)) {
            DeleteBase(e->text);
            return;
        }
        break;
    case RKBDepMessageId::UpdateBase:
        if (auto *e = dynamic_cast<dcp::RKBDepKavroBaseUpdateElement *>(raw)) {
            UpdateBase(e->baseId, e->baseStatus);
            return;
        }
        break;
    case RKBDepMessageId::AddKavro:
    case RKBDepMessageId::DeleteKavro:
    case RKBDepMessageId::UpdateKavro:
        if (auto *e = dynamic_cast<dcp::RKBDepKavroElement *>(raw)) {
            // These plain messages carry no MAC. The empty one passed on leaves a known camera's
            // MAC alone and gives a new camera none.
            if (info.messageId == RKBDepMessageId::AddKavro)
                AddKavro(kavroCamera{e->kavroId, "", e->kavroStatus, fixTime(e->statusTime)}, e->baseId);
            else if (info.messageId == RKBDepMessageId::DeleteKavro)
                DeleteKavro(e->kavroId, e->baseId);
            else
                UpdateKavro(e->kavroId, e->baseId, e->kavroStatus, fixTime(e->statusTime), "");
            return;
        }
        break;
    case RKBDepMessageId::Refresh:
        KLOG(LVL_CRI, "ProcessCommand") << ": ZR8 refresh request received";
        sendDB();
        return;
    case RKBDepMessageId::AddKavroEx:
    case RKBDepMessageId::DeleteKavroEx:
    case RKBDepMessageId::UpdateKavroEx:
        if (auto *e = dynamic_cast<dcp::RKBDepKavroElementEx *>(raw)) {
            if (info.messageId == RKBDepMessageId::AddKavroEx)
                AddKavro(kavroCamera{e->kavroId, e->macAddress, e->kavroStatus, fixTime(e->statusTime)}, e->baseId);
            else if (info.messageId == RKBDepMessageId::DeleteKavroEx)
                DeleteKavro(e->kavroId, e->baseId);
            else
                UpdateKavro(e->kavroId, e->baseId, e->kavroStatus, fixTime(e->statusTime), e->macAddress);
            return;
        }
        break;
    }
    KLOG(LVL_CRI, "ProcessCommand") << ": Dropping message " << id << " without its element";
}

// --- operations --------------------------------------------------------------

void KavroDB::AddBase(kavroBase base)
{
    std::lock_guard<std::mutex> lock(dbLock);
    // A known id is ignored, even when the other values differ, so a repeated AddBase can't wipe
    // the cameras already listed under it.
    if (kavroBases.count(base.id))
        return;
    if (refuseField("AddBase", base.id) || refuseField("AddBase", base.ipAddress) ||
        refuseField("AddBase", base.thirdText) || refuseField("AddBase", base.macAddress) ||
        refuseField("AddBase", base.gateway))
        return;
    KLOG(LVL_CNF, "AddBase") << ": Adding base " << base.id;
    kavroBases[base.id] = base;
    if (!initialLoad) {
        SendAddBase(base);
        saveDB();
    }
}

void KavroDB::DeleteBase(std::string id)
{
    KLOG(LVL_CNF, "DeleteBase") << ": Deleting base " << printable(id);
    std::lock_guard<std::mutex> lock(dbLock);
    // The base's cameras go with it. An unknown id removes nothing, but the delete is still sent
    // and the table saved.
    kavroBases.erase(id);
    SendDeleteBase(id);
    saveDB();
}

void KavroDB::UpdateBase(std::string id, BaseStatus status)
{
    std::lock_guard<std::mutex> lock(dbLock);
    auto it = kavroBases.find(id);
    if (it == kavroBases.end())
        return;
    KLOG(LVL_CNF, "UpdateBase") << ": Updating base " << id;
    it->second.status = status;
    SendUpdateBase(id, status);
    saveDB();
}

void KavroDB::DeleteKavro(std::string id, std::string baseId)
{
    std::lock_guard<std::mutex> lock(dbLock);
    auto it = kavroBases.find(baseId);
    if (it == kavroBases.end())
        return;
    KLOG(LVL_CNF, "DeleteKavro") << ": Deleting kavro " << printable(id) << " from " << baseId;
    it->second.cameras.erase(id);
    SendDeleteKavro(id, baseId);
    saveDB();
}

void KavroDB::AddKavro(kavroCamera camera, std::string baseId)
{
    std::unique_lock<std::mutex> lock(dbLock);
    auto it = kavroBases.find(baseId);
    if (it == kavroBases.end())
        return;
    if (it->second.cameras.count(camera.id)) {
        // UpdateKavro locks dbLock itself, and locking it twice on one thread could hang. The
        // iterator isn't used after this; UpdateKavro looks everything up again.
        lock.unlock();
        UpdateKavro(camera.id, baseId, camera.status, camera.statusTime, camera.macAddress);
        return;
    }
    if (refuseField("AddKavro", camera.id) || refuseField("AddKavro", camera.macAddress) ||
        refuseField("AddKavro", camera.statusTime))
        return;
    KLOG(LVL_CRI, "AddKavro") << ": Adding kavro " << camera.id << " (" << camera.macAddress << ") to " << baseId;
    it->second.cameras[camera.id] = camera;
    if (!initialLoad) {
        if (!camera.id.empty())
            SendAddKavro(camera, baseId);
        saveDB();
    }
}

// Updates a listed camera, or adds it when the base lacks it; an unknown base ends the call with
// no change. AddKavro in turn comes here for a listed camera, so the two hand over to each other,
// and each looks the table up afresh under its own lock.
void KavroDB::UpdateKavro(std::string id, std::string baseId, Status status, std::string statusTime, std::string mac)
{
    std::unique_lock<std::mutex> lock(dbLock);
    auto it = kavroBases.find(baseId);
    if (it == kavroBases.end())
        return;
    auto cam = it->second.cameras.find(id);
    if (cam == it->second.cameras.end()) {
        kavroCamera c{id, mac, status, statusTime};
        lock.unlock();
        AddKavro(std::move(c), baseId);
        return;
    }
    if (refuseField("UpdateKavro", mac) || refuseField("UpdateKavro", statusTime))
        return;
    KLOG(LVL_CNF, "UpdateKavro") << ": Updating kavro " << id << " (" << mac << ") in " << baseId;
    kavroCamera &c = cam->second;
    // An empty MAC means that the caller has none to give, so the stored one stays.
    if (!mac.empty())
        c.macAddress = mac;
    // Connected doesn't replace Recording or Associated in the table: Recording followed by
    // Connected keeps Recording and its time, while Docked followed by Connected becomes
    // Connected. Any other new status is stored with its time.
    if (status != Status::Connected || (c.status != Status::Recording && c.status != Status::Associated)) {
        c.status = status;
        c.statusTime = statusTime;
    }
    // Passes c.macAddress rather than mac, so the message carries the known MAC when none was
    // given.
    if (!id.empty())
        SendUpdateKavro(id, baseId, status, statusTime, c.macAddress);
    saveDB();
}

void KavroDB::UpdateKavroMac(const std::string &id, const std::string &mac)
{
    std::lock_guard<std::mutex> lock(dbLock);
    if (refuseField("UpdateKavroMac", mac))
        return;
    for (auto &b : kavroBases) {
        auto cam = b.second.cameras.find(id);
        if (cam == b.second.cameras.end())
            continue;
        KLOG(LVL_CNF, "UpdateKavroMac") << ": Updated mac (" << mac << ") for kavro " << id;
        cam->second.macAddress = mac;
        SendUpdateKavro(id, b.first, cam->second.status, cam->second.statusTime, mac);
        saveDB();
        return;
    }
}

// Finds a camera by MAC and sets its status. The comparison is exact, letter case included. A
// camera that already has the status is passed over without a message or a save, so a repeated
// report keeps the time of the first one.
void KavroDB::UpdateKavroUsingMac(std::string mac, Status status, std::string statusTime)
{
    std::lock_guard<std::mutex> lock(dbLock);
    bool known = false;
    for (auto &b : kavroBases) {
        for (auto &c : b.second.cameras) {
            kavroCamera &cam = c.second;
            if (cam.macAddress != mac)
                continue;
            known = true;
            if (cam.status == status)
                continue;
            if (refuseField("UpdateKavroUsingMac", statusTime))
                return;
            KLOG(LVL_CNF, "UpdateKavroUsingMac") << ": Updating kavro " << cam.id;
            cam.status = status;
            cam.statusTime = statusTime;
            SendUpdateKavro(cam.id, b.first, status, statusTime, mac);
            saveDB();
            // The search must end here: saveDB prunes, and that may erase cameras from the map
            // these loops are walking.
            return;
        }
    }
    if (!known)
        KLOG(LVL_CRI, "UpdateKavroUsingMac") << ": Bad MAC Address " << printable(mac);
}

// Only sends the delete; the camera stays in the table and in the file.
void KavroDB::DeleteKavroPending(std::string id, std::string baseId)
{
    KLOG(LVL_CNF, "DeleteKavroPending") << ": Deleting (pending) kavro " << id << " from " << baseId;
    SendDeleteKavro(id, baseId);
}

// --- sends -------------------------------------------------------------------

void KavroDB::SendAddBase(const kavroBase &base)
{
    KLOG(LVL_CRI, "SendAddBase") << ": Sending AddBase " << base.id;
    // The element's ownership passes to depMgr with the call. The operations that change the table
    // use these send helpers with dbLock held, so messages are handed over in the order of the
    // changes.
    peerbroker::depMgr::send(RKBDepMessageId::AddBase, baseElement(base));
}

void KavroDB::SendDeleteBase(std::string id)
{
    KLOG(LVL_CRI, "SendDeleteBase") << ": Sending DeleteBase " << printable(id);
    auto e = std::make_unique<dcp::StringElement>();
    e->text = id;
    peerbroker::depMgr::send(RKBDepMessageId::DeleteBase, std::move(e));
}

void KavroDB::SendUpdateBase(std::string id, BaseStatus status)
{
    KLOG(LVL_CRI, "SendUpdateBase") << ": Sending UpdateBase " << id;
    auto e = std::make_unique<dcp::RKBDepKavroBaseUpdateElement>();
    e->baseId = id;
    e->baseStatus = status;
    peerbroker::depMgr::send(RKBDepMessageId::UpdateBase, std::move(e));
}

void KavroDB::SendAddKavro(const kavroCamera &camera, std::string baseId)
{
    KLOG(LVL_CRI, "SendAddKavro") << ": Sending AddKavro " << camera.id << " to " << baseId;
    peerbroker::depMgr::send(RKBDepMessageId::AddKavroEx,
                             kavroElement(camera.id, camera.macAddress, baseId, camera.statusTime, camera.status));
}

void KavroDB::SendDeleteKavro(std::string id, std::string baseId)
{
    KLOG(LVL_CRI, "SendDeleteKavro") << ": Sending DeleteKavro " << printable(id) << " to " << baseId;
    peerbroker::depMgr::send(RKBDepMessageId::DeleteKavroEx, kavroElement(id, "", baseId, "", Status::Offline));
}

void KavroDB::SendUpdateKavro(std::string id, std::string baseId, Status status, std::string statusTime,
                              std::string mac)
{
    KLOG(LVL_CRI, "SendUpdateKavro") << ": Sending UpdateKavro " << id << " on " << baseId;
    peerbroker::depMgr::send(RKBDepMessageId::UpdateKavroEx, kavroElement(id, mac, baseId, statusTime, status));
}

void KavroDB::SendUpdateTransfer(const kdb::kavroBaseTransfer &r)
{
    auto e = std::make_unique<dcp::RKBDepTransferElement>();
    e->transferStatus = r.transferStatus;
    e->transferStatusDetail = r.transferStatusDetail;
    // Negative counts wrap: -1 goes out as 4294967295, and the cast in ProcessCommand turns such a
    // value back into -1.
    e->eventCount = static_cast<uint32_t>(r.eventCount);
    e->eventNumber = static_cast<uint32_t>(r.eventNumber);
    e->eventFileCount = static_cast<uint32_t>(r.eventFileCount);
    e->eventFileNumber = static_cast<uint32_t>(r.eventFileNumber);
    e->totalFileCount = static_cast<uint32_t>(r.totalFileCount);
    e->totalFileNumber = static_cast<uint32_t>(r.totalFileNumber);
    e->filePercent = static_cast<uint32_t>(r.filePercent);
    // Truncated; a rate outside the 32-bit range is sent as 0.
    auto rate = [](double v) { return v >= 0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0u; };
    e->rateKBps = rate(r.rateKBps);
    e->rateKbps = rate(r.rateKbps);
    e->tenthValue = static_cast<uint32_t>(r.tenthValue);
    e->totalKB = static_cast<uint32_t>(r.totalKB);
    e->eventsRemaining = static_cast<uint32_t>(r.eventsRemaining);
    peerbroker::depMgr::send(RKBDepMessageId::TransferReport, std::move(e));
}

void KavroDB::sendDB()
{
    // Held for the whole listing, so no change can slip in between the Refresh and the last
    // camera. Callers must not hold it already.
    std::lock_guard<std::mutex> lock(dbLock);
    peerbroker::depMgr::send(RKBDepMessageId::Refresh);
    for (const auto &b : kavroBases) {
        const kavroBase &base = b.second;
        KLOG(LVL_CRI, "sendDB") << ": Sending base=" << base.id;
        peerbroker::depMgr::send(RKBDepMessageId::AddBase, baseElement(base));
        for (const auto &c : base.cameras) {
            const kavroCamera &cam = c.second;
            if (cam.id.empty() && cam.macAddress.empty())
                continue;
            KLOG(LVL_CRI, "sendDB") << ": Sending kavro=" << cam.id;
            peerbroker::depMgr::send(RKBDepMessageId::AddKavroEx,
                                     kavroElement(cam.id, cam.macAddress, base.id, cam.statusTime, cam.status));
        }
    }
    KLOG(LVL_CRI, "sendDB") << ": Kavro Database sent to ZR8";
}

void KavroDB::resetHard()
{
    {
        // Held only for this block, since sendDB below takes the same lock. The file goes along
        // with the table, or the next loadDB would bring the old records back.
        std::lock_guard<std::mutex> lock(dbLock);
        kavroBases.clear();
        ::unlink(DatabasePath().c_str());
    }
    peerbroker::depMgr::send(RKBDepMessageId::Refresh);
    sendDB();
    KLOG(LVL_CRI, "resetHard") << ": Kavro Database has been reset hard";
}

// --- transfer statistics -----------------------------------------------------

void KavroDB::UpdateTransfer(kdb::kavroBaseTransfer record)
{
    // Storing and sending under one lock keeps the last record sent the same as the one
    // TransferInfo returns.
    std::lock_guard<std::mutex> lock(transferLock);
    kavroBaseTransfers = record;
    SendUpdateTransfer(record);
}

kdb::kavroBaseTransfer KavroDB::TransferInfo()
{
    std::lock_guard<std::mutex> lock(transferLock);
    return kavroBaseTransfers;
}

void KavroDB::StartTransferRecording()
{
    transferOutStream.open(zel::RootPath("/mnt/hd/var/transfers"), std::ios::app);
}

// Flushed at each record, so a record handed over isn't left in the stream's buffer if the program
// ends abruptly. With no file open the record is dropped without an error.
void KavroDB::WriteTransferRecord(std::stringstream &record) { transferOutStream << record.str() << std::flush; }

void KavroDB::StopTransferRecording() { transferOutStream.close(); }

// --- queries -----------------------------------------------------------------

std::vector<kavroBase> KavroDB::KavroBases()
{
    std::vector<kavroBase> list;
    {
        std::lock_guard<std::mutex> lock(dbLock);
        for (const auto &b : kavroBases)
            list.push_back(b.second);
    }
    std::sort(list.begin(), list.end(), [](const kavroBase &a, const kavroBase &b) { return a.id < b.id; });
    return list;
}

namespace {
// Copies the cameras of one base, or of all bases when baseId is null, leaving out Offline ones if
// asked. The caller holds dbLock while the table is read. An unknown base gives an empty list.
std::vector<kavroCamera> collect(const kdb::kavroBaseMap &table, const std::string *baseId, bool activeOnly)
{
    std::vector<kavroCamera> list;
    for (const auto &b : table) {
        if (baseId && b.first != *baseId)
            continue;
        for (const auto &c : b.second.cameras)
            if (!activeOnly || c.second.status != dcp::RKBDepKavroStatus::Offline)
                list.push_back(c.second);
    }
    return sortedCameras(std::move(list));
}
} // namespace

std::vector<kavroCamera> KavroDB::ActiveKavros()
{
    std::lock_guard<std::mutex> lock(dbLock);
    return collect(kavroBases, nullptr, true);
}

std::vector<kavroCamera> KavroDB::ActiveKavros(std::string baseId)
{
    std::lock_guard<std::mutex> lock(dbLock);
    return collect(kavroBases, &baseId, true);
}

std::vector<kavroCamera> KavroDB::Kavros()
{
    std::lock_guard<std::mutex> lock(dbLock);
    return collect(kavroBases, nullptr, false);
}

std::vector<kavroCamera> KavroDB::Kavros(std::string baseId)
{
    std::lock_guard<std::mutex> lock(dbLock);
    return collect(kavroBases, &baseId, false);
}

kdb::kavroBaseMap KavroDB::FullKavroDB()
{
    std::lock_guard<std::mutex> lock(dbLock);
    return kavroBases;
}

bool KavroDB::BaseExists(std::string id)
{
    std::lock_guard<std::mutex> lock(dbLock);
    return kavroBases.count(id) != 0;
}

// --- threads -----------------------------------------------------------------

void KavroDB::start()
{
    KLOG(LVL_CRI, "start") << ": Initializing the Kavro Database";
    {
        std::lock_guard<std::mutex> tlock(transferLock);
        std::lock_guard<std::mutex> lock(dbLock);
        kavroBaseTransfers = kdb::kavroBaseTransfer{};
        kavroBases.clear();
    }
    // Must come before loadDB, which runs each line of the file through this table; with an empty
    // table the lines would be refused.
    InitCommands();
    // A newly detected peer gets the whole table, not just the changes that follow.
    peerbroker::depMgr::setPeerDetectedHandler([] { sendDB(); });
    peerbroker::depMgr::callback([](dcp::ReceiveInfo<RKBDepMessageId> info, std::unique_ptr<dcp::DataElement> e) {
        ProcessCommand(info, std::move(e));
    });
    loadDB();
    KavroDBWatchDog::enable();
    std::lock_guard<std::mutex> lock(managerLock);
    manager.start(&KavroDB::run);
}

// Wakes about once a second to ping the watchdog and check the time since the last save. The flag
// is looked at only between sleeps, so a stop that joins this thread can take about a second, plus
// the closing save.
void KavroDB::run()
{
    KLOG(LVL_CRI, "run") << ": Kavro Database manager thread started";
    KavroDBWatchDog::start();
    while (manager.running()) {
        zel::GetClock().SleepFor(std::chrono::seconds(1));
        KavroDBWatchDog::ping();
        // Nanoseconds are turned into seconds, and a save follows once more than 300 of them have
        // passed since the last load or save. When no changes come in, this is also what removes
        // aged cameras.
        if (static_cast<double>(peerbroker::WallNanos() - lastUpdate.load()) / 1e9 > 300.0) {
            std::lock_guard<std::mutex> lock(dbLock);
            saveDB();
        }
    }
    {
        std::lock_guard<std::mutex> lock(dbLock);
        saveDB();
    }
    KLOG(LVL_CRI, "run") << ": Kavro Database manager thread stopped!";
}

void KavroDB::restart()
{
    std::lock_guard<std::mutex> lock(managerLock);
    // Waits for the old run to end. Starting over a thread that is still joinable would end the
    // program, since destroying such a std::thread calls std::terminate.
    manager.stop();
    manager.start(&KavroDB::run);
}

void KavroDB::stop()
{
    // Comes first, so that the watchdog doesn't take the ending manager for a stalled one and
    // restart it.
    KavroDBWatchDog::stop();
    {
        std::lock_guard<std::mutex> lock(managerLock);
        manager.stop();
    }
    {
        std::lock_guard<std::mutex> lock(dbLock);
        saveDB();
    }
    // Comes last, because the save above may still send deletions for aged cameras.
    peerbroker::depMgr::stop();
}

// Empties the state in memory; the file and the threads are left alone. With initialLoad true
// again nothing is saved until another loadDB, and text commands are refused until InitCommands
// runs.
void KavroDB::ResetForTest()
{
    std::lock_guard<std::mutex> tlock(transferLock); // the order of start
    std::lock_guard<std::mutex> lock(dbLock);
    kavroBases.clear();
    commands.clear();
    commandDisplayNames.clear();
    initialLoad = true;
    lastUpdate = 0;
    kavroBaseTransfers = kdb::kavroBaseTransfer{};
}
