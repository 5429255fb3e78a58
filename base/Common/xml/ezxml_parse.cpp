// In-place XML parser: builds the element tree of ezxml.h inside the text
// buffer, decoding references and line ends, and reads the internal DTD
// subset for general and parameter entities and attribute defaults.
//
// Entity expansion is budgeted per document (a small document cannot grow
// without bound), character references must name a Unicode scalar value, and
// UTF-16 input is converted with every read bounds-checked.
#include "ezxml_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace ezxml_detail;

namespace {

const char kSpaces[] = " \t\n\v\f\r";

// Expansion budget of one document: fixed headroom plus a multiple of its
// length. The predefined entities are not counted (they never grow).
constexpr size_t kExpansionFloor = 1u << 20;
// With a document of 1000 bytes the budget is 1048576 + 16 * 1000 = 1064576 bytes. Decode charges
// the length of a replacement text each time it opens one, so nested references are charged again
// at every level.
constexpr size_t kExpansionFactor = 16;

// Siblings of one name under one parent. The head stands in the parent's next_name chain; the tail
// is where the next element of that name is hung by next_same, so appending needs no walk.
struct Chain {
    ezxml_t head;
    ezxml_t tail;
};

// An open element: its text grows here, its children are appended here.
struct Frame {
    ezxml_t node;
    // Characters in node->text so far. A child that opens now takes this as its offset, the place
    // in the parent's text where it stood.
    size_t textLen = 0;
    size_t textCap = 0; // capacity of a heap text this frame grew
    ezxml_t lastChild = nullptr;
    ezxml_t lastFirst = nullptr; // last element of the chain of names
    std::vector<Chain> chains;
    // by name, once there are many distinct names
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> index;
};

// State of one parse. ParseText goes from one '<' to the next and passes each construct to a
// handler, which returns the position of the closing '>' or NULL. Failure is kept in doc->error or
// oom, so callers test Failed even when they got a usable pointer.
struct Parser {
    ezxml_doc *doc;
    char *end;  // position of the terminator written over the last byte
    char last;  // the byte it replaced
    // Line feeds before this position are already in lineNo. The parser overwrites white space
    // with NUL, so bytes must be counted before they change; Mark moves this forward and nothing
    // moves it back.
    char *linePos;
    int lineNo = 1;
    // Bytes of replacement text that declared entities may still produce. One amount serves the
    // whole document, so many small expansions weigh as much as one large one.
    size_t budget;
    bool oom = false;
    bool rootOpened = false;
    bool rootClosed = false;
    // Entries of doc->entities in use, two per entity, without the closing NULL; AddEntity writes
    // the next pair at this index.
    size_t nEntities = kPredefinedEntries;
    std::vector<char *> params; // parameter entities: name, value pairs + NULL
    std::vector<Frame> stack;
    // Read positions inside nested replacement texts, the innermost last. It is kept here so that
    // its storage is reused; Decode clears it before use, which works because Decode does not call
    // itself.
    std::vector<const char *> sources;
    // Names and values of the tag being read, alternating. For attribute i the name is at 2 * i,
    // the value at 2 * i + 1 and its mark at owners[i]: '@' for a heap value, a space otherwise.
    // Both must be emptied by TakeAttrs or FreeScratchAttrs before the next tag starts.
    std::vector<char *> attrs;
    std::string owners;
};

bool IsNameStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// The last byte of the text was replaced by the terminator, so a final '>' is visible only through
// p.last. For "<a/>" the buffer holds "<a/" and a NUL, and the NUL at p.end counts as '>'.
bool IsGt(const Parser &p, const char *s)
{
    return *s == '>' || (!*s && s == p.end && p.last == '>');
}

char *SkipSpaces(char *s)
{
    // Stops at the terminator too, since NUL is not a space, and therefore needs no length.
    while (IsSpace(*s))
        s++;
    return s;
}

// Counts the line feeds up to s; called before the bytes before s change.
void Mark(Parser &p, const char *s)
{
    // Each byte is looked at once over the whole parse, because linePos ends at s. A position
    // already passed leaves the count unchanged.
    while (p.linePos < s) {
        const void *lf = memchr(p.linePos, '\n', s - p.linePos);
        if (!lf)
            break;
        p.lineNo++;
        p.linePos = static_cast<char *>(const_cast<void *>(lf)) + 1;
    }
    if (p.linePos < s)
        p.linePos = const_cast<char *>(s);
}

// Line of a position for a message, without moving the count. Bytes before linePos may have lost
// their line feeds, so for an earlier position the current count is the answer, which can be some
// lines further on, such as the end of a long value.
int LineAt(Parser &p, const char *at)
{
    if (at < p.linePos)
        return p.lineNo;
    int line = p.lineNo;
    for (const char *s = p.linePos; s < at;) {
        const void *lf = memchr(s, '\n', at - s);
        if (!lf)
            break;
        line++;
        s = static_cast<const char *>(lf) + 1;
    }
    return line;
}

void FailLine(Parser &p, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void FailLine(Parser &p, int line, const char *fmt, ...)
{
    // The first error stays. Later failures often follow from it, and callers may report again
    // while they unwind.
    if (p.doc->error[0])
        return;
    char msg[EZXML_ERRSIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The prefix gets 64 bytes of extra room, then the whole is cut to EZXML_ERRSIZE - 1
    // characters, so a long tag name shortens the message but cannot overrun doc->error.
    char full[EZXML_ERRSIZE + 64];
    snprintf(full, sizeof full, "[error near line %d]: %s", line, msg);
    size_t n = strnlen(full, EZXML_ERRSIZE - 1);
    memcpy(p.doc->error, full, n);
    p.doc->error[n] = '\0';
}

#define FAIL(p, at, ...) FailLine((p), LineAt((p), (at)), __VA_ARGS__)

bool Failed(const Parser &p) { return p.doc->error[0] || p.oom; }

// Writes one to four bytes without a terminator, so out needs room for four. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC. Surrogates are not tested
// here: CharRef rejects them and FromUtf16 replaces them beforehand.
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
    // Skips "&#"; the caller has checked both characters. Only a lower-case x selects hexadecimal,
    // so "&#x41;" gives 'A' while "&#X41;" finds no digits and stays as written.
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
        // Holds an oversized value just above the limit. The next step gives at most 0x110000 * 16
        // + 15, which fits in 32 bits, so a long row of digits cannot wrap round to a valid
        // character.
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

    // mainRead is the first byte of the original string not yet read; the caller moves it past the
    // consumed input before calling. Writing up to it destroys nothing still needed. With
    // "a&#66;c" the reference takes five bytes and gives one, so "aBc" fits in place.
    void Put(const char *b, size_t n, const char *mainRead)
    {
        if (!heap) {
            if (w + n <= mainRead) {
                // The source may be a later part of the same string and overlap the target, hence
                // memmove.
                memmove(w, b, n);
                w += n;
                return;
            }
            // The output would run over unread input, as when an entity's text is longer than its
            // reference. What was written so far moves to the heap, and the unread rest of the
            // string is still intact.
            len = static_cast<size_t>(w - base);
            cap = 2 * (len + n) + 64;
            heap = static_cast<char *>(malloc(cap));
            if (!heap) {
                oom = true;
                return;
            }
            memcpy(heap, base, len);
        }
        // The extra 1 keeps room for the terminator that Decode writes at heap[len]. Doubling
        // keeps the copying proportional to the output.
        if (len + n + 1 > cap) {
            size_t ncap = 2 * (len + n) + 64;
            char *h = static_cast<char *>(realloc(heap, ncap));
            if (!h) {
                // The old block stays in heap, and Decode frees it when it sees oom.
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
    // The write index cannot pass the read index, so this works in place. A space is held back
    // until a further character comes: "  a  b " writes 'a', then ' ' and 'b', and drops the last
    // space, giving "a b" with length 3. Only ' ' folds; a tab from a character reference stays.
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

// Decodes the NUL-terminated s in one of the modes:
//   '&' text, 'c' CDATA, ' ' CDATA attribute, '*' other declared attribute,
//   '%' entity value.
// Returns s (changed in place) or a heap copy (*heap set); *len is the
// decoded length. NULL only when memory runs out.
char *Decode(Parser &p, char *s, char mode, bool *heap, size_t *len)
{
    *heap = false;
    const bool attr = mode == ' ' || mode == '*';
    const char *specials = attr ? "&\r\n\t" : mode == '%' ? "&%\r" : mode == 'c' ? "\r" : "&\r";
    // Most strings hold nothing to decode and return here unchanged. The sets differ by mode:
    // attributes also turn line feeds and tabs into spaces, CDATA only normalises carriage
    // returns, and entity values look for '%' as well.
    size_t plain = strcspn(s, specials);
    if (!s[plain]) {
        *len = mode == '*' ? CollapseSpaces(s, plain) : plain;
        return s;
    }

    // An entity value expands parameter entities only. General references in it are copied as they
    // are and expanded where the entity is used, so they may name entities declared later.
    char **entities = mode != '%' ? p.doc->entities : p.params.empty() ? EZXML_NIL : p.params.data();
    const size_t predefined = mode == '%' ? 0 : kPredefinedEntries;
    std::vector<const char *> &sources = p.sources;
    sources.clear();
    const char *mainRead = s;
    DecodeOut out{s, s};

    for (;;) {
        const bool isMain = sources.empty();
        // A reference, so that advancing cur advances the string it belongs to. It must not be
        // used after sources grows or shrinks, as that can move or remove the element.
        const char *&cur = isMain ? mainRead : sources.back();
        size_t n = strcspn(cur, specials);
        if (n) {
            const char *b = cur;
            cur += n;
            out.Put(b, n, mainRead);
        }
        char c = *cur;
        if (!c) {
            // The end of a replacement text returns to the text that referred to it; the end of
            // the main string ends the work.
            if (isMain)
                break;
            sources.pop_back();
            continue;
        }
        if (c == '\r') {
            // "\r\n" in the document counts as one line end. A carriage return inside a
            // replacement text is not a raw line end, since the entity's value was normalised when
            // it was declared, so outside attributes it is kept.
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
                // The character goes straight to the output and is not scanned again: "&#38;lt;"
                // in text gives the four characters "&lt;", not '<'.
                out.Put(utf, k, mainRead);
            } else {
                cur++;
                out.Put("&", 1, mainRead);
            }
        } else if (c == (mode == '%' ? '%' : '&') && mode != 'c') {
            size_t i = 0;
            // Stored names end in ';', so comparing over the stored length matches whole names:
            // "ab;" does not match "&abc;". The first match wins, so a repeated declaration has no
            // effect on references.
            for (; entities[i]; i += 2)
                if (!strncmp(entities[i], cur + 1, strlen(entities[i])))
                    break;
            const char *rep = entities[i] ? entities[i + 1] : nullptr;
            size_t repLen = rep ? strlen(rep) : 0;
            if (rep && i >= predefined) {
                // Tested before subtracting, since the unsigned budget would wrap. After the error
                // the '&' is copied as it is and decoding runs on to its end, so callers must
                // check Failed and not just the returned pointer.
                if (repLen > p.budget) {
                    FailLine(p, LineAt(p, mainRead), "entity expansion too large");
                    rep = nullptr;
                } else {
                    p.budget -= repLen;
                }
            }
            if (rep) {
                // Step past '&', the name and its ';' before push_back: the push may move the
                // vector and leave cur dangling, and the text must resume behind the reference
                // later.
                cur += 1 + strlen(entities[i]);
                sources.push_back(rep);
            } else {
                // An unknown entity is no error. Its '&' or '%' is copied and the name follows as
                // ordinary characters.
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

Frame *Top(Parser &p) { return p.stack.empty() ? nullptr : &p.stack.back(); }

// Appends a decoded piece to the open element's text (the piece is taken
// over when heap).
void AppendText(Parser &p, char *s, size_t n, bool heap)
{
    Frame *f = Top(p);
    // Text outside the root and empty pieces are dropped. A heap piece belongs to this function
    // from the call on, so it is freed here as well.
    if (!f || !n) {
        if (heap)
            free(s);
        return;
    }
    ezxml_t e = f->node;
    if (!f->textLen) {
        if (e->flags & EZXML_OWN_TEXT)
            free(e->text);
        // The first piece is used where it lies, without a copy. Elements whose text comes in one
        // piece thus point into the parsed buffer.
        e->text = s;
        f->textLen = n;
        f->textCap = heap ? n + 1 : 0;
        e->flags = heap ? (e->flags | EZXML_OWN_TEXT) : (e->flags & ~EZXML_OWN_TEXT);
        return;
    }
    size_t need = f->textLen + n + 1;
    if (!(e->flags & EZXML_OWN_TEXT) || need > f->textCap) {
        // Text in the buffer cannot grow there because markup follows it, so the second piece
        // moves it to the heap. With 10 characters and 5 more, need is 16 and the capacity becomes
        // 96, leaving room for later pieces.
        size_t cap = 2 * need + 64;
        char *t;
        if (e->flags & EZXML_OWN_TEXT) {
            t = static_cast<char *>(realloc(e->text, cap));
        } else {
            // Without ownership the old text lies in the buffer, where realloc would be invalid;
            // it is copied instead and left alone.
            t = static_cast<char *>(malloc(cap));
            if (t)
                memcpy(t, e->text, f->textLen);
        }
        if (!t) {
            p.oom = true;
            if (heap)
                free(s);
            return;
        }
        e->text = t;
        e->flags |= EZXML_OWN_TEXT;
        f->textCap = cap;
    }
    memcpy(e->text + f->textLen, s, n);
    f->textLen += n;
    e->text[f->textLen] = '\0';
    if (heap)
        free(s);
}

// Up to this many distinct names a plain search is used; beyond it a parent with many different
// children would cost quadratic time.
constexpr size_t kIndexedNames = 16;

Chain *FindChain(Frame &f, const char *name)
{
    // The keys are views of the element names, so these must stay in place and be NUL-terminated
    // for as long as the frame lives.
    if (f.index) {
        auto it = f.index->find(name);
        return it == f.index->end() ? nullptr : &f.chains[it->second];
    }
    for (Chain &c : f.chains)
        if (!strcmp(c.head->name, name))
            return &c;
    // Built on the first miss with 16 names present. The name being looked up is not among them;
    // OpenElement adds it to both chains and index when this returns NULL.
    if (f.chains.size() >= kIndexedNames) {
        f.index = std::make_unique<std::unordered_map<std::string_view, size_t>>();
        for (size_t i = 0; i < f.chains.size(); i++)
            f.index->emplace(f.chains[i].head->name, i);
    }
    return nullptr;
}

// Gives the Decode mode for an attribute value. A list in default_attrs is the element name
// followed by triples of attribute, default value and type mark, and the first character of the
// mark is the mode. An undeclared attribute is handled as CDATA.
char AttrMode(const Parser &p, const char *element, const char *attr)
{
    for (char ***l = p.doc->default_attrs; *l; l++) {
        if (strcmp((*l)[0], element))
            continue;
        for (char **a = *l + 1; *a; a += 3)
            if (!strcmp(a[0], attr))
                return a[2][0];
    }
    return ' ';
}

// For tags that fail before their element exists: frees the heap values and empties both vectors.
// Values in the buffer need no freeing.
void FreeScratchAttrs(Parser &p)
{
    for (size_t i = 0; i < p.owners.size(); i++)
        if (p.owners[i] & EZXML_OWN_TEXT)
            free(p.attrs[2 * i + 1]);
    p.attrs.clear();
    p.owners.clear();
}

// Builds the attribute list from the scratch vectors (EZXML_NIL when empty).
char **TakeAttrs(Parser &p)
{
    if (p.attrs.empty())
        return EZXML_NIL;
    size_t n = p.attrs.size();
    // Two entries beyond the pairs: the closing NULL and, behind it, the ownership string. For one
    // attribute the list is name, value, NULL, own. The heap values pass to the list with the
    // clearing of the scratch vectors.
    char **list = static_cast<char **>(malloc((n + 2) * sizeof(char *)));
    char *own = static_cast<char *>(malloc(p.owners.size() + 1));
    if (!list || !own) {
        free(list);
        free(own);
        FreeScratchAttrs(p);
        p.oom = true;
        return nullptr;
    }
    memcpy(list, p.attrs.data(), n * sizeof(char *));
    memcpy(own, p.owners.data(), p.owners.size());
    own[p.owners.size()] = '\0';
    list[n] = nullptr;
    list[n + 1] = own;
    p.attrs.clear();
    p.owners.clear();
    return list;
}

// Opens an element with the collected attributes; empty ones close at once.
void OpenElement(Parser &p, char *name, bool empty)
{
    // Must come first, even for the root: it empties the scratch vectors. NULL means memory ran
    // out; an element without attributes gets EZXML_NIL instead.
    char **attrs = TakeAttrs(p);
    if (!attrs)
        return;
    ezxml_t e;
    if (!p.rootOpened) {
        // The root record is part of the document record, so it is filled in and not allocated.
        e = &p.doc->root;
        e->name = name;
        e->attrs = attrs;
        p.rootOpened = true;
    } else {
        Frame &f = p.stack.back();
        // calloc leaves the links NULL and the flags 0, so the element can be reached through the
        // tree at any later failure.
        e = static_cast<ezxml_t>(calloc(1, sizeof(ezxml_node)));
        if (!e) {
            FreeAttrs(attrs);
            p.oom = true;
            return;
        }
        e->name = name;
        e->attrs = attrs;
        e->text = kEmptyText;
        // In <a>xy<b/>z</a> the text of a becomes "xyz" and b gets offset 2. Lengths beyond 32
        // bits are capped.
        e->offset = f.textLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f.textLen);
        e->parent = f.node;
        if (f.lastChild)
            f.lastChild->next_in_order = e;
        else
            f.node->first_child = e;
        f.lastChild = e;
        // Three links are kept. For children a, b, a in this order: next_in_order runs a, b, a;
        // next_name joins the first a to b; next_same joins the first a to the second.
        Chain *chain = FindChain(f, name);
        if (chain) {
            chain->tail->next_same = e;
            chain->tail = e;
        } else {
            if (f.lastFirst)
                f.lastFirst->next_name = e;
            f.lastFirst = e;
            f.chains.push_back({e, e});
            if (f.index)
                f.index->emplace(e->name, f.chains.size() - 1);
        }
    }
    if (empty) {
        if (e == &p.doc->root) {
            p.rootClosed = true;
            p.doc->current = nullptr;
        }
        return;
    }
    // Adding a frame may move the stack and with it every Frame, so references to the parent's
    // frame must not be used from here on.
    p.stack.emplace_back();
    p.stack.back().node = e;
    p.doc->current = e;
}

// "<" name attributes ("/>" | ">"); s is at the name. Returns the position
// of the closing '>' (or the terminator), NULL on error.
char *OpenTag(Parser &p, char *s)
{
    // A second element after the root has closed ends here, which also guarantees OpenElement a
    // parent on the stack for every element but the root.
    if (p.rootClosed) {
        FAIL(p, s - 1, "markup outside of root element");
        return nullptr;
    }
    char *name = s;
    s += strcspn(s, "\t\r\n />");
    if (IsSpace(*s)) {
        char *e = SkipSpaces(s);
        // Line feeds among these spaces must be counted before they are zeroed. The zeros
        // terminate the tag name, which AttrMode needs while the tag is still being read.
        Mark(p, e);
        memset(s, 0, static_cast<size_t>(e - s));
        s = e;
    }
    while (*s && *s != '/' && *s != '>') {
        char *attr = s;
        s += strcspn(s, "\t\r\n =/>");
        // An attribute without a quoted value keeps this shared empty text, which is not owned.
        char *value = kEmptyText;
        bool heap = false;
        if (*s == '=' || IsXmlSpace(*s)) {
            Mark(p, s + 1);
            *s++ = '\0';
            s += strspn(s, "= \t\n\v\f\r");
            if (*s == '"' || *s == '\'') {
                char quote = *s;
                char *v = s + 1;
                // A quoted value may contain '>' and '/', so the search is for the same quote
                // alone.
                char *e = strchr(v, quote);
                if (!e) {
                    FreeScratchAttrs(p);
                    FAIL(p, s, "missing %c", quote);
                    return nullptr;
                }
                // Counted up to the closing quote first, because Decode may rewrite the line ends
                // inside the value.
                Mark(p, e);
                *e = '\0';
                size_t n;
                value = Decode(p, v, AttrMode(p, name, attr), &heap, &n);
                s = e + 1;
                if (!value || Failed(p)) {
                    if (heap)
                        free(value);
                    FreeScratchAttrs(p);
                    return nullptr;
                }
            }
        }
        p.attrs.push_back(attr);
        p.attrs.push_back(value);
        p.owners.push_back(heap ? '@' : ' ');
        s = SkipSpaces(s);
    }
    if (*s == '/') {
        // Writing NUL here ends the tag or attribute name that touches the '/', and must happen
        // before OpenElement compares names. The returned position is that of '>'.
        if (s[1] == '>' || (s + 1 == p.end && p.last == '>')) {
            *s = '\0';
            OpenElement(p, name, true);
            return s + 1;
        }
    } else if (IsGt(p, s)) {
        *s = '\0';
        OpenElement(p, name, false);
        return s;
    }
    FreeScratchAttrs(p);
    FAIL(p, s, "missing >");
    return nullptr;
}

// "</" name ">"; s is at the name.
char *CloseTag(Parser &p, char *s)
{
    char *name = s;
    s += strcspn(s, "\t\r\n >");
    // The name is compared by length because '>' still follows it. For "</ab>" against an open
    // "abc" the first two characters agree, but the open name goes on with 'c', so the tag is
    // refused.
    const size_t n = static_cast<size_t>(s - name);
    if (IsSpace(*s)) {
        Mark(p, s + 1);
        *s++ = '\0';
        s = SkipSpaces(s);
    }
    if (!IsGt(p, s)) {
        FAIL(p, s, "missing >");
        return nullptr;
    }
    Frame *f = Top(p);
    if (!f || strncmp(f->node->name, name, n) || f->node->name[n]) {
        FAIL(p, name, "unexpected closing tag </%.*s>", static_cast<int>(n), name);
        return nullptr;
    }
    p.stack.pop_back();
    if (p.stack.empty()) {
        p.rootClosed = true;
        p.doc->current = nullptr;
    } else {
        // doc->current follows the top of the stack, here the parent that is open again.
        p.doc->current = p.stack.back().node;
    }
    return s;
}

// Records "<?" target text "?>"; s is after "<?", e at the closing '?'.
void RecordPi(Parser &p, char *s, char *e)
{
    *e = '\0';
    char *target = s;
    s += strcspn(s, "\t\r\n ");
    if (*s) {
        Mark(p, s + 1);
        *s++ = '\0';
        s = SkipSpaces(s);
    }
    ezxml_doc *doc = p.doc;
    // The XML declaration is not stored as an instruction; the one thing taken from it is
    // standalone, which ParseDtd consults at a '%'.
    if (!strcmp(target, "xml")) {
        const char *st = strstr(s, "standalone");
        if (st) {
            st += 10;
            st += strspn(st, kSpaces);
            if (*st == '=') {
                st++;
                st += strspn(st, kSpaces);
                if ((*st == '"' || *st == '\'') && !strncmp(st + 1, "yes", 3))
                    doc->standalone = 1;
            }
        }
        return;
    }
    // Marks whether the instruction stood before or after the root's start tag.
    const char pos = p.rootOpened ? '>' : '<';
    size_t i = 0;
    if (doc->pis != reinterpret_cast<char ***>(EZXML_NIL))
        for (; doc->pis[i]; i++)
            if (!strcmp(doc->pis[i][0], target))
                break;
    if (doc->pis == reinterpret_cast<char ***>(EZXML_NIL) || !doc->pis[i]) {
        // EZXML_NIL is a shared marker and not a heap block, so the first allocation starts from
        // NULL.
        char ***lists = doc->pis == reinterpret_cast<char ***>(EZXML_NIL) ? nullptr : doc->pis;
        char ***grown = static_cast<char ***>(realloc(lists, (i + 2) * sizeof(char **)));
        if (!grown) {
            p.oom = true;
            return;
        }
        doc->pis = grown;
        char **list = static_cast<char **>(malloc(3 * sizeof(char *)));
        char *positions = static_cast<char *>(malloc(1));
        if (!list || !positions) {
            free(list);
            free(positions);
            // The grown array must end in NULL even when its new list could not be made, because
            // the document is freed afterwards.
            doc->pis[i] = nullptr;
            p.oom = true;
            return;
        }
        positions[0] = '\0';
        list[0] = target;
        list[1] = nullptr;
        list[2] = positions;
        doc->pis[i] = list;
        doc->pis[i + 1] = nullptr;
    }
    char **list = doc->pis[i];
    // A list is target, texts, NULL, positions, with one position character per text. For the
    // first text k is 1: the text goes to list[1], NULL to list[2], and the positions string, now
    // one character long, to list[3].
    size_t k = 1;
    while (list[k])
        k++;
    char *positions = list[k + 1];
    char **grown = static_cast<char **>(realloc(list, (k + 3) * sizeof(char *)));
    if (!grown) {
        p.oom = true;
        return;
    }
    list = grown;
    // Stored at once: the old list is gone after realloc, and a failure in the next step must
    // leave the document with a valid pointer.
    doc->pis[i] = list;
    char *gp = static_cast<char *>(realloc(positions, k + 1));
    if (!gp) {
        p.oom = true;
        return;
    }
    gp[k - 1] = pos;
    gp[k] = '\0';
    list[k] = s;
    list[k + 1] = nullptr;
    list[k + 2] = gp;
}

// True when value reaches the general entity name (with its ';'), directly
// or through other general entities. Each entity is scanned once.
bool RefersTo(Parser &p, const char *value, const char *name)
{
    char **ents = p.doc->entities;
    const size_t nameLen = strlen(name);
    // One flag per entity pair keeps the search linear even when many values refer to the same
    // entity.
    std::vector<bool> seen(p.nEntities / 2, false);
    std::vector<const char *> todo{value};
    while (!todo.empty()) {
        const char *s = todo.back();
        todo.pop_back();
        for (s = strchr(s, '&'); s; s = strchr(s + 1, '&')) {
            if (s[1] == '#')
                continue;
            // The new entity is not in the list yet, so its name is compared separately. With a
            // declared as "&b;", the declaration of b as "&a;" is caught: the search goes from
            // "&a;" into a's value and finds "&b;".
            if (!strncmp(name, s + 1, nameLen))
                return true;
            for (size_t i = kPredefinedEntries; ents[i]; i += 2)
                if (!strncmp(ents[i], s + 1, strlen(ents[i]))) {
                    if (!seen[i / 2]) {
                        seen[i / 2] = true;
                        todo.push_back(ents[i + 1]);
                    }
                    break;
                }
        }
    }
    return false;
}

bool AddEntity(Parser &p, bool param, char *name, char *value)
{
    if (param) {
        // The vector is empty or ends in NULL. The new name replaces that NULL and a new one
        // follows the value, so Decode can read it like doc->entities.
        if (p.params.empty())
            p.params.push_back(nullptr);
        p.params.back() = name;
        p.params.push_back(value);
        p.params.push_back(nullptr);
        return true;
    }
    char **grown = static_cast<char **>(realloc(p.doc->entities, (p.nEntities + 3) * sizeof(char *)));
    if (!grown) {
        p.oom = true;
        return false;
    }
    grown[p.nEntities] = name;
    grown[p.nEntities + 1] = value;
    grown[p.nEntities + 2] = nullptr;
    p.doc->entities = grown;
    p.nEntities += 2;
    return true;
}

// "<!ENTITY" [%] name value ">"; s is after "<!ENTITY". Returns where the
// scan of the subset goes on, NULL to end it.
char *DtdEntity(Parser &p, char *s)
{
    s = SkipSpaces(s);
    bool param = false;
    if (*s == '%') {
        param = true;
        s = SkipSpaces(s + 1);
    }
    char *name = s;
    s += strcspn(s, "\t\r\n ");
    if (!*s)
        return nullptr;
    char *v = SkipSpaces(s);
    char quote = *v;
    // No quoted value, as in an external entity: nothing is recorded and the scan goes on after
    // the next '>'.
    if (quote != '"' && quote != '\'') {
        char *gt = strchr(v, '>');
        return gt ? gt + 1 : nullptr;
    }
    // Keeps the line of the declaration, as a circular reference is noticed only after the count
    // has moved to the end of the value.
    Mark(p, name);
    const int line = p.lineNo;
    Mark(p, v + 1);
    // Makes the ';' part of the stored name, as lookups expect. For a "x" with a single space,
    // s[1] is the opening quote itself; that is why the quote was saved in a local first. The line
    // count has to be past both bytes by now.
    s[0] = ';';
    s[1] = '\0';
    char *e = strchr(v + 1, quote);
    if (!e)
        return nullptr;
    Mark(p, e);
    *e = '\0';
    bool heap;
    size_t n;
    char *value = Decode(p, v + 1, '%', &heap, &n);
    if (!value || Failed(p)) {
        if (heap)
            free(value);
        return nullptr;
    }
    // Parameter entities need no such test: their values are expanded at once, with only earlier
    // ones known, so they cannot reach themselves.
    if (!param && RefersTo(p, value, name)) {
        FailLine(p, line, "circular entity declaration &%s", name);
        if (heap)
            free(value);
        return nullptr;
    }
    if (!AddEntity(p, param, name, value)) {
        if (heap)
            free(value);
        return nullptr;
    }
    char *gt = strchr(e + 1, '>');
    return gt ? gt + 1 : nullptr;
}

bool AddDefault(Parser &p, char *element, char *attr, char *value, char *mark)
{
    ezxml_doc *doc = p.doc;
    const bool nil = doc->default_attrs == reinterpret_cast<char ***>(EZXML_NIL);
    size_t i = 0;
    if (!nil)
        for (; doc->default_attrs[i]; i++)
            if (!strcmp(doc->default_attrs[i][0], element))
                break;
    if (nil || !doc->default_attrs[i]) {
        char ***grown = static_cast<char ***>(realloc(nil ? nullptr : doc->default_attrs, (i + 2) * sizeof(char **)));
        if (!grown) {
            p.oom = true;
            return false;
        }
        doc->default_attrs = grown;
        char **list = static_cast<char **>(malloc(2 * sizeof(char *)));
        if (!list) {
            // Restores the closing NULL of the array, whose new slots are uninitialised after
            // realloc.
            grown[i] = nullptr;
            p.oom = true;
            return false;
        }
        list[0] = element;
        list[1] = nullptr;
        grown[i] = list;
        grown[i + 1] = nullptr;
    }
    char **list = doc->default_attrs[i];
    size_t k = 1;
    // Steps over whole triples and tests the attribute name. The default value may be NULL and
    // would end the loop too early if it were tested.
    while (list[k])
        k += 3;
    char **grown = static_cast<char **>(realloc(list, (k + 4) * sizeof(char *)));
    if (!grown) {
        p.oom = true;
        return false;
    }
    grown[k] = attr;
    grown[k + 1] = value;
    grown[k + 2] = mark;
    grown[k + 3] = nullptr;
    doc->default_attrs[i] = grown;
    return true;
}

// "<!ATTLIST" element (name type [#FIXED] default)* ">"; s is after
// "<!ATTLIST".
char *DtdAttlist(Parser &p, char *s)
{
    s = SkipSpaces(s);
    char *element = s;
    s += strcspn(s, "\t\r\n >");
    if (!*s) {
        FAIL(p, element, "unclosed <!ATTLIST");
        return nullptr;
    }
    if (*s == '>')
        return s + 1;
    Mark(p, s + 1);
    *s++ = '\0';
    s = SkipSpaces(s);
    while (*s && *s != '>') {
        char *attr = s;
        s += strcspn(s, "\t\r\n ");
        if (!*s) {
            FAIL(p, attr, "malformed <!ATTLIST");
            return nullptr;
        }
        Mark(p, s + 1);
        *s++ = '\0';
        s = SkipSpaces(s);
        if (!strncmp(s, "NOTATION", 8) && IsSpace(s[8]))
            s = SkipSpaces(s + 8);
        char *mark;
        if (*s == '(') {
            // An enumeration may contain spaces, so the type ends at ')' and not at the next
            // space.
            s = strchr(s, ')');
            if (!s) {
                FAIL(p, attr, "malformed <!ATTLIST");
                return nullptr;
            }
            s++;
            mark = kMarkOther;
        } else {
            char *type = s;
            s += strcspn(s, "\t\r\n ");
            if (!*s) {
                FAIL(p, type, "malformed <!ATTLIST");
                return nullptr;
            }
            mark = (s - type == 5 && !strncmp(type, "CDATA", 5)) ? kMarkCdata : kMarkOther;
        }
        s = SkipSpaces(s);
        // After #FIXED a quoted value follows and is recorded like an ordinary default.
        if (!strncmp(s, "#FIXED", 6))
            s = SkipSpaces(s + 6);
        if (*s == '#') {
            s += strcspn(s, "\t\r\n >");
            // #REQUIRED and #IMPLIED bring no value. The entry is needed for types other than
            // CDATA, so that AttrMode has their values folded; a CDATA attribute gets the right
            // mode without one.
            if (mark == kMarkOther && !AddDefault(p, element, attr, nullptr, mark))
                return nullptr;
        } else if (*s == '"' || *s == '\'') {
            char quote = *s;
            char *e = strchr(s + 1, quote);
            if (!e) {
                FAIL(p, s, "malformed <!ATTLIST");
                return nullptr;
            }
            Mark(p, e);
            *e = '\0';
            bool heap;
            size_t n;
            // Decoded by the declared type, so the default has the same form as a value written in
            // a tag.
            char *value = Decode(p, s + 1, mark[0], &heap, &n);
            if (!value || Failed(p) || !AddDefault(p, element, attr, value, mark)) {
                if (heap)
                    free(value);
                return nullptr;
            }
            s = e + 1;
        } else {
            FAIL(p, s, "malformed <!ATTLIST");
            return nullptr;
        }
        s = SkipSpaces(s);
    }
    return *s ? s + 1 : nullptr;
}

// The internal subset, NUL-terminated. False when it set an error.
bool ParseDtd(Parser &p, char *s)
{
    while (s && *s) {
        s += strcspn(s, "<%");
        if (!*s)
            break;
        if (*s == '%') {
            // A reference to a parameter entity between declarations is not expanded. Unless the
            // document says it is standalone, reading stops here without an error, as the
            // declarations after it may depend on the entity's contents; otherwise only the '%' is
            // skipped.
            if (!p.doc->standalone)
                break;
            s++;
        } else if (!strncmp(s, "<!ENTITY", 8)) {
            s = DtdEntity(p, s + 8);
        } else if (!strncmp(s, "<!ATTLIST", 9)) {
            s = DtdAttlist(p, s + 9);
        } else if (!strncmp(s, "<!--", 4)) {
            s = strstr(s + 4, "-->");
            if (s)
                s += 3;
        } else if (!strncmp(s, "<?", 2)) {
            char *e = strstr(s + 2, "?>");
            if (!e) {
                FAIL(p, s, "unclosed <?");
                break;
            }
            RecordPi(p, s + 2, e);
            s = e + 2;
        } else {
            s = strchr(s, '>');
            if (s)
                s++;
        }
        if (Failed(p))
            break;
    }
    return !Failed(p);
}

// "<!DOCTYPE"; s is after it. Returns the position of the closing '>'.
char *Doctype(Parser &p, char *s)
{
    char *e = s + strcspn(s, "[>");
    if (*e == '[') {
        char *sub = e + 1;
        char *close = nullptr;
        char *gt = nullptr;
        // A ']' may also stand within a value or a comment, so the end of the subset is the first
        // one followed by optional spaces and '>'.
        for (char *f = strchr(sub, ']'); f; f = strchr(f + 1, ']')) {
            char *g = SkipSpaces(f + 1);
            if (IsGt(p, g)) {
                close = f;
                gt = g;
                break;
            }
        }
        if (!close) {
            FAIL(p, s, "unclosed <!DOCTYPE");
            return nullptr;
        }
        *close = '\0';
        if (!ParseDtd(p, sub))
            return nullptr;
        // The '>' found before parsing is used, since ParseDtd stops at the NUL written over ']'
        // and may end sooner.
        return gt;
    }
    if (IsGt(p, e))
        return e;
    FAIL(p, s, "unclosed <!DOCTYPE");
    return nullptr;
}

// Parses the NUL-terminated text s whose last byte was `last`.
void ParseText(Parser &p, char *s)
{
    // Text before the first '<' is skipped without a check.
    char *q = strchr(s, '<');
    if (!q) {
        FAIL(p, p.end, "root tag missing");
        return;
    }
    for (;;) {
        q++;
        if (IsNameStart(static_cast<unsigned char>(*q))) {
            q = OpenTag(p, q);
        } else if (*q == '/') {
            q = CloseTag(p, q + 1);
        } else if (!strncmp(q, "!--", 3)) {
            char *e = strstr(q + 3, "--");
            // The first "--" must be the end: "<!-- a -- b -->" is refused.
            if (!e || !IsGt(p, e + 2)) {
                FAIL(p, q - 1, "unclosed <!--");
                return;
            }
            q = e + 2;
        } else if (!strncmp(q, "![CDATA[", 8)) {
            char *e = strstr(q + 8, "]]");
            // Advancing by one character finds the end of "]]]>" too, where the first "]]" is
            // followed by another ']'.
            while (e && !IsGt(p, e + 2))
                e = strstr(e + 1, "]]");
            if (!e) {
                FAIL(p, q - 1, "unclosed <![CDATA[");
                return;
            }
            Mark(p, e);
            *e = '\0';
            // CDATA outside the root is passed over. If Decode runs out of memory it sets oom, and
            // the test below ends the parse.
            if (Top(p)) {
                bool heap;
                size_t n;
                char *t = Decode(p, q + 8, 'c', &heap, &n);
                if (t)
                    AppendText(p, t, n, heap);
            }
            q = e + 2;
        } else if (!strncmp(q, "!DOCTYPE", 8)) {
            q = Doctype(p, q + 8);
        } else if (*q == '?') {
            char *e = strchr(q + 1, '?');
            while (e && !IsGt(p, e + 1))
                e = strchr(e + 1, '?');
            if (!e) {
                FAIL(p, q - 1, "unclosed <?");
                return;
            }
            RecordPi(p, q + 1, e);
            q = e + 1;
        } else {
            FAIL(p, q - 1, "unexpected <");
            return;
        }
        if (!q || Failed(p))
            return;
        // At p.end the closing '>' was the last byte of the text and nothing is left. Otherwise it
        // is overwritten, which terminates a name that reached up to it.
        if (q >= p.end)
            break;
        *q++ = '\0';
        char *text = q;
        q = strchr(q, '<');
        if (!q)
            break;
        // The '<' is overwritten to end the text for Decode; the loop steps past it without
        // reading it again. Counting comes first because Decode may change line ends.
        if (q > text && Top(p)) {
            Mark(p, q);
            *q = '\0';
            bool heap;
            size_t n;
            char *t = Decode(p, text, '&', &heap, &n);
            if (!t)
                return;
            AppendText(p, t, n, heap);
            if (Failed(p))
                return;
        }
    }
    // Reached when the text is used up without an error. An opened root that is not closed means
    // the stack still holds an element, so back() is valid.
    if (!p.rootOpened)
        FAIL(p, p.end, "root tag missing");
    else if (!p.rootClosed)
        FAIL(p, p.end, "unclosed tag <%s>", p.stack.back().node->name);
}

// UTF-16 (either byte order, by the mark) to a heap UTF-8 copy. Unpaired
// surrogates become U+FFFD; an odd trailing byte is ignored.
char *FromUtf16(const char *s, size_t len, size_t *outLen)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    const bool be = u[0] == 0xFE;
    // Each two-byte unit yields at most three bytes, and a surrogate pair four for two units, so
    // the block also has room for the terminator.
    char *out = static_cast<char *>(malloc(len / 2 * 3 + 4));
    if (!out)
        return nullptr;
    size_t n = 0;
    auto unit = [&](size_t i) -> uint32_t {
        return be ? (uint32_t{u[i]} << 8 | u[i + 1]) : (uint32_t{u[i + 1]} << 8 | u[i]);
    };
    // Starts behind the byte order mark and requires both bytes of a unit.
    for (size_t i = 2; i + 1 < len; i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = i + 3 < len ? unit(i + 2) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600. The extra step of i
                // consumes the low half. After a lone high half the next unit is read on its own.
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
    // If shrinking fails, the larger block is still valid and is used.
    char *trimmed = static_cast<char *>(realloc(out, n + 1));
    if (trimmed)
        out = trimmed;
    out[n] = '\0';
    *outLen = n;
    return out;
}

} // namespace

// Parses s in place, so it must be writable and stay allocated as long as the document, whose
// names and texts point into it. A syntax error still returns a document, with the message in
// error; NULL means memory ran out, and s then remains the caller's.
extern "C" ezxml_t ezxml_parse_str(char *s, size_t len)
{
    ezxml_doc *doc = NewDoc(nullptr);
    if (!doc)
        return nullptr;
    doc->source = s;
    // 0xFE or 0xFF cannot occur in UTF-8, so such a first byte announces UTF-16. The parse then
    // works on the copy and leaves s unchanged.
    if (len && s && (static_cast<unsigned char>(s[0]) == 0xFE || static_cast<unsigned char>(s[0]) == 0xFF)) {
        doc->utf8_copy = FromUtf16(s, len, &len);
        if (!doc->utf8_copy) {
            ezxml_free(&doc->root);
            return nullptr;
        }
        s = doc->utf8_copy;
    }
    // An empty text has no last byte to replace by the terminator, so it must not reach the
    // parser.
    if (!len || !s) {
        snprintf(doc->error, EZXML_ERRSIZE, "[error near line 1]: root tag missing");
        return &doc->root;
    }
    doc->text_start = s;
    doc->text_end = s + len;

    bool oom;
    // The vectors, strings and index throw when memory runs out. The exception is caught here
    // because the function is called through a C interface.
    try {
        Parser p{};
        p.doc = doc;
        p.end = s + len - 1;
        p.last = *p.end;
        *p.end = '\0';
        p.linePos = s;
        p.budget = kExpansionFloor + (len > SIZE_MAX / kExpansionFactor ? SIZE_MAX / 2 : len * kExpansionFactor);
        ParseText(p, s);
        oom = p.oom;
    } catch (const std::bad_alloc &) {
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
    // On NULL the buffer was not released with the document, so it is freed here. Ownership passes
    // only after success, marked by a source_len of -1.
    ezxml_t xml = ezxml_parse_str(buf, len);
    if (!xml) {
        free(buf);
        return nullptr;
    }
    reinterpret_cast<ezxml_doc *>(xml)->source = buf;
    reinterpret_cast<ezxml_doc *>(xml)->source_len = -1;
    return xml;
}

// Reads the rest of fd into a heap buffer; NULL when memory runs out.
static char *ReadAll(int fd, size_t hint, size_t *len)
{
    // Room beyond the hint lets a file of the expected size be read, and its end noticed, without
    // growing the buffer.
    size_t cap = hint + 1024, n = 0;
    char *buf = static_cast<char *>(malloc(cap));
    while (buf) {
        if (n == cap) {
            char *g = static_cast<char *>(realloc(buf, cap * 2));
            if (!g)
                break;
            buf = g;
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        // A read interrupted by a signal is repeated.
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
    // The descriptor stays open and belongs to the caller.
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) < 0)
        return nullptr;
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    const long page = sysconf(_SC_PAGESIZE);
    // Rounded up to whole pages: 5000 bytes with pages of 4096 become 8192. The INT32_MAX limit
    // below exists because source_len, which keeps this length, has 32 bits.
    const size_t mapped = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    if (size && mapped <= INT32_MAX) {
        // A private mapping lets the parser write into the text without changing the file, even
        // when the descriptor is read-only.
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
    // For pipes, empty or very large files and failed mappings. This reads from the descriptor's
    // current position, while the mapping starts at the beginning of the file.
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
    // A mapping stays valid after its descriptor is closed, so the document is unaffected.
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
        // Keeps room for a full read of 1024 bytes. After the first full read the 1024 bytes are
        // used up and the buffer doubles to 2048. A shorter read ends the input.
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
