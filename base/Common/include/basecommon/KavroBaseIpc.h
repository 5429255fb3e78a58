// The base's queue message vocabulary: message types with their names,
// the charge state and error kinds carried in messages, the upload-progress
// message, and the messages every base daemon sends the same way.
#ifndef BASECOMMON_KAVROBASEIPC_H
#define BASECOMMON_KAVROBASEIPC_H

#include "zellib/ZelMsg.h"

#include <stdint.h>

#include <string>
#include <utility>

// Message types between base processes (the 16-bit type of a ZelMsgBase).
enum IpcMsgType : uint16_t {
    NO_TYPE = 0,
    KAVRO_DOCKED = 1,                     // ZelMsgString<1,33>: serial number
    KAVRO_UNDOCKED = 2,                   // ZelMsgString<2,33>: serial number
    UPLOAD_SERVER_ADDRESS = 3,            // ZelMsgString<3,17>: IPv4 address text
    ERROR_ACTIVE = 4,                     // ZelMsgInt: ErrorType
    ERROR_CLEARED = 5,                    // ZelMsgInt: ErrorType
    KAVRO_ASSOCIATE_SUCCESS = 6,          // none
    KAVRO_ASSOCIATE_ERROR = 7,            // none
    PERFORM_STATE_CAPTURE = 8,            // not used
    KAVRO_ADD_ASSOCIATION = 9,            // not used
    KAVRO_DEL_ASSOCIATION = 10,           // not used
    UPLOAD_PROGRESS_ZR8 = 11,             // ZelMsgUploadProgress
    UPLOAD_SERVER_AVAILABLE = 12,         // none
    UPLOAD_SERVER_UNAVAILABLE = 13,       // none
    TERMINATE = 14,                       // none, to the own queue
    DEVICE_CHANGE = 15,                   // ZelMsgInt: dock-detect line 1/0
    KAVRO_SWITCHED = 16,                  // not used
    WIRELESS_CONFIGURATION = 17,          // ZelMsgTwoString<17,16,64>: name, pass phrase
    DEBUG_MESSAGE = 18,                   // ZelMsgInt: sub-command
    SHUTTING_DOWN = 19,                   // ZelMsgInt: 1
    WIRELESS_CLIENTS_CONNECTED = 20,      // ZelMsgInt: station count
    KAVRODB_COMMAND = 21,                 // ZelMsgString<21,101>: database command line
    KAVRODB_RESET = 22,                   // ZelMsgInt: 0
    POWERPROTOCOL_COMMAND = 23,           // text: power-protocol command line
    KAVRO_UPLOAD_IN_PROGRESS = 24,        // ZelMsgMultiInt<24,2>: uploading, completed
    KAVRO_MARK_FOR_DELETION = 25,         // ZelMsgString<25,65>: event identifier
    KAVRO_UPLOAD_CRIT_DONE = 26,          // none
    DISCOVERED_DVR = 27,                  // ZelMsgString<27,17>: IPv4 address text
    DISCOVERED_POEHUB = 28,               // ZelMsgString<28,17>: IPv4 address text
    KAVRO_MASS_STORAGE_AVAIL = 29,        // ZelMsgInt: mount state
    KAVRO_MASS_STORAGE_REQ = 30,          // ZelMsgInt: 1 request, 0 release, 2 for an update
    SHUTDOWN_PENDING_STATUS = 31,         // ZelMsgInt: 1 cancel, 2 pending, 3 immediate
    KRB_TIMEOUT = 32,                     // ZelMsgInt: 1 upload, 2 charge
    KAVRO_CHARGE_PERCENT = 33,            // ZelMsgInt: percent
    KAVRO_CHARGE_STATE = 34,              // ZelMsgInt: KavroChargeState
    KAVRO_STORAGE_PERCENT = 35,           // ZelMsgInt: percent
    POEHUB_UPGRADE_AVAILABLE = 36,        // ZelMsgTwoString<36,96,18>: package path, version
    KAVRO_APPROVED_WIFI_MAC = 37,         // text: Wi-Fi MAC address
    DEVICE_UPGRADE_STATUS = 38,           // ZelMsgInt: 0..3
    UPDATE_DEVICE_CONFIG_STATE = 39,      // none
    UPLOAD_SERVER_ADDRESS_SECONDARY = 40, // text: IPv4 address
    UPLOAD_SERVER_NAME = 41,              // text: host name
    UPLOAD_SERVER_NAME_SECONDARY = 42,    // text: host name
    UPLOAD_SERVER_ENCRYPTION = 43,        // ZelMsgInt: encryption mode
};

