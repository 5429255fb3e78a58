// The docked camera's configuration file, read with the XML wrapper.
#include "stationsvc/KavroConfigParser.h"

#include "stationsvc/StationLog.h"

#include "ezxml.h"
#include "xmldoc.h"

#include <stdint.h>
#include <stdlib.h>

#include <memory>

namespace {

// Turns the camera's XML into a KavroConfig. Both public entry points parse into a document held
// by a Handle, refuse it unless it is well-formed, and pass it to fill, which looks up the
// network, vehicle and system sections independently. Handles release their xmldoc at the end of
// their scope, on early returns too. A refused document leaves the caller's config untouched.
struct HandleFree {
    // unique_ptr skips its deleter for a null pointer, so a lookup that found nothing frees
    // nothing.
    void operator()(xmldoc *h) const { xml_free(h); }
};
using Handle = std::unique_ptr<xmldoc, HandleFree>;

Handle child(xmldoc *parent, const char *name)
{
    return Handle(parent ? xml_get_child(parent, name) : nullptr);
}

// strtol's reading with the device's 32-bit long: out-of-range values
// clamp to its limits.
int32_t number(const std::string &text)
{
    // Text without a leading number reads 0 and trailing text is ignored, so "30 min" gives 30.
    // Where long has 64 bits, 3000000000 gets through strtol and is clamped below to 2147483647.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Well-formed: a root element and no syntax error.
bool wellFormed(xmldoc *doc)
{
    // Each pointer is tested before it is followed. A syntax error can still leave a named root
    // behind, so the error text must be empty as well.
    return doc && doc->node && doc->node->name && *ezxml_error(doc->node) == '\0';
}

} // namespace

std::string getXmlHelper(xmldoc *handle, const char *name)
{
    Handle c = child(handle, name);
    if (!c) {
        STATION_LOG(LVL_WRN) << "KAVRO config did not have " << name;
        return std::string();
    }
    // The returned string is built before c releases the child.
    return xml_get_text(c.get());
}

bool KavroConfigParser::ParseKavroConfig(const std::string &path, KavroConfig &config)
{
    STATION_LOG(LVL_INF) << "Parsing KAVRO config from [" << path << "]";
    Handle doc(xml_parse_filename(path.c_str()));
    if (!wellFormed(doc.get()))
        return false;
    return fill(doc.get(), config);
}

bool KavroConfigParser::ParseKavroConfigText(std::string text, KavroConfig &config)
{
    // The parser needs a writable buffer, and text is this function's own copy, so the caller's
    // string stays as it was. As a parameter it also outlives doc.
    Handle doc(xml_parse_string(&text[0], text.size()));
    if (!wellFormed(doc.get()))
        return false;
    return fill(doc.get(), config);
}

// A text element missing from a present network section empties its field; other missing elements
// leave the field as passed in, so the defaults hold only for a fresh config.
bool KavroConfigParser::fill(xmldoc *doc, KavroConfig &config)
{
    if (Handle net = child(doc, "NetworkConfiguration")) {
        config.backendServer = getXmlHelper(net.get(), "BackendServer");
        config.secondaryBackendServer = getXmlHelper(net.get(), "SecondaryBackendServer");
        config.backendServerDomainName = getXmlHelper(net.get(), "BackendServerDomainName");
        config.secondaryBackendServerDomainName = getXmlHelper(net.get(), "SecondaryBackendServerDomainName");
        config.dnsServer1 = getXmlHelper(net.get(), "DnsServer1");
        config.dnsServer2 = getXmlHelper(net.get(), "DnsServer2");
        if (Handle mode = child(net.get(), "EncryptedMode")) {
            int32_t m = number(xml_get_text(mode.get()));
            // Text that is not a number ends up as 0 here as well.
            config.encryptedMode = (m == 1 || m == 2) ? m : 0;
        } else {
            STATION_LOG(LVL_WRN) << "KAVRO config did not have EncryptedMode";
        }
    }
    if (Handle vehicle = child(doc, "VehicleInfo")) {
        if (Handle id = child(vehicle.get(), "Id"))
            config.vehicleId = xml_get_text(id.get());
        else
            STATION_LOG(LVL_WRN) << "KAVRO config did not have Vehicle Id";
    }
    if (Handle system = child(doc, "SystemInfo")) {
        if (Handle timeouts = child(system.get(), "ShutdownTimeouts")) {
            if (Handle charge = child(timeouts.get(), "MaxBatteryChargeTime"))
                config.maxBatteryChargeTime = number(xml_get_text(charge.get()));
            else
                STATION_LOG(LVL_WRN) << "KAVRO config did not have MaxBatteryChargeTime";
            if (Handle wireless = child(timeouts.get(), "WirelessBeforeShutdown"))
                config.wirelessBeforeShutdown = number(xml_get_text(wireless.get()));
            else
                STATION_LOG(LVL_WRN) << "KAVRO config did not have WirelessBeforeShutdown";
        } else {
            // One line stands for both allowances when their parent is missing.
            STATION_LOG(LVL_WRN) << "KAVRO config did not define ShutdownTimeouts";
        }
    } else {
        STATION_LOG(LVL_WRN) << "KAVRO config did not define SystemInfo";
    }
    return true;
}
