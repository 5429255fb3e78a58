// offloadd's file transfers as a process in a transfer station (isolated):
// pyftpdlib as the FTP server and an HTTP receiver from Python's standard
// library (also on port 9045 for the unsolicited state capture), both run
// by Debian's python3. Files, packages and lists are written by the test
// under the root.
#include "station_fixture.h"

#include <dirent.h>

namespace {

using namespace offloadtest;

// Extends the base fixture with transfer credentials, a DHCP lease and FTP and HTTP receivers.
// Each test stages its files and calls startServer() before start() and dock(), then compares
// three views: the frames the scripted server logged, the files the receivers stored under
// scratch_, and the messages the fakeprocs recorded.
class Transfers : public Offloadd {
protected:
    // Without this the base leaves panel and radio null, and tests here dereference both. The base
    // asks from SetUp(), not from a constructor, so the override takes effect.
    bool withUiPeers() const override { return true; }
    void SetUp() override
    {
        Offloadd::SetUp();
        // A failed ASSERT in the base SetUp() only returns from that function, so without this
        // check the lines below would use a station that may be null or not set up.
        if (HasFatalFailure())
            return;
        // The FTP account must match the one in kFtpPy. Tests search the daemon's log for the
        // password and the authorization value, so both have to be strings that do not turn up
        // there by chance.
        root.write("/etc/offloadd.conf", "ftp_user=cam\nftp_password=secret\nhttp_authorization=QUJDREVGR0g=\n");
        // With no argument static_ip_hex is "0", so the camera end depends on the lease from the
        // DHCP server started next.
        attributes();
        station->startDhcpServer();
        station->startFileServers();
        // The FTP home is scratch_/ftp, so a request with path "up" lands in scratch_/ftp/up.
        // These directories exist beforehand; no test relies on the daemon creating them.
        for (const char *d : {"/ftp/up", "/ftp/lists", "/ftp/captures", "/ftp/pkg"})
            zeltest::MakeDirs(scratch_ + d);
        zeltest::MakeDirs(root.file("/var/zel/metadata"));
    }
    // A staged event file of size bytes under /mnt/zel/.
    std::string eventFile(const std::string &name, size_t size)
    {
        // The letters repeat every 23 bytes, a period that divides no power of two. A 4096-byte
        // block that is lost or written twice shifts the pattern by 2 letters, so comparing
        // contents finds it even when the length is right.
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i % 23);
        root.write("/mnt/zel/" + name, content);
        return content;
    }
    // Names are sorted because readdir gives no fixed order, which lets tests compare against a
    // literal list. A directory that cannot be opened yields an empty list.
    std::vector<std::string> ftpFiles(const std::string &dir) const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir((scratch_ + "/ftp/" + dir).c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // What the HTTP receivers stored: request lines and headers, in order.
    std::vector<std::string> httpHeads() const
    {
        std::vector<std::string> out;
        // Numbers run from 0 up to the first head file that is missing or empty. Each receiver
        // process counts from 0 and both store into the same directory, so the numbers identify
        // requests only if a test reaches just one of the two ports.
        for (int i = 0;; ++i) {
            std::string h = zeltest::ReadFile(scratch_ + "/http/" + std::to_string(i) + ".head");
            if (h.empty())
                break;
            out.push_back(h);
        }
        return out;
    }
    // Returns the nth match counted from 0, or null. The result points into frames, so the vector
    // must outlive it; a temporary will do only for a comparison with null.
    const Frame *find(const std::vector<Frame> &frames, const std::string &req, int nth = 0) const
    {
        // nth is decremented only on frames whose req matches, because && skips the right side
        // otherwise. With nth = 1 the first match lowers it to 0 and the second is returned.
        for (const auto &f : frames)
            if (f.req == req && nth-- == 0)
                return &f;
        return nullptr;
    }
    // The answers the server received, STATUS left out.
    static std::vector<std::string> answers(const std::vector<Frame> &frames)
    {
        std::vector<std::string> out;
        for (const auto &f : frames)
            if (f.req != "STATUS" && f.req != "ACCEPT" && f.req != "END" && f.req != "OK" && f.req != "EOF")
                out.push_back(f.req);
        return out;
    }
};

TEST_F(Transfers, FtpExportArrivesUnderItsFinalName)
{
    std::string content = eventFile("event1.ts", 300000);
    eventFile("event2", 10);
    // R1 is the only event staged, so the request for R9 below must be refused although event2
    // itself exists. The last field of a file line, h1 here, comes back as hashCode.
    root.write("/var/zel/staged.lst", "event R1 ev1.xml 1\nfile R1 event1.ts 300000 0 -1 h1\n"
                                      "file R1 event2 10 0 9 h2\n");
    // An expect step reads past frames with another req until the named one arrives, so further
    // STATUS frames in between do no harm. Each request goes out only after the previous answer.
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("GET_FILE", "reid=\"R1\" path=\"up\" file=\"event1.ts\""),
        "expect FILE_COMPLETE",
        "send " + request("GET_FILE", "reid=\"R1\" path=\"up\" file=\"event2\""),
        "expect FILE_COMPLETE",
        "send " + request("GET_FILE", "reid=\"R9\" path=\"up\" file=\"event2\""),
        "expect INVALID_EVENT",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto frames = station->frames();
    // The first FILE_COMPLETE belongs to event1.ts, since event2 is requested only after that
    // frame has been read.
    const Frame *done = find(frames, "FILE_COMPLETE");
    ASSERT_NE(nullptr, done);
    EXPECT_EQ("300000", done->attr("length"));
    EXPECT_EQ("h1", done->attr("hashCode"));
    EXPECT_EQ("event1.ts", done->attr("file"));
    EXPECT_EQ(content, zeltest::ReadFile(scratch_ + "/ftp/up/event1.ts"));
    EXPECT_EQ((std::vector<std::string>{"event1.ts", "event2"}), ftpFiles("up")); // no temporary names left
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("URL: ftp://169.254.50.1/up/temp_event1.")) << l;
    EXPECT_NE(std::string::npos, l.find(".tmp")) << "a name without a dot gets the extension tmp";
    EXPECT_EQ(std::string::npos, l.find("secret")) << "no password in the log";
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return at(*panel, MSG_EVENT_UPLOAD_STATUS).size() == 2; }));
    // atLeast() waits for two messages, and the comparison with 2 also fails if the refused R9
    // request has already added a third.
    EXPECT_EQ(2u, atLeast(*life, MSG_TXR_FILE_EXP_START, 2).size());
    EXPECT_EQ(2u, atLeast(*life, MSG_TXR_FILE_EXP_DONE, 2).size());
    EXPECT_EQ("0", root.read("/sys/class/net/usb0/zel/active"));
}

