#include "dcp/DrpEngine.h"

namespace dcp {

template class ProtocolEngine<Drp>;

} // namespace dcp
