// Log lines of the PeerBroker daemon's own code: "PeerBroker: <line>
// [<function>] : <text>" at the level's system-log priority.
//   PB_LOG(LVL_INF) << "text";
// Written without ZEL_LOG, which the DCP library's logger also defines.
#ifndef PEERBROKER_PEERBROKERLOG_H
#define PEERBROKER_PEERBROKERLOG_H

#include "zellib/LogClient.h"

#define PB_LOG(level)                                                                                    \
    for (bool pb_log_on_ = LogClient::Enabled(level); pb_log_on_; pb_log_on_ = false)                   \
    SystemdLogMsg().Log((level), LogClient::Instance()->ProcessName())                                  \
        << "PeerBroker: " << __LINE__ << " [" << __func__ << "]" << " : "

#endif
