// The TLS tunnel configuration "/etc/stunnel/stunnel.conf".
//
// The base builds the whole file at once: addProtocol for each service, then
// save. The switch keeps up to four services (upload protocol and HTTP data
// channels of backends 1 and 2) and changes one backend at a time:
// readCurrentConfig, updateProtocol for its two services, writeConfigFile.
// The written file is always the three global lines, the foreground line and
// the services; anything else an old file held is not kept.
//
// Every client service checks its server: after its accept and connect lines
// it has "verifyChain = yes", "CAfile = " the object's CA file (by default
// Debian's system bundle), and the name the server's certificate must carry:
// "checkIP = " for an address, "checkHost = " for a host name (with
// "sni = " the name when the connection goes to an address). The reader
// keeps these lines with their service and skips any other line, as before.
// A client service read without them (a file of older firmware) is written
// with them all the same: the chain, the object's CA file where none was
// read, and its connect host as the name where none was read.
// addMissingChecks brings a whole file, whatever its section names, up to
// that without rewriting anything else.
//
// File access goes through FileWriterIF; NormalFileWriter is the real file
// under the device root. It writes the whole file under a temporary name,
// syncs and renames it, so the file is never seen half-written; its append
// mode copies what the file held first. A failed write is reported.
//
// Hosts, ports, service names, server names and the CA file that hold a
// control character (a line feed would add configuration lines) are not
// written: the call logs and leaves the configuration as it was. A service
// without a known position is not written either. Errors are logged at ERR
// through SysLogMsg; nothing throws. One object is used by one thread, and
// is meant for one change.
#ifndef ZELLIB_STUNNELCONFIG_H
#define ZELLIB_STUNNELCONFIG_H

#include <istream>
#include <list>
#include <memory>
#include <string>

class StunnelConfig {
public:
    enum Foreground : int { No = 0, Yes = 1, Quiet = 2 };
    // Any value other than Client is written as a server.
    enum Proto : int { Client = 1, Server = 2 };

    // One end of a service: host and decimal port. An empty host writes the
    // port alone.
    class Host {
    public:
        Host(const std::string &host, const std::string &port) : host(host), port(port) {}
        explicit Host(const std::string &port) : host("127.0.0.1"), port(port) {}
        std::string host;
        std::string port;
    };

    // One accept (kind 1) or connect (kind 2) line; kind 0 not yet read.
    struct ServerEntry {
        int kind = 0;
        std::string host;
        std::string port;
    };

    // The server check of a service, one field per line; an empty field
    // (false) has no line. Written in this order after the server lines.
    struct PeerCheck {
        bool verifyChain = false; // "verifyChain = yes"
        std::string caFile;       // "CAfile = "
        std::string checkHost;    // "checkHost = "
        std::string checkIP;      // "checkIP = "
        std::string sni;          // "sni = "
    };

    // One service. position: 1 HTTP data and 2 upload protocol of backend
    // 1, 3 and 4 the same of backend 2, 0 unknown. mode: a Proto value.
    struct FileEntry {
        int position = 0;
        int mode = 0;
        ServerEntry first;
        ServerEntry second;
        PeerCheck check;
    };

    using EntryList = std::list<FileEntry>;

    // File access. Implementations are owned through a shared pointer made
    // for their own type (no virtual destructor: implementations are final).
    class FileWriterIF {
    public:
        // Replaces (or extends) the file at the device path with content.
        virtual bool DoWrite(const std::string &path, const std::string &content) = 0;
        // Appends the services of the file to entries (see ReadEntries).
        virtual bool DoRead(const std::string &path, EntryList &entries) = 0;

    protected:
        ~FileWriterIF() = default;
    };

    // The file under zel::RootPath. append: DoWrite adds to what the file
    // holds instead of replacing it.
    class NormalFileWriter final : public FileWriterIF {
    public:
        bool DoWrite(const std::string &path, const std::string &content) override;
        // A missing file reads as no services (true).
        bool DoRead(const std::string &path, EntryList &entries) override;
        bool append = false;
    };

    static const char *const kConfigPath;    // "/etc/stunnel/stunnel.conf"
    static const char *const kDefaultCaFile; // "/etc/ssl/certs/ca-certificates.crt"

    // The CA file named by the environment variable, kDefaultCaFile when it
    // is unset or empty. A file that cannot be read is logged (stunnel will
    // refuse the configuration) and returned all the same.
    static std::string CaFileSetting(const char *variable);

    // Foreground No and a new NormalFileWriter.
    StunnelConfig();
    StunnelConfig(Foreground foreground, std::shared_ptr<FileWriterIF> writer);

