/*
 * Builds, reads and rewrites the stunnel configuration, adding to client services the lines that
 * make stunnel verify its peer. New services are gathered as text by addProtocol and written by
 * save or saveProtocol. Existing ones take another path: readCurrentConfig parses them into an
 * entry list, updateProtocol changes that list and writeConfigFile writes the file anew from it.
 * addMissingChecks instead edits the file's text, so that lines the entry list does not model
 * survive. The reader depends on the line order and spacing that the writers produce, so both
 * sides must change together.
 */
#include "zellib/StunnelConfig.h"

#include "LibLog.h"
#include "WholeFile.h"

#include "zelsys/root.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <vector>

const char *const StunnelConfig::kConfigPath = "/etc/stunnel/stunnel.conf";
const char *const StunnelConfig::kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";
const std::string StunnelConfig::kHeader = "; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n"
                                           "\n"
                                           "pid = /run/stunnel.pid\n";

namespace {

// A value that would break its line (a line feed adds configuration lines).
bool HasControlChar(const std::string &text)
{
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters. A tab (0x09) is refused too.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// An empty host gives the port alone, "443", otherwise "h:443"; HostOf and GetServerEntry take the
// same two forms apart.
std::string Address(const std::string &host, const std::string &port)
{
    return host.empty() ? port : host + ":" + port;
}

const char *ClientLine(int mode)
{
    return mode == StunnelConfig::Client ? "client = yes\n" : "client = no\n";
}

// Section line of a position; nullptr for 0 and unknown positions.
const char *SectionLine(int position)
{
    // Indexed by the number GetPosition returns for the same names: upload sections have the even
    // positions 2 and 4. A change here must be matched there and in the tables of
    // dumpCurrentConfig.
    static const char *const kSections[] = {
        nullptr,
        "[httpdataBS1-1]\n",
        "[uploadprotocolBS1-1]\n",
        "[httpdataBS2-1]\n",
        "[uploadprotocolBS2-1]\n",
    };
    if (position < 0 || position > 4)
        return nullptr;
    return kSections[position];
}

// The text lines of a check, in writing order ("verifyChain" comes first).
struct CheckField {
    const char *key;
    std::string StunnelConfig::PeerCheck::*value;
};
// One table drives reading, comparing, testing and writing of the text lines, so a new text field
// of PeerCheck needs just a row here and is passed over by those steps without one. verifyChain is
// a flag and is handled apart from it.
const CheckField kCheckFields[] = {
    {"CAfile", &StunnelConfig::PeerCheck::caFile},
    {"checkHost", &StunnelConfig::PeerCheck::checkHost},
    {"checkIP", &StunnelConfig::PeerCheck::checkIP},
    {"sni", &StunnelConfig::PeerCheck::sni},
};

bool HostWritable(const StunnelConfig::Host &h)
{
    return !HasControlChar(h.host) && !HasControlChar(h.port);
}

bool CheckWritable(const StunnelConfig::PeerCheck &c)
{
    for (const CheckField &f : kCheckFields)
        if (HasControlChar(c.*f.value))
            return false;
    return true;
}

// The check is a parameter because writeConfigFile may write a completed check that differs from
// the one stored in the entry.
bool EntryWritable(const StunnelConfig::FileEntry &e, const StunnelConfig::PeerCheck &check)
{
    return !HasControlChar(e.first.host) && !HasControlChar(e.first.port) && !HasControlChar(e.second.host) &&
           !HasControlChar(e.second.port) && CheckWritable(check);
}

// The host of the entry's server line written as "connect" (the first that
// is not an accept line); empty when there is none.
std::string ConnectHost(const StunnelConfig::FileEntry &e)
{
    for (const StunnelConfig::ServerEntry *s : {&e.first, &e.second})
        if (s->kind != 1)
            return s->host;
    return std::string();
}

bool SameCheck(const StunnelConfig::PeerCheck &a, const StunnelConfig::PeerCheck &b)
{
    if (a.verifyChain != b.verifyChain)
        return false;
    for (const CheckField &f : kCheckFields)
        if (a.*f.value != b.*f.value)
            return false;
    return true;
}

bool IsAddress(const std::string &host)
{
    // Sized for IPv6, the larger of the two forms; the parsed bytes are not used, just whether
    // parsing succeeded.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string CheckLines(const StunnelConfig::PeerCheck &c)
{
    std::string text;
    if (c.verifyChain)
        text += "verifyChain = yes\n";
    // Empty fields get no line, so a check with nothing set adds no text at all.
    for (const CheckField &f : kCheckFields)
        if (!(c.*f.value).empty())
            text += std::string(f.key) + " = " + c.*f.value + "\n";
    return text;
}

std::string Trim(const std::string &text)
{
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos)
        return std::string();
    // For "  a b " the first character kept is at 2 and the last at 4, so 4 + 1 - 2 = 3 characters
    // remain: "a b". The second search cannot fail, as the first found a character.
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// A section line of any service: its first character past blanks is "[".
bool IsSectionLine(const std::string &line)
{
    const size_t at = line.find_first_not_of(" \t");
    return at != std::string::npos && line[at] == '[';
}

// "key = value" with blanks around both trimmed; false without "=".
bool KeyValue(const std::string &line, std::string &key, std::string &value)
{
    // The first "=" splits the line, so a value may hold further ones.
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1));
    return true;
}

// Host part of an address "host:port" (up to the last colon); empty for
// a port alone.
std::string HostOf(const std::string &address)
{
    // "h:443" gives "h", while "443" gives an empty host. This mirrors what Address writes.
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? std::string() : address.substr(0, colon);
}

// One service's lines of a file text, [begin, end) of the line list.
struct SectionSpan {
    // begin is the section line itself, so the service's own options start at begin + 1.
    size_t begin;
    size_t end;
};

// Adds the missing check of one service section (lines[span]) to out;
// true when it changed.
bool CheckSection(const std::vector<std::string> &lines, SectionSpan span, const std::string &caFile,
                  std::vector<std::string> &out)
{
    bool client = false;
    bool connectSeen = false;
    std::string connectHost;
    StunnelConfig::PeerCheck read;
    // Marks the old check lines by their offset from span.begin. They are left out when the
    // section is rebuilt, so a completed check does not appear twice.
    std::vector<bool> isCheck(span.end - span.begin, false);
    for (size_t i = span.begin + 1; i < span.end; ++i) {
        std::string key, value;
        if (!KeyValue(lines[i], key, value))
            continue;
        if (strcasecmp(key.c_str(), "client") == 0) {
            client = strcasecmp(value.c_str(), "yes") == 0;
        } else if (strcasecmp(key.c_str(), "connect") == 0) {
            // The first connect line names the peer; later ones do not replace its host, even when
            // that first host is empty.
            if (!connectSeen)
                connectHost = HostOf(value);
            connectSeen = true;
        } else if (StunnelConfig::GetCheckLine(lines[i], read)) {
            isCheck[i - span.begin] = true;
        }
    }
    const StunnelConfig::PeerCheck check =
        client ? StunnelConfig::CompleteCheck(read, connectHost, caFile) : read;
    // A service is rewritten just when completing its check changed something. Server sections
    // keep what they have, and a section that already holds a full check is copied as it stands.
    const bool add = client && !SameCheck(check, read);
    if (add && !CheckWritable(check))
        ZLIB_LOG(LVL_ERR) << "Service " << lines[span.begin]
                          << " holds a control character in its connect host or CA file; its check not added";
    // An unwritable check leaves the section exactly as read, with false returned, so the
    // remaining services can still be completed.
    if (!add || !CheckWritable(check)) {
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(span.begin),
                   lines.begin() + static_cast<std::ptrdiff_t>(span.end));
        return false;
    }
    // the check replaces the lines read, after the section's last other
    // line that is not blank
    size_t last = span.begin;
    // Starts from the section line, so a section made of check lines alone gets its check right
    // below the name. With name, client, connect and a blank line, last is 2: the check lands
    // after connect and the blank line still ends the section.
    for (size_t i = span.begin; i < span.end; ++i)
        if (!isCheck[i - span.begin] && !Trim(lines[i]).empty())
            last = i;
    for (size_t i = span.begin; i < span.end; ++i) {
        if (!isCheck[i - span.begin])
            out.push_back(lines[i]);
        // last is the section line or a line not marked as a check, so this point is reached once
        // and the check is inserted once.
        if (i == last) {
            std::istringstream text(CheckLines(check));
            for (std::string line; std::getline(text, line);)
                out.push_back(line);
        }
    }
    return true;
}

} // namespace

