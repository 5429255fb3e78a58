// Message identifiers and payload enumerations of every message set (camera,
// base and switch sets alike). One declaration serves every device: where a
// device uses fewer values of an enumeration, it simply never sends the rest.
#ifndef DCP_MESSAGESETTYPES_H
#define DCP_MESSAGESETTYPES_H

#include "dcp/DcpTypes.h"

namespace dcp {

// --- Drp: group recording and vehicle status -------------------------------
enum class DrpMessageId : u16 {
    // Numbering starts above 0 in every message set of this header, so the zero that a fresh
    // ReceiveInfo::messageId holds matches no named message. Keep 0 unassigned when adding ids.
    DeviceStatus = 1,
    GroupStatus = 2,
    EventTagReport = 3,
    EnteringClandestine = 4,
    ExitingClandestine = 5,
    GpsLocation = 6,
    VehicleStatus = 7,
};

// The one two-byte payload enumeration.
enum class RecordingState : u16 {
    // Zero has no name here: a zero-filled payload field is not Idle, and its name lookup gives
    // the empty text.
    Idle = 1,
    Recording = 2,
    Stopped = 3,
    Blocked = 4,
};

// With one byte underneath, GetCharStringOfRaw refuses raw values above 255. Without that check a
// raw 257 would be cut to 1 and print as off.
enum class IgnitionState : u8 {
    undefined = 0,
    off = 1,
    on = 2,
};

// --- Dpp: power protocol between base and switch ---------------------------
enum class DppIgnitionState : u8 {
    // Same numbers as IgnitionState but a separate type, so passing a value from one to the other
    // takes an explicit cast.
    undefined = 0,
    off = 1,
    on = 2,
};

// The base sends only idle and uploading; 3 to 5 are the switch's.
enum class DppUploadState : u8 {
    undefined = 0,
    idle = 1,
    uploading = 2,
    setupEncryptionPath1 = 3,
    setupEncryptionPath2 = 4,
    defineZR8Gateway = 5,
};

enum class DppShutDownState : u8 {
    undefined = 0,
    pending = 1,
    cancelled = 2,
    now = 3,
};

// Ids are unique only within their own set: 1 is Heartbeat here and DeviceStatus in Drp. The
// validation key holds just version and id, so the protocol has to come from the engine's set.
enum class DppMessageId : u16 {
    Heartbeat = 1,
    IgnitionStatus = 2,
    UploadStatus = 3,
    ShutDown = 4,
    ShutDownAck = 5,
};

// --- Dmp: device management ------------------------------------------------
enum class DmpMessageId : u16 {
    SoftwareUpgrade = 1,
    DeviceConfiguration = 2,
};

// --- RKDep: camera and companion application -------------------------------
enum class RKDepReportStatus : u8 {
    UserInitiated = 1,
    AutoInitiated = 2,
    RemoteInitiated = 3,
    OtherInititated = 4,
};

enum class RKDepEventContentStatus : u8 {
    Completed = 1,
    Canceled = 2,
    Paused = 3,
    Aborted = 4,
};

// Not interchangeable with the library's Status. A zeroed byte is none of these values, not even
// Unknown, which is 3.
enum class ResultStatus : u8 {
    Success = 1,
    Failure = 2,
    Unknown = 3,
};

enum class RKDepMessageId : u16 {
    Alert = 1,
    ConnectionRequest = 2,
    ConnectionResponse = 3,
    Disconnect = 4,
    Disconnecting = 5,
    GetConfiguration = 6,
    ConfigurationReport = 7,
    GetPreferences = 8,
    PreferenceReport = 9,
    SetPreferences = 10,
    GetCameraInfo = 11,
    CameraInfoReport = 12,
    GetState = 13,
    StateReport = 14,
    EnableCovert = 15,
    CovertEnabled = 16,
    DisableCovert = 17,
    CovertDisabled = 18,
    PowerDown = 19,
    PoweringDown = 20,
    GetEventList = 21,
    EventList = 22,
    GetEventDescription = 23,
    EventDescription = 24,
    SetEventDescription = 25,
    GetEventThumbnail = 26,
    EventThumbnail = 27,
    GetEventContent = 28,
    EventContent = 29,
    PauseEventContent = 30,
    ResumeEventContent = 31,
    CancelEventContent = 32,
    StartEvent = 33,
    EventStarted = 34,
    StopEvent = 35,
    EventStopped = 36,
    StartLiveStreaming = 37,
    LiveStreamingStarted = 38,
    StopLiveStreaming = 39,
    LiveStreamingStopped = 40,
    StartStateCapture = 41,
    StateCaptureStarted = 42,
    StateCaptureCompleted = 43,
    GetFileContent = 44,
    // TestMessageId uses 45 for its FileContent too.
    FileContent = 45,
};

// --- RKBDep: base and in-car recorder --------------------------------------
enum class RKBDepTransferStatus : u8 {
    noServerConfigured = 0,
    serverNotDetected = 1,
    attemptingToConnect = 2,
    connectedToServer = 3,
    notConnectedToServer = 4,
    serverDelay = 5,
    // One past the last real state, so a check for value < maxTransferStatus accepts 0 to 5. A
    // state added before it has to move it up.
    maxTransferStatus = 6,
};

enum class RKBDepTransferStatusDetail : u8 {
    nullTransferStatusDetail = 0,
    noEventsToTransfer = 1,
    eventHTTPTransfer = 2,
    eventFTPTransfer = 3,
    eventStaging = 4,
    eventExportToUsb = 5,
    waitingOnServer = 6,
    maxTransferStatusDetail = 7,
};

enum class RKBDepKavroBaseStatus : u8 {
    // Zero is a real state here, so a value-initialised field reads as Connected.
    Connected = 0,
    Uploading = 1,
    UploadComplete = 2,
    UploadFailed = 3,
};

// Shares names with RKBDepKavroBaseStatus but not numbers: Connected is 2 here and 0 there,
// Uploading 4 against 1. Convert by name, since casting a base's Connected would give Offline.
enum class RKBDepKavroStatus : u8 {
    Offline = 0,
    Range = 1,
    Connected = 2,
    Docked = 3,
    Uploading = 4,
    UploadComplete = 5,
    Holding = 6,
    Recording = 7,
    Associated = 8,
};

enum class RKBDepMessageId : u16 {
    TransferReport = 1,
    AddBase = 2,
    DeleteBase = 3,
    UpdateBase = 4,
    AddKavro = 5,
    DeleteKavro = 6,
    UpdateKavro = 7,
    Refresh = 8,
    AddKavroEx = 9,
    // Hexadecimal, unlike the rows above: this is 16 and the next 17, which leaves 10 to 15
    // without a name.
    DeleteKavroEx = 0x10,
    UpdateKavroEx = 0x11,
};

// --- Test sets --------------------------------------------------------------
enum class TestMessageId : u16 {
    SendStatus = 7,
    Ping = 8,
    SendXml = 9,
    FileContent = 45,
};

enum class Test02MessageId : u16 {
    // Differs from TestMessageId::SendStatus, which is 7.
    SendStatus = 1,
    DeviceStatus = 2,
};

} // namespace dcp

#endif
