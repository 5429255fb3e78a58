// VehicleIoSvc's message handling, debounced-change callbacks and reports.
#include "vehicleio/VehicleIoDaemon.h"

#include "poehub/IpcMsgType.h"
#include "poehub/LogLevel.h"
#include "zellib/LogClient.h"

#include <sstream>

namespace {

// The effect of one input's debounced change on the vehicle status.
struct Callback {
    ExternalIF::ExternalInputs input;
    // Log texts for a change to true (on) and to false (off).
    const char *on;
    const char *off;
};

const Callback kCallbacks[] = {
    {ExternalIF::BRAKES, "Brakes pressed", "Brakes released"},
    {ExternalIF::LIGHTS, "Lights activated", "Lights deactivated"},
    {ExternalIF::AUXILIARY, "Aux activated", "Aux deactivated"},
    {ExternalIF::SIREN, "Siren turned on", "Siren turned off"},
    {ExternalIF::IGNITION, "Ignition switch turned on", "Ignition switch turned off"},
    {ExternalIF::ZR8_TRIGGER, "ZR8 Trigger input activated", "ZR8 Trigger input deactivated"},
};

} // namespace

// Ignition on with lights, aux and brakes set gives 2, 1, 0, 1, 1 in bytes 4 to 8.
ZelMsgBase BuildVehicleStatusMessage(const dcp::VehicleStatusElement &status)
{
    ZelMsgBase msg(MsgType(IpcMsgType::UPDATE_EXTERNAL_IF_STATES));
    uint8_t *p = msg.payload;
    // bytes 0-3: the element's object header, not sent
    p[4] = static_cast<uint8_t>(status.ignition);
    p[5] = status.lights;
    p[6] = status.siren;
    p[7] = status.aux;
    p[8] = status.brakes;
    for (size_t i = 0; i < status.furtherInputs.size(); ++i)
        p[9 + i] = status.furtherInputs[i];
    // The length counts the header too: 6 + 16 = 22.
    msg.length = static_cast<int32_t>(kZelMsgHeaderSize + 16);
    return msg;
}

// The initialisers run in the members' declaration order, so factory_ is filled before reader_
// needs it. The reader must be built from the member, as the parameter has been moved from by
// then; the member is also kept for later rebuilds.
VehicleIoDaemon::VehicleIoDaemon(IPC_MessageQueue &ownQueue, vehicleio::InputSourceFactory factory)
    : own_(ownQueue), factory_(std::move(factory)), startTime_(zel::GetClock().Now()),
      reader_(std::make_unique<ExternalIF>(factory_))
{
    registerCallbacks();
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Input device name: " << reader_->PrintDeviceName();
    ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << "Input device ID: " << reader_->PrintDeviceID();
}

void VehicleIoDaemon::registerCallbacks()
{
    for (const auto &cb : kCallbacks) {
        // cb is copied into the lambda because the loop variable ends with each turn. The captured
        // this stays valid, since the daemon owns the reader that holds the callbacks.
        reader_->registerStateChangeCallback(cb.input, [this, cb](bool state) {
            ZEL_LOC_LOG(SysLogMsg, LVL_CNF) << (state ? cb.on : cb.off);
            switch (cb.input) {
            case ExternalIF::BRAKES:
                vehicleStatus_.brakes = state;
                break;
            case ExternalIF::LIGHTS:
                vehicleStatus_.lights = state;
                break;
            case ExternalIF::AUXILIARY:
                vehicleStatus_.aux = state;
                break;
            case ExternalIF::SIREN:
                vehicleStatus_.siren = state;
                break;
            case ExternalIF::IGNITION:
                vehicleStatus_.ignition = state ? dcp::IgnitionState::on : dcp::IgnitionState::off;
                // Returning here skips statusChanged_, so an ignition change alone sends no
                // vehicle status; its new value still travels in the next status that another
                // input causes.
                ignitionChanged_ = true;
                return;
            case ExternalIF::ZR8_TRIGGER:
                return; // only logged
            }
            statusChanged_ = true;
        });
    }
}

void VehicleIoDaemon::handle(ZelMsgBase &msg, int bytes)
{
    ZEL_LOC_LOG(SysLogMsg, LVL_INF) << "rcvd " << bytes << " bytes from queue";
    // Spares the work of formatting the message when the level is off.
    if (LogClient::Enabled(LVL_INF)) {
        std::ostringstream s;
        FormatMessageContents("", s, msg);
        ZEL_LOC_LOG(SysLogMsg, LVL_INF) << s.str();
    }
    switch (static_cast<IpcMsgType>(msg.type)) {
    case IpcMsgType::LOG_LEVEL_REQ:
        ProcessLogLevelMessage(msg, own_);
        break;
    case IpcMsgType::GET_EXTERNAL_IF_STATES_REQ: {
        // the answer keeps the request's length: a request without the 7
        // payload bytes gets an answer without the states
        ExternalInterfaceStates states;
        reader_->GetCurrentStates(states);
        // The request is turned into its own answer: type and payload are overwritten, the rest of
        // the message is left as received.
        msg.type = MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_RESP);
        states.Serialize(msg.payload);
        if (!own_.SendResponse(msg))
            ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Failed to send "
                                            << IpcMsgText(MsgType(IpcMsgType::GET_EXTERNAL_IF_STATES_RESP));
        break;
    }
    case IpcMsgType::RESET_EXTERNAL_IF: {
        // The new reader is complete before the assignment destroys the old one, so for a moment
        // both have the device open.
        auto fresh = std::make_unique<ExternalIF>(factory_);
        reader_ = std::move(fresh);
        // The new records carry only the default callback, which just logs a warning, so this has
        // to come before the next ProcessEvents.
        registerCallbacks();
        break;
    }
    default:
        ZEL_LOC_LOG(SysLogMsg, LVL_WRN) << "Unexpected message rcvd: " << msg.type;
        break;
    }
}

void VehicleIoDaemon::report(const ZelMsgBase &msg)
{
    IPC_MessageQueue peer("PeerBroker", true);
    peer.SendMsg(msg, 0);
}

void VehicleIoDaemon::Pass()
{
    // One time serves both hold-back checks, taken before the message is handled and the inputs
    // are read.
    auto now = zel::GetClock().Now();
    ZelMsgBase msg;
    int bytes = own_.ReceiveMsg(msg);
    if (bytes > 0)
        handle(msg, bytes);

    reader_->ProcessEvents();

    // The flag stays set during the hold-back, so several changes merge into one message with the
    // latest states: brakes pressed at 1 s and released at 3 s go out after 15 s as released. It
    // is tested after ProcessEvents, so a change debounced in this pass can be sent in the same
    // pass.
    if (statusChanged_ && now > startTime_ + kStatusHoldBack) {
        report(BuildVehicleStatusMessage(vehicleStatus_));
        statusChanged_ = false;
    }
    // Works like the status flag with its own limit: an ignition that settles 7 s after start is
    // reported in the first pass later than 600 s.
    if (ignitionChanged_ && now > startTime_ + kIgnitionHoldBack) {
        report(ZelMsgInt(MsgType(IpcMsgType::REPORT_IGNITION_STATE), static_cast<int32_t>(vehicleStatus_.ignition)));
        ignitionChanged_ = false;
    }
}

void VehicleIoDaemon::Run()
{
    for (;;) {
        Pass();
        zel::GetClock().SleepFor(kPassSleep);
    }
}
