// Payloads of the power-handshake messages between a base and the vehicle
// switch.
//
// Every element lists its fields in wire order (FieldElement.h): each state
// is one byte, read back without a range check (a value outside the
// enumeration reaches the receiver unchanged); texts are a u32 byte count
// and the bytes. ShutDownAck carries the shared StringElement. Decode
// returns E_Invalid_Data when the buffer ends before the element does.
#ifndef DCP_DPPELEMENTS_H
#define DCP_DPPELEMENTS_H

#include "dcp/FieldElement.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/RKDepElements.h"

#include <string>
#include <tuple>
#include <utility>

namespace dcp {

// The vehicle's ignition. One byte.
class DppIgnitionStateElement : public FieldElement<DppIgnitionStateElement> {
public:
    DppIgnitionState ignitionState{};

    DppIgnitionStateElement() = default;
    explicit DppIgnitionStateElement(DppIgnitionState state) : ignitionState(state) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.ignitionState); }
};

// A shutdown request or its cancellation. One byte.
class DppShutDownStateElement : public FieldElement<DppShutDownStateElement> {
public:
    DppShutDownState shutDownState{};

    DppShutDownStateElement() = default;
    explicit DppShutDownStateElement(DppShutDownState state) : shutDownState(state) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.shutDownState); }
};

// The base's upload state and the upload server's IPv4 address text.
class DppUploadStateElement : public FieldElement<DppUploadStateElement> {
public:
    DppUploadState uploadState{};
    std::string serverAddress;

    DppUploadStateElement() = default;
    DppUploadStateElement(DppUploadState state, std::string address)
        : uploadState(state), serverAddress(std::move(address))
    {
    }
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.uploadState, e.serverAddress); }
};

} // namespace dcp

#endif