TEST_F(Transfers, HttpExportHeadersAndStatusFailures)
{
    eventFile("event1.ts", 5000);
    root.write("/var/zel/staged.lst", "event R1 ev1.xml 1\nfile R1 event1.ts 5000 0 -1 h1\n");
    const std::string base = "http://169.254.50.1:8080/import/";
    // The path attribute is a full URL here, which selects HTTP instead of FTP. The receiver
    // answers 404 with an HTTP/1.0 or an HTTP/1.1 status line depending on the path, so both forms
    // are covered.
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("OK_ACK", "protocolVersion=\"2.3\""),
        "send " + request("GET_FILE", "reid=\"R1\" path=\"" + base + "ev1\" file=\"event1.ts\""),
        "expect FILE_COMPLETE",
        "send " + request("GET_FILE", "reid=\"R1\" path=\"" + base + "404-10/ev1\" file=\"event1.ts\""),
        "expect TRANSPORT_EXCEPTION",
        "send " + request("GET_FILE", "reid=\"R1\" path=\"" + base + "404-11/ev1\" file=\"event1.ts\""),
        "expect TRANSPORT_EXCEPTION",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto heads = httpHeads();
    // The refused uploads count too: the receiver stores head and body before it sends any status.
    ASSERT_EQ(3u, heads.size());
    // A result of 0 means the head starts with this text. The newline right after ev1 shows that
    // the file name is not appended to the URL.
    EXPECT_EQ(0u, heads[0].find("PUT /import/ev1\n"));
    for (const char *h : {"Authorization: QUJDREVGR0g=", "Accept: application/xml", "Content-Type: multipart/form-data"})
        EXPECT_NE(std::string::npos, heads[0].find(h)) << h << "\n" << heads[0];
    EXPECT_EQ(5000u, zeltest::ReadFile(scratch_ + "/http/0.body").size());
    auto frames = station->frames();
    for (int i = 0; i < 2; ++i) {
        const Frame *f = find(frames, "TRANSPORT_EXCEPTION", i);
        ASSERT_NE(nullptr, f);
        // This is libcurl's text for CURLE_WRITE_ERROR, which curl returns when a receiving
        // callback does not accept the data. The server therefore sees this wording for a 404, not
        // the HTTP status.
        EXPECT_EQ("Failed writing received data to disk/application", f->attr("message"));
        EXPECT_EQ("R1", f->attr("reid"));
    }
    EXPECT_NE(std::string::npos, log().find("Curl HTTP: HTTP/1.0 404"));
    EXPECT_NE(std::string::npos, log().find("Curl HTTP: HTTP/1.1 404"));
    EXPECT_EQ(std::string::npos, log().find("QUJDREVGR0g=")) << "no authorization value in the log";
}