// An unset or empty variable gives the default file. An unreadable file is logged but its name is
// still returned, so the caller gets a path in either case.
std::string StunnelConfig::CaFileSetting(const char *variable)
{
    const char *value = getenv(variable);
    const std::string file = value && *value ? value : kDefaultCaFile;
    if (access(file.c_str(), R_OK) != 0)
        ZLIB_LOG(LVL_ERR) << "TLS tunnel CA file " << file << " cannot be read: " << strerror(errno);
    return file;
}

// Server services get an empty check, which writes no lines. For a client the server name, if
// given, is the peer to verify, else the connect host. Host h without a server name gives
// checkHost = h and no sni; an address with server name n gives checkHost = n and sni = n.
StunnelConfig::PeerCheck StunnelConfig::MakeCheck(Proto proto, const Host &connect, const std::string &serverName,
                                                  const std::string &caFile)
{
    PeerCheck check;
    if (proto != Client)
        return check;
    check.verifyChain = true;
    check.caFile = caFile;
    const std::string &peer = serverName.empty() ? connect.host : serverName;
    // With neither a server name nor a connect host there is no name to compare, so the check
    // covers the certificate chain alone.
    if (peer.empty())
        return check;
    // An address goes to checkIP and a name to checkHost, so one of the two is set, not both.
    if (IsAddress(peer)) {
        check.checkIP = peer;
    } else {
        check.checkHost = peer;
        if (peer != connect.host)
            check.sni = peer;
    }
    return check;
}