    Foreground getForeground() const { return foreground_; }
    void setForeground(const Foreground &foreground);
    void addForeground();

    // The CA file that client services verify their server's chain against
    // (kDefaultCaFile at first). The path is written as given: stunnel
    // reads it.
    const std::string &getCaFile() const { return caFile_; }
    void setCaFile(const std::string &caFile) { caFile_ = caFile; }

    // Appends "[name]", the client line, "accept = " and "connect = " lines,
    // for a client the check lines, and an empty line to the sections text.
    // serverName: the name the server was given by when connect holds its
    // address; the certificate must then carry that name. Empty: it must
    // carry the connect host.
    void addProtocol(const std::string &name, Proto proto, const Host &accept, const Host &connect,
                     const std::string &serverName = std::string());
    // Header, foreground line and the sections text, replacing the file.
    bool save();
    // Header, foreground line and an empty line: a file without services.
    bool saveBaseConfig();
    // Appends the sections text alone to the file (a NormalFileWriter only;
    // it stays in append mode).
    bool saveProtocol();

    bool readCurrentConfig(EntryList &entries);
    // Adds the check lines that its client services lack to the file (see
    // AddMissingChecks), replacing it whole; a file that lacks none, or is
    // missing, is left as it is. changed: whether it was rewritten. False
    // when the file could not be read or written, or this object's writer
    // is not a NormalFileWriter.
    bool addMissingChecks(bool &changed);
    // Replaces the addresses and the check of the first entry with the
    // name's position, or appends a new entry. serverName as for
    // addProtocol.
    void updateProtocol(EntryList &entries, const std::string &name, Proto proto, const Host &accept,
                        const Host &connect, const std::string &serverName = std::string());
    // Header, foreground line, an empty line and one section per entry,
    // replacing the file; a client entry's check is completed
    // (CompleteCheck). Returns whether the file was written.
    bool writeConfigFile(const EntryList &entries);
    // Logs every entry at ERR.
    void dumpCurrentConfig(const EntryList &entries);

    // Position of a service or section name (see FileEntry).
    static int GetPosition(const std::string &name);
    // 1 for a client line holding "yes", 2 for another client line, 0 (and
    // a log line) for a line without "client".
    static int GetMode(const std::string &line);
    // Reads an accept or connect line into entry; false when it is neither
    // or holds no value. The port follows the last colon, the host is what
    // comes before it (an IPv6 address keeps its colons).
    static bool GetServerEntry(const std::string &line, ServerEntry &entry);
    // Reads the lines of one service after its section line (in line).
    static bool GetFileEntry(std::istream &in, std::string &line, FileEntry &entry);
    // Reads a check line ("key = value", the keys of PeerCheck in any case,
    // blanks around both trimmed) into check; false when the line is none.
    static bool GetCheckLine(const std::string &line, PeerCheck &check);
    // The check a service writes: none for a server; for a client the
    // chain against caFile and the name the certificate must carry
    // (serverName, or the connect host when it is empty; with neither, the
    // chain alone): checkIP for an address, checkHost for a host name, and
    // sni when that name is not the connect host (stunnel sends the
    // connect host otherwise).
    static PeerCheck MakeCheck(Proto proto, const Host &connect, const std::string &serverName,
                               const std::string &caFile);
    // The check a client service is written with, given the one read with
    // it: the chain always verified, caFile where no CA file was read, and
    // the name check MakeCheck gives for connectHost where neither
    // checkHost nor checkIP was read. What was read otherwise stays.
    static PeerCheck CompleteCheck(const PeerCheck &read, const std::string &connectHost, const std::string &caFile);
    // The whole file text with every client service ("client = yes", any
    // section name) given the check CompleteCheck makes of its lines and
    // its first connect host: its check lines are replaced by the complete
    // ones after its last other line. Other lines stay as they are. True,
    // with checked the new text, when a service lacked a check line; false
    // (checked untouched) when none did.
    static bool AddMissingChecks(const std::string &text, const std::string &caFile, std::string &checked);
    // Reads the services of a whole file text: lines outside a "[upload" or
    // "[http" section are skipped, check lines after a service's server
    // lines (up to the next section line) are kept with it; the first
    // service that fails to read ends the reading with false, the services
    // read before it kept.
    static bool ReadEntries(std::istream &in, EntryList &entries);

private:
    static const std::string kHeader;

    Foreground foreground_;
    std::shared_ptr<FileWriterIF> writer_;
    std::string sections_;
    std::string foregroundLine_;
    std::string caFile_;
};

#endif
