// Base of every message-set class, and the tag classes that name the sets.
//
// A message-set class (RKDep, Drp, Dpp, ...) derives from DataProtocol and is
// defined with its set; here the sets are only declared, so that templates
// keyed by set (MsgIdMapper) can be used without pulling the sets in. Dcp and
// Ecp name the two administrative sets.
#ifndef DCP_DATAPROTOCOL_H
#define DCP_DATAPROTOCOL_H

namespace dcp {

class DataProtocol {
public:
    virtual ~DataProtocol() = default;
};

class Dcp;
class Ecp;
class Drp;
class Dpp;
class Dmp;
class RKDep;
class RKBDep;
class Test;
class Test02;

} // namespace dcp

#endif
