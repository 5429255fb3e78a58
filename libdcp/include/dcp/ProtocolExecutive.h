// The protocol executive: the one object through which a process joins DCP.
//
// Its colleagues are nested classes, each in a header of its own:
//   Mediator  (ExecutiveMediator.h)  carries packages between the others
//   DcpHub    (DcpHub.h)             network side: TCP 60000, UDP 60001,
//                                    discovery broadcasts
// The camera build (DCP_CAMERA_BUILD, target dcpexec_camera) adds the
// network shutdown and restart operations; the base build (dcpexec_base)
// has none.
#ifndef DCP_PROTOCOLEXECUTIVE_H
#define DCP_PROTOCOLEXECUTIVE_H

namespace dcp {

class ProtocolExecutive {
public:
    class Mediator;
    class Core;
    class DcpHub;
    class EcpHub;
};

} // namespace dcp

#endif
