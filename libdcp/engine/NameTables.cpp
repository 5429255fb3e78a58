// Name tables: constant rows, looked up by value. The rows are constant-
// initialised arrays, so they exist before any constructor runs.
#include "dcp/NameTables.h"

#include <vector>

namespace dcp {
namespace {

// One value and its text. The value is a signed long long so that one row type serves enums with
// negative members as well as 16-bit ids; the text is a string literal, so pointers to it stay
// valid for the whole run.
struct NameRow {
    long long value;
    const char *text;
};

// Takes the array by reference so that N is deduced from the table, and a row can be added without
// keeping a count anywhere. The scan is linear and the first match wins, so a second row with the
// same value would never be found.
template <std::size_t N>
const char *FindText(const NameRow (&rows)[N], long long value)
{
    for (const NameRow &row : rows)
        if (row.value == value)
            return row.text;
    // A value without a row yields a literal and not a null pointer, because operator<< below
    // streams the result directly and streaming a null char pointer is undefined.
    return "";
}

// The values run from 0 to 32, with -1 set apart for E_Unknown. That last row is found only
// because the lookup compares signed numbers; the order of rows has no effect on the result.
constexpr NameRow kStatusRows[] = {
    {0, "Status::Success"},
    {1, "Status::Shutdown"},
    {2, "Status::E_Queue_Empty"},
    {3, "Status::E_Offline"},
    {4, "Status::E_Illegal_Operation"},
    {5, "Status::E_Invalid_MsgId"},
    {6, "Status::E_Invalid_Data"},
    {7, "Status::E_Invalid_Value"},
    {8, "Status::E_Bad_Cast"},
    {9, "Status::E_Timeout"},
    {10, "Status::E_Conn_Recv"},
    {11, "Status::E_Conn_Send"},
    {12, "Status::E_Conn_Closed"},
    {13, "Status::E_Sock_Open"},
    {14, "Status::E_Sock_Bind"},
    {15, "Status::E_Sock_Closed"},
    {16, "Status::E_Sock_Send"},
    {17, "Status::E_Sock_Recv"},
    {18, "Status::E_Sock_Addr"},
    {19, "Status::E_Sock_Listen"},
    {20, "Status::E_Sock_Accept"},
    {21, "Status::E_Sock_Connect"},
    {22, "Status::E_Sock_Options"},
    {23, "Status::E_Sock_Not_Open"},
    {24, "Status::E_Send"},
    {25, "Status::E_Recv"},
    {26, "Status::E_Select"},
    {27, "Status::E_Trigger_Set"},
    {28, "Status::E_Trigger_Arm"},
    {29, "Status::E_Trigger_Clr"},
    {30, "Status::E_Forward"},
    {31, "Status::E_Relay"},
    {32, "Status::E_FSM_Error"},
    {-1, "Status::E_Unknown"},
};

// The numbers are sparse, so a row is found by its value and never by its position. Mmp, Dap,
// RKBDbp and All have a name here but no entry in MsgIdMapperRegistry, so their message ids cannot
// be turned into text.
constexpr NameRow kProtocolIdRows[] = {
    {0, "ProtocolId::Dcp"},      {1, "ProtocolId::Ecp"},       {2, "ProtocolId::Mmp"},
    {16, "ProtocolId::Drp"},     {17, "ProtocolId::Dap"},      {18, "ProtocolId::Dpp"},
    {19, "ProtocolId::Dmp"},     {64, "ProtocolId::RKBDbp"},   {128, "ProtocolId::RKDep"},
    {129, "ProtocolId::RKBDep"}, {224, "ProtocolId::Test"},    {225, "ProtocolId::Test02"},
    {255, "ProtocolId::All"},
};

constexpr NameRow kProtocolVersionRows[] = {
    {0, "ProtocolVersion::Unsupported"},
    {1, "ProtocolVersion::v1"},
    {2, "ProtocolVersion::v2"},
    {3, "ProtocolVersion::v3"},
};

// Nothing is listed for 0 or for 7 to 9, and those values get the fallback of FindText.
constexpr NameRow kMessageTypeRows[] = {
    {1, "MessageType::Command"},  {2, "MessageType::Report"},  {3, "MessageType::Request"},
    {4, "MessageType::Response"}, {5, "MessageType::Subscribe"}, {6, "MessageType::Notify"},
    {10, "MessageType::User"},    {11, "MessageType::Admin"},  {12, "MessageType::Ack"},
    {13, "MessageType::Trying"},  {14, "MessageType::NAck"},
};

// 0 has no row, although Core::EngineToNetwork writes 0 as the destination type of outgoing
// headers; such a value gets the fallback text. Any, 0xFFFF, is the destination type that
// Core::BuildDcpAdmin sets on broadcasts.
constexpr NameRow kDeviceTypeRows[] = {
    {0x0001, "DeviceType::OnePieceKAVROExtended"},
    {0x0002, "DeviceType::OnePieceKAVROStandard"},
    {0x0003, "DeviceType::TwoPieceKAVRO"},
    {0x0004, "DeviceType::OnePieceWKAVRO"},
    {0x0010, "DeviceType::Deprecated_1"},
    {0x0011, "DeviceType::Deprecated_2"},
    {0x0012, "DeviceType::TwoPieceWKAVRO"},
    {0x2000, "DeviceType::HX2"},
    {0x2001, "DeviceType::ZR8Core"},
    {0x2002, "DeviceType::ZR8Plus"},
    {0x4000, "DeviceType::Tavrel"},
    {0x4001, "DeviceType::KAVROBase"},
    {0x4002, "DeviceType::PoeHubUnit"},
    {0x6001, "DeviceType::iPhone"},
    {0x6002, "DeviceType::iPad"},
    {0x6003, "DeviceType::iPod"},
    {0x6101, "DeviceType::AndroidPhone"},
    {0x6102, "DeviceType::AndroidTablet"},
    {0x8001, "DeviceType::Ubiquiti"},
    {0x8002, "DeviceType::Mikrotik"},
    {0xFFFE, "DeviceType::Unknown"},
    {0xFFFF, "DeviceType::Any"},
};

// Core::ProcessAdminMessage dispatches on these four ids, so a new id needs a case there as well
// as a row here.
constexpr NameRow kDcpMessageIdRows[] = {
    {1, "DcpMessageId::DeclaringVersion"},
    {2, "DcpMessageId::AcceptingVersion"},
    {3, "DcpMessageId::DeclaringFirewall"},
    {4, "DcpMessageId::DeclaringDiscoverable"},
};

// These ids travel in the messageId field of ECP headers. EngineEvent below has members of the
// same names under other numbers: PeerDetected is 5 here and 4 there, so a value of one enum must
// not be looked up in the table of the other.
constexpr NameRow kEcpMessageIdRows[] = {
    {1, "EcpMessageId::Subscribe"},    {2, "EcpMessageId::SetVersion"},
    {3, "EcpMessageId::TakeOnline"},   {4, "EcpMessageId::TakeOffline"},
    {5, "EcpMessageId::PeerDetected"}, {6, "EcpMessageId::PeerDropped"},
    {7, "EcpMessageId::PeerPurged"},   {8, "EcpMessageId::PeerReset"},
    {9, "EcpMessageId::Flush"},
};

constexpr NameRow kEngineEventRows[] = {
    {1, "EngineEvent::Online"},      {2, "EngineEvent::Offline"},
    {3, "EngineEvent::SetVersion"},  {4, "EngineEvent::PeerDetected"},
    {5, "EngineEvent::PeerDropped"}, {6, "EngineEvent::PeerPurged"},
    {7, "EngineEvent::PeerReset"},
};

// Invalid and Unknown are separate values, 0 and -1, and keep separate texts.
constexpr NameRow kConnectionTypeRows[] = {
    {0, "ConnectionType::Invalid"},
    {1, "ConnectionType::TCP"},
    {2, "ConnectionType::UDP"},
    {-1, "ConnectionType::Unknown"},
};

// 0 is a real event here, Activate, and not a marker for an unset value.
constexpr NameRow kConnectionEventRows[] = {
    {0, "ConnectionEvent::Activate"}, {1, "ConnectionEvent::Initialize"},
    {2, "ConnectionEvent::Open"},     {3, "ConnectionEvent::Connect"},
    {4, "ConnectionEvent::Bind"},     {5, "ConnectionEvent::Listen"},
    {6, "ConnectionEvent::Accept"},   {7, "ConnectionEvent::Operate"},
    {8, "ConnectionEvent::Close"},
};

// Unknown is an ordinary 4 in this enum, not -1 as in Status and ConnectionType.
constexpr NameRow kNegotiationStateRows[] = {
    {0, "NegotiationState::Unnegotiated"}, {1, "NegotiationState::Declaring"},
    {2, "NegotiationState::Accepting"},    {3, "NegotiationState::Negotiated"},
    {4, "NegotiationState::Unknown"},
};

constexpr NameRow kExecutiveEventRows[] = {
    {1, "ExecutiveEvent::DeviceAssociation"},
};

constexpr NameRow kDrpMessageIdRows[] = {
    {1, "DrpMessageId::DeviceStatus"},        {2, "DrpMessageId::GroupStatus"},
    {3, "DrpMessageId::EventTagReport"},      {4, "DrpMessageId::EnteringClandestine"},
    {5, "DrpMessageId::ExitingClandestine"},  {6, "DrpMessageId::GpsLocation"},
    {7, "DrpMessageId::VehicleStatus"},
};

// Counting starts at 1, so a zeroed field finds no row, whereas the ignition tables below name 0
// as undefined.
constexpr NameRow kRecordingStateRows[] = {
    {1, "RecordingState::Idle"},
    {2, "RecordingState::Recording"},
    {3, "RecordingState::Stopped"},
    {4, "RecordingState::Blocked"},
};

constexpr NameRow kIgnitionStateRows[] = {
    {0, "IgnitionState::undefined"},
    {1, "IgnitionState::off"},
    {2, "IgnitionState::on"},
};

// Same numbers and endings as IgnitionState, but the prefix differs. The full texts tell the two
// enums apart; after ShortName both give "off" for 1.
constexpr NameRow kDppIgnitionStateRows[] = {
    {0, "DppIgnitionState::undefined"},
    {1, "DppIgnitionState::off"},
    {2, "DppIgnitionState::on"},
};

constexpr NameRow kDppUploadStateRows[] = {
    {0, "DppUploadState::undefined"},
    {1, "DppUploadState::idle"},
    {2, "DppUploadState::uploading"},
    {3, "DppUploadState::setupEncryptionPath1"},
    {4, "DppUploadState::setupEncryptionPath2"},
    {5, "DppUploadState::defineZR8Gateway"},
};

constexpr NameRow kDppShutDownStateRows[] = {
    {0, "DppShutDownState::undefined"},
    {1, "DppShutDownState::pending"},
    {2, "DppShutDownState::cancelled"},
    {3, "DppShutDownState::now"},
};

constexpr NameRow kDppMessageIdRows[] = {
    {1, "DppMessageId::Heartbeat"}, {2, "DppMessageId::IgnitionStatus"},
    {3, "DppMessageId::UploadStatus"}, {4, "DppMessageId::ShutDown"},
    {5, "DppMessageId::ShutDownAck"},
};

constexpr NameRow kDmpMessageIdRows[] = {
    {1, "DmpMessageId::SoftwareUpgrade"},
    {2, "DmpMessageId::DeviceConfiguration"},
};

constexpr NameRow kRKDepReportStatusRows[] = {
    {1, "RKDepReportStatus::UserInitiated"},
    {2, "RKDepReportStatus::AutoInitiated"},
    {3, "RKDepReportStatus::RemoteInitiated"},
    {4, "RKDepReportStatus::OtherInititated"},
};

constexpr NameRow kRKDepEventContentStatusRows[] = {
    {1, "RKDepEventContentStatus::Completed"},
    {2, "RKDepEventContentStatus::Canceled"},
    {3, "RKDepEventContentStatus::Paused"},
    {4, "RKDepEventContentStatus::Aborted"},
};

// Success is 1 here but 0 in Status, so the two results cannot be compared as plain numbers.
constexpr NameRow kResultStatusRows[] = {
    {1, "ResultStatus::Success"},
    {2, "ResultStatus::Failure"},
    {3, "ResultStatus::Unknown"},
};

// The ids run from 1 to 45 without a gap. The mapper for RKDep copies these rows into strings on
// its first call.
constexpr NameRow kRKDepMessageIdRows[] = {
    {1, "RKDepMessageId::Alert"},
    {2, "RKDepMessageId::ConnectionRequest"},
    {3, "RKDepMessageId::ConnectionResponse"},
    {4, "RKDepMessageId::Disconnect"},
    {5, "RKDepMessageId::Disconnecting"},
    {6, "RKDepMessageId::GetConfiguration"},
    {7, "RKDepMessageId::ConfigurationReport"},
    {8, "RKDepMessageId::GetPreferences"},
    {9, "RKDepMessageId::PreferenceReport"},
    {10, "RKDepMessageId::SetPreferences"},
    {11, "RKDepMessageId::GetCameraInfo"},
    {12, "RKDepMessageId::CameraInfoReport"},
    {13, "RKDepMessageId::GetState"},
    {14, "RKDepMessageId::StateReport"},
    {15, "RKDepMessageId::EnableCovert"},
    {16, "RKDepMessageId::CovertEnabled"},
    {17, "RKDepMessageId::DisableCovert"},
    {18, "RKDepMessageId::CovertDisabled"},
    {19, "RKDepMessageId::PowerDown"},
    {20, "RKDepMessageId::PoweringDown"},
    {21, "RKDepMessageId::GetEventList"},
    {22, "RKDepMessageId::EventList"},
    {23, "RKDepMessageId::GetEventDescription"},
    {24, "RKDepMessageId::EventDescription"},
    {25, "RKDepMessageId::SetEventDescription"},
    {26, "RKDepMessageId::GetEventThumbnail"},
    {27, "RKDepMessageId::EventThumbnail"},
    {28, "RKDepMessageId::GetEventContent"},
    {29, "RKDepMessageId::EventContent"},
    {30, "RKDepMessageId::PauseEventContent"},
    {31, "RKDepMessageId::ResumeEventContent"},
    {32, "RKDepMessageId::CancelEventContent"},
    {33, "RKDepMessageId::StartEvent"},
    {34, "RKDepMessageId::EventStarted"},
    {35, "RKDepMessageId::StopEvent"},
    {36, "RKDepMessageId::EventStopped"},
    {37, "RKDepMessageId::StartLiveStreaming"},
    {38, "RKDepMessageId::LiveStreamingStarted"},
    {39, "RKDepMessageId::StopLiveStreaming"},
    {40, "RKDepMessageId::LiveStreamingStopped"},
    {41, "RKDepMessageId::StartStateCapture"},
    {42, "RKDepMessageId::StateCaptureStarted"},
    {43, "RKDepMessageId::StateCaptureCompleted"},
    {44, "RKDepMessageId::GetFileContent"},
    {45, "RKDepMessageId::FileContent"},
};

// The last row, maxTransferStatus, is looked up and printed like the others.
constexpr NameRow kRKBDepTransferStatusRows[] = {
    {0, "RKBDepTransferStatus::noServerConfigured"},
    {1, "RKBDepTransferStatus::serverNotDetected"},
    {2, "RKBDepTransferStatus::attemptingToConnect"},
    {3, "RKBDepTransferStatus::connectedToServer"},
    {4, "RKBDepTransferStatus::notConnectedToServer"},
    {5, "RKBDepTransferStatus::serverDelay"},
    {6, "RKBDepTransferStatus::maxTransferStatus"},
};

constexpr NameRow kRKBDepTransferStatusDetailRows[] = {
    {0, "RKBDepTransferStatusDetail::nullTransferStatusDetail"},
    {1, "RKBDepTransferStatusDetail::noEventsToTransfer"},
    {2, "RKBDepTransferStatusDetail::eventHTTPTransfer"},
    {3, "RKBDepTransferStatusDetail::eventFTPTransfer"},
    {4, "RKBDepTransferStatusDetail::eventStaging"},
    {5, "RKBDepTransferStatusDetail::eventExportToUsb"},
    {6, "RKBDepTransferStatusDetail::waitingOnServer"},
    {7, "RKBDepTransferStatusDetail::maxTransferStatusDetail"},
};

// The numbers differ from those of RKBDepKavroStatus below: Connected is 0 here and 2 there,
// Uploading is 1 here and 4 there.
constexpr NameRow kRKBDepKavroBaseStatusRows[] = {
    {0, "RKBDepKavroBaseStatus::Connected"},
    {1, "RKBDepKavroBaseStatus::Uploading"},
    {2, "RKBDepKavroBaseStatus::UploadComplete"},
    {3, "RKBDepKavroBaseStatus::UploadFailed"},
};

constexpr NameRow kRKBDepKavroStatusRows[] = {
    {0, "RKBDepKavroStatus::Offline"},   {1, "RKBDepKavroStatus::Range"},
    {2, "RKBDepKavroStatus::Connected"}, {3, "RKBDepKavroStatus::Docked"},
    {4, "RKBDepKavroStatus::Uploading"}, {5, "RKBDepKavroStatus::UploadComplete"},
    {6, "RKBDepKavroStatus::Holding"},   {7, "RKBDepKavroStatus::Recording"},
    {8, "RKBDepKavroStatus::Associated"},
};

// The last two ids are written in hexadecimal: 9 is followed by 0x10, which is 16, so 10 to 15
// find no row.
constexpr NameRow kRKBDepMessageIdRows[] = {
    {1, "RKBDepMessageId::TransferReport"}, {2, "RKBDepMessageId::AddBase"},
    {3, "RKBDepMessageId::DeleteBase"},     {4, "RKBDepMessageId::UpdateBase"},
    {5, "RKBDepMessageId::AddKavro"},       {6, "RKBDepMessageId::DeleteKavro"},
    {7, "RKBDepMessageId::UpdateKavro"},    {8, "RKBDepMessageId::Refresh"},
    {9, "RKBDepMessageId::AddKavroEx"},     {0x10, "RKBDepMessageId::DeleteKavroEx"},
    {0x11, "RKBDepMessageId::UpdateKavroEx"},
};

// An id has a meaning only together with its protocol: SendStatus is 7 here but 1 in the Test02
// table, and 45 is FileContent both here and in RKDep.
constexpr NameRow kTestMessageIdRows[] = {
    {7, "TestMessageId::SendStatus"},
    {8, "TestMessageId::Ping"},
    {9, "TestMessageId::SendXml"},
    {45, "TestMessageId::FileContent"},
};

constexpr NameRow kTest02MessageIdRows[] = {
    {1, "Test02MessageId::SendStatus"},
    {2, "Test02MessageId::DeviceStatus"},
};

// Message-id texts as std::string, built once on first use from the rows.
class MessageTexts {
public:
    // Copies the texts into strings because the mappers return a const std::string reference,
    // which the literals in the rows cannot supply.
    template <std::size_t N>
    explicit MessageTexts(const NameRow (&rows)[N])
    {
        // The cast keeps the low 16 bits, so the ids in a table must lie within 0 to 65535; a row
        // with 0x10001 would answer for id 1.
        for (const NameRow &row : rows)
            rows_.push_back({static_cast<u16>(row.value), row.text});
    }

