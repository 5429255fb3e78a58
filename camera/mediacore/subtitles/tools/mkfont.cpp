/*
 * mediasub_mkfont: writes the two subtitle font files, drawn from our own
 * glyph art, into a directory:
 *   mediasub_mkfont <dir>   ->  <dir>/hdFont.bmp, <dir>/sdFont.bmp
 * The files in fonts/ beside the library are this program's output; the
 * font test fails when they differ from it.
 */
#include <stdio.h>

#include <string>

#include "../sub_internal.h"

static int WriteFile(const std::string &path, const std::vector<uint8_t> &data)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        perror(tmp.c_str());
        return -1;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (WriteFile(dir + "/hdFont.bmp", mediasub::BuildFontFile(true)) != 0 ||
        WriteFile(dir + "/sdFont.bmp", mediasub::BuildFontFile(false)) != 0)
        return 1;
    return 0;
}
