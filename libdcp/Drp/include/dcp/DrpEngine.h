// The group-recording engine: ProtocolEngine over the Drp set, instantiated
// once in dcp_drp_engine.
//
//   dcp::DrpEngine engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   engine.Send(dcp::DrpMessageId::DeviceStatus, std::move(status), 0);
#ifndef DCP_DRPENGINE_H
#define DCP_DRPENGINE_H

#include "dcp/Drp.h"
#include "dcp/ProtocolEngine.h"

namespace dcp {

extern template class ProtocolEngine<Drp>;
using DrpEngine = ProtocolEngine<Drp>;

} // namespace dcp

#endif