// Fills the gaps of a check that was read and keeps what it already names: a checkHost or checkIP,
// a CA file and sni stay. verifyChain is turned on even if it was read as "no". Completing the
// result again with the same arguments changes nothing, which is how AddMissingChecks can tell
// that no work is left.
StunnelConfig::PeerCheck StunnelConfig::CompleteCheck(const PeerCheck &read, const std::string &connectHost,
                                                      const std::string &caFile)
{
    PeerCheck check = read;
    check.verifyChain = true;
    if (check.caFile.empty())
        check.caFile = caFile;
    if (check.checkHost.empty() && check.checkIP.empty()) {
        // The server name is empty here, so MakeCheck takes the connect host as peer and sets no
        // sni; copying the two peer fields is enough.
        const PeerCheck byHost = MakeCheck(Client, Host(connectHost, ""), std::string(), caFile);
        check.checkHost = byHost.checkHost;
        check.checkIP = byHost.checkIP;
    }
    return check;
}

// Cuts the text at its section lines and passes each section to CheckSection, copying the lines
// ahead of the first section unchanged. When nothing was added it returns false and leaves checked
// untouched, so the caller need not write the file.
bool StunnelConfig::AddMissingChecks(const std::string &text, const std::string &caFile, std::string &checked)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> out;
    bool changed = false;
    size_t begin = 0;
    // Runs one step past the last line, so that the end of the text closes the final section as a
    // new section line would.
    for (size_t i = 0; i <= lines.size(); ++i) {
        if (i < lines.size() && !IsSectionLine(lines[i]))
            continue;
        // The call stands before "|| changed" on purpose: the other way round, short-circuiting
        // would skip CheckSection after the first change, and the later sections would be lost
        // from out.
        if (begin < i && IsSectionLine(lines[begin]))
            changed = CheckSection(lines, {begin, i}, caFile, out) || changed;
        else
            out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(begin),
                       lines.begin() + static_cast<std::ptrdiff_t>(i));
        begin = i;
    }
    if (!changed)
        return false;
    checked.clear();
    for (const std::string &line : out)
        checked += line + "\n";
    return true;
}

bool StunnelConfig::NormalFileWriter::DoWrite(const std::string &path, const std::string &content)
{
    const std::string file = zel::RootPath(path);
    std::string text;
    // Appending is done by reading the old text and replacing the file with old plus new. A file
    // that does not exist counts as empty; another read error stops the write, which would
    // otherwise drop the old content.
    if (append) {
        int err = zellib::ReadWholeFile(file, text);
        if (err != 0 && err != ENOENT) {
            ZLIB_LOG(LVL_ERR) << "Cannot read " << file << " to append to it: " << strerror(err);
            return false;
        }
    }
    text += content;
    int err = zellib::ReplaceWholeFile(file, text);
    if (err != 0) {
        ZLIB_LOG(LVL_ERR) << "Cannot write " << file << ": " << strerror(err);
        return false;
    }
    return true;
}

