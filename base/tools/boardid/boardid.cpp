// boardid: prints and sets the fields of the base's identity EEPROM.
//   boardid command [value]
#include "eeprom/EepromContents.h"

#include "zellib/NetworkUtils.h"
#include "zelsys/root.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

namespace {

// Prints one or all fields of the identity EEPROM, or changes one and saves. main checks the
// number of arguments, loads the contents, and then either hands them to PrintField or converts
// the value and calls a setter on the loaded object. The one Save at the end is reached only after
// a setter has run; printing, an unknown command or a rejected value returns before it.
void Usage(const char *program)
{
    printf("Usage: %s\n"
           "  print\n"
           "  serial <serial to set>\n"
           "  lanmac <AABBCCDDEEFF>\n"
           "  wlanmac <AABBCCDDEEFF>\n"
           "  ledbrightness <0-255>\n"
           "  roomid <room id string, 32 chars>\n"
           "  toppn <top pn to set>\n"
           "  pcbapn <pcba pn to set>\n",
           program);
}

std::string MacText(const uint8_t mac[6])
{
    // Six pairs of digits and five colons make 17 characters, plus the terminating null.
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

bool ParseMacString(const std::string &text, uint8_t mac[6])
{
    if (!NetworkUtils::VerifyMacAddress(text)) {
        printf("Not a valid MAC address. Will accept:\n\tAABBCCDDEEFF , AA:BB:CC:DD:EE:FF , AA-BB-CC-DD-EE-FF\n");
        return false;
    }
    // Dropping the separators brings all three accepted notations to the same 12 digits.
    std::string digits;
    for (char c : text)
        if (c != ':' && c != '-')
            digits += c;
    // The loop below needs exactly six pairs; on a shorter text substr would throw once its start
    // lay past the end. mac is still untouched here.
    if (digits.size() != 12)
        return false;
    // the check above leaves hexadecimal digits only
    for (size_t i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(strtoul(digits.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

// The whole text as a real number within the range of an unsigned 32-bit
// value; false for anything else.
bool ParseBrightness(const std::string &text, uint32_t &value)
{
    if (text.empty())
        return false;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    const double d = strtod(text.c_str(), &end);
    // An end pointer still at the start means no number was found, and one short of the terminator
    // means trailing text, as in "12x". NaN needs its own test because comparisons with it are
    // false; infinity is caught by the upper bound.
    if (errno != 0 || end == text.c_str() || *end != '\0' || isnan(d) || d < 0.0 || d >= 4294967296.0)
        return false;
    // The fraction is cut off: "12.9" gives 12. The range check has to come first, since
    // converting a double that does not fit is undefined.
    value = static_cast<uint32_t>(d);
    return true;
}

void PrintField(const EepromContents &e, const std::string &name, bool labelled)
{
    uint8_t mac[6];
    std::string value;
    if (name == "serial") {
        value = e.GetSerialNumber();
    } else if (name == "boardtype") {
        value = e.GetBoardType();
    } else if (name == "lanmac") {
        e.GetLanMAC(mac);
        value = MacText(mac);
    } else if (name == "wlanmac") {
        e.GetWlanMAC(mac);
        value = MacText(mac);
    } else if (name == "ledbrightness") {
        value = std::to_string(e.GetLedBrightness());
    } else if (name == "roomid") {
        value = e.GetRoomID();
    } else if (name == "toppn") {
        value = e.GetTopPartNumber();
    } else if (name == "pcbapn") {
        value = e.GetPCBAPartNumber();
    } else {
        // An unknown name prints nothing and must not go further: labels.at would throw for it.
        return;
    }
    // Needs an entry for each name handled above, or the labelled print throws.
    static const std::map<std::string, const char *> labels = {
        {"serial", "Serial         :"},       {"boardtype", "BoardType      :"},
        {"lanmac", "LAN MAC        :"},       {"wlanmac", "WLAN MAC       :"},
        {"ledbrightness", "LED Brightness :"}, {"roomid", "RoomID         :"},
        {"toppn", "Top-Level PN   :"},        {"pcbapn", "PCBA PN        :"}};
    printf("%s%s\n", labelled ? labels.at(name) : "", value.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        Usage(argv[0]);
        return 1;
    }
    const std::string command = argv[1];
    // Least number of values after each command; print has 0 because its field name is optional.
    static const std::map<std::string, int> needs = {{"print", 0},         {"serial", 1}, {"lanmac", 1},
                                                     {"wlanmac", 1},       {"ledbrightness", 1},
                                                     {"roomid", 1},        {"toppn", 1},  {"pcbapn", 1}};
    auto need = needs.find(command);
    // With "boardid serial" argc is 2, so 0 < 1 and the usage text appears before the EEPROM is
    // read. A command not in the map passes here and ends in the last branch below.
    if (need != needs.end() && argc - 2 < need->second) {
        Usage(argv[0]);
        return 1;
    }

    EepromContents eeprom(zel::RootPath(EepromContents::kDevicePath));
    if (!eeprom.Load()) {
        printf("Error loading eeprom contents\n");
        return 1;
    }

    const std::string value = argc > 2 ? argv[2] : "";
    if (command == "print") {
        if (argc > 2) {
            // A single field is printed as its bare value; only the full listing carries labels.
            PrintField(eeprom, value, false);
        } else {
            for (const char *f : {"serial", "boardtype", "lanmac", "wlanmac", "ledbrightness", "roomid", "toppn",
                                  "pcbapn"})
                PrintField(eeprom, f, true);
        }
        return 0;
    }
    if (command == "serial") {
        // Text fields go to their setters as typed, with no check here, unlike the MAC addresses
        // and the brightness.
        eeprom.SetSerialNumber(value);
    } else if (command == "lanmac" || command == "wlanmac") {
        uint8_t mac[6];
        if (!ParseMacString(value, mac))
            return 0;
        const bool lan = command == "lanmac";
        printf("Setting %s MAC to : %s\n", lan ? "LAN" : "WLAN", value.c_str());
        if (lan)
            eeprom.SetLanMAC(mac);
        else
            eeprom.SetWlanMAC(mac);
    } else if (command == "ledbrightness") {
        uint32_t level = 0;
        if (!ParseBrightness(value, level)) {
            printf("Not a valid LED brightness [%s]: a number from 0 to 4294967295 is needed\n", value.c_str());
            return 1;
        }
        printf("Setting LED brightness to : %s\n", value.c_str());
        eeprom.SetLedBrightness(level);
    } else if (command == "roomid") {
        eeprom.SetRoomID(value);
    } else if (command == "toppn") {
        eeprom.SetTopPartNumber(value);
    } else if (command == "pcbapn") {
        eeprom.SetPCBAPartNumber(value);
    } else {
        Usage(argv[0]);
        return 1;
    }
    eeprom.Save();
    return 0;
}
