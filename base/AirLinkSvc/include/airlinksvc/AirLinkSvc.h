// The access-point daemon's states and state-machine handlers: it loads or
// makes the access point's configuration (Configuring), then hands the
// network name and key to DockLinkSvc at each dock, keeps the approved
// stations and forwards the station count (Serving).
#ifndef AIRLINKSVC_AIRLINKSVC_H
#define AIRLINKSVC_AIRLINKSVC_H

#include "airlinksvc/AirLinkSvcContext.h"

#include "basecommon/StateMachine.h"

#include <memory>
#include <utility>

namespace airlink {

enum class AirLinkSvcState { Start = 0, Configuring = 1, Serving = 2, Unused = 3, ShuttingDown = 4, NoChange = 5 };

using AirLinkStateMachine = StateMachine<AirLinkSvcState, AirLinkSvcContext>;
using HandlerResult = std::pair<MsgState, AirLinkSvcState>;

// Makes new credentials and writes the live configuration from the template;
// false (logged) when the template, the key or the write fails.
bool generateWirelessConfig(AirLinkSvcContext *ctx);

HandlerResult initialConfiguration(AirLinkSvcContext *ctx, AirLinkSvcState state, ZelMsgBase *msg);
HandlerResult shutdownHandler(AirLinkSvcContext *ctx, AirLinkSvcState state, ZelMsgBase *msg);
HandlerResult logMsgHandler(AirLinkSvcContext *ctx, AirLinkSvcState state, ZelMsgBase *msg);
HandlerResult handleAssociation(AirLinkSvcContext *ctx, AirLinkSvcState state, ZelMsgBase *msg);
HandlerResult handleMacAddresses(AirLinkSvcContext *ctx, AirLinkSvcState state, ZelMsgBase *msg);
// Entry of Serving: (re)starts the station monitor.
Permission launchMonitor(AirLinkSvcContext *ctx, AirLinkSvcState previous);

// Registers the daemon's handlers on machine.
void RegisterHandlers(AirLinkStateMachine &machine);

} // namespace airlink

#endif
