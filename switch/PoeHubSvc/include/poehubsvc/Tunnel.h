// The switch's TLS tunnel for the bases' uploads: states 3 and 4 of
// message 25 name the tunnel slot of the reporting base. The tunnel
// verifies the upload server's certificate chain against the CA file named
// by the environment variable POEHUBSVC_TUNNEL_CAFILE (Debian's system
// bundle when unset) and requires it to carry the server's address.
#ifndef POEHUBSVC_TUNNEL_H
#define POEHUBSVC_TUNNEL_H

#include <stdint.h>

#include <string>

constexpr const char *kTunnelCaFileVariable = "POEHUBSVC_TUNNEL_CAFILE";

// Writes the base's two client services for the server at address and
// starts or restarts stunnel; states other than 3 and 4 do nothing. The CA
// file setting is read on every set-up. The first set-up of the process
// (or after the file was emptied) first writes the file without services;
// when that fails it is logged and tried again at the next set-up.
void SetupStunnelConfiguration(const std::string &address, uint8_t state);
// At start-up: adds the check lines that the client services of an existing
// "/etc/stunnel/stunnel.conf" lack (a file of older firmware) and restarts a
// running stunnel when it did.
void CheckStunnelConfiguration();
// Empties "/etc/stunnel/stunnel.conf" and makes the next set-up write the
// configuration's header again.
void ClearStunnelConfiguration();

#endif
