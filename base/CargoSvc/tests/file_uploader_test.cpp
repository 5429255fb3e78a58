// FileUploader against real peers on loopback inside the test's own
// namespaces: an HTTP receiver on Python's http.server side (raw PUT
// bodies, packages to GET, chosen status lines, a stall) and pyftpdlib on
// port 21. Host names come from a hosts file bound over /etc/hosts.
#include "cargosvc/FileUploader.h"

#include "log_capture.h"
#include "transfer_peers.h"
#include "zellib/LogClient.h"
#include "zeltest/temp_root.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace transfertest;

namespace {

const char kToken[] = "pX7rTq2LmN9vWc4ZkH8sJd3FgB6yAe1UoI5tRw0QzVxMnCbPl2KjHs8GfDa4YuEi";

class FileUploaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        ASSERT_TRUE(BindHosts("127.0.0.2 upload-a.test\n127.0.0.3 upload-b.test\n"));
        LogClient::Instance()->Level(0xFFFFFFFF);
        TransferSettings s;
        s.lowSpeedTime = 2;
        FileUploader::SetSettings(s);
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        dir_ = TempDir("files");
    }
    void TearDown() override
    {
        FileUploader::SetSettings(TransferSettings());
        FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
        LogClient::Instance()->Level(kDefaultLogMask);
        zeltest::RemoveTree(dir_);
    }
    std::string File(const std::string &name, const std::string &content)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }

    std::string dir_;
    SyslogCapture log_;
};

TEST_F(FileUploaderTest, PutCarriesTheThreeHeadersAndTheRawBody)
{
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080));
    // over 1 MiB, so that curl asks for 100 Continue first
    const std::string content = Pattern(3 * 1048576 + 123457);
    const std::string path = File("clip.mp4", content);

    KavroUploadProgress p;
    p.transferredMB = 5;
    p.transferredKB = 5000;
    const TransferResult r = FileUploader::UploadFile("http://upload-a.test:8080/events/E1/clip.mp4", path, &p);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(static_cast<double>(content.size()), r.bytes);

    auto reqs = rx.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("PUT", reqs[0].method);
    EXPECT_EQ("/events/E1/clip.mp4", reqs[0].target);
    EXPECT_EQ(kToken, reqs[0].Header("Authorization"));
    EXPECT_EQ("application/xml", reqs[0].Header("Accept"));
    EXPECT_EQ("multipart/form-data", reqs[0].Header("Content-Type"));
    EXPECT_EQ(std::to_string(content.size()), reqs[0].Header("Content-Length"));
    EXPECT_TRUE(ReadFile(reqs[0].bodyPath) == content) << "body differs";

    // progress: the base taken when the file started, plus this file
    EXPECT_EQ(2, p.uploadType);
    EXPECT_EQ(100, p.filePercent);
    EXPECT_EQ(5 + 3, p.transferredMB);
    EXPECT_EQ(5000 + static_cast<int32_t>(content.size() / 1024), p.transferredKB);
    EXPECT_EQ(0, p.eventIndex);
    EXPECT_EQ(0, p.rateKBPerS);
}

// Only a final 2xx answer is a success, whatever the HTTP version, and an
// interim 100 Continue is not the answer.
TEST_F(FileUploaderTest, StatusLineTable)
{
    struct Row {
        const char *status;
        bool interim;
        int expected;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.1 200 OK", false, 0},
        {"HTTP/1.1 201 Created", false, 0},
        {"HTTP/1.0 200 OK", false, 0},
        {"HTTP/1.0 204 No Content", false, 0},
        {"HTTP/1.1 200 OK", true, 0},
        {"HTTP/1.1 403 Forbidden", false, 3},
        {"HTTP/1.1 503 Service Unavailable", false, 3},
        {"HTTP/1.1 404 Not Found", false, 3},
        {"HTTP/1.0 404 Not Found", false, 3},
        {"HTTP/1.1 400 Bad Request", false, 3},
        {"HTTP/1.1 401 Unauthorized", false, 3},
        {"HTTP/1.1 500 Internal Server Error", false, 3},
        {"HTTP/1.0 503 Service Unavailable", false, 3},
        {"HTTP/1.1 301 Moved Permanently", false, 3},
        {"HTTP/1.1 403 Forbidden", true, 3},
    };
    std::string json = "[";
    for (size_t i = 0; i < rows.size(); i++)
        json += std::string(i ? ", " : "") + "{\"status\": \"" + rows[i].status +
                "\", \"interim\": " + (rows[i].interim ? "true" : "false") + "}";
    json += "]";
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, json));
    const std::string path = File("small.bin", Pattern(4096));

    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.status) + (row.interim ? " after 100 Continue" : ""));
        log_.clear();
        const TransferResult r = FileUploader::UploadFile("http://127.0.0.2:8080/up", path, nullptr);
        EXPECT_EQ(row.expected, r.status);
        EXPECT_EQ(row.expected == 0 ? 4096.0 : -1.0, r.bytes);
        if (row.expected != 0) {
            EXPECT_EQ(1u, log_.count(std::string(": Curl HTTP error: ") + row.status));
        }
    }
    EXPECT_EQ(rows.size(), rx.Requests().size());
}

