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

// The predefined entity whose name (with its ';') s starts with: its length,
// and the character it stands for in *c; 0 for any other name. They come
// first in every entity list, so a declaration of the same name never wins.
size_t Predefined(const char *s, char *c)
{
    switch (s[0]) {
    case 'l':
    case 'g':
        if (s[1] != 't' || s[2] != ';')
            return 0;
        *c = s[0] == 'l' ? '<' : '>';
        return 3;
    case 'a':
        if (s[1] == 'm' && s[2] == 'p' && s[3] == ';') {
            *c = '&';
            return 4;
        }
        if (s[1] == 'p' && s[2] == 'o' && s[3] == 's' && s[4] == ';') {
            *c = '\'';
            return 5;
        }
        return 0;
    case 'q':
        if (s[1] != 'u' || s[2] != 'o' || s[3] != 't' || s[4] != ';')
            return 0;
        *c = '"';
        return 5;
    }
    return 0;
}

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

// The in-place steps of decoding text or (attr) an attribute value: from
// the read position r, writing at w <= r, until the NUL, a '<' in text or a
// reference to a declared entity. Every step shortens the text or keeps its
// length. Counts the line feeds read in *lf and sets *made when it wrote one
// that was not there; returns where it stopped, with the write position in
// *wp. With limit, the scans may read up to it (as ScanTo).
char *InPlace(char *r, char **wp, bool attr, int *lf, bool *made, const char *limit)
{
    char *w = *wp;
    for (;;) {
        char *run = attr ? ScanTo<kEndValue>(r, limit) : ScanTo<kEndTextLf>(r, limit);
        if (w != r)
            memmove(w, r, static_cast<size_t>(run - r));
        w += run - r;
        r = run;
        char c = *r;
        size_t k;
        if (!c || (c == '<' && !attr))
            break;
        if (c == '\r') {
            const bool crlf = r[1] == '\n';
            r += crlf ? 2 : 1;
            *lf += crlf;
            *made |= !crlf && !attr;
            *w++ = attr ? ' ' : '\n';
        } else if (c == '\n') {
            r++;
            ++*lf;
            *w++ = attr ? ' ' : '\n';
        } else if (c == '\t') {
            r++;
            *w++ = ' ';
        } else if (c == '&' && r[1] == '#') {
            char utf[4];
            const char *after = CharRef(r, utf, &k);
            if (after) {
                memcpy(w, utf, k);
                w += k;
                r = const_cast<char *>(after);
                *made |= utf[0] == '\n';
            } else {
                *w++ = *r++;
            }
        } else if (c == '&' && (k = Predefined(r + 1, &c))) {
            r += 1 + k;
            *w++ = c;
        } else if (c == '&') {
            break;
        } else {
            *w++ = *r++; // a quote, plain here
        }
    }
    *wp = w;
    return r;
}

// Decodes s from mainRead on, the decoded text so far ending at w.
char *DecodeRest(Parser &p, char *s, char *w, const char *mainRead, char mode, bool *heap, size_t *len);

} // namespace

char *Decode(Parser &p, char *s, char mode, bool *heap, size_t *len)
{
    *heap = false;
    const bool attr = mode == ' ' || mode == '*';
    char *w = s;
    char *r = s;
    if (attr || mode == '&') {
        int lf = 0;
        bool made = false;
        r = InPlace(s, &w, attr, &lf, &made, nullptr);
        if (!*r) {
            *w = '\0';
            const size_t n = static_cast<size_t>(w - s);
            *len = mode == '*' ? CollapseSpaces(s, n) : n;
            return s;
        }
    } else {
        const size_t plain = strcspn(s, mode == '%' ? "&%\r" : "\r");
        if (!s[plain]) {
            *len = plain;
            return s;
        }
    }
    return DecodeRest(p, s, w, r, mode, heap, len);
}

char *DecodeText(Parser &p, char *s, char *first, char **lt, bool *heap, size_t *len)
{
    *heap = false;
    int lf = 0;
    bool made = false;
    char *w = first;
    char *r = InPlace(first, &w, false, &lf, &made, p.end);
    // Where line feeds moved, went or came, the count skips the changed
    // bytes (those before first are intact). Otherwise the bytes from first
    // on still hold as many line feeds as before: none.
    if (lf || made || *r != '<') {
        Mark(p, first);
        p.lineNo += lf;
        p.linePos = r;
    }
    if (*r == '<') {
        *w = '\0';
        *r = '\0';
        *lt = r;
        *len = static_cast<size_t>(w - s);
        return s;
    }
    *lt = strchr(r, '<');
    if (!*lt)
        return nullptr;
    Mark(p, *lt);
    **lt = '\0';
    return DecodeRest(p, s, w, r, '&', heap, len);
}

namespace {

char *DecodeRest(Parser &p, char *s, char *w, const char *mainRead, char mode, bool *heap, size_t *len)
{
    const bool attr = mode == ' ' || mode == '*';
    const char *specials = attr ? "&\r\n\t" : mode == '%' ? "&%\r" : mode == 'c' ? "\r" : "&\r";
    char **entities = mode != '%' ? p.doc->entities : p.params.empty() ? EZXML_NIL : p.params.data();
    const size_t predefined = mode == '%' ? 0 : kPredefinedEntries;
    std::vector<const char *> &sources = p.sources;
    sources.clear();
    DecodeOut out{s, w};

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
        } else if (size_t k = c == '&' && mode != '%' ? Predefined(cur + 1, &c) : 0) {
            cur += 1 + k;
            out.Put(&c, 1, mainRead);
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

} // namespace

} // namespace ezxml_detail
