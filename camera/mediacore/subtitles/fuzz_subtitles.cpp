// libFuzzer target: outside input reaching the subtitles (identifier
// texts, position records, broken-down times and the font file itself).
// Input: 1 flags byte (bit 0 HD), a 32-byte position record, 24 bytes of
// time fields, a text up to a NUL, then the font file.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cam_common.h"
#include "mediasub/subtitles.h"
#include "zelsys/root.h"
#include "zlog.h"

namespace {

std::string g_root;

void WriteFont(const char *name, const uint8_t *data, size_t len)
{
    std::string path = g_root + "/usr/share/fonts/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, len, f);
    fclose(f);
}

void RemoveRoot()
{
    for (const char *name : {"/usr/share/fonts/hdFont.bmp", "/usr/share/fonts/sdFont.bmp"})
        unlink((g_root + name).c_str());
    for (const char *dir : {"/usr/share/fonts", "/usr/share", "/usr", ""})
        rmdir((g_root + dir).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/fuzz_subtitles.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_root = tmpl;
    std::string cmd = g_root + "/usr";
    mkdir(cmd.c_str(), 0755);
    mkdir((cmd + "/share").c_str(), 0755);
    mkdir((cmd + "/share/fonts").c_str(), 0755);
    setenv("ZEL_ROOT", g_root.c_str(), 1);
    atexit(RemoveRoot);
    zlog_set_sink_quiet(1); // the refusals of bad fonts would be most of the run

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t head = 1 + SUB_GPS_RECORD_SIZE + 24;
    if (size < head)
        return 0;
    const bool hd = data[0] & 1;
    gpsLocationData_t gps;
    memcpy(&gps, data + 1, sizeof gps);
    int32_t t[6];
    memcpy(t, data + 1 + SUB_GPS_RECORD_SIZE, sizeof t);
    const char *text = reinterpret_cast<const char *>(data + head);
    size_t textLen = strnlen(text, size - head);
    std::string id(text, textLen);
    size_t fontAt = head + textLen + (textLen < size - head ? 1 : 0);
    WriteFont(hd ? "hdFont.bmp" : "sdFont.bmp", data + fontAt, size - fontAt);

    static zelSubParams sp;
    if (subtitlesConfig(&sp, hd ? 7 : 2, id.c_str(), id.c_str()) != 0)
        return 0;
    if (sp.numPackets % 16 != 0 || sp.numPackets > sp.allocatedPackets)
        abort();
    subtitlesSetGps(&sp, &gps);
    struct tm now = {};
    now.tm_mon = t[0];
    now.tm_mday = t[1];
    now.tm_year = t[2];
    now.tm_hour = t[3];
    now.tm_min = t[4];
    now.tm_sec = t[5];
    subtitlesDrawTime(&sp, now);
    gps.fix ^= 1;
    subtitlesSetGps(&sp, &gps);
    static uint8_t out[(SUB_SPARE_PACKETS + 200) * SUB_TS_PACKET_SIZE];
    subtitlesCopyDisplaySet(&sp, out, sizeof out / SUB_TS_PACKET_SIZE, 0);
    return 0;
}