// MSG_METRICS_FILE_READY's payload as fakeproc hex.
std::string metricsReady(uint32_t tick, const std::string &path)
{
    // The layout is 4 bytes of tick, low byte first, then 256 bytes of zero-padded path. Tick 1234
    // is 0x04D2 and comes out as "d2040000". The path may not exceed 256 bytes, and 255 leaves a
    // terminating zero.
    std::vector<uint8_t> b(260, 0);
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(tick >> (8 * i));
    std::copy(path.begin(), path.end(), b.begin() + 4);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

TEST_F(Transfers, MetricsFilesAndAFailureThatEmptiesTheQueue)
{
    ASSERT_TRUE(life->Command("cfg 822 text http://169.254.50.1:8080/metrics/up"));
    root.write("/var/zel/metrics/m1.xml", "<metrics n=\"1\"/>");
    root.write("/var/zel/metrics/m3.xml", "<metrics n=\"3\"/>");
    // The listen step only keeps the connection open and logs frames while fact drives the
    // exports, so this test does not wait for the script to end.
    station->startServer({"accept", "expect STATUS", "listen 60"});
    start();
    dock();
    // The spaces match the server log's "<seconds> <req> <body>" form, so only a logged STATUS
    // frame satisfies this.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return station->log().find(" STATUS ") != std::string::npos; }));
    ASSERT_TRUE(fact->Command("send offloadd 141 " + metricsReady(1234, "/var/zel/metrics/m1.xml")));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return !root.exists("/var/zel/metrics/m1.xml"); })) << log();
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return httpHeads().size() == 1; }));
    EXPECT_EQ(0u, httpHeads()[0].find("PUT /metrics/up\n"));
    EXPECT_EQ("<metrics n=\"1\"/>", zeltest::ReadFile(scratch_ + "/http/0.body"));
    // the tick is kept: 1234 little-endian and a CRC
    std::string tick = root.read("/var/zel/metadata/metrics_systick");
    ASSERT_EQ(8u, tick.size());
    // The explicit length 4 is needed because the literal contains zero bytes; without it the
    // string would end after \x04.
    EXPECT_EQ(std::string("\xd2\x04\x00\x00", 4), tick.substr(0, 4));

    // a missing file fails and empties the queue: m3 behind it is not sent
    ASSERT_TRUE(fact->Command("send offloadd 141 " + metricsReady(1300, "/var/zel/metrics/missing.xml")));
    ASSERT_TRUE(fact->Command("send offloadd 141 " + metricsReady(1400, "/var/zel/metrics/m3.xml")));
    ASSERT_TRUE(logHas("export thread failed to export metrics file"));
    // That something is not sent cannot be waited for, so a wrongly sent m3 gets time to arrive.
    // At time scale 20 this half second is 10 s for the daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1u, httpHeads().size());
    EXPECT_TRUE(root.exists("/var/zel/metrics/m3.xml"));
}

