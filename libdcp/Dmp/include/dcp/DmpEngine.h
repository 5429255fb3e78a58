// The device-management engine: ProtocolEngine over the Dmp set,
// instantiated once in dcp_dmp_engine.
//
//   dcp::DmpEngine engine(dcp::ProtocolVersion::v1, "127.0.0.1", 60010);
//   engine.Send(dcp::DmpMessageId::DeviceConfiguration, std::move(facts), 0);
#ifndef DCP_DMPENGINE_H
#define DCP_DMPENGINE_H

#include "dcp/Dmp.h"
#include "dcp/ProtocolEngine.h"

namespace dcp {

extern template class ProtocolEngine<Dmp>;
using DmpEngine = ProtocolEngine<Dmp>;

} // namespace dcp

#endif
