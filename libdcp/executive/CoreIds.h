// Protocol and message constants of the executive core (private).
#ifndef DCP_EXECUTIVE_COREIDS_H
#define DCP_EXECUTIVE_COREIDS_H

#include "dcp/DcpTypes.h"

namespace dcp {
namespace detail {

constexpr ProtocolId_t kDcpId = static_cast<ProtocolId_t>(ProtocolId::Dcp);
constexpr ProtocolId_t kRKDepId = static_cast<ProtocolId_t>(ProtocolId::RKDep);
constexpr ProtocolId_t kAllId = static_cast<ProtocolId_t>(ProtocolId::All);
constexpr u16 kAdminType = static_cast<u16>(MessageType::Admin);

inline ProtocolId Named(ProtocolId_t p)
{
    return static_cast<ProtocolId>(p);
}

} // namespace detail
} // namespace dcp

#endif
