// One outgoing ECP message, header first, as it will be sent. Owned by one
// holder at a time: the engine that builds it, the send mailbox, the send
// thread.
#ifndef DCP_ECPMESSAGE_H
#define DCP_ECPMESSAGE_H

#include "dcp/EcpHeader.h"
#include "dcp/Serialize.h"

#include <memory>

namespace dcp {

// A byte vector with room for the header reserved, so that the header is
// written without growing it. Serialize/Reserialize write into it directly.
class EcpMessage : public ByteVector {
public:
    EcpMessage() { reserve(kEcpHeaderSize); }
};

using UniqueEcpMessage_t = std::unique_ptr<EcpMessage>;

} // namespace dcp

#endif