TEST_F(Transfers, UndockMidExportCancelsIt)
{
    // The slow path reads at most 4096 bytes and then sleeps 0.2 s. 2000000 bytes take 489 reads,
    // about 98 s, so the export is still running when the undock message comes.
    eventFile("big.ts", 2000000);
    root.write("/var/zel/staged.lst", "event R1 ev1.xml 1\nfile R1 big.ts 2000000 0 -1 h1\n");
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("OK_ACK", "protocolVersion=\"2.3\""),
        "send " + request("GET_FILE", "reid=\"R1\" path=\"http://169.254.50.1:8080/slow/ev\" file=\"big.ts\""),
        "listen 30",
    });
    start();
    dock();
    const std::string active = "/sys/class/net/usb0/zel/active";
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.exists(active) && root.read(active) == "1"; })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(life->Command("send offloadd 87 -"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return root.read(active) == "0"; })) << log();
    ASSERT_TRUE(logHas("to \"Idle\""));
    // A cancelled export reports neither success nor failure to the server.
    EXPECT_EQ(nullptr, find(station->frames(), "FILE_COMPLETE"));
    EXPECT_EQ(nullptr, find(station->frames(), "TRANSPORT_EXCEPTION"));
}

TEST_F(Transfers, FileListAndStateCaptures)
{
    root.write("/var/zel/files/filelist.xml", "<files/>");
    // Both archives have the same name but different contents, which is how the checks below tell
    // the requested capture from the unsolicited one.
    root.write("/mnt/AB12-12345.tar", "state capture archive");
    root.write("/mnt/zel/StateCapture/AB12-12345.tar", "later capture");
    ASSERT_TRUE(card->Command("upload 0 0 0 0"));
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("REQUEST_FILELIST", "path=\"lists\""),
        "expect REQUEST_FILELIST_CONFIRM",
        "send " + request("REQUEST_STATECAPTURE", "path=\"captures\""),
        "expect REQUEST_STATECAPTURE_CONFIRM",
        "send " + request("OK_ACK", "protocolVersion=\"2.3\""),
        "send " + request("DONE"),
        "expect REQUEST_STATECAPTURE_CONFIRM", // unsolicited, once lifecycled has one ready
    });
    start();
    dock();
    // The server logs only frames it reads, so this matches the confirmation and not the request.
    // Waiting for it ensures the message 24 sent next cannot be taken for the fixture's reply to
    // message 23.
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return station->log().find("REQUEST_STATECAPTURE_CONFIRM") != std::string::npos; }));
    ASSERT_TRUE(life->Command("send offloadd 24 -")); // a state capture nobody asked for
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto frames = station->frames();
    // Dereferencing find() is sound here because waitServer() returned true, so every expected
    // frame was read.
    EXPECT_EQ("filelist.xml", find(frames, "REQUEST_FILELIST_CONFIRM")->attr("file"));
    EXPECT_EQ("AB12-12345.tar", find(frames, "REQUEST_STATECAPTURE_CONFIRM")->attr("file"));
    EXPECT_EQ("<files/>", zeltest::ReadFile(scratch_ + "/ftp/lists/filelist.xml"));
    EXPECT_EQ("state capture archive", zeltest::ReadFile(scratch_ + "/ftp/captures/AB12-12345.tar"));
    auto heads = httpHeads();
    ASSERT_EQ(1u, heads.size());
    EXPECT_EQ(0u, heads[0].find("PUT /import/events/StateCapture/file/AB12-12345_")) << heads[0];
    EXPECT_EQ("later capture", zeltest::ReadFile(scratch_ + "/http/0.body"));
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return at(*fact, MSG_METRICS_START).size() == 1; }));
}

