// Validation tables of the companion-application message set.
#include "dcp/RKDep.h"

namespace dcp {

namespace {

using Id = RKDepMessageId;
// Tells which (version, id) pairs belong to the set and what each one carries. A message without a
// payload has its key in the vector; one with a payload has its key in the map, next to the
// element's type and a factory for it. No id is named in both, so the 16 keys of the one and the
// 29 of the other make up the whole set. All keys are built from kV1, so a lookup with another
// version finds nothing.
constexpr ProtocolVersion kV1 = ProtocolVersion::v1;

} // namespace

const MessageValidationVector_t &RKDep::GetMessageValidationVector() const
{
    // Being a local static, the vector is initialised once even if several threads make the first
    // call, and the returned reference stays good until static destruction. Row order matters:
    // comparing two vectors goes position by position, so a swapped pair counts as a difference. A
    // message that gains an element has to leave this list and enter the map.
    static const MessageValidationVector_t vector{
        MakeMessageKey(kV1, Id::Disconnect),
        MakeMessageKey(kV1, Id::GetConfiguration),
        MakeMessageKey(kV1, Id::GetPreferences),
        MakeMessageKey(kV1, Id::GetCameraInfo),
        MakeMessageKey(kV1, Id::GetState),
        MakeMessageKey(kV1, Id::EnableCovert),
        MakeMessageKey(kV1, Id::DisableCovert),
        MakeMessageKey(kV1, Id::PowerDown),
        MakeMessageKey(kV1, Id::GetEventList),
        MakeMessageKey(kV1, Id::PauseEventContent),
        MakeMessageKey(kV1, Id::ResumeEventContent),
        MakeMessageKey(kV1, Id::CancelEventContent),
        MakeMessageKey(kV1, Id::StartEvent),
        MakeMessageKey(kV1, Id::StopEvent),
        MakeMessageKey(kV1, Id::StopLiveStreaming),
        MakeMessageKey(kV1, Id::StartStateCapture),
    };
    return vector;
}

const MessageDataValidationMap_t &RKDep::GetMessageDataValidationMap() const
{
    // Rows are found by key, so their order carries no meaning. XmlElement and StringElement both
    // encode a single text in the same way; naming the wrong one here leaves the bytes alike and
    // shows only in the entry's type and in what its factory makes.
    static const MessageDataValidationMap_t map{
        {MakeMessageKey(kV1, Id::Alert), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::ConnectionRequest), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::ConnectionResponse), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::Disconnecting), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::ConfigurationReport), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::PreferenceReport), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::SetPreferences), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::CameraInfoReport), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::StateReport), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::CovertEnabled), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::CovertDisabled), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::PoweringDown), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::EventList), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::GetEventDescription), ElementEntry<StringElement>()},
        {MakeMessageKey(kV1, Id::EventDescription), ElementEntry<XmlElement>()},
        {MakeMessageKey(kV1, Id::SetEventDescription), ElementEntry<RKDepEventTagReportElement>()},
        {MakeMessageKey(kV1, Id::GetEventThumbnail), ElementEntry<StringElement>()},
        {MakeMessageKey(kV1, Id::EventThumbnail), ElementEntry<FileContentElement>()},
        {MakeMessageKey(kV1, Id::GetEventContent), ElementEntry<RKDepGetEventContentElement>()},
        {MakeMessageKey(kV1, Id::EventContent), ElementEntry<RKDepEventContentElement>()},
        {MakeMessageKey(kV1, Id::EventStarted), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::EventStopped), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::StartLiveStreaming), ElementEntry<IpAddrPortElement>()},
        {MakeMessageKey(kV1, Id::LiveStreamingStarted), ElementEntry<IpAddrPortElement>()},
        {MakeMessageKey(kV1, Id::LiveStreamingStopped), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::StateCaptureStarted), ElementEntry<RKDepReportStatusElement>()},
        {MakeMessageKey(kV1, Id::StateCaptureCompleted), ElementEntry<ResultStatusElement>()},
        {MakeMessageKey(kV1, Id::GetFileContent), ElementEntry<StringElement>()},
        {MakeMessageKey(kV1, Id::FileContent), ElementEntry<FileContentElement>()},
    };
    return map;
}

} // namespace dcp
