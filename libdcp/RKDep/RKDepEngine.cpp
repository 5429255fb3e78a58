#include "dcp/RKDepEngine.h"

namespace dcp {

template class ProtocolEngine<RKDep>;

} // namespace dcp
