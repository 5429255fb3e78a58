// The camera's contents list and an event description (the input split at
// its first zero byte) through parseRecordedEvents, then every listed
// event's description into the EVENT text and the ids into EVENT_LIST.
#include "cargosvc/DockedKavroUpload.h"

#include "zellib/LogClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// Feeds each fuzz input to the contents parser as two files, then turns the events it accepted
// into protocol text. The setup in ZelDir runs once per process and must set ZEL_ROOT before
// asking DockedKavroUpload for its directory, so that the files land under a temporary root. Each
// input overwrites the same two files, and Next hands event ids to the list builder through the
// context pointer.
const std::string &ZelDir()
{
    static const std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_docked.XXXXXX";
        const char *root = mkdtemp(&tmpl[0]);
        setenv("ZEL_ROOT", root ? root : "/tmp", 1);
        const std::string zel = DockedKavroUpload::ZelDir();
        for (size_t at = zel.find('/', 1); at != std::string::npos; at = zel.find('/', at + 1))
            mkdir(zel.substr(0, at).c_str(), 0755);
        mkdir(zel.c_str(), 0755);
        LogClient::Instance()->Level(0);
        return zel;
    }();
    return dir;
}

const char *Next(void *ctx, int index)
{
    // Keeps the id alive after the return; the pointer holds until the next call on this thread.
    static thread_local std::string id;
    id = static_cast<DockedKavroUpload *>(ctx)->getEventIdByIndex(index);
    return id.empty() ? nullptr : id.c_str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string zel = ZelDir();
    const char *text = reinterpret_cast<const char *>(data);
    const void *zero = memchr(data, 0, size);
    const size_t split = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - data) : size;
    std::ofstream(zel + "/zel-contents.xml", std::ios::binary | std::ios::trunc).write(text, static_cast<std::streamsize>(split));
    // For the five bytes "ab", zero, "cd", split is 2 and rest is 5 - 2 - 1 = 2, so the second
    // file starts at offset 3. Without a zero byte it is empty.
    const size_t rest = split < size ? size - split - 1 : 0;
    std::ofstream(zel + "/d.xml", std::ios::binary | std::ios::trunc).write(text + size - rest, static_cast<std::streamsize>(rest));

    DockedKavroUpload up(nullptr, "127.0.0.2");
    auto progress = std::make_shared<KavroUploadProgress>();
    if (!up.parseRecordedEvents({}, progress))
        return 0;
    // A negative count breaks an invariant, and abort makes the fuzzer report it.
    if (up.totalFiles < 0)
        abort();
    free(xml_create_event_list(PROTO_VERSION_2_3, "base", Next, &up));
    for (int i = 0; i < 64; i++) {
        const std::string reid = up.getEventIdByIndex(i);
        if (reid.empty())
            break;
        const std::string desc = up.getEventXmlById(reid);
        free(xml_create_event(PROTO_VERSION_2_3, "base", reid.c_str(), desc.empty() ? nullptr : desc.c_str()));
    }
    return 0;
}
