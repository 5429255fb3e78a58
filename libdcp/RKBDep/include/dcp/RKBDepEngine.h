// The database and transfer-report engine: ProtocolEngine over the RKBDep
// set, instantiated once in dcp_rkbdep_engine.
//
//   dcp::RKBDepEngine engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   engine.Send(dcp::RKBDepMessageId::Refresh, 0);
//   engine.Send(dcp::RKBDepMessageId::TransferReport, std::move(report), 0);
#ifndef DCP_RKBDEPENGINE_H
#define DCP_RKBDEPENGINE_H

#include "dcp/ProtocolEngine.h"
#include "dcp/RKBDep.h"

namespace dcp {

extern template class ProtocolEngine<RKBDep>;
using RKBDepEngine = ProtocolEngine<RKBDep>;

} // namespace dcp

#endif
