// Decoding of character data and attribute values in place: line ends,
// character references and entity references, with a heap copy only when a
// replacement outgrows its reference.
//
// Entity expansion is budgeted per document (a small document cannot grow
// without bound) and character references must name a Unicode scalar value.
#include "ezxml_parser.h"

#include <stdlib.h>

namespace ezxml_detail {

size_t PutUtf8(uint32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads "&#N;" or "&#xH;" at s. Returns the byte after ';' and the UTF-8
// bytes in out, or NULL when the reference stays as written (no ';', no
// digits, 0, a surrogate or beyond U+10FFFF).
const char *CharRef(const char *s, char *out, size_t *n)
{
    const char *q = s + 2;
    uint32_t base = 10;
    if (*q == 'x') {
        base = 16;
        q++;
    }
    const char *digits = q;
    uint32_t v = 0;
    for (;; q++) {
        int d = base == 16 ? HexDigit(*q) : (*q >= '0' && *q <= '9' ? *q - '0' : -1);
        if (d < 0)
            break;
        v = v * base + static_cast<uint32_t>(d);
        if (v > 0x10FFFF)
            v = 0x110000;
    }
    if (*q != ';' || q == digits || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return nullptr;
    *n = PutUtf8(v, out);
    return q + 1;
}

// Output of the decoder: in place while it stays behind the read position of
// the decoded string, else a heap copy.
struct DecodeOut {
    char *base;
    char *w;
    char *heap = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool oom = false;

    void Put(const char *b, size_t n, const char *mainRead)
    {
        if (!heap) {
            if (w + n <= mainRead) {
                memmove(w, b, n);
                w += n;
                return;
            }
            len = static_cast<size_t>(w - base);
            cap = 2 * (len + n) + 64;
            heap = static_cast<char *>(malloc(cap));
            if (!heap) {
                oom = true;
                return;
            }
            memcpy(heap, base, len);
        }
        if (len + n + 1 > cap) {
            size_t ncap = 2 * (len + n) + 64;
            char *h = static_cast<char *>(realloc(heap, ncap));
            if (!h) {
                oom = true;
                return;
            }
            heap = h;
            cap = ncap;
        }
        memcpy(heap + len, b, n);
        len += n;
    }
};

// Removes leading and trailing spaces and folds runs of spaces to one.
size_t CollapseSpaces(char *s, size_t n)
{
    size_t w = 0;
    bool pendingSpace = false;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == ' ') {
            pendingSpace = w > 0;
            continue;
        }
        if (pendingSpace)
            s[w++] = ' ';
        pendingSpace = false;
        s[w++] = s[i];
    }
    s[w] = '\0';
    return w;
}

} // namespace

char *Decode(Parser &p, char *s, char mode, bool *heap, size_t *len)
{
    *heap = false;
    const bool attr = mode == ' ' || mode == '*';
    const char *specials = attr ? "&\r\n\t" : mode == '%' ? "&%\r" : mode == 'c' ? "\r" : "&\r";
    size_t plain = strcspn(s, specials);
    if (!s[plain]) {
        *len = mode == '*' ? CollapseSpaces(s, plain) : plain;
        return s;
    }

    char **entities = mode != '%' ? p.doc->entities : p.params.empty() ? EZXML_NIL : p.params.data();
    const size_t predefined = mode == '%' ? 0 : kPredefinedEntries;
    std::vector<const char *> &sources = p.sources;
    sources.clear();
    const char *mainRead = s;
    DecodeOut out{s, s};

    for (;;) {
        const bool isMain = sources.empty();
        const char *&cur = isMain ? mainRead : sources.back();
        size_t n = strcspn(cur, specials);
        if (n) {
            const char *b = cur;
            cur += n;
            out.Put(b, n, mainRead);
        }
        char c = *cur;
        if (!c) {
            if (isMain)
                break;
            sources.pop_back();
            continue;
        }
        if (c == '\r') {
            cur += (isMain && cur[1] == '\n') ? 2 : 1;
            out.Put(attr ? " " : isMain ? "\n" : "\r", 1, mainRead);
        } else if (c == '\n' || c == '\t') {
            cur++;
            out.Put(" ", 1, mainRead);
        } else if (c == '&' && cur[1] == '#') {
            char utf[4];
            size_t k;
            const char *after = CharRef(cur, utf, &k);
            if (after) {
                cur = after;
                out.Put(utf, k, mainRead);
            } else {
                cur++;
                out.Put("&", 1, mainRead);
            }
        } else if (c == (mode == '%' ? '%' : '&') && mode != 'c') {
            size_t i = 0;
            for (; entities[i]; i += 2)
                if (!strncmp(entities[i], cur + 1, strlen(entities[i])))
                    break;
            const char *rep = entities[i] ? entities[i + 1] : nullptr;
            size_t repLen = rep ? strlen(rep) : 0;
            if (rep && i >= predefined) {
                if (repLen > p.budget) {
                    FailLine(p, LineAt(p, mainRead), "entity expansion too large");
                    rep = nullptr;
                } else {
                    p.budget -= repLen;
                }
            }
            if (rep) {
                cur += 1 + strlen(entities[i]);
                sources.push_back(rep);
            } else {
                cur++;
                out.Put(&c, 1, mainRead);
            }
        } else {
            cur++;
            out.Put(&c, 1, mainRead);
        }
        if (out.oom)
            break;
    }
    if (out.oom) {
        free(out.heap);
        p.oom = true;
        return nullptr;
    }
    char *r;
    size_t n;
    if (out.heap) {
        out.heap[out.len] = '\0';
        r = out.heap;
        n = out.len;
        *heap = true;
    } else {
        *out.w = '\0';
        r = s;
        n = static_cast<size_t>(out.w - s);
    }
    *len = mode == '*' ? CollapseSpaces(r, n) : n;
    return r;
}

} // namespace ezxml_detail
