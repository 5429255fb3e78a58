#include "dcp/DmpEngine.h"

namespace dcp {

template class ProtocolEngine<Dmp>;

} // namespace dcp