bool StunnelConfig::NormalFileWriter::DoRead(const std::string &path, EntryList &entries)
{
    // A file that cannot be opened counts as one without services: entries stays as it was and the
    // result is true.
    std::ifstream in(zel::RootPath(path));
    if (!in)
        return true;
    return ReadEntries(in, entries);
}

StunnelConfig::StunnelConfig() : StunnelConfig(No, std::make_shared<NormalFileWriter>()) {}

StunnelConfig::StunnelConfig(Foreground foreground, std::shared_ptr<FileWriterIF> writer)
    : foreground_(foreground), writer_(std::move(writer)), caFile_(kDefaultCaFile)
{
    addForeground();
}

void StunnelConfig::setForeground(const Foreground &foreground)
{
    // foregroundLine_ holds the text that goes into the file, so it must be rebuilt whenever
    // foreground_ changes. Files already written are not touched.
    foreground_ = foreground;
    addForeground();
}

void StunnelConfig::addForeground()
{
    switch (foreground_) {
    case Yes:
        foregroundLine_ = "foreground = yes\n";
        break;
    case Quiet:
        foregroundLine_ = "foreground = quiet\n";
        break;
    default:
        foregroundLine_ = "foreground = no\n";
        break;
    }
}

void StunnelConfig::addProtocol(const std::string &name, Proto proto, const Host &accept, const Host &connect,
                                const std::string &serverName)
{
    const PeerCheck check = MakeCheck(proto, connect, serverName, caFile_);
    // Tested before sections_ is touched, so a refused service leaves no partial section behind.
    if (HasControlChar(name) || !HostWritable(accept) || !HostWritable(connect) || !CheckWritable(check)) {
        ZLIB_LOG(LVL_ERR)
            << "Service name, address, server name or CA file holds a control character; service not written";
        return;
    }
    sections_ += "[" + name + "]\n";
    // GetFileEntry reads the mode directly below the section line and then two server lines, and
    // GetServerEntry expects one blank after "=". Check lines must therefore come after connect.
    sections_ += ClientLine(proto);
    sections_ += "accept = " + Address(accept.host, accept.port) + "\n";
    sections_ += "connect = " + Address(connect.host, connect.port) + "\n";
    sections_ += CheckLines(check);
    sections_ += "\n";
}

bool StunnelConfig::save()
{
    // sections_ is not cleared, so a second save writes the services of the first again together
    // with those added since.
    return writer_->DoWrite(kConfigPath, kHeader + foregroundLine_ + sections_);
}

// Writes the global options without the services gathered so far; those stay in sections_, where
// saveProtocol can append them.
bool StunnelConfig::saveBaseConfig()
{
    return writer_->DoWrite(kConfigPath, kHeader + foregroundLine_ + "\n");
}

bool StunnelConfig::saveProtocol()
{
    // The append flag belongs to NormalFileWriter, so with another kind of writer nothing is
    // written and the result is false.
    auto normal = std::dynamic_pointer_cast<NormalFileWriter>(writer_);
    if (!normal) {
        ZLIB_LOG(LVL_ERR) << "This file writer cannot append";
        return false;
    }
    // The flag stays set on the writer, so later writes through it append as well.
    normal->append = true;
    return writer_->DoWrite(kConfigPath, sections_);
}

// On false, entries may already hold the services read before the bad one.
bool StunnelConfig::readCurrentConfig(EntryList &entries)
{
    return writer_->DoRead(kConfigPath, entries);
}

// The result tells about errors and changed about the file: a missing file or one with complete
// checks gives true with changed false. False means that the writer is of another kind or that
// reading or writing failed.
bool StunnelConfig::addMissingChecks(bool &changed)
{
    changed = false;
    if (!std::dynamic_pointer_cast<NormalFileWriter>(writer_)) {
        ZLIB_LOG(LVL_ERR) << "This file writer cannot be read as text";
        return false;
    }
    const std::string file = zel::RootPath(kConfigPath);
    std::string text;
    const int err = zellib::ReadWholeFile(file, text);
    if (err == ENOENT)
        return true;
    if (err != 0) {
        ZLIB_LOG(LVL_ERR) << "Cannot read " << file << ": " << strerror(err);
        return false;
    }
    std::string checked;
    if (!AddMissingChecks(text, caFile_, checked))
        return true;
    // replaced whole, whatever this object's writer appends
    NormalFileWriter whole;
    // DoWrite applies the device root itself, so it gets kConfigPath and not the rooted name in
    // file; otherwise the root would be applied twice.
    if (!whole.DoWrite(kConfigPath, checked))
        return false;
    changed = true;
    return true;
}

