/*
 * Turns a udhcpd configuration into editable settings and writes it back. LoadFile feeds Load,
 * which sorts each line into the map of values, keyed by the character that selects a setting in
 * the editor, or into the list of kept lines. Edit changes the map and redraws it with Show, and
 * SaveFile writes both through Save. Since SaveFile replaces the whole persistent file with what
 * is in memory, the settings have to be loaded before an edit is saved. The dhcp operations at the
 * end stand apart from the class and deal with the marker file and the running process.
 */
#include "switchctl/DhcpConfig.h"

#include "poehub/ProcessHelper.h"
#include "zellib/StringTools.h"
#include "zelsys/root.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <istream>
#include <ostream>

const std::string highlight = "\x1b[1m\x1b[4m";
const std::string plainText = "\x1b[0m";

// The key is the keyword as it stands in the file, and kind decides how Load parses the line. A
// new single-value setting also needs its character in dhcpOptionOrder, or it is neither shown nor
// saved. The character carries meaning too: Save puts "option " before the settings with a
// lower-case one, and upper-case letters belong to the static leases.
const std::unordered_map<std::string, DHCP_ConfigEntry> dhcpOptionTable = {
    {"start", {'0', 0, "lease start address              ", ""}},
    {"end", {'1', 0, "lease end address                ", ""}},
    {"max_leases", {'2', 0, "max number of leases             ", ""}},
    {"decline_time", {'3', 0, "seconds to reserve after decline ", "3600"}},
    {"conflict_time", {'4', 0, "seconds to reserve after conflict", "3600"}},
    {"offer_time", {'5', 0, "seconds to reserve after offer   ", "60"}},
    {"lease", {'a', 0, "lease time                       ", "864000"}},
    {"subnet", {'b', 0, "subnet mask                      ", ""}},
    {"router", {'c', 0, "router                           ", ""}},
    {"static_lease", {'A', 1, "static lease address             ", ""}},
    {"option", {'@', 2, "", ""}},
};

const std::string dhcpOptionOrder = "012345abc";

// The paths below are built from this string at start-up, and objects of one source file are
// initialised in the order they are defined, so it has to stay first.
const std::string DhcpConfig::kConfigDir = "/var/zel/persist/poehub_config/";
const std::string DhcpConfig::kConfigPath = kConfigDir + "udhcpd-ap.conf";
const std::string DhcpConfig::kShippedPath = "/etc/udhcpd-ap.conf";
const std::string DhcpConfig::kMarkerPath = kConfigDir + "dhcp_disable";

namespace {

const std::string kChangedColour = "\x1b[1m\x1b[32m";
const char kLastLease = 'Z';

const DHCP_ConfigEntry &staticLeaseEntry()
{
    return dhcpOptionTable.at("static_lease");
}

// Any letter from 'A' to 'Z' gives the one static_lease entry, whichever lease it selects. The
// search then leaves out kind 1, as the letters have already covered it. An unknown character
// gives nullptr. The pointer refers into the constant table, so it stays valid and can be compared
// by address.
const DHCP_ConfigEntry *entryByIndex(char c)
{
    if (c >= 'A' && c <= kLastLease)
        return &staticLeaseEntry();
    for (const auto &e : dhcpOptionTable)
        if (e.second.optionIndex == c && e.second.kind != 1)
            return &e.second;
    return nullptr;
}

// Lets Load handle a line with too few words: the missing value becomes an empty string instead of
// an access past the end.
std::string word(const std::vector<std::string> &words, size_t i)
{
    return i < words.size() ? words[i] : std::string();
}

void showLine(std::ostream &out, char c, const DHCP_ConfigEntry &e)
{
    out << highlight << c << plainText << ": " << e.description << " = ";
}

void showValue(std::ostream &out, const DHCP_ConfigValue &v)
{
    if (v.changed)
        out << kChangedColour << v.value << plainText;
    else
        out << v.value;
}

} // namespace

