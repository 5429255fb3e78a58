// Log lines of the shutdown and upgrade daemon: the fixed tag "StationSvc: "
// and the source line stand where other lines carry the file name and line.
//   STATION_LOG(LVL_INF) << "text";
#ifndef STATIONSVC_STATIONLOG_H
#define STATIONSVC_STATIONLOG_H

#include "zellib/LogClient.h"

#define STATION_LOG(level) \
    ZEL_LOG(SystemdLogMsg, level) << "StationSvc: " << __LINE__ << " [" << __func__ << "]" << " : "

#endif
