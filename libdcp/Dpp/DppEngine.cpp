#include "dcp/DppEngine.h"

namespace dcp {

template class ProtocolEngine<Dpp>;

} // namespace dcp
