// Key lookup, version test, credentials and pre-shared key of the access
// point's configuration.
#include "airlinksvc/WirelessConfig.h"

#include "airlinksvc/AirLinkLog.h"
#include "airlinksvc/AirLinkPaths.h"

#include "zellib/Process.h"

#include <errno.h>
#include <sys/random.h>

#include <climits>
#include <vector>

namespace airlink {

// Reads and edits the configuration as plain text and makes the credentials that go into it.
// Reading and replacing share one lookup, so both act on the same span of text. The name and
// passphrase are drawn at random, then given to an external tool whose output is searched for the
// derived key. The functions keep no changing state between calls and report failure by false, -1
// or an empty string.
const char kSsidAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char kPassphraseAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@";

namespace {

constexpr char kVersionKey[] = "cfg-version";

// Fills buf from getrandom(2), retrying short reads and interruptions.
bool fillRandom(unsigned char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// In "ssid=abc\n" the key is at 0, "=" at 4 and the line feed at 8, giving start 5 and length 3.
// An empty value, as in "ssid=\n", counts as found with length 0. The outputs are set only on
// success.
bool findValue(const std::string &text, const std::string &key, size_t &start, size_t &length)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    size_t eq = text.find('=', at + key.size());
    if (eq == std::string::npos)
        return false;
    size_t end = text.find('\n', eq + 1);
    if (end == std::string::npos)
        return false;
    start = eq + 1;
    length = end - start;
    return true;
}

// An empty result may mean a missing key or an empty value; findValue tells them apart.
std::string getValue(const std::string &text, const std::string &key)
{
    size_t start, length;
    if (!findValue(text, key, start, length))
        return std::string();
    return text.substr(start, length);
}

bool replaceValue(std::string &text, const std::string &key, const std::string &value)
{
    size_t start, length;
    if (!findValue(text, key, start, length))
        return false;
    // The new value may differ in length, so positions found earlier in text no longer hold after
    // this.
    text.replace(start, length, value);
    return true;
}

long configVersion(const std::string &text)
{
    size_t at = text.find(kVersionKey);
    if (at == std::string::npos)
        return -1;
    long value = 0;
    // sizeof counts the closing zero, so it is 12 for the 11 letters and skips one separator as
    // well: in "cfg-version=3" reading starts at the "3". With "cfg-version = 3" it starts at the
    // "=" and the result is 0.
    for (size_t i = at + sizeof kVersionKey; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            break;
        // Tested before multiplying, so value cannot overflow even where long has 32 bits. From
        // 214748364, the digit 7 gives exactly 2147483647, while 8 is capped to it; once there,
        // further digits keep it there.
        value = value > (INT_MAX - (c - '0')) / 10 ? INT_MAX : value * 10 + (c - '0');
    }
    return value;
}

bool isWirelessConfigSuitable(const std::string &text)
{
    long version = configVersion(text);
    // Only a missing key is negative. A key without digits gives 0 and is reported below as a
    // mismatch.
    if (version < 0) {
        AIRLINK_LOG(LVL_WRN) << "No cfg-version found in hostapd conf.  Regenerating";
        return false;
    }
    if (version == kConfigVersion)
        return true;
    AIRLINK_LOG(LVL_WRN) << "cfg-version " << version << " != " << kConfigVersion << " :  Regenerating";
    return false;
}

std::string RandomString(const std::string &alphabet, size_t length)
{
    size_t n = alphabet.size();
    // One byte selects each character, so at most 256 can be told apart.
    if (n == 0 || n > 256)
        return std::string();
    // Bytes at or above the largest multiple of n are drawn again, so that
    // every character is equally likely.
    const unsigned limit = 256u - 256u % static_cast<unsigned>(n);
    std::string out;
    out.reserve(length);
    // The 16 spare bytes make up for rejected ones, so that one fill is usually enough.
    std::vector<unsigned char> pool(length + 16);
    while (out.size() < length) {
        if (!fillRandom(pool.data(), pool.size()))
            return std::string();
        for (unsigned char b : pool) {
            // For 62 characters the limit is 248. Bytes 248 to 255 would otherwise favour the
            // first eight characters; 63 is accepted and gives index 1, "B".
            if (b >= limit)
                continue;
            out.push_back(alphabet[b % n]);
            if (out.size() == length)
                break;
        }
    }
    return out;
}

bool parsePskOutput(const std::string &output, std::string &psk)
{
    static const std::string kTag = "psk=";
    size_t first = output.find(kTag);
    if (first == std::string::npos)
        return false;
    // Starts after the first tag, so that the same one is not found twice. Neither alphabet
    // contains "=", so a generated name or passphrase cannot add a tag of its own.
    size_t second = output.find(kTag, first + kTag.size());
    if (second == std::string::npos)
        return false;
    size_t start = second + kTag.size();
    size_t end = output.find('\n', start);
    if (end == std::string::npos)
        return false;
    psk = output.substr(start, end - start);
    return true;
}

// The passphrases generated here have 23 characters, within the 8 to 63 that WPA allows. psk is
// changed only when both the run and the parse succeed.
bool generatePsk(const std::string &ssid, const std::string &passphrase, std::string &psk)
{
    std::string output;
    int status = Process::SpawnProcess({kWpaPassphrase, ssid, passphrase}, output);
    if (status != 0) {
        // the output echoes the passphrase: it is not logged
        AIRLINK_LOG(LVL_ERR) << "Could not generate PSK " << status;
        return false;
    }
    if (!parsePskOutput(output, psk)) {
        AIRLINK_LOG(LVL_ERR) << "Could not parse PSK output";
        return false;
    }
    return true;
}

} // namespace airlink
