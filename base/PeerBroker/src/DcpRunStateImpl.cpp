/*
 * Acts on the messages that reach the broker in this state, passing each to the context, the Kavro
 * database or the power protocol. stateHandler picks the action by message type and returns
 * NoChange in every case, so a move to another state has to come from elsewhere. The docked
 * serial, MAC and upload address are remembered between messages, because later ones refer to them
 * without carrying them. Progress reports are rebuilt into a transfer record, held to 32 bits
 * before the database gets it.
 */
#include "PeerBroker/KavroDB.h"
#include "PeerBroker/PeerBrokerContext.h"
#include "PeerBroker/PeerBrokerLog.h"
#include "PeerBroker/PowerProtocol.h"
#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "zellib/NetworkUtils.h"
#include "zellib/StringTools.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace {

using Result = std::pair<MsgState, PeerBrokerState>;

// POEHUB_UPGRADE_AVAILABLE: the package path, then the version at byte 97.
constexpr size_t kUpgradePathField = 97;
constexpr size_t kUpgradeVersionField = 19;

// A sum or product of message values, held to the record's 32 bits.
int32_t Clamp(int64_t v)
{
    // The inner min caps and the outer max lifts, so the cast gets a value that fits: 3000000 MB
    // times 1024 is 3072000000 and comes back as 2147483647.
    return static_cast<int32_t>(
        std::max<int64_t>(std::numeric_limits<int32_t>::min(), std::min<int64_t>(std::numeric_limits<int32_t>::max(), v)));
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for most negative values,
    // and a plain char holding a byte above 127 can be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

Permission DcpRunStateImpl::enterHandler(PeerBrokerContext *, PeerBrokerState) { return Permission::Allow; }

Permission DcpRunStateImpl::exitHandler(PeerBrokerContext *, PeerBrokerState) { return Permission::Allow; }

std::pair<MsgState, PeerBrokerState> DcpRunStateImpl::stateHandler(PeerBrokerContext *ctx, PeerBrokerState,
                                                                   ZelMsgBase *msg)
{
    const Result handled{MsgState::Handled, PeerBrokerState::NoChange};
    switch (msg->type) {
    case KAVRO_DOCKED: {
        const std::string serial = ZelMsgPayloadText(*msg);
        PB_LOG(LVL_INF) << "Kavro Docked Serial#: " << serial;
        // Kept for KAVRO_APPROVED_WIFI_MAC, which brings a MAC but no serial.
        dockedSerial_ = serial;
        ctx->dockKavro(serial);
        return handled;
    }
    case KAVRO_UNDOCKED: {
        const std::string serial = ZelMsgPayloadText(*msg);
        PB_LOG(LVL_INF) << "Kavro Undocked Serial#: " << serial;
        ctx->undockKavro(serial);
        return handled;
    }
    // Only stored here; the power protocol gets it with the next KAVRO_UPLOAD_IN_PROGRESS.
    case UPLOAD_SERVER_ADDRESS:
        uploadServerAddress_ = ZelMsgPayloadText(*msg);
        return handled;
    case UPLOAD_PROGRESS_ZR8:
        return {handleUpdateProgressMsg(msg), PeerBrokerState::NoChange};
    case KAVRODB_COMMAND: {
        const std::string command = ZelMsgPayloadText(*msg);
        PB_LOG(LVL_INF) << "Kavro DB Command: " << command;
        KavroDB::ProcessCommand(command);
        return handled;
    }
    case KAVRODB_RESET:
        PB_LOG(LVL_INF) << "Kavro DB Reset ";
        KavroDB::resetHard();
        return handled;
    case POWERPROTOCOL_COMMAND: {
        const std::string command = ZelMsgPayloadText(*msg);
        PB_LOG(LVL_INF) << "Power Protocol Command: " << command;
        PowerProtocol::ProcessCommand(command);
        return handled;
    }
    case KAVRO_UPLOAD_IN_PROGRESS: {
        // A first value of 1 means uploading; otherwise a second value of 1 means the upload is
        // complete. So 1 gives Uploading, 0 then 1 gives UploadComplete, and 0 then 0 gives
        // Docked.
        const bool uploading = ZelMsgPayloadInt(*msg, 0) == 1;
        PowerProtocol::uploadState(uploading ? dcp::DppUploadState::uploading : dcp::DppUploadState::idle,
                                   uploadServerAddress_);
        // The database finds the camera by MAC, so nothing is written there until a MAC has been
        // approved; the power protocol is told in either case.
        if (!dockedMac_.empty()) {
            dcp::RKBDepKavroStatus status = dcp::RKBDepKavroStatus::Uploading;
            if (!uploading)
                status = ZelMsgPayloadInt(*msg, 1) == 1 ? dcp::RKBDepKavroStatus::UploadComplete
                                                        : dcp::RKBDepKavroStatus::Docked;
            KavroDB::UpdateKavroUsingMac(dockedMac_, status, StringTools::BuildUTCTimestamp());
        }
        return handled;
    }
    case POEHUB_UPGRADE_AVAILABLE: {
        const std::string path = ZelMsgPayloadText(*msg, 0, kUpgradePathField);
        const std::string version = ZelMsgPayloadText(*msg, kUpgradePathField, kUpgradeVersionField);
        PB_LOG(LVL_INF) << "POEHUB Upgrade version: " << version << " @ " << path;
        std::string address;
        // Without an address for the base interface no upgrade message goes out, yet the incoming
        // message still counts as handled.
        if (NetworkUtils::GetIpAddressString(kavro::kBaseInterface, address))
            ctx->sendUpgradeMessage(version, path, address);
        else
            PB_LOG(LVL_ERR) << "Unable to retrieve IP address for " << kavro::kBaseInterface;
        return handled;
    }
    case KAVRO_APPROVED_WIFI_MAC:
        // A MAC that comes before any docked serial has no camera to belong to and is ignored.
        if (!dockedSerial_.empty()) {
            const std::string mac = ZelMsgPayloadText(*msg);
            PB_LOG(LVL_INF) << "Kavro " << dockedSerial_ << " updated with MAC " << mac;
            // UpdateKavroUsingMac compares MACs exactly, so the form kept here and the one stored
            // in the database must both be this lower-case one.
            dockedMac_ = Lower(mac);
            KavroDB::UpdateKavroMac(dockedSerial_, dockedMac_);
        }
        return handled;
    case UPDATE_DEVICE_CONFIG_STATE:
        ctx->sendDeviceConfigurationMessage();
        return handled;
    default:
        return {MsgState::NotHandled, PeerBrokerState::NoChange};
    }
}

MsgState DcpRunStateImpl::handleUpdateProgressMsg(const ZelMsgBase *msg)
{
    // Widened to 64 bits so that adding 1 or multiplying by 1024 below can't overflow before
    // Clamp.
    auto value = [msg](size_t i) -> int64_t { return ZelMsgPayloadInt(*msg, i); };
    const int64_t eventIndex = value(0), eventCount = value(1);
    const int64_t eventFileIndex = value(2), eventFileCount = value(3);
    const int64_t totalFileIndex = value(4), totalFileCount = value(5);
    const int64_t doneMB = value(6), totalMB = value(7);
    const int64_t rate = value(8), percent = value(9);
    const int uploadType = ZelMsgUploadProgress::UploadType(*msg);

    PB_LOG(LVL_DBG) << "Progress: " << eventIndex << " of " << eventCount << " : " << doneMB << " of " << totalMB;
    PB_LOG(LVL_DBG) << " Transfer rate " << rate << " Percent File complete " << percent;
    PB_LOG(LVL_DBG) << "EventFile " << eventFileIndex << " " << eventFileCount << " TotalFile " << totalFileIndex
                    << " " << totalFileCount;
    PB_LOG(LVL_DBG) << "Setting transfer info rate to " << rate << " and " << 8.0 * static_cast<double>(rate);

    kdb::kavroBaseTransfer record;
    record.transferStatus = eventCount != 0 ? dcp::RKBDepTransferStatus::connectedToServer
                                            : dcp::RKBDepTransferStatus::notConnectedToServer;
    // Tested ahead of the upload type, so a finished list reports no events whatever the type
    // says; 0 of 0 also lands here, with the status not connected.
    if (eventIndex == eventCount)
        record.transferStatusDetail = dcp::RKBDepTransferStatusDetail::noEventsToTransfer;
    else if (uploadType == 1)
        record.transferStatusDetail = dcp::RKBDepTransferStatusDetail::eventFTPTransfer;
    else if (uploadType == 2)
        record.transferStatusDetail = dcp::RKBDepTransferStatusDetail::eventHTTPTransfer;
    else
        record.transferStatusDetail = dcp::RKBDepTransferStatusDetail::waitingOnServer;
    record.eventCount = Clamp(eventCount);
    // Indexes count from 0 and record numbers from 1: index 2 of 5 becomes number 3, with 3 events
    // remaining.
    record.eventNumber = Clamp(eventIndex + 1);
    record.eventFileCount = Clamp(eventFileCount);
    record.eventFileNumber = Clamp(eventFileIndex + 1);
    record.totalFileCount = Clamp(totalFileCount);
    record.totalFileNumber = Clamp(totalFileIndex + 1);
    record.filePercent = Clamp(percent);
    record.rateKBps = static_cast<double>(rate);
    record.rateKbps = 8.0 * static_cast<double>(rate);
    // The megabytes transferred, which no other field carries.
    record.tenthValue = Clamp(doneMB);
    record.totalKB = Clamp(totalMB * 1024);
    record.eventsRemaining = Clamp(eventCount - eventIndex);
    KavroDB::UpdateTransfer(record);
    return MsgState::Handled;
}
