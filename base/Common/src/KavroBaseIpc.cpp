// Name tables, the upload-progress message and the common sends.
#include "basecommon/KavroBaseIpc.h"

#include "basecommon/CommonConstants.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <unordered_map>

namespace {

// Turns message types and charge states into text, fills and reads the upload-progress message,
// and sends messages to the queues of other processes. The names start as constant rows, are
// copied into a hash table on first use, and are then only searched; an unknown value gives a
// fallback text and an error line in the log. Sends share one helper that opens the target's
// queue, posts and closes it again, so no queue stays open between calls.
struct TypeName {
    uint16_t value;
    const char *name;
};

// Writes the constant and its spelling from one token, so the two cannot drift apart:
// KAVRO_TYPE_ROW(TERMINATE) gives {TERMINATE, "TERMINATE"}. A type without a row here is reported
// as a mismatch by the lookup.
#define KAVRO_TYPE_ROW(t) {t, #t}
const TypeName kTypeNames[] = {
    KAVRO_TYPE_ROW(NO_TYPE),
    KAVRO_TYPE_ROW(KAVRO_DOCKED),
    KAVRO_TYPE_ROW(KAVRO_UNDOCKED),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_ADDRESS),
    KAVRO_TYPE_ROW(ERROR_ACTIVE),
    KAVRO_TYPE_ROW(ERROR_CLEARED),
    KAVRO_TYPE_ROW(KAVRO_ASSOCIATE_SUCCESS),
    KAVRO_TYPE_ROW(KAVRO_ASSOCIATE_ERROR),
    KAVRO_TYPE_ROW(PERFORM_STATE_CAPTURE),
    KAVRO_TYPE_ROW(KAVRO_ADD_ASSOCIATION),
    KAVRO_TYPE_ROW(KAVRO_DEL_ASSOCIATION),
    KAVRO_TYPE_ROW(UPLOAD_PROGRESS_ZR8),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_AVAILABLE),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_UNAVAILABLE),
    KAVRO_TYPE_ROW(TERMINATE),
    KAVRO_TYPE_ROW(DEVICE_CHANGE),
    KAVRO_TYPE_ROW(KAVRO_SWITCHED),
    KAVRO_TYPE_ROW(WIRELESS_CONFIGURATION),
    KAVRO_TYPE_ROW(DEBUG_MESSAGE),
    KAVRO_TYPE_ROW(SHUTTING_DOWN),
    KAVRO_TYPE_ROW(WIRELESS_CLIENTS_CONNECTED),
    KAVRO_TYPE_ROW(KAVRODB_COMMAND),
    KAVRO_TYPE_ROW(KAVRODB_RESET),
    KAVRO_TYPE_ROW(POWERPROTOCOL_COMMAND),
    KAVRO_TYPE_ROW(KAVRO_UPLOAD_IN_PROGRESS),
    KAVRO_TYPE_ROW(KAVRO_MARK_FOR_DELETION),
    KAVRO_TYPE_ROW(KAVRO_UPLOAD_CRIT_DONE),
    KAVRO_TYPE_ROW(DISCOVERED_DVR),
    KAVRO_TYPE_ROW(DISCOVERED_POEHUB),
    KAVRO_TYPE_ROW(KAVRO_MASS_STORAGE_AVAIL),
    KAVRO_TYPE_ROW(KAVRO_MASS_STORAGE_REQ),
    KAVRO_TYPE_ROW(SHUTDOWN_PENDING_STATUS),
    KAVRO_TYPE_ROW(KRB_TIMEOUT),
    KAVRO_TYPE_ROW(KAVRO_CHARGE_PERCENT),
    KAVRO_TYPE_ROW(KAVRO_CHARGE_STATE),
    KAVRO_TYPE_ROW(KAVRO_STORAGE_PERCENT),
    KAVRO_TYPE_ROW(POEHUB_UPGRADE_AVAILABLE),
    KAVRO_TYPE_ROW(KAVRO_APPROVED_WIFI_MAC),
    KAVRO_TYPE_ROW(DEVICE_UPGRADE_STATUS),
    KAVRO_TYPE_ROW(UPDATE_DEVICE_CONFIG_STATE),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_ADDRESS_SECONDARY),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_NAME),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_NAME_SECONDARY),
    KAVRO_TYPE_ROW(UPLOAD_SERVER_ENCRYPTION),
};
#undef KAVRO_TYPE_ROW

struct ChargeName {
    int32_t value;
    const char *name;
};
const ChargeName kChargeNames[] = {
    {static_cast<int32_t>(KavroChargeState::Low), "Low"},
    {static_cast<int32_t>(KavroChargeState::Charging), "Charging"},
    {static_cast<int32_t>(KavroChargeState::Full), "Full"},
};

