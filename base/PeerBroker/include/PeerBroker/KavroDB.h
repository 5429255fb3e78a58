// KavroDB: the device database of the base. The bases it knows (itself and
// those the in-car recorder reports) and each base's cameras, mirrored to
// the recorder over RKBDep (through depMgr) and kept in the text file
// "/var/zel/persist/kavro.db" (under the device root), one text command per
// line.
#ifndef PEERBROKER_KAVRODB_H
#define PEERBROKER_KAVRODB_H

#include "PeerBroker/ChannelWatchDog.h"
#include "PeerBroker/WorkerThread.h"
#include "dcp/DataElement.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/ProtocolEngine.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kdb {

// One camera as a plain value: copies share nothing with the original, so changing one taken from
// a list leaves the database as it was.
struct kavroCamera {
    std::string id;
    std::string macAddress;
    dcp::RKBDepKavroStatus status = dcp::RKBDepKavroStatus::Offline;
    // Neither form carries a zone, and "now" sorts after any text that starts with a digit, so
    // comparing these strings does not give time order.
    std::string statusTime; // "%F %T" local time, or "now"
};

// Cameras are held by value, so copying a base copies its whole camera map.
struct kavroBase {
    std::string id;
    std::string ipAddress;
    std::string thirdText;
    std::string macAddress;
    std::string gateway;
    std::unordered_map<std::string, kavroCamera> cameras;
    // A new base counts as Connected until told otherwise, whereas a new camera starts Offline.
    dcp::RKBDepKavroBaseStatus status = dcp::RKBDepKavroBaseStatus::Connected;
};

// Progress of one transfer. It has no base or camera id, so the record alone cannot tell whose
// transfer it describes.
struct kavroBaseTransfer {
    dcp::RKBDepTransferStatus transferStatus = dcp::RKBDepTransferStatus::notConnectedToServer;
    dcp::RKBDepTransferStatusDetail transferStatusDetail = dcp::RKBDepTransferStatusDetail::noEventsToTransfer;
    int32_t eventCount = 0;
    int32_t eventNumber = 0;
    int32_t eventFileCount = 0;
    int32_t eventFileNumber = 0;
    int32_t totalFileCount = 0;
    int32_t totalFileNumber = 0;
    int32_t filePercent = 0;
    // This name and the next differ only in the case of one letter; they are separate fields and
    // neither is derived from the other here.
    double rateKBps = 0;
    double rateKbps = 0;
    int32_t tenthValue = 0;
    int32_t totalKB = 0;
    int32_t eventsRemaining = 0;
};

using kavroBaseMap = std::unordered_map<std::string, kavroBase>;

} // namespace kdb

namespace peerbroker {

// Declared ahead of KavroDB so that the traits below can name the restart before the class exists.
void KavroDBRestart();

// Restart runs on the watchdog's own thread once the last ping is more than 30 s old: at exactly
// 30.0 s nothing happens, at 31 s it fires. It must not reach KavroDBWatchDog::stop(), which joins
// that same thread.
struct KavroDBWatchDogTraits {
    static constexpr const char *kStarted = "KavroDBWatchDog thread started";
    static constexpr const char *kRestarting = "KavroDB thread stopped, restarting!";
    static constexpr const char *kEnded = "KavroDBWatchDog thread stopped!";
    static constexpr const char *kStopped = "KavroDBWatchDog stopped";
    static void Restart() { KavroDBRestart(); }
};

} // namespace peerbroker

using KavroDBWatchDog = peerbroker::ChannelWatchDog<peerbroker::KavroDBWatchDogTraits>;

class KavroDB {
public:
    using Status = dcp::RKBDepKavroStatus;
    using BaseStatus = dcp::RKBDepKavroBaseStatus;

    // The watchdog has to be enabled before the worker runs; while disabled, its start() returns
    // at once and the worker would go unwatched.
    static void start();
    // The watchdog has to end before the worker does, or it could start a new worker after the old
    // one was stopped.
    static void stop();
    static void restart();
    static void run();

