// Context of the access-point daemon and the approved-station database.
#include "airlinksvc/AirLinkSvcContext.h"

#include "airlinksvc/AirLinkLog.h"
#include "airlinksvc/AirLinkPaths.h"
#include "airlinksvc/HostApdStatus.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/UtilityFunctions.h"
#include "zellib/NetworkUtils.h"
#include "zelsys/root.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace airlink {

// Keeps hostapd's accept list as a text file that is read, edited and rewritten as a whole.
// Addresses are brought to one spelling when read as well as when added or removed, so two
// spellings of one address compare equal in the set. No copy is held between calls: the file is
// the state, and overlapping calls could lose a change.
bool CanonicalMac(const std::string &mac, std::string &out)
{
    if (!NetworkUtils::VerifyMacAddress(mac))
        return false;
    std::string digits;
    // "00-1A-2B-3C-4D-5E" gives the digits "001a2b3c4d5e", which the next loop joins in pairs to
    // "00:1a:2b:3c:4d:5e". The casts matter because the character functions are undefined for
    // negative char values.
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string canonical;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i)
            canonical.push_back(':');
        canonical.append(digits, i, 2);
    }
    out = canonical;
    return true;
}

std::set<std::string> ParseMacAddressText(const std::string &text)
{
    std::set<std::string> entries;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        std::string canonical;
        // The set merges duplicates, so "001A2B3C4D5E" and "00:1a:2b:3c:4d:5e" become one entry. A
        // word that is not a MAC address is kept as it stands and survives a rewrite.
        entries.insert(CanonicalMac(word, canonical) ? canonical : word);
    }
    return entries;
}

AirLinkSvcContext::AirLinkSvcContext()
    : ownQueue(std::make_shared<IPC_MessageQueue>(kavro::kAirLinkSvc, true)),
      dockLinkQueue(std::make_shared<IPC_MessageQueue>(kavro::kDockLinkSvc, true))
{
}

AirLinkSvcContext::~AirLinkSvcContext()
{
    // The monitor's thread sends to ownQueue, so it is joined before any member is destroyed,
    // whatever their declaration order.
    monitor.reset();
}

void AirLinkSvcContext::addMacAddressToApprovedDb(const std::string &mac)
{
    // CanonicalMac leaves entry alone when it fails, so a text that is not a MAC address is used
    // as given.
    std::string entry = mac;
    CanonicalMac(mac, entry);
    std::set<std::string> entries = _parseMacAddressDb();
    if (entries.count(entry)) {
        AIRLINK_LOG(LVL_TRC) << "Already have [" << entry << "] in MAC address DB";
        return;
    }
    AIRLINK_LOG(LVL_INF) << "Adding [" << entry << "] to MAC address DB";
    entries.insert(entry);
    _writeMacAddressDb(entries);
}

void AirLinkSvcContext::removeMacAddressFromApprovedDb(const std::string &mac)
{
    std::string entry = mac;
    CanonicalMac(mac, entry);
    std::set<std::string> entries = _parseMacAddressDb();
    // erase returns 0 for an absent entry, which then causes neither a write nor a signal.
    if (entries.erase(entry))
        _writeMacAddressDb(entries);
}

std::set<std::string> AirLinkSvcContext::_parseMacAddressDb()
{
    std::ifstream in(zel::RootPath(kAcceptList));
    if (!in) {
        // The empty set lets the first addition create the file.
        AIRLINK_LOG(LVL_WRN) << "Mac address DB did not exist";
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMacAddressText(text.str());
}

void AirLinkSvcContext::_writeMacAddressDb(const std::set<std::string> &entries)
{
    AIRLINK_LOG(LVL_INF) << "Preparing to write out MAC Address DB";
    std::string fresh = zel::RootPath(kAcceptListNew);
    {
        std::ofstream out(fresh, std::ios::trunc);
        if (out) {
            for (const auto &e : entries)
                out << e << '\n';
            // Closed explicitly so that a failed flush shows in the stream's state tested below;
            // the destructor would hide it. A failed open ends in the same test.
            out.close();
        }
        if (!out) {
            AIRLINK_LOG(LVL_ERR) << "Unable to write out MAC address DB";
            return;
        }
    }
    // A reader finds either the old list or the new one, never a partial file. On failure the old
    // list stays and hostapd is not signalled.
    if (rename(fresh.c_str(), zel::RootPath(kAcceptList).c_str()) != 0) {
        int e = errno;
        AIRLINK_LOG(LVL_ERR) << "Error " << e << " renaming MAC address DB";
        return;
    }
    // Must follow the rename, or hostapd could read the old list again. If it fails, the new file
    // nevertheless stays in place.
    if (!UtilityFunctions::SendSignal(zel::RootPath(kHostapdPidFile), SIGHUP))
        AIRLINK_LOG(LVL_ERR) << "Unable to signal hostapd to re-read allowed MACs";
}

} // namespace airlink