// The first word of a line chooses its way: unknown keywords are kept as whole lines, single
// values go under their table character, and static leases take the next free letter, the first
// 'A', the second 'B'. Values loaded here are marked unchanged, so Show prints them without
// colour.
void DhcpConfig::Load(std::istream &in, std::ostream &out)
{
    char nextLease = 'A';
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> words = StringTools::tokenizer(line, ' ');
        if (words.empty())
            continue;
        auto found = dhcpOptionTable.find(words[0]);
        if (found == dhcpOptionTable.end()) {
            kept.push_back(line);
            continue;
        }
        const DHCP_ConfigEntry &e = found->second;
        if (e.kind == 0) {
            // A keyword that appears twice keeps its last value, because the map holds one entry
            // for each character.
            values[e.optionIndex] = DHCP_ConfigValue{false, word(words, 1), words[0]};
        } else if (e.kind == 1) {
            if (nextLease > kLastLease) {
                kept.push_back(line); // no letter left to edit it under
                continue;
            }
            values[nextLease++] = DHCP_ConfigValue{false, word(words, 1) + " " + word(words, 2), words[0]};
        } else {
            // The second word is looked up in the same table, so "option subnet X" is stored under
            // 'b' with keyword "subnet" and value "X". An option the table doesn't know, or a bare
            // "option", is kept as a whole line.
            auto inner = dhcpOptionTable.find(word(words, 1));
            if (inner == dhcpOptionTable.end()) {
                kept.push_back(line);
                continue;
            }
            if (inner->second.kind == 1)
                out << "Badly formed DHCP configuration file: " << "static_lease follows option keyword" << "\n";
            else if (inner->second.kind == 2)
                out << "Badly formed DCHP configuration file: " << "\"option option\"" << "\n";
            values[inner->second.optionIndex] = DHCP_ConfigValue{false, word(words, 2), words[1]};
        }
    }
}

bool DhcpConfig::LoadFile(std::ostream &out)
{
    std::ifstream in(zel::RootPath(kConfigPath));
    if (!in.is_open()) {
        // The failed open has set the stream's error state, which is cleared before the stream is
        // used for the second path.
        in.clear();
        in.open(zel::RootPath(kShippedPath));
        if (!in.is_open())
            return false;
    }
    Load(in, out);
    return true;
}

void DhcpConfig::Save(std::ostream &out) const
{
    for (char c : dhcpOptionOrder) {
        auto v = values.find(c);
        if (v == values.end())
            continue;
        // The prefix is rebuilt from the character, as only the inner keyword was stored: 'b'
        // gives "option subnet X", while '0' gives "start X".
        if (c >= 'a' && c <= 'z')
            out << "option ";
        out << v->second.keyword << " " << v->second.value << "\n";
    }
    for (char c = 'A'; c <= kLastLease; ++c) {
        auto v = values.find(c);
        if (v == values.end())
            break;
        out << "static_lease " << v->second.value << "\n";
    }
    for (const auto &line : kept)
        out << line << "\n";
}

