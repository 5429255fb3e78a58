// The companion-application engine: ProtocolEngine over the RKDep set,
// instantiated once in dcp_rkdep_engine.
//
//   dcp::RKDepEngine engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   engine.Send(dcp::RKDepMessageId::StateReport, zel::make_unique<dcp::XmlElement>(doc), 0);
#ifndef DCP_RKDEPENGINE_H
#define DCP_RKDEPENGINE_H

#include "dcp/ProtocolEngine.h"
#include "dcp/RKDep.h"

namespace dcp {

extern template class ProtocolEngine<RKDep>;
using RKDepEngine = ProtocolEngine<RKDep>;

} // namespace dcp

#endif
