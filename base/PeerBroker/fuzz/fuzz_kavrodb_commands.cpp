// Arbitrary lines through the text-command interpreter and the loader. No
// engine exists, so every send is dropped; the file lives under a scratch
// root.
#include "PeerBroker/KavroDB.h"
#include "zellib/LogClient.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void setupRoot()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_kavrodb_XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr)
        abort();
    setenv("ZEL_ROOT", dir.c_str(), 1);
    std::string path = dir + "/var";
    mkdir(path.c_str(), 0755);
    path += "/zel";
    mkdir(path.c_str(), 0755);
    path += "/persist";
    mkdir(path.c_str(), 0755);
    LogClient::Instance()->Level(0); // quiet
    // Standard output carries the interpreter's echo: keep it off the fuzzer's.
    if (!freopen("/dev/null", "w", stdout))
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setupRoot();
    std::string text(reinterpret_cast<const char *>(data), size);

    // The interpreter, one line at a time, after a load of nothing.
    KavroDB::ResetForTest();
    KavroDB::InitCommands();
    ::unlink(KavroDB::DatabasePath().c_str());
    KavroDB::loadDB();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        KavroDB::ProcessCommand(text.substr(start, end - start));
        start = end + 1;
    }
    {
        std::lock_guard<std::mutex> lock(KavroDB::dbLock);
        KavroDB::saveDB();
    }
    (void)KavroDB::Kavros();
    (void)KavroDB::KavroBases();

    // The same bytes as a database file.
    KavroDB::ResetForTest();
    KavroDB::InitCommands();
    {
        std::ofstream out(KavroDB::DatabasePath(), std::ios::trunc | std::ios::binary);
        out << text;
    }
    KavroDB::loadDB();
    (void)KavroDB::ActiveKavros();
    return 0;
}
