// Input of the parser: a buffer, a descriptor (mapped), a path or a stream;
// UTF-16 to UTF-8 conversion with every read bounds-checked; line numbers and
// error texts.
#include "ezxml_parser.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ezxml_detail {

namespace {

// Brings text from a buffer, descriptor, path or stream to ezxml_parse_str, which converts UTF-16,
// sets up the Parser and returns the root. Malformed text still gives a document, with the message
// in doc->error. Parsing changes the text in place, so source and source_len record what the
// document has to release: -1 stands for a heap buffer, a positive length for a mapping. Line
// numbers come from a cursor, linePos and lineNo, that moves only forward.
int CountLf(const char *s, const char *end)
{
    int n = 0;
    for (; s < end; s++)
        n += *s == '\n';
    return n;
}

} // namespace

// Moves the line cursor up to s, counting the line feeds on the way. Call it before bytes ahead of
// the cursor are overwritten; a position already passed changes nothing.
void Mark(Parser &p, const char *s)
{
    if (p.linePos >= s)
        return;
    p.lineNo += CountLf(p.linePos, s);
    p.linePos = const_cast<char *>(s);
}

// Gives the line of a position without moving the cursor. Bytes behind the cursor may have been
// changed, so they are not counted again.
int LineAt(Parser &p, const char *at)
{
    return at < p.linePos ? p.lineNo : p.lineNo + CountLf(p.linePos, at);
}

void FailLine(Parser &p, int line, const char *fmt, ...)
{
    // The first error is kept, since later ones may only follow from it.
    if (p.doc->error[0])
        return;
    char msg[EZXML_ERRSIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char full[EZXML_ERRSIZE + 64];
    snprintf(full, sizeof full, "[error near line %d]: %s", line, msg);
    size_t n = strnlen(full, EZXML_ERRSIZE - 1);
    memcpy(p.doc->error, full, n);
    p.doc->error[n] = '\0';
}

} // namespace ezxml_detail

using namespace ezxml_detail;

namespace {

// Expansion budget of one document: fixed headroom plus a multiple of its
// length. The predefined entities are not counted (they never grow).
constexpr size_t kExpansionFloor = 1u << 20;
// A document of 1000 bytes may take in 1048576 + 16000 = 1064576 bytes of replacement text.
constexpr size_t kExpansionFactor = 16;

// UTF-16 (either byte order, by the mark) to a heap UTF-8 copy. Unpaired
// surrogates become U+FFFD; an odd trailing byte is ignored.
char *FromUtf16(const char *s, size_t len, size_t *outLen)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    const bool be = u[0] == 0xFE;
    // A two-byte unit needs at most three bytes in UTF-8, and a surrogate pair turns four bytes
    // into four. The extra bytes leave room for the NUL.
    char *out = static_cast<char *>(malloc(len / 2 * 3 + 4));
    if (!out)
        return nullptr;
    size_t n = 0;
    auto unit = [&](size_t i) -> uint32_t {
        return be ? (uint32_t{u[i]} << 8 | u[i + 1]) : (uint32_t{u[i + 1]} << 8 | u[i]);
    };
    for (size_t i = 2; i + 1 < len; i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = i + 3 < len ? unit(i + 2) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0xF400 | 0x200) = 0x1F600.
                c = 0x10000 + (((c & 0x3FF) << 10) | (low & 0x3FF));
                i += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        n += PutUtf8(c, out + n);
    }
    char *trimmed = static_cast<char *>(realloc(out, n + 1));
    // If shrinking fails, the larger block is still valid and is used as it is.
    if (trimmed)
        out = trimmed;
    out[n] = '\0';
    *outLen = n;
    return out;
}

// Hands the parse's blocks and the list of the tree's heap pieces to the
// document, so that it can go without a walk while it stays as parsed.
void KeepAsParsed(DocRecord *r, Parser &p)
{
    if (!p.heapInTree.empty()) {
        r->heap = static_cast<void **>(malloc(p.heapInTree.size() * sizeof(void *)));
        if (!r->heap)
            return;
        memcpy(r->heap, p.heapInTree.data(), p.heapInTree.size() * sizeof(void *));
        r->heapCount = p.heapInTree.size();
    }
    // The Parser ends with the try block in ezxml_parse_str, so the record, which lives on, takes
    // over the blocks.
    r->blocks = p.arena.Take();
    r->asParsed = true;
}

} // namespace