TEST_F(FileUploaderTest, EmptyMissingFilesAndDownloads)
{
    const std::string pkgDir = TempDir("packages");
    const std::string package = Pattern(1048576 + 777, 7);
    ASSERT_TRUE(WriteFile(pkgDir + "/pkg.tar", package));
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[]", pkgDir));

    KavroUploadProgress p;
    TransferResult r = FileUploader::UploadFile("http://upload-a.test:8080/empty", File("empty", ""), &p);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0.0, r.bytes);

    const std::string missing = dir_ + "/no-such-file";
    r = FileUploader::UploadFile("http://upload-a.test:8080/missing", missing, &p);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(-1.0, r.bytes);
    EXPECT_EQ(1u, log_.count("Could not open file [" + missing + "]"));

    const std::string got = dir_ + "/pkg.tar";
    EXPECT_EQ(static_cast<double>(package.size()), FileUploader::DownloadFile("http://upload-a.test:8080/pkg.tar", got));
    EXPECT_TRUE(ReadFile(got) == package);
    EXPECT_EQ(-1.0, FileUploader::DownloadFile("http://upload-a.test:8080/absent.tar", dir_ + "/absent.tar"));
    EXPECT_EQ(-1.0, FileUploader::DownloadFile("http://upload-a.test:8080/pkg.tar", dir_ + "/no/dir/pkg.tar"));

    auto reqs = rx.Requests();
    ASSERT_EQ(3u, reqs.size()); // the empty PUT and two GETs; the others never connected
    EXPECT_EQ(0, reqs[0].length);
    EXPECT_EQ("GET", reqs[1].method);
    EXPECT_EQ("/pkg.tar", reqs[1].target);
    EXPECT_EQ(kToken, reqs[1].Header("Authorization"));
    EXPECT_EQ("multipart/form-data", reqs[1].Header("Content-Type"));
    EXPECT_NE("application/xml", reqs[1].Header("Accept"));
    zeltest::RemoveTree(pkgDir);
}

// Only http(s) and ftp URLs are used, for uploads and downloads alike; any
// other scheme fails before a connection is made or a file is touched.
TEST_F(FileUploaderTest, OtherSchemesFailBeforeAnyConnection)
{
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080));
    const std::string path = File("f.bin", "payload");
    for (const char *url : {"dict://127.0.0.2:8080/x", "gopher://127.0.0.2:8080/x", "telnet://127.0.0.2:8080",
                            "file:///etc/hostname", "127.0.0.2:8080/x", "scp://127.0.0.2:8080/x", "HTTPX://127.0.0.2:8080/",
                            " http://127.0.0.2:8080/x"}) {
        SCOPED_TRACE(url);
        KavroUploadProgress p;
        const TransferResult r = FileUploader::UploadFile(url, path, &p);
        EXPECT_EQ(3, r.status);
        EXPECT_EQ(-1.0, r.bytes);
        const std::string target = dir_ + "/download";
        EXPECT_EQ(-1.0, FileUploader::DownloadFile(url, target));
        struct stat st;
        EXPECT_NE(0, stat(target.c_str(), &st)) << "no local file for a refused URL";
    }
    EXPECT_EQ(0, rx.Connections());
    // the scheme check takes any case of the allowed ones
    EXPECT_EQ(0, FileUploader::UploadFile("HTTP://127.0.0.2:8080/x", path, nullptr).status);
    EXPECT_EQ(1, rx.Connections());
}

