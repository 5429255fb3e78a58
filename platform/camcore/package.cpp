// Serial-number format and software-package checks (see camcore.h).
#include "camcore.h"

#include "ezxml.h"
#include "zelsys/root.h"
#include "zelsys/runner.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The standard output of tar extracting one member to stdout: true with
// exit status 0.
bool tarMember(const char *package, const char *member, std::string *out, uLong *crc)
{
    int fd = -1;
    pid_t pid = zel::StartProgram({"tar", "xOf", package, member}, &fd);
    if (pid < 0)
        return false;
    // This call returns the start value of the CRC; each chunk read below is then folded into it.
    if (crc)
        *crc = crc32(0L, Z_NULL, 0);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Once the text has reached 1 MiB further chunks are dropped, but reading goes on so that
        // tar can finish and the CRC covers the whole member.
        if (out && out->size() < (1u << 20))
            out->append(buf, static_cast<size_t>(n));
        if (crc)
            *crc = crc32(*crc, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(n));
    }
    close(fd);
    return zel::WaitProgram(pid) == 0;
}

// "a.b.c.d" (or with '-'): four decimal parts of at most 65535.
bool parseVersion(const char *text, uint32_t parts[4])
{
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        unsigned long v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned long>(*p++ - '0');
            // Checking after each digit keeps v from overflowing however long the number is:
            // "70000" is refused at its fifth digit.
            if (v > 65535)
                return false;
        }
        parts[i] = static_cast<uint32_t>(v);
        // A separator is required after the first three parts only, and the two kinds may be
        // mixed: "3.1-20.7" gives 3, 1, 20 and 7.
        if (i < 3) {
            if (*p != '.' && *p != '-')
                return false;
            ++p;
        }
    }
    return *p == '\0';
}

// Reads a number from a board file that can replace the result of an otherwise successful package
// check. Returns 0 when the file is missing or empty.
long injectedCode()
{
    int fd = open(zel::RootPath("/run/camcore/board/upgrade_check").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[16] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? strtol(buf, nullptr, 10) : 0;
}

} // namespace

// Takes four digits or capital letters, a dash, and five or six digits. The optional code tells
// the two lengths apart: "AB12-34567" has 10 characters and gives 1, one more digit gives 2.
extern "C" int isSerialNumberFormatValid(const char *serial, uint32_t *code)
{
    if (!serial)
        return 0;
    size_t len = strlen(serial);
    if (len != 10 && len != 11)
        return 0;
    for (size_t i = 0; i < 4; ++i) {
        unsigned char ch = static_cast<unsigned char>(serial[i]);
        if (!isdigit(ch) && !(ch >= 'A' && ch <= 'Z'))
            return 0;
    }
    if (serial[4] != '-')
        return 0;
    for (size_t i = 5; i < len; ++i) {
        if (!isdigit(static_cast<unsigned char>(serial[i])))
            return 0;
    }
    if (code)
        *code = len == 10 ? 1 : 2;
    return 1;
}

// Returns 0 for a suitable package, or the code of the first check that fails: 4 for an unreadable
// manifest, 5 for bad XML, 6 for the version format, 7 for a first version part below 3 and 8 for
// the root file system.
extern "C" int IsUpgradePackageSuitable(const char *package, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d)
{
    std::string manifest;
    if (!package || !tarMember(package, "manifest.xml", &manifest, nullptr))
        return 4;
    // ezxml parses in place and its strings point into manifest, so manifest must stay unchanged
    // until the document is freed.
    ezxml_t doc = ezxml_parse_str(&manifest[0], manifest.size());
    if (!doc || *ezxml_error(doc)) {
        ezxml_free(doc);
        return 5;
    }
    ezxml_t pkgs = doc->name && strcmp(doc->name, "Packages") == 0 ? doc : ezxml_child(doc, "Packages");
    if (!pkgs) {
        ezxml_free(doc);
        return 5;
    }
    const char *version = ezxml_attr(pkgs, "version");
    uint32_t parts[4] = {};
    if (!version || !parseVersion(version, parts)) {
        ezxml_free(doc);
        return 6;
    }
    // The version parts are stored before the checks behind 7 and 8, so callers get them for those
    // results too. Null pointers are skipped.
    uint32_t *out[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        if (out[i])
            *out[i] = parts[i];
    }
    // Copied because the attribute text goes away with the document.
    std::string crcText = ezxml_attr(pkgs, "crc") ? ezxml_attr(pkgs, "crc") : "";
    ezxml_free(doc);
    if (parts[0] < 3)
        return 7;
    uLong crc = 0;
    // The member is extracted even when the manifest names no CRC, so a package without a readable
    // rootfs.tar is refused either way.
    if (!tarMember(package, "rootfs.tar", nullptr, &crc))
        return 8;
    if (!crcText.empty()) {
        char *end = nullptr;
        unsigned long want = strtoul(crcText.c_str(), &end, 16);
        if (*end != '\0' || want != crc)
            return 8;
    }
    long injected = injectedCode();
    return injected >= 1 && injected <= 3 ? static_cast<int>(injected) : 0;
}