    // Takes one line without its newline. Splitting "a\n" as the fuzz target does gives "a" and
    // then an empty line, so empty input must be accepted.
    static void ProcessCommand(std::string command);
    static void ProcessCommand(dcp::ReceiveInfo<dcp::RKBDepMessageId> info, std::unique_ptr<dcp::DataElement> element);

    static void AddBase(kdb::kavroBase base);
    static void DeleteBase(std::string id);
    static void UpdateBase(std::string id, BaseStatus status);
    static void AddKavro(kdb::kavroCamera camera, std::string baseId);
    // Camera id first, base id second; both are strings, so swapped arguments still compile.
    static void DeleteKavro(std::string id, std::string baseId);
    static void UpdateKavro(std::string id, std::string baseId, Status status, std::string statusTime,
                            std::string mac);
    static void UpdateKavroMac(const std::string &id, const std::string &mac);
    static void UpdateKavroUsingMac(std::string mac, Status status, std::string statusTime);
    static void DeleteKavroPending(std::string id, std::string baseId);

    static void SendAddBase(const kdb::kavroBase &base);
    static void SendDeleteBase(std::string id);
    static void SendUpdateBase(std::string id, BaseStatus status);
    static void SendAddKavro(const kdb::kavroCamera &camera, std::string baseId);
    static void SendDeleteKavro(std::string id, std::string baseId);
    static void SendUpdateKavro(std::string id, std::string baseId, Status status, std::string statusTime,
                                std::string mac);
    static void SendUpdateTransfer(const kdb::kavroBaseTransfer &record);

    static void sendDB();
    static void resetHard();

    static void UpdateTransfer(kdb::kavroBaseTransfer record);
    static kdb::kavroBaseTransfer TransferInfo();
    static void StartTransferRecording();
    static void WriteTransferRecord(std::stringstream &record);
    static void StopTransferRecording();

    // This and the list getters below return copies, which stay valid after the database changes.
    static std::vector<kdb::kavroBase> KavroBases();
    static std::vector<kdb::kavroCamera> ActiveKavros();
    static std::vector<kdb::kavroCamera> ActiveKavros(std::string baseId);
    static std::vector<kdb::kavroCamera> Kavros();
    static std::vector<kdb::kavroCamera> Kavros(std::string baseId);
    static kdb::kavroBaseMap FullKavroDB();
    static bool BaseExists(std::string id);

    // File operations; the caller of saveDB and pruneDB holds dbLock.
    static void saveDB();
    // Called without dbLock, unlike saveDB; the file may be absent or hold arbitrary bytes.
    static void loadDB();
    static void pruneDB();

    // The database file under the device root.
    static std::string DatabasePath();
    static bool InitialLoad() { return initialLoad; }
    // Test seam: puts the database back to its state before start (table,
    // commands and the initial-load flag); threads must be stopped.
    static void ResetForTest();
    // Fills the command table without starting anything (loader and tests).
    static void InitCommands();

    // Public because callers of saveDB take it themselves. It is not recursive, so release it
    // before calling anything that locks it again.
    static std::mutex dbLock;

private:
    static bool refuseField(const char *op, const std::string &value);

    static kdb::kavroBaseMap kavroBases;
    static std::atomic<bool> initialLoad;
    static std::atomic<int64_t> lastUpdate; // wall nanoseconds
    static kdb::kavroBaseTransfer kavroBaseTransfers;
    static std::mutex transferLock;
    // Empty until InitCommands fills it, hence that call after each ResetForTest.
    static std::unordered_map<std::string, std::pair<std::function<void(const std::vector<std::string> &)>, unsigned>>
        commands;
    static std::vector<std::string> commandDisplayNames;
    static std::mutex managerLock;
    static peerbroker::WorkerThread manager;
    static std::ofstream transferOutStream;
};

#endif
