// The docked camera's configuration file: server, DNS, encryption and
// vehicle settings and the two shutdown allowances, read with the XML
// wrapper of base/Common.
#ifndef STATIONSVC_KAVROCONFIGPARSER_H
#define STATIONSVC_KAVROCONFIGPARSER_H

#include <stdint.h>

#include <string>

struct xmldoc;

// Every field empty or 0 until parsed.
struct KavroConfig {
    std::string vehicleId;
    std::string backendServer;
    std::string secondaryBackendServer;
    std::string backendServerDomainName;
    std::string secondaryBackendServerDomainName;
    std::string dnsServer1;
    std::string dnsServer2;
    int32_t encryptedMode = 0;         // 1 or 2, any other value reads 0
    int32_t maxBatteryChargeTime = 0;  // minutes
    int32_t wirelessBeforeShutdown = 0; // minutes
};

class KavroConfigParser {
public:
    KavroConfigParser() = default;
    ~KavroConfigParser() = default;

    // Fills config from the file at path (used as given). False only when
    // the file cannot be read or is not well-formed XML; missing elements
    // are logged at WRN and leave their fields empty or 0.
    bool ParseKavroConfig(const std::string &path, KavroConfig &config);
    // The same over a document already in memory (text is rewritten by the
    // parser).
    bool ParseKavroConfigText(std::string text, KavroConfig &config);

private:
    bool fill(xmldoc *doc, KavroConfig &config);
};

// The text of handle's child element name; "" (and a WRN line) without one.
std::string getXmlHelper(xmldoc *handle, const char *name);

#endif
