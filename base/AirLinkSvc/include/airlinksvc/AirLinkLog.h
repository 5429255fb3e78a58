// Log lines of the access-point daemon: the fixed tag "AirLinkSvc: " and the
// source line stand where other lines carry the file name and line.
//   AIRLINK_LOG(LVL_ERR) << "text";
// Passphrases and pre-shared keys never go into a line.
#ifndef AIRLINKSVC_AIRLINKLOG_H
#define AIRLINKSVC_AIRLINKLOG_H

#include "zellib/LogClient.h"

#define AIRLINK_LOG(level) ZEL_LOG(SystemdLogMsg, level) << "AirLinkSvc: " << __LINE__ << " [" << __func__ << "] : "

#endif
