// The switch's TLS tunnel for the bases' uploads: states 3 and 4 of
// message 25 name the tunnel slot of the reporting base.
#ifndef POEHUBSVC_TUNNEL_H
#define POEHUBSVC_TUNNEL_H

#include <stdint.h>

#include <string>

// Writes the base's two client services for the server at address and
// starts or restarts stunnel; states other than 3 and 4 do nothing.
void SetupStunnelConfiguration(const std::string &address, uint8_t state);
// Empties "/etc/stunnel/stunnel.conf" and makes the next set-up write the
// configuration's header again.
void ClearStunnelConfiguration();

#endif
