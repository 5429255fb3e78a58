#include "dcp/RKBDepEngine.h"

namespace dcp {

template class ProtocolEngine<RKBDep>;

} // namespace dcp
