// Payloads of the database and transfer-report messages between a base and
// the in-car recorder.
//
// Every element lists its fields in wire order (FieldElement.h): texts are a
// u32 byte count and the bytes, each status one byte read back without a
// range check (a value outside the enumeration reaches the receiver
// unchanged), numbers u32 big-endian. DeleteBase carries the shared
// StringElement (the base id). Decode returns E_Invalid_Data when the buffer
// ends before the element does.
#ifndef DCP_RKBDEPELEMENTS_H
#define DCP_RKBDEPELEMENTS_H

#include "dcp/FieldElement.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/RKDepElements.h"

#include <string>
#include <tuple>

namespace dcp {

// A base record: five texts, then its status.
class RKBDepKavroBaseElement : public FieldElement<RKBDepKavroBaseElement> {
public:
    std::string baseId; // the base's own MAC text
    std::string ipAddress;
    std::string thirdText; // kept with the record and passed on unchanged
    std::string macAddress;
    std::string gateway;
    RKBDepKavroBaseStatus baseStatus{};

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.baseId, e.ipAddress, e.thirdText, e.macAddress, e.gateway, e.baseStatus);
    }
};

// A base's new status.
class RKBDepKavroBaseUpdateElement : public FieldElement<RKBDepKavroBaseUpdateElement> {
public:
    std::string baseId;
    RKBDepKavroBaseStatus baseStatus{};

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.baseId, e.baseStatus); }
};

// A camera of a base, without its MAC.
class RKBDepKavroElement : public FieldElement<RKBDepKavroElement> {
public:
    std::string kavroId; // the camera's serial number
    std::string baseId;
    std::string statusTime; // a time text, or "now" for the receiver's time
    RKBDepKavroStatus kavroStatus{};

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.kavroId, e.baseId, e.statusTime, e.kavroStatus);
    }
};

// A camera of a base with its MAC. reserved is sent empty and ignored on
// receipt (it is still read, so that the element's end is found).
class RKBDepKavroElementEx : public FieldElement<RKBDepKavroElementEx> {
public:
    std::string kavroId;
    std::string macAddress;
    std::string baseId;
    std::string statusTime;
    RKBDepKavroStatus kavroStatus{};
    std::string reserved;

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.kavroId, e.macAddress, e.baseId, e.statusTime, e.kavroStatus, e.reserved);
    }
};

// The base's upload progress: two status bytes and twelve u32, always 50
// bytes.
class RKBDepTransferElement : public FieldElement<RKBDepTransferElement> {
public:
    RKBDepTransferStatus transferStatus{};
    RKBDepTransferStatusDetail transferStatusDetail{};
    u32 eventCount = 0;      // events to upload
    u32 eventNumber = 0;     // event being uploaded, from 1
    u32 eventFileCount = 0;  // files of that event
    u32 eventFileNumber = 0; // file within the event, from 1
    u32 totalFileCount = 0;  // files over all events
    u32 totalFileNumber = 0; // file over all events, from 1
    u32 filePercent = 0;     // percent of the current file
    u32 rateKBps = 0;        // kilobytes per second
    u32 rateKbps = 0;        // kilobits per second
    u32 tenthValue = 0;      // carried unchanged
    u32 totalKB = 0;         // size of the whole upload
    u32 eventsRemaining = 0;

    static constexpr u32 kWireSize = 50;

    template <typename Self>
    static auto Fields(Self &e)
    {
        return std::tie(e.transferStatus, e.transferStatusDetail, e.eventCount, e.eventNumber, e.eventFileCount,
                        e.eventFileNumber, e.totalFileCount, e.totalFileNumber, e.filePercent, e.rateKBps,
                        e.rateKbps, e.tenthValue, e.totalKB, e.eventsRemaining);
    }
};

} // namespace dcp

#endif