    // The reference points into rows_, or at a shared empty string when the id is absent. It stays
    // valid because rows_ is filled only by the constructor and the mappers hold their objects as
    // function-local statics.
    const std::string &Find(u16 id) const
    {
        // Static because a reference to it is returned; a local string would be gone by the time
        // the caller read it.
        static const std::string empty;
        for (const auto &row : rows_)
            if (row.first == id)
                return row.second;
        return empty;
    }

private:
    std::vector<std::pair<u16, std::string>> rows_;
};

} // namespace

// Pastes the table name from the enum name: for Status it becomes kStatusRows. Each enum passed to
// this macro therefore needs a table called k, the enum name and Rows, or the build fails. The
// cast to long long keeps the sign of a negative member such as ConnectionType::Unknown.
#define DCP_DEFINE_NAMES(Enum)                                                  \
    const char *GetCharString(const Enum &value)                                \
    {                                                                           \
        return FindText(k##Enum##Rows, static_cast<long long>(value));          \
    }                                                                           \
    std::ostream &operator<<(std::ostream &os, Enum value)                      \
    {                                                                           \
        return os << GetCharString(value);                                      \
    }
// Expands the macro once for each enum in the list, giving it GetCharString and a stream operator.
// Adding an enum to the list without its table here stops compilation instead of printing a wrong
// name.
DCP_NAMED_ENUMS(DCP_DEFINE_NAMES)
#undef DCP_DEFINE_NAMES

#define DCP_DEFINE_MAPPER(Set, Rows)                                            \
    template <>                                                                 \
    const std::string &MsgIdMapper<Set>(u16 messageId)                          \
    {                                                                           \
        static const MessageTexts texts(Rows);                                  \
        return texts.Find(messageId);                                           \
    }
DCP_DEFINE_MAPPER(Dcp, kDcpMessageIdRows)
DCP_DEFINE_MAPPER(Ecp, kEcpMessageIdRows)
DCP_DEFINE_MAPPER(Drp, kDrpMessageIdRows)
DCP_DEFINE_MAPPER(Dpp, kDppMessageIdRows)
DCP_DEFINE_MAPPER(Dmp, kDmpMessageIdRows)
DCP_DEFINE_MAPPER(RKDep, kRKDepMessageIdRows)
DCP_DEFINE_MAPPER(RKBDep, kRKBDepMessageIdRows)
DCP_DEFINE_MAPPER(Test, kTestMessageIdRows)
DCP_DEFINE_MAPPER(Test02, kTest02MessageIdRows)
#undef DCP_DEFINE_MAPPER

const std::map<ProtocolId, MsgIdMapperFn> &MsgIdMapperRegistry()
{
    // Built on the first call, which also makes it usable from constructors of other static
    // objects. It holds only function addresses; the strings behind a mapper are built when that
    // mapper is first called. A protocol added with DCP_DEFINE_MAPPER has to be entered here too,
    // or FindMsgIdMapper will not find it.
    static const std::map<ProtocolId, MsgIdMapperFn> registry = {
        {ProtocolId::Dcp, &MsgIdMapper<Dcp>},       {ProtocolId::Ecp, &MsgIdMapper<Ecp>},
        {ProtocolId::Drp, &MsgIdMapper<Drp>},       {ProtocolId::Dpp, &MsgIdMapper<Dpp>},
        {ProtocolId::Dmp, &MsgIdMapper<Dmp>},       {ProtocolId::RKDep, &MsgIdMapper<RKDep>},
        {ProtocolId::RKBDep, &MsgIdMapper<RKBDep>}, {ProtocolId::Test, &MsgIdMapper<Test>},
        {ProtocolId::Test02, &MsgIdMapper<Test02>},
    };
    return registry;
}

// Returns nullptr for a protocol that has no mapper, so the result must be tested before it is
// called, as MessageName does.
MsgIdMapperFn FindMsgIdMapper(ProtocolId_t protocol)
{
    const auto &registry = MsgIdMapperRegistry();
    // The raw number may match no enumerator; it is then simply not found.
    auto it = registry.find(static_cast<ProtocolId>(protocol));
    return it == registry.end() ? nullptr : it->second;
}

// The two kinds of miss give different results. With protocol 128, id 8 gives
// "RKDepMessageId::GetPreferences" and id 99 gives an empty string; with protocol 17, which has no
// mapper, every id gives "Unknown". The reference outlives the call, as each of these strings has
// static storage.
const std::string &MessageName(ProtocolId_t protocol, u16 messageId)
{
    static const std::string unknown = "Unknown";
    MsgIdMapperFn mapper = FindMsgIdMapper(protocol);
    return mapper ? mapper(messageId) : unknown;
}

// Returns a pointer into the given text, not a copy, so it lives only as long as that text, which
// must not be null. "DppUploadState::idle" gives "idle"; a text without "::" comes back whole.
const char *ShortName(const char *text)
{
    const char *last = text;
    // Reading p[1] stays within the text, because p[0] is not the terminator and so at least the
    // terminator follows. The scan goes on after a match so that the last "::" decides.
    for (const char *p = text; p[0] != '\0'; ++p)
        if (p[0] == ':' && p[1] == ':')
            last = p + 2;
    return last;
}

} // namespace dcp
