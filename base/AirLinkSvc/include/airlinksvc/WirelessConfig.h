// The access point's configuration text (hostapd's "key=value" lines) and
// the credentials written into it.
//
// Key lookup: a key is the first occurrence of its text anywhere in the
// configuration (not anchored to a line start); its value runs from the
// first "=" after that occurrence up to, not including, the next line feed.
// A missing key, "=" or line feed means "no value".
#ifndef AIRLINKSVC_WIRELESSCONFIG_H
#define AIRLINKSVC_WIRELESSCONFIG_H

#include <cstddef>
#include <string>

namespace airlink {

// The 62 characters of network names, and the 63 of passphrases.
extern const char kSsidAlphabet[];
extern const char kPassphraseAlphabet[];
constexpr size_t kSsidLength = 15;
constexpr size_t kPassphraseLength = 23;

// Start and length of key's value; false when there is none.
bool findValue(const std::string &text, const std::string &key, size_t &start, size_t &length);
// key's value, or "" when there is none.
std::string getValue(const std::string &text, const std::string &key);
// Replaces key's value with value; false, text unchanged, when there is none.
bool replaceValue(std::string &text, const std::string &key, const std::string &value);

// The decimal number that starts one character after the first
// "cfg-version" (leading digits, 0 when there are none, capped at INT_MAX);
// -1 when the text holds no "cfg-version".
long configVersion(const std::string &text);
// Whether the configuration carries the accepted layout version; logs a
// WRN line naming the reason when not.
bool isWirelessConfigSuitable(const std::string &text);

// length characters of alphabet (at most 256 characters), each drawn
// uniformly from the system's cryptographic random source; "" when the
// alphabet is empty or too long, or the source fails.
std::string RandomString(const std::string &alphabet, size_t length);

// The key in wpa_passphrase's output: the text after the second "psk="
// (the first is the commented echo of the passphrase) up to the next line
// feed. False when either is missing.
bool parsePskOutput(const std::string &output, std::string &psk);
// Runs wpa_passphrase for ssid and passphrase and stores the key in psk.
// False (logged, without the tool's output) on failure.
bool generatePsk(const std::string &ssid, const std::string &passphrase, std::string &psk);

} // namespace airlink

#endif