TEST_F(FileUploaderTest, FtpUploadToPyftpdlibWithoutHttpHeaders)
{
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start("127.0.0.2"));
    ASSERT_TRUE(zeltest::MakeDirs(ftp.root() + "/events/E7"));
    const std::string content = Pattern(2 * 1048576 + 99, 3);
    const std::string path = File("clip.bin", content);
    const std::string url = FileUploader::FtpUrl("upload-a.test", "events/E7", "clip.bin");
    EXPECT_EQ("ftp://ftp:wnx@upload-a.test/events/E7/clip.bin", url);

    KavroUploadProgress p;
    TransferResult r;
    std::string trace;
    {
        StderrCapture err;
        r = FileUploader::UploadFile(url, path, &p);
        trace = err.text();
    }
    EXPECT_EQ(0, r.status) << trace;
    EXPECT_EQ(static_cast<double>(content.size()), r.bytes);
    EXPECT_TRUE(ReadFile(ftp.root() + "/events/E7/clip.bin") == content);
    EXPECT_EQ(1, p.uploadType);
    EXPECT_EQ(100, p.filePercent);
    EXPECT_EQ(2, p.transferredMB);

    EXPECT_NE(std::string::npos, trace.find("> STOR clip.bin")) << trace;
    EXPECT_NE(std::string::npos, trace.find("> PASS <hidden>")) << trace;
    for (const char *h : {"Authorization", "Accept:", "Content-Type", "PUT "})
        EXPECT_EQ(std::string::npos, trace.find(h)) << h;

    // a wrong login fails the transfer
    TransferSettings s = FileUploader::Settings();
    s.ftpPassword = "wrong";
    FileUploader::SetSettings(s);
    EXPECT_EQ(3, FileUploader::UploadFile(FileUploader::FtpUrl("upload-a.test", "events/E7", "again.bin"), path,
                                          nullptr)
                     .status);
}

// With encryption 1 every transfer is a request to the local tunnel's HTTP
// port as a proxy; with 0 none is.
TEST_F(FileUploaderTest, EncryptionSendsEveryTransferThroughTheProxy)
{
    HttpReceiver proxy, direct;
    ASSERT_TRUE(proxy.Start("127.0.0.1", 9045));
    ASSERT_TRUE(direct.Start("127.0.0.1", 8080));
    const std::string path = File("clip.bin", Pattern(10000));

    FileUploader::SetEncryptionState(FileUploader::EncryptionOn);
    FileUploader::UploadFile(FileUploader::FtpUrl("upload-a.test", "events/E1", "clip.bin"), path, nullptr);
    EXPECT_EQ(0, FileUploader::UploadFile("http://upload-b.test/events/E1/clip.bin", path, nullptr).status);
    EXPECT_EQ(0, direct.Connections());
    auto reqs = proxy.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("PUT", reqs[0].method);
    // the FTP URL whole, login included: the server's end of the tunnel logs in
    EXPECT_EQ("ftp://ftp:wnx@upload-a.test/events/E1/clip.bin", reqs[0].target);
    EXPECT_NE("application/xml", reqs[0].Header("Accept"));
    EXPECT_EQ(10000, reqs[0].length);
    EXPECT_EQ("http://upload-b.test/events/E1/clip.bin", reqs[1].target);
    EXPECT_EQ(kToken, reqs[1].Header("Authorization"));

    // direct again, even to the tunnel's own address
    FileUploader::SetEncryptionState(FileUploader::EncryptionOff);
    EXPECT_EQ(0, FileUploader::UploadFile("http://127.0.0.1:8080/events/E1/clip.bin", path, nullptr).status);
    ASSERT_EQ(1u, direct.Requests().size());
    EXPECT_EQ("/events/E1/clip.bin", direct.Requests()[0].target);
    EXPECT_EQ(2u, proxy.Requests().size());
}