// A package under the FTP server's pkg directory.
void package(const std::string &path, const std::string &manifest, size_t rootfsSize)
{
    // The tar is assembled in a sibling directory, removed afterwards, and -C keeps member names
    // bare. An empty manifest argument leaves manifest.xml out; otherwise it follows rootfs.tar,
    // so a reader meets it only after the whole root file system.
    std::string build = path + ".build";
    zeltest::MakeDirs(build);
    std::string rootfs(rootfsSize, 'r');
    writeFile(build + "/rootfs.tar", rootfs);
    std::vector<std::string> argv = {"tar", "cf", path, "-C", build, "rootfs.tar"};
    if (!manifest.empty()) {
        writeFile(build + "/manifest.xml", manifest);
        argv.push_back("manifest.xml");
    }
    ASSERT_EQ(0, zel::RunProgram(argv));
    zeltest::RemoveTree(build);
}

TEST_F(Transfers, SoftwareDownloads)
{
    const std::string pkg = scratch_ + "/ftp/pkg/";
    package(pkg + "kavro_3.2.1.45.tar", "<Packages version=\"3.2.1.45\"/>", 6000000);
    writeFile(pkg + "kavro_3.2.1.46.tar", "");
    package(pkg + "kavro_3.2.1.47.tar", "", 1000);
    package(pkg + "kavro_2.0.0.1.tar", "<Packages version=\"2.0.0.1\"/>", 1000);
    auto update = [](const std::string &file) {
        return "send " + request("UPDATE_SOFTWARE", "path=\"pkg\" file=\"" + file + "\"");
    };
    // Five requests must fail and one succeed. The "../pkg/" name leads to the same good package
    // on the server, so its refusal is due to the name alone. The last request repeats the
    // successful one.
    station->startServer({
        "accept",
        "expect STATUS",
        update("kavro_3.2.1.46.tar"),
        "expect SOFTWARE_UPDATE_ERROR",
        update("kavro_3.2.1.47.tar"),
        "expect SOFTWARE_UPDATE_ERROR",
        update("kavro_2.0.0.1.tar"),
        "expect SOFTWARE_UPDATE_ERROR",
        update("../pkg/kavro_3.2.1.45.tar"),
        "expect SOFTWARE_UPDATE_ERROR",
        update("kavro_3.2.1.45.tar"),
        "expect SOFTWARE_UPDATE_CONFIRM",
        update("kavro_3.2.1.45.tar"),
        "expect SOFTWARE_UPDATE_ERROR",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto frames = station->frames();
    std::vector<std::string> messages;
    // A missing frame becomes "?", so the comparison prints the whole list instead of crashing on
    // null.
    for (int i = 0; i < 5; ++i)
        messages.push_back(find(frames, "SOFTWARE_UPDATE_ERROR", i) ? find(frames, "SOFTWARE_UPDATE_ERROR", i)->attr("message")
                                                                    : "?");
    EXPECT_EQ((std::vector<std::string>{"0 byte file", "Valid manifest not found in package",
                                        "Upgrade version is unsupported ( < 3.0.0 )", "Internal Error",
                                        "Upgrade already downloaded!"}),
              messages);
    EXPECT_EQ("3.2.1.45", find(frames, "SOFTWARE_UPDATE_CONFIRM")->attr("softwareVersion"));
    EXPECT_EQ(std::string(6000000, 'r'), root.read("/var/zel/firmware/rootfs.tar"));
    // no package is left behind, and the refused name wrote nothing
    for (const char *f : {"kavro_3.2.1.45.tar", "kavro_3.2.1.46.tar", "kavro_3.2.1.47.tar", "kavro_2.0.0.1.tar"})
        EXPECT_FALSE(root.exists(std::string("/var/zel/") + f)) << f;
    EXPECT_FALSE(root.exists("/var/zel/tmp_firmware"));
    EXPECT_FALSE(root.exists("/pkg/kavro_3.2.1.45.tar"));
    // progress only on change
    std::vector<int> progress;
    for (const auto &m : at(*panel, MSG_KAVRO_DOWNLOAD))
        progress.push_back(m.payload[0]);
    // each download that reaches the server first repeats the last value;
    // within one, values come only when they change: the large package's
    // climb to 100 has no repeats
    ASSERT_FALSE(progress.empty());
    size_t repeats = 0;
    for (size_t i = 1; i < progress.size(); ++i)
        repeats += progress[i] == progress[i - 1] ? 1 : 0;
    // Four different packages can be fetched, which makes three joins between downloads and so at
    // most three repeats.
    EXPECT_LE(repeats, 3u);
    // Searching backwards finds the last occurrence of the minimum; base() points one past it,
    // hence the - 1. For 0 100 100 0 40 100 the climb is 0 40 100, while a forward search would
    // start at the first 0 and include the drop.
    auto low = std::min_element(progress.rbegin(), progress.rend()).base() - 1;
    std::vector<int> climb(low, progress.end());
    EXPECT_GT(climb.size(), 2u) << ::testing::PrintToString(progress);
    EXPECT_TRUE(std::is_sorted(climb.begin(), climb.end()));
    // Together with is_sorted this makes the climb strictly rising.
    EXPECT_EQ(climb.end(), std::adjacent_find(climb.begin(), climb.end()));
    EXPECT_EQ(100, climb.back());
    EXPECT_EQ(1u, atLeast(*panel, MSG_KAVRO_DOWNLOAD_DONE).size());
}

TEST_F(Transfers, ConfigurationUpdate)
{
    root.write("/var/zel/currentConfig/config.xml", "old");
    root.write("/var/zel/currentConfig/config.bin", "bin");
    // The accepted message is escaped twice: one round of unescaping gives &lt;cfg and a second
    // gives <cfg. The stored file below shows that both rounds take place.
    station->startServer({
        "accept",
        "expect STATUS",
        "send " + request("UPDATE_CONFIGURATION", "message=\"not xml\""),
        "expect CONFIGURATION_UPDATE_ERROR",
        "send " + request("UPDATE_CONFIGURATION", "message=\"&amp;lt;cfg a=&amp;quot;1&amp;quot;/&amp;gt;\""),
        "expect CONFIGURATION_UPDATE_CONFIRM",
    });
    start();
    dock();
    ASSERT_TRUE(station->waitServer()) << station->log();
    auto frames = station->frames();
    EXPECT_EQ("failed to parse configuration file embedded in message attribute",
              find(frames, "CONFIGURATION_UPDATE_ERROR")->attr("message"));
    // The fixture set this value with "cfg 47300 text 12".
    EXPECT_EQ("12", find(frames, "CONFIGURATION_UPDATE_CONFIRM")->attr("configVersion"));
    // The stored text is written anew from the parsed document and is not a copy of the message: a
    // declaration is added and the self-closing element becomes a pair of tags.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cfg a=\"1\"></cfg>",
              root.read("/var/zel/currentConfig/config.xml"));
    // The binary file from the old configuration must go, or it would remain beside an XML file it
    // no longer matches.
    EXPECT_FALSE(root.exists("/var/zel/currentConfig/config.bin"));
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] {
        return at(*fact, MSG_CFG_UPDATE_DONE).size() == 1 && at(*radio, MSG_CFG_UPDATE_DONE).size() == 1;
    }));
}

} // namespace
