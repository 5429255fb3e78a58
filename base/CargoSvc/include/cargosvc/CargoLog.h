// Log lines of the upload manager: the fixed tag "CargoSvc: " and the
// source line stand where other lines carry the file name and line.
//   CARGO_LOG(LVL_ERR) << "text";
#ifndef CARGOSVC_CARGOLOG_H
#define CARGOSVC_CARGOLOG_H

#include "zellib/LogClient.h"

#define CARGO_LOG(level) ZEL_LOG(SystemdLogMsg, level) << "CargoSvc: " << __LINE__ << " [" << __func__ << "]  : "

#endif