TEST_F(FileUploaderTest, TokenAndPasswordStayOutOfLogsAndTrace)
{
    HttpReceiver rx, proxy;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[{\"status\": \"HTTP/1.1 200 OK\"}, {\"status\": \"HTTP/1.1 401 No\"}]"));
    ASSERT_TRUE(proxy.Start("127.0.0.1", 9045));
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start("127.0.0.2"));
    const std::string path = File("clip.bin", Pattern(5000));
    std::string trace;
    {
        StderrCapture err;
        EXPECT_EQ(0, FileUploader::UploadFile("http://upload-a.test:8080/a", path, nullptr).status);
        EXPECT_EQ(3, FileUploader::UploadFile("http://upload-a.test:8080/b", path, nullptr).status);
        FileUploader::DownloadFile("http://upload-a.test:8080/c", dir_ + "/c");
        EXPECT_EQ(0, FileUploader::UploadFile(FileUploader::FtpUrl("upload-a.test", ".", "d"), path, nullptr).status);
        EXPECT_EQ(3, FileUploader::UploadFile(FileUploader::FtpUrl("upload-b.test", ".", "e"), path, nullptr).status);
        FileUploader::SetEncryptionState(FileUploader::EncryptionOn);
        FileUploader::UploadFile(FileUploader::FtpUrl("upload-a.test", ".", "f"), path, nullptr);
        FileUploader::UploadFile("http://upload-a.test:8080/g", path, nullptr);
        trace = err.text();
    }
    // the trace was on and shows the requests
    EXPECT_NE(std::string::npos, trace.find("> PUT /a HTTP/1.1")) << trace;
    EXPECT_NE(std::string::npos, trace.find("> Authorization: <hidden>")) << trace;
    EXPECT_NE(std::string::npos, trace.find("> PASS <hidden>")) << trace;
    EXPECT_EQ(2u, proxy.Requests().size());

    std::string logs;
    for (const auto &l : log_.texts())
        logs += l + "\n";
    EXPECT_NE(std::string::npos, logs.find("CURL error")) << logs;
    for (const std::string &secret : {std::string(kToken), std::string("wnx")}) {
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret << " in\n" << trace;
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret << " in\n" << logs;
    }
}

TEST_F(FileUploaderTest, StalledReceiverFailsAfterTheLowSpeedTime)
{
    HttpReceiver rx;
    ASSERT_TRUE(rx.Start("127.0.0.2", 8080, "[{\"stall\": 60}]"));
    const std::string path = File("clip.bin", Pattern(20000));
    const auto start = std::chrono::steady_clock::now();
    const TransferResult r = FileUploader::UploadFile("http://upload-a.test:8080/slow", path, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(3, r.status);
    EXPECT_EQ(-1.0, r.bytes);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(1u, log_.count("CURL error 28"));
    EXPECT_EQ(1u, rx.Requests().size());
}

TEST(FileUploaderTextTest, StatusLinesAndRedaction)
{
    struct Row {
        const char *line;
        int code;
    };
    for (const Row &r : std::vector<Row>{{"HTTP/1.1 200 OK", 200},
                                         {"HTTP/1.0 404 Not Found", 404},
                                         {"HTTP/2 503", 503},
                                         {"HTTP/1.1 100 Continue", 100},
                                         {"HTTP/1.1 20 OK", -1},
                                         {"HTTP/1.1 2000 OK", -1},
                                         {"HTTP/1.1", -1},
                                         {"Content-Type: HTTP/1.1 404", -1},
                                         {"", -1}})
        EXPECT_EQ(r.code, FileUploader::StatusOfLine(r.line)) << r.line;

    TransferSettings s;
    s.ftpPassword = "s3cret";
    const std::string in = "PUT ftp://ftp:s3cret@host/x HTTP/1.1\r\n"
                           "Authorization: " +
                           s.authorizationToken +
                           "\r\n"
                           "proxy-authorization: Basic Zm9vOmJhcg==\r\n"
                           "PASS s3cret\r\n"
                           "Host: host\r\n";
    EXPECT_EQ("PUT ftp://ftp:<hidden>@host/x HTTP/1.1\r\n"
              "Authorization: <hidden>\r\n"
              "proxy-authorization: <hidden>\r\n"
              "PASS <hidden>\r\n"
              "Host: host\r\n",
              FileUploader::Redact(in, s));
}

} // namespace
