// Payloads of the group-recording and vehicle-status messages.
//
// Every element lists its fields in wire order (FieldElement.h): texts are a
// u32 byte count and the bytes, bools one byte, IgnitionState one byte,
// RecordingState two bytes, integers big-endian, nested elements inline.
// Fields the camera neither fills nor reads keep their default (zero) value
// in what it sends. Decode returns E_Invalid_Data when the buffer ends before
// the element does.
#ifndef DCP_DRPELEMENTS_H
#define DCP_DRPELEMENTS_H

#include "dcp/FieldElement.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/RKDepElements.h"

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dcp {

// Three u32 (12 bytes).
class DeviceUsageElement : public FieldElement<DeviceUsageElement> {
public:
    std::array<u32, 3> values{};

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.values); }
};

// Seven bools (7 bytes).
class DvrExternalStatesElement : public FieldElement<DvrExternalStatesElement> {
public:
    std::array<bool, 7> states{};

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.states); }
};

// One DvrExternalStatesElement (7 bytes).
class DvrStatusElement : public FieldElement<DvrStatusElement> {
public:
    DvrExternalStatesElement external;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.external); }
};

// bool, u8, u8, u8, u16 (6 bytes).
class KavroStatusElement : public FieldElement<KavroStatusElement> {
public:
    bool flag = false;
    std::array<u8, 3> codes{};
    u16 word = 0;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.flag, e.codes, e.word); }
};

// A device's current or last recording event.
class RecordingEventElement : public FieldElement<RecordingEventElement> {
public:
    bool eventFlag1 = false;
    bool eventFlag2 = false;
    std::string reid;
    u32 startTime = 0;
    u32 stopTime = 0;

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.eventFlag1, e.eventFlag2, e.reid, e.startTime, e.stopTime);
    }
};

// The device whose event started this one.
class EventSourceElement : public FieldElement<EventSourceElement> {
public:
    u16 sourceDeviceType = 0;
    u64 sourceDeviceUid = 0;
    std::string sourceReid;
    u32 sourceStartTime = 0;

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.sourceDeviceType, e.sourceDeviceUid, e.sourceReid, e.sourceStartTime);
    }
};

// A device's status as it reports it to its group: 80 bytes when fresh.
class DeviceStatusElement : public FieldElement<DeviceStatusElement> {
public:
    bool statusFlag = false;
    bool covert = false;
    u16 deviceType = 0;
    u64 deviceId = 0;
    std::string unitId;
    DeviceUsageElement usage;
    DvrStatusElement dvrStatus;
    KavroStatusElement kavroStatus;
    u32 count = 0;
    bool eventCreated = false;
    RecordingState recordingState{};
    RecordingEventElement event;
    EventSourceElement source;

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.statusFlag, e.covert, e.deviceType, e.deviceId, e.unitId, e.usage, e.dvrStatus,
                        e.kavroStatus, e.count, e.eventCreated, e.recordingState, e.event, e.source);
    }
};

// The status of every member of a group, in wire order.
class GroupStatusElement : public FieldElement<GroupStatusElement> {
public:
    std::vector<DeviceStatusElement> members;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.members); }
};

// The tags of an event, with its critical mark.
class EventTagReportElement : public FieldElement<EventTagReportElement> {
public:
    bool critical = false;
    bool tagFlag = false;
    std::vector<EventTagAnswerElement> answers;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.critical, e.tagFlag, e.answers); }
};

// A location as text.
class GpsLocationElement : public FieldElement<GpsLocationElement> {
public:
    std::string text;

    GpsLocationElement() = default;
    explicit GpsLocationElement(std::string location) : text(std::move(location)) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.text); }
};

// The vehicle's inputs: 9 bytes.
class VehicleStatusElement : public FieldElement<VehicleStatusElement> {
public:
    IgnitionState ignition{};
    bool lights = false;
    bool siren = false;
    bool aux = false;
    bool brakes = false;
    std::array<bool, 4> furtherInputs{};

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.ignition, e.lights, e.siren, e.aux, e.brakes, e.furtherInputs);
    }
};

} // namespace dcp

#endif
