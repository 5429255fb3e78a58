// switchctl's view of the DHCP server (udhcpd, runit service "udhcpd"): its
// configuration file with an interactive editor, the disable marker and
// the service state.
//
// The configuration is read from the persistent file, else from the
// shipped "/etc/udhcpd-ap.conf", and always saved to the persistent file
// (under a temporary name, then renamed). Settings of the option table are
// saved first, in dhcpOptionOrder, then the static leases, then every other
// line of the file unchanged (comments and unknown keywords move to the
// end; empty lines go). Static leases take the letters 'A' to 'Z'; a
// further static_lease line is kept as it stands. All paths are device paths under the root seam.
#ifndef SWITCHCTL_DHCPCONFIG_H
#define SWITCHCTL_DHCPCONFIG_H

#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

struct DHCP_ConfigEntry {
    char optionIndex;        // the character that selects it in the editor
    int kind;                // 0 one value, 1 static lease, 2 "option"
    std::string description; // padded to 33 characters
    std::string defaultValue;
};

struct DHCP_ConfigValue {
    bool changed = false;
    std::string value; // a static lease: MAC and IP joined by a space
    std::string keyword;
};

// Terminal escapes: bold and underline, and back to plain text.
extern const std::string highlight;
extern const std::string plainText;

extern const std::unordered_map<std::string, DHCP_ConfigEntry> dhcpOptionTable;
// The single-value settings in the order they are shown and saved.
extern const std::string dhcpOptionOrder;

class DhcpConfig {
public:
    static const std::string kConfigDir;
    static const std::string kConfigPath;
    static const std::string kShippedPath;
    static const std::string kMarkerPath;

    // Reads settings and kept lines; badly formed lines are reported on out.
    void Load(std::istream &in, std::ostream &out);
    // Load from the persistent file, else the shipped one; false when
    // neither opens (the configuration stays empty).
    bool LoadFile(std::ostream &out);
    void Save(std::ostream &out) const;
    // False when the persistent file cannot be written (nothing is changed).
    bool SaveFile() const;
    void Show(std::ostream &out) const;
    // The interactive editor: true when 's' saved the file. Input that ends
    // before 'q' or 's' ends it without saving.
    bool Edit(std::istream &in, std::ostream &out);

    std::unordered_map<char, DHCP_ConfigValue> values;
    std::vector<std::string> kept;

};

// The dhcp operations of switchctl.
void DhcpDisable();
void DhcpEnable(std::ostream &out);
void DhcpShow(std::ostream &out);

#endif