// Parses s in place: the buffer must be writable and outlive the document. NULL means that no
// document could be built, while empty input gives one with an error text.
extern "C" ezxml_t ezxml_parse_str(char *s, size_t len)
{
    ezxml_doc *doc = NewDoc(nullptr);
    if (!doc)
        return nullptr;
    doc->source = s;
    if (len && s && (static_cast<unsigned char>(s[0]) == 0xFE || static_cast<unsigned char>(s[0]) == 0xFF)) {
        doc->utf8_copy = FromUtf16(s, len, &len);
        if (!doc->utf8_copy) {
            ezxml_free(&doc->root);
            return nullptr;
        }
        s = doc->utf8_copy;
    }
    if (!len || !s) {
        snprintf(doc->error, EZXML_ERRSIZE, "[error near line 1]: root tag missing");
        return &doc->root;
    }
    doc->text_start = s;
    doc->text_end = s + len;

    bool oom;
    try {
        Parser p{};
        p.doc = doc;
        // The last byte gives way to a NUL and is kept in p.last, so the scans stop inside the
        // buffer without needing a byte beyond it. For "<a/>" that byte is the '>'.
        p.end = s + len - 1;
        p.last = *p.end;
        *p.end = '\0';
        p.linePos = s;
        // The division tests for overflow before the multiplication could wrap to a small budget.
        p.budget = kExpansionFloor + (len > SIZE_MAX / kExpansionFactor ? SIZE_MAX / 2 : len * kExpansionFactor);
        ParseText(p, s);
        oom = p.oom;
        if (!oom)
            KeepAsParsed(reinterpret_cast<DocRecord *>(doc), p);
    } catch (const std::bad_alloc &) {
        // The parser's vectors can throw, and no exception may leave a function with C linkage.
        oom = true;
    }
    if (oom) {
        ezxml_free(&doc->root);
        return nullptr;
    }
    return &doc->root;
}

// Parses a heap buffer that the document then owns.
static ezxml_t ParseHeap(char *buf, size_t len)
{
    ezxml_t xml = ezxml_parse_str(buf, len);
    if (!xml) {
        free(buf);
        return nullptr;
    }
    // Ownership passes only after a successful parse; until then buf belongs to this function,
    // which frees it above.
    reinterpret_cast<ezxml_doc *>(xml)->source = buf;
    reinterpret_cast<ezxml_doc *>(xml)->source_len = -1;
    return xml;
}

// Reads the rest of fd into a heap buffer; NULL when memory runs out.
static char *ReadAll(int fd, size_t hint, size_t *len)
{
    size_t cap = hint + 1024, n = 0;
    char *buf = static_cast<char *>(malloc(cap));
    while (buf) {
        // Grown before reading, because a read of zero bytes would look like the end of the input.
        if (n == cap) {
            char *g = static_cast<char *>(realloc(buf, cap * 2));
            if (!g)
                break;
            buf = g;
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *len = n;
            return buf;
        }
        n += static_cast<size_t>(r);
    }
    free(buf);
    return nullptr;
}

extern "C" ezxml_t ezxml_parse_fd(int fd)
{
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) < 0)
        return nullptr;
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    const long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map as 8192.
    const size_t mapped = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    // The limit is there because source_len holds the mapped length as an int32_t.
    if (size && mapped <= INT32_MAX) {
        // A private mapping lets the parser write into the text without changing the file.
        void *m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            madvise(m, mapped, MADV_SEQUENTIAL);
            ezxml_t xml = ezxml_parse_str(static_cast<char *>(m), size);
            madvise(m, mapped, MADV_NORMAL);
            if (!xml) {
                munmap(m, mapped);
                return nullptr;
            }
            ezxml_doc *doc = reinterpret_cast<ezxml_doc *>(xml);
            doc->source = static_cast<char *>(m);
            doc->source_len = static_cast<int32_t>(mapped);
            return xml;
        }
    }
    // Input with no known size, such as a pipe, ends up here, as do files too large to map and
    // failed mappings.
    size_t len = 0;
    char *buf = ReadAll(fd, size, &len);
    if (!buf)
        return nullptr;
    return ParseHeap(buf, len);
}

extern "C" ezxml_t ezxml_parse_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    ezxml_t xml = ezxml_parse_fd(fd);
    // A mapping stays valid after its descriptor is closed, so the document does not need fd.
    close(fd);
    return xml;
}

extern "C" ezxml_t ezxml_parse_fp(FILE *fp)
{
    size_t cap = 1024, len = 0;
    char *buf = static_cast<char *>(malloc(cap));
    if (!buf)
        return nullptr;
    for (;;) {
        // Keeps room for a full 1024-byte read, so a shorter count means that the stream has ended
        // or failed.
        if (cap - len < 1024) {
            char *g = static_cast<char *>(realloc(buf, cap * 2));
            if (!g) {
                free(buf);
                return nullptr;
            }
            buf = g;
            cap *= 2;
        }
        size_t r = fread(buf + len, 1, 1024, fp);
        len += r;
        if (r < 1024)
            break;
    }
    return ParseHeap(buf, len);
}