void StunnelConfig::updateProtocol(EntryList &entries, const std::string &name, Proto proto, const Host &accept,
                                   const Host &connect, const std::string &serverName)
{
    const PeerCheck check = MakeCheck(proto, connect, serverName, caFile_);
    if (!HostWritable(accept) || !HostWritable(connect) || !CheckWritable(check)) {
        ZLIB_LOG(LVL_ERR) << "Address, server name or CA file of service " << GetPosition(name)
                          << " holds a control character; service not changed";
        return;
    }
    const int position = GetPosition(name);
    // Services are matched by position, not by name, and the first match is changed in place. The
    // name itself is not stored, which is why it is not tested for control characters.
    for (auto &e : entries) {
        if (e.position != position)
            continue;
        e.mode = proto;
        e.check = check;
        // The kind of each line is kept, so accept and connect stay in the order in which they
        // were read.
        for (ServerEntry *s : {&e.first, &e.second}) {
            if (s->kind == 1) {
                s->host = accept.host;
                s->port = accept.port;
            } else if (s->kind == 2) {
                s->host = connect.host;
                s->port = connect.port;
            }
        }
        return;
    }
    // No entry has this position, so one is added with accept first. If the name gave position 0,
    // writeConfigFile will skip the entry.
    FileEntry e;
    e.position = position;
    e.mode = proto;
    e.first = {1, accept.host, accept.port};
    e.second = {2, connect.host, connect.port};
    e.check = check;
    entries.push_back(e);
}

// Writes the whole file from the entries, so other options of a file read earlier are not carried
// over. Entries that cannot be written are logged and skipped while the rest go out; the result
// tells just whether the write succeeded.
bool StunnelConfig::writeConfigFile(const EntryList &entries)
{
    std::string text = kHeader + foregroundLine_ + "\n";
    for (const auto &e : entries) {
        const char *section = SectionLine(e.position);
        if (!section) {
            // its lines would join the section before it
            ZLIB_LOG(LVL_ERR) << "Service of unknown position " << e.position << " not written";
            continue;
        }
        // a client service read without its check (an older file) gets it
        const PeerCheck check = e.mode == Client ? CompleteCheck(e.check, ConnectHost(e), caFile_) : e.check;
        // The completed check is tested, not e.check, because its CA file or host may have been
        // filled in just above.
        if (!EntryWritable(e, check)) {
            ZLIB_LOG(LVL_ERR) << "Service of position " << e.position << " holds a control character; not written";
            continue;
        }
        text += section;
        text += ClientLine(e.mode);
        for (const ServerEntry *s : {&e.first, &e.second})
            text += (s->kind == 1 ? "accept = " : "connect = ") + Address(s->host, s->port) + "\n";
        text += CheckLines(check);
        text += "\n";
    }
    return writer_->DoWrite(kConfigPath, text);
}

void StunnelConfig::dumpCurrentConfig(const EntryList &entries)
{
    static const char *const kChannel[] = {"Undefined", "Protocol", "Upload", "Protocol", "Upload"};
    static const char *const kBackend[] = {"Undefined", "primary", "primary", "secondary", "secondary"};
    for (const auto &e : entries) {
        // Positions outside the tables are shown as "Undefined" instead of being used as an index.
        int p = e.position >= 0 && e.position <= 4 ? e.position : 0;
        ZLIB_LOG_OP(LVL_ERR, "") << kChannel[p] << " path for " << kBackend[p] << " backend server";
        for (const ServerEntry *s : {&e.first, &e.second}) {
            ZLIB_LOG_OP(LVL_ERR, "") << "    " << (e.mode == Client ? "Client" : "Server") << " "
                                     << (s->kind == 1 ? "Accept IP  = " : "Connect IP = ")
                                     << (s->host.empty() ? std::string("not provided") : s->host)
                                     << ", Port = " << s->port;
        }
    }
}

// Takes a bare name or a whole section line. The character before the first "-" selects the pair
// and "upload" the second of it: "[httpdataBS1-1]" gives 1 and "[uploadprotocolBS2-1]" gives 4.
// Without a dash, or with another character before it, the result is 0, the unknown position.
int StunnelConfig::GetPosition(const std::string &name)
{
    size_t from = name.find('[');
    if (from == std::string::npos)
        from = 0;
    const bool upload = name.find("upload", from) != std::string::npos;
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0)
        return 0;
    switch (name[dash - 1]) {
    case '1':
        return upload ? 2 : 1;
    case '2':
        return upload ? 4 : 3;
    default:
        return 0;
    }
}

