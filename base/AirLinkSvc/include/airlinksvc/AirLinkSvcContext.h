// The access-point daemon's context: its two queue endpoints, the current
// credentials, the station monitor and the approved-station database
// (hostapd's accept list).
//
// The database is a text file of MAC addresses, one per line. Reading takes
// every whitespace-separated word as an entry; an entry that is a MAC
// address in any accepted form (12 hex digits, or six pairs joined by "-" or
// ":") is held in hostapd's form, lower-case pairs joined by ":", since
// hostapd refuses the whole list for one entry in another form. Writing
// goes to a ".new" file renamed into place, then signals hostapd (SIGHUP
// through its pid file) to read the list again.
//
// Everything here runs on the main thread.
#ifndef AIRLINKSVC_AIRLINKSVCCONTEXT_H
#define AIRLINKSVC_AIRLINKSVCCONTEXT_H

#include "zellib/IPC_MessageQueue.h"

#include <memory>
#include <set>
#include <string>

namespace airlink {

class HostApdStatus;

// mac in hostapd's form ("00:1a:2b:3c:4d:5e"); false, out untouched, when
// it is not a MAC address text.
bool CanonicalMac(const std::string &mac, std::string &out);
// The entries of an accept-list text, MAC addresses in hostapd's form.
std::set<std::string> ParseMacAddressText(const std::string &text);

class AirLinkSvcContext {
public:
    // Opens the own queue and DockLinkSvc's for writing, non-blocking.
    AirLinkSvcContext();
    // Stops the station monitor first.
    virtual ~AirLinkSvcContext();
    AirLinkSvcContext(const AirLinkSvcContext &) = delete;
    AirLinkSvcContext &operator=(const AirLinkSvcContext &) = delete;

    // Adds or removes one station; the database is rewritten (and hostapd
    // signalled) only when it changed.
    void addMacAddressToApprovedDb(const std::string &mac);
    void removeMacAddressFromApprovedDb(const std::string &mac);

    // The database's entries; empty (WRN line) when it cannot be read.
    std::set<std::string> _parseMacAddressDb();
    // Writes entries one per line and puts the file in place.
    void _writeMacAddressDb(const std::set<std::string> &entries);

    std::shared_ptr<IPC_MessageQueue> ownQueue;
    std::shared_ptr<IPC_MessageQueue> dockLinkQueue;
    std::string ssid;
    std::string passphrase;
    std::string psk;
    std::shared_ptr<HostApdStatus> monitor;
};

} // namespace airlink

#endif