// Charge state of the docked camera (KAVRO_CHARGE_STATE).
enum class KavroChargeState : int32_t { Low = 0, Charging = 1, Full = 2 };

// Errors carried by ERROR_ACTIVE and ERROR_CLEARED.
enum ErrorType : int32_t {
    UploadServerError = 1,  // the upload server cannot be reached
    DockUsbError = 2,       // a docked camera's USB link did not come up in time
    SwitchNetworkError = 3, // the switch announced itself from outside the base's network
};

// The enumerator's name, "MessageTypeInvalid" (and an ERR line) otherwise.
std::string IpcMsgTypeToString(uint16_t type);
// "Low", "Charging", "Full"; "InvalidChargeState" (and an ERR line) otherwise.
std::string ChargeStateToString(KavroChargeState state);

// The upload manager's progress record: twelve values, all 0 at first.
class KavroUploadProgress {
public:
    KavroUploadProgress() { clear(); }
    void clear();
    bool operator!=(const KavroUploadProgress &other) const;

    int32_t eventIndex;        // event being uploaded, from 0
    int32_t eventCount;        // events to upload
    int32_t eventFileIndex;    // file within the event, from 0
    int32_t eventFileCount;    // files of the event
    int32_t totalFileIndex;    // file over all events, from 0
    int32_t totalFileCount;    // files over all events
    int32_t transferredMB;     // megabytes transferred
    int32_t totalMB;           // megabytes to transfer
    int32_t rateKBPerS;        // transfer rate
    int32_t filePercent;       // percent of the current file
    int32_t uploadType;        // 1 FTP, 2 HTTP, else unknown
    int32_t transferredKB;     // kilobytes so far; not carried in the message
};

// UPLOAD_PROGRESS_ZR8: values 1 to 11 of the record at payload bytes 0..40;
// length 50. A receiver reads a plain ZelMsgBase the same way through the
// static readers.
class ZelMsgUploadProgress : public ZelMsgMultiInt<UPLOAD_PROGRESS_ZR8, 11> {
public:
    explicit ZelMsgUploadProgress(const KavroUploadProgress &progress);
    ~ZelMsgUploadProgress() override = default;

    std::pair<int, int> getEvents() const { return {Get(0), Get(1)}; }
    std::pair<int, int> getEventFileCounts() const { return {Get(2), Get(3)}; }
    std::pair<int, int> getTotalFileCounts() const { return {Get(4), Get(5)}; }
    std::pair<int, int> getSizesMB() const { return {Get(6), Get(7)}; }
    int getTransferRateKBPerS() const { return Get(8); }
    int getFilePercentComplete() const { return Get(9); }
    // 1 or 2, else 0.
    int getUploadType() const { return UploadType(*this); }

    // The upload type of a received message (1 or 2, else 0).
    static int UploadType(const ZelMsgBase &msg);
};

class KavroBaseCommon {
public:
    // Sends msg to each base process in list order, the sender's own queue
    // included; absent queues are skipped.
    static void SendMsgToAllProcesses(const ZelMsgBase &msg);
    // ERROR_ACTIVE / ERROR_CLEARED carrying error to DockLinkSvc.
    static void SendErrorMsg(ErrorType error);
    static void ClearErrorMsg(ErrorType error);
};

#endif