int StunnelConfig::GetMode(const std::string &line)
{
    if (line.find("client") == std::string::npos) {
        ZLIB_LOG(LVL_ERR) << "Badly formed stunnel config file, expected \"client\" but received " << line;
        return 0;
    }
    return line.find("yes") != std::string::npos ? Client : Server;
}

bool StunnelConfig::GetServerEntry(const std::string &line, ServerEntry &entry)
{
    int kind;
    // "accept" is sought first, so a line holding both words counts as an accept line.
    if (line.find("accept") != std::string::npos)
        kind = 1;
    else if (line.find("connect") != std::string::npos)
        kind = 2;
    else
        return false;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        ZLIB_LOG(LVL_ERR) << ": There was no '=' in the server entry : " << line;
        return false;
    }
    // the writer puts one blank after '='
    const size_t from = eq + 2;
    // In "accept = 8080" the "=" is at 7 and the value starts at 9; "accept = " has length 9 and
    // is refused here.
    if (from >= line.size()) {
        ZLIB_LOG(LVL_ERR) << ": There was no data following the '=' :" << line;
        return false;
    }
    // Set after the tests above, so a refused line leaves entry unchanged.
    entry.kind = kind;
    const std::string value = line.substr(from);
    // the port follows the last colon: an IPv6 host holds colons of its own
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
        entry.port = value;
    } else {
        entry.host = value.substr(0, colon);
        entry.port = value.substr(colon + 1);
    }
    return true;
}

bool StunnelConfig::GetFileEntry(std::istream &in, std::string &line, FileEntry &entry)
{
    // On entry line holds the section line; it then serves as the buffer for the lines that follow
    // and ends with the last one read. The mode line is read just for a known position; otherwise
    // the mode preset by the caller is what counts.
    entry.position = GetPosition(line);
    if (entry.position != 0 && std::getline(in, line)) {
        entry.mode = GetMode(line);
    } else if (entry.mode == 0) {
        ZLIB_LOG(LVL_ERR) << ": Badly formed configuration file, expected the mode line";
        return false;
    }
    ServerEntry *servers[] = {&entry.first, &entry.second};
    for (int i = 0; i < 2; ++i) {
        if (!std::getline(in, line)) {
            ZLIB_LOG(LVL_ERR) << ": Badly formed configuration file, expected server entry line " << i;
            return false;
        }
        if (!GetServerEntry(line, *servers[i]))
            return false;
    }
    return true;
}

// Returns true when the line belongs to a check, which tells the caller to leave it alone. Keys
// are compared without regard to case, a repeated key overwrites the earlier value, and a
// verifyChain value other than "yes" turns the flag off.
bool StunnelConfig::GetCheckLine(const std::string &line, PeerCheck &check)
{
    std::string key, value;
    if (!KeyValue(line, key, value))
        return false;
    if (strcasecmp(key.c_str(), "verifyChain") == 0) {
        check.verifyChain = strcasecmp(value.c_str(), "yes") == 0;
        return true;
    }
    for (const CheckField &f : kCheckFields) {
        if (strcasecmp(key.c_str(), f.key) == 0) {
            check.*f.value = value;
            return true;
        }
    }
    return false;
}

bool StunnelConfig::ReadEntries(std::istream &in, EntryList &entries)
{
    std::string line;
    // the service whose check lines may follow; a list keeps it in place
    FileEntry *open = nullptr;
    while (std::getline(in, line)) {
        // before the section test: a value may hold "[http"
        if (open && GetCheckLine(line, open->check))
            continue;
        if (line.find("[upload") == std::string::npos && line.find("[http") == std::string::npos) {
            // A section of another kind ends the service, so that its CAfile or sni lines are not
            // credited to the entry before it. Blank and unknown lines are passed over without
            // ending it.
            if (IsSectionLine(line))
                open = nullptr;
            continue;
        }
        FileEntry entry;
        entry.mode = Client;
        // A malformed service ends the reading with false; entries added before it stay in the
        // list.
        if (!GetFileEntry(in, line, entry))
            return false;
        entries.push_back(entry);
        open = &entries.back();
    }
    return true;
}