// The temporary file lies beside the real one, so the rename replaces it in one step and a reader
// sees either the old or the new content. Every failure after the temporary file was opened
// removes it and leaves the old configuration in place.
bool DhcpConfig::SaveFile() const
{
    std::string path = zel::RootPath(kConfigPath);
    std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::out | std::ios::trunc);
        if (!out.is_open())
            return false;
        Save(out);
        // Output is buffered, so a full disk may only show once it is flushed; the state is tested
        // after that and before the rename.
        out.flush();
        if (!out) {
            out.close();
            unlink(temp.c_str());
            return false;
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void DhcpConfig::Show(std::ostream &out) const
{
    out << "Current DHCP Configuration:\n" << "---------------------------\n";
    bool defaultShown = false;
    for (char c : dhcpOptionOrder) {
        // The pointer is used without a null check, which holds as long as every character of
        // dhcpOptionOrder has an entry in the table.
        const DHCP_ConfigEntry &e = *entryByIndex(c);
        showLine(out, c, e);
        auto v = values.find(c);
        if (v != values.end()) {
            showValue(out, v->second);
        } else if (!e.defaultValue.empty()) {
            // Pads the default to 20 columns so that the asterisks line up: "3600" gets 16 spaces,
            // "864000" gets 14. A default of 19 or more characters gets one space.
            size_t pad = e.defaultValue.size() < 19 ? 20 - e.defaultValue.size() : 1;
            out << e.defaultValue << std::string(pad, ' ') << " *";
            defaultShown = true;
        } else {
            out << "--- Not Set ---";
        }
        out << "\n";
    }
    // The first free letter is offered for a new lease and ends the list; with 'A' and 'B' in use,
    // that is 'C'. When all 26 letters are taken, no such line appears.
    for (char c = 'A'; c <= kLastLease; ++c) {
        showLine(out, c, staticLeaseEntry());
        auto v = values.find(c);
        if (v == values.end()) {
            out << "new entry goes here\n";
            break;
        }
        showValue(out, v->second);
        out << "\n";
    }
    out << "\n";
    if (defaultShown)
        out << "* - default value\n";
    out << "\n"
        << "Type the option character to modify the corresponding value.\n"
        << "Type 'q' to quit without saving the configuration changes.\n"
        << "Type 's' to save the configuration file.\n";
}

bool DhcpConfig::Edit(std::istream &in, std::ostream &out)
{
    Show(out);
    for (;;) {
        char c;
        // Reading with >> skips blanks and line ends, so commands and values may be typed on one
        // line or on several.
        if (!(in >> c))
            break;
        if (c == 'q')
            return false;
        if (c == 's')
            return SaveFile();
        auto existing = values.find(c);
        if (existing != values.end()) {
            const DHCP_ConfigEntry *e = entryByIndex(c);
            out << "Type " << "-" << " to delete this entry or " << "\n";
            out << "enter " << (e ? e->description : std::string()) << " : ";
            std::string first;
            if (!(in >> first))
                break;
            // Only the first character is tested, so any word that starts with '-' deletes the
            // entry.
            if (first[0] == '-') {
                out << "Delete this entry" << "\n";
                values.erase(existing);
            } else {
                std::string value = first;
                if (c >= 'A' && c <= kLastLease) {
                    std::string second;
                    // A lease needs two words, MAC and IP. The entry is changed only after both
                    // were read, so input that ends in between leaves it as it was.
                    if (!(in >> second))
                        break;
                    value += " " + second;
                }
                existing->second.value = value;
                existing->second.changed = true;
            }
        } else {
            const DHCP_ConfigEntry *e = entryByIndex(c);
            if (!e) {
                out << "keyword not found for option index : " << c << "\n\n";
            } else {
                out << "enter " << e->description << ": ";
                std::string value;
                if (!(in >> value))
                    break;
                if (e->kind == 1) {
                    std::string second;
                    if (!(in >> second))
                        break;
                    value += " " + second;
                }
                std::string keyword;
                // Finds the keyword that belongs to the entry by comparing addresses, which works
                // because entryByIndex returns a pointer into this same table. Save needs the
                // keyword to write the line.
                for (const auto &k : dhcpOptionTable)
                    if (&k.second == e)
                        keyword = k.first;
                values[c] = DHCP_ConfigValue{true, value, keyword};
                if (e->kind == 2)
                    out << "option keyword type found with option " << c << "\n";
            }
        }
        Show(out);
    }
    // the input ended before 'q' or 's': nothing is saved
    out << "\n";
    return false;
}

// Touches only the marker file; a running udhcpd is neither stopped nor signalled here.
void DhcpDisable()
{
    std::ofstream marker(zel::RootPath(DhcpConfig::kMarkerPath), std::ios::out | std::ios::trunc);
    if (marker.is_open())
        marker << "0";
}

void DhcpEnable(std::ostream &out)
{
    std::string path = zel::RootPath(DhcpConfig::kMarkerPath);
    // A marker that doesn't exist counts as success, so enabling twice is quiet. The error number
    // is copied first because the output that follows may change errno.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        out << "Failed to delete " << DhcpConfig::kMarkerPath << ": (" << e << ") - " << strerror(e) << "\n";
    }
}

void DhcpShow(std::ostream &out)
{
    // The state shown comes from whether a udhcpd process exists; the marker file is not
    // consulted.
    bool running = ProcessHelper::IsProcessRunning("udhcpd");
    if (running)
        out << "udhcpd pid = " << ProcessHelper::GetProcessPid("udhcpd") << "\n";
    out << "DHCP Server is " << (running ? "Enabled" : "Disabled") << "\n";
}