// The caller supplies both texts, so that the log tells which table missed while the return value
// stays a fixed string. A hit logs nothing.
template <typename Key, typename Map>
std::string lookup(const Map &table, Key key, const char *mismatch, const char *fallback)
{
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << mismatch;
    return fallback;
}

// A hash table from value to text, built once from rows and only read after.
template <typename Key, typename Row, size_t N>
std::unordered_map<Key, std::string> buildTable(const Row (&rows)[N])
{
    std::unordered_map<Key, std::string> table;
    // emplace keeps the first entry for a key, so of two rows with the same value the later one
    // would be ignored.
    for (const auto &r : rows)
        table.emplace(r.value, r.name);
    return table;
}

// Sends msg to process when its queue exists; an absent process is skipped.
void sendTo(const char *process, const ZelMsgBase &msg)
{
    IPC_MessageQueue queue(process, true);
    if (!queue.IsOpen())
        return;
    queue.SendMsg(msg, SEND_NONE);
    queue.Close();
}

} // namespace

std::string IpcMsgTypeToString(uint16_t type)
{
    // A function-local static is built on the first call, and C++ makes that initialization happen
    // once even when threads race for it.
    static const auto table = buildTable<uint16_t>(kTypeNames);
    return lookup(table, type, "Mismatch in IpcMsgString", "MessageTypeInvalid");
}

std::string ChargeStateToString(KavroChargeState state)
{
    static const auto table = buildTable<int32_t>(kChargeNames);
    return lookup(table, static_cast<int32_t>(state), "Mismatch in ChargeStateToString", "InvalidChargeState");
}

void KavroUploadProgress::clear()
{
    eventIndex = eventCount = eventFileIndex = eventFileCount = 0;
    totalFileIndex = totalFileCount = transferredMB = totalMB = 0;
    rateKBPerS = filePercent = uploadType = transferredKB = 0;
}

// Compares transferredKB as well, although the message does not carry it: two records can differ
// here and still produce identical messages.
bool KavroUploadProgress::operator!=(const KavroUploadProgress &o) const
{
    return eventIndex != o.eventIndex || eventCount != o.eventCount || eventFileIndex != o.eventFileIndex ||
           eventFileCount != o.eventFileCount || totalFileIndex != o.totalFileIndex ||
           totalFileCount != o.totalFileCount || transferredMB != o.transferredMB || totalMB != o.totalMB ||
           rateKBPerS != o.rateKBPerS || filePercent != o.filePercent || uploadType != o.uploadType ||
           transferredKB != o.transferredKB;
}

ZelMsgUploadProgress::ZelMsgUploadProgress(const KavroUploadProgress &p)
{
    // The order of this array is the message layout: value i goes to integer slot i, so
    // filePercent is slot 9 and uploadType slot 10. Reordering it changes what receivers read, and
    // UploadType below relies on slot 10.
    const int32_t values[11] = {p.eventIndex,    p.eventCount,     p.eventFileIndex, p.eventFileCount,
                                p.totalFileIndex, p.totalFileCount, p.transferredMB,  p.totalMB,
                                p.rateKBPerS,     p.filePercent,    p.uploadType};
    for (size_t i = 0; i < 11; ++i)
        Set(i, values[i]);
}

int ZelMsgUploadProgress::UploadType(const ZelMsgBase &msg)
{
    // Takes any base message, so a receiver needs no ZelMsgUploadProgress object. Only 1 and 2
    // pass through; a stored 3, 7 or -1 is reported as 0.
    int32_t type = ZelMsgPayloadInt(msg, 10);
    return type == 1 || type == 2 ? type : 0;
}

void KavroBaseCommon::SendMsgToAllProcesses(const ZelMsgBase &msg)
{
    // Each process gets its own open and send, so an absent one does not keep the message from
    // those after it.
    for (const char *process : kavro::kAllProcesses)
        sendTo(process, msg);
}

void KavroBaseCommon::SendErrorMsg(ErrorType error)
{
    // Goes to one process only. The error code travels as the integer payload; ClearErrorMsg sends
    // the same payload under the type ERROR_CLEARED.
    sendTo(kavro::kDockLinkSvc, ZelMsgInt(ERROR_ACTIVE, error));
}

void KavroBaseCommon::ClearErrorMsg(ErrorType error)
{
    sendTo(kavro::kDockLinkSvc, ZelMsgInt(ERROR_CLEARED, error));
}
