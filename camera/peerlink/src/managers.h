// The two protocol managers peerlink hosts: DRP (group peers, in-car
// recorder, switch; drp_mgr.h) and the companion app (DEP; dep_mgr.h).
#ifndef PEERLINK_MANAGERS_H
#define PEERLINK_MANAGERS_H

#include "dep_mgr.h"
#include "drp_mgr.h"

#endif
