// The power-handshake engine: ProtocolEngine over the Dpp set, instantiated
// once in dcp_dpp_engine.
//
//   dcp::DppEngine engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   engine.Send(dcp::DppMessageId::Heartbeat, 0);
//   engine.Send(dcp::DppMessageId::ShutDownAck, zel::make_unique<dcp::StringElement>(mac), 0);
#ifndef DCP_DPPENGINE_H
#define DCP_DPPENGINE_H

#include "dcp/Dpp.h"
#include "dcp/ProtocolEngine.h"

namespace dcp {

extern template class ProtocolEngine<Dpp>;
using DppEngine = ProtocolEngine<Dpp>;

} // namespace dcp

#endif
