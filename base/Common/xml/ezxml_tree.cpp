// Navigation, building, serialisation and freeing of the XML DOM.
#include "ezxml_internal.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <vector>

namespace ezxml_detail {

// Searches, edits, writes out and frees a tree of elements whose siblings hang on three lists at
// once: next_in_order by offset, next_same for children sharing a name, and next_name from the
// first child of one name to the first of the next. Lookups follow the last two, so insert and cut
// must leave the three lists agreeing. Strings are kept by pointer, and flag bits or marks per
// attribute tell which of them the tree has to free. The editing functions call Touch before they
// change the tree, because ezxml_free takes a separate path for a document still held as parsed.
char kEmptyText[] = "";
char kMarkCdata[] = " ";
char kMarkOther[] = "*";

namespace {
// Entity names carry their semicolon. The replacements are character references rather than bare
// characters, so an expanded "lt;" is not taken for the start of a tag. These arrays are static,
// which is why FreeDocParts skips the first kPredefinedEntries slots.
char kLt[] = "lt;", kLtRep[] = "&#60;";
char kGt[] = "gt;", kGtRep[] = "&#62;";
char kQuot[] = "quot;", kQuotRep[] = "&#34;";
char kApos[] = "apos;", kAposRep[] = "&#39;";
char kAmp[] = "amp;", kAmpRep[] = "&#38;";
} // namespace

// Builds an empty document whose root keeps rootName by pointer. The entity table is a flat list
// of name and replacement pairs closed by a null, so it needs one slot more than
// kPredefinedEntries.
ezxml_doc *NewDoc(char *rootName)
{
    ezxml_doc *doc = &static_cast<DocRecord *>(calloc(1, sizeof(DocRecord)))->doc;
    char **ents = static_cast<char **>(malloc((kPredefinedEntries + 1) * sizeof(char *)));
    if (!doc || !ents) {
        free(doc);
        free(ents);
        return nullptr;
    }
    char *predefined[kPredefinedEntries] = {kLt, kLtRep, kGt, kGtRep, kQuot, kQuotRep, kApos, kAposRep, kAmp, kAmpRep};
    memcpy(ents, predefined, sizeof predefined);
    ents[kPredefinedEntries] = nullptr;
    doc->root.name = rootName;
    doc->root.attrs = EZXML_NIL;
    doc->root.text = kEmptyText;
    // The root is the innermost open element until something is nested in it.
    doc->current = &doc->root;
    doc->entities = ents;
    doc->default_attrs = reinterpret_cast<char ***>(EZXML_NIL);
    doc->pis = reinterpret_cast<char ***>(EZXML_NIL);
    return doc;
}

// Adds a block at the head of the list and points the allocator at it; what was left of the
// previous block is no longer handed out. A block is aligned to its own size, so masking an
// address inside it yields its header.
bool Arena::Grow()
{
    auto *b = static_cast<ArenaHeader *>(aligned_alloc(kArenaBlock, kArenaBlock));
    if (!b)
        return false;
    // The count starts at one for the arena itself, so the block outlives its pieces until
    // ReleaseBlocks drops that hold.
    b->live = 1;
    b->next = blocks_;
    blocks_ = b;
    // Rounds the header size up to a multiple of 8, so 12 would become 16 and the first piece
    // starts aligned.
    pos_ = reinterpret_cast<char *>(b) + ((sizeof(ArenaHeader) + 7) & ~size_t{7});
    end_ = reinterpret_cast<char *>(b) + kArenaBlock;
    return true;
}

// Gives up the arena's hold on each block. A block with pieces still in use stays allocated with
// its count above zero, so next has to be read before the count drops.
void ReleaseBlocks(ArenaHeader *blocks)
{
    while (blocks) {
        ArenaHeader *next = blocks->next;
        if (--blocks->live == 0)
            free(blocks);
        blocks = next;
    }
}

// The list is name, value, name, value, null, then a pointer to a string with one ownership byte
// per pair. With two pairs the null is at 4 and the marks at 5. The marks of an arena list are not
// freed separately.
void FreeAttrs(char **attrs, bool inArena)
{
    // EZXML_NIL is shared and has no marks slot after its null, so it must be caught before
    // attrs[i + 1] is read.
    if (!attrs || attrs == EZXML_NIL)
        return;
    size_t i = 0;
    while (attrs[i])
        i += 2;
    const char *own = attrs[i + 1];
    for (size_t k = 0; k < i; k += 2) {
        if (own[k / 2] & EZXML_OWN_NAME)
            free(attrs[k]);
        if (own[k / 2] & EZXML_OWN_TEXT)
            free(attrs[k + 1]);
    }
    if (inArena) {
        ArenaFree(attrs);
        return;
    }
    free(attrs[i + 1]);
    free(attrs);
}

// Rebuilds the next_name list from next_in_order. Children a, b, a, c give a, b, c through their
// first elements, and the second a keeps a null next_name. The cost grows with children times
// distinct names.
void RelinkNames(ezxml_t parent)
{
    std::vector<ezxml_t> firsts;
    for (ezxml_t c = parent->first_child; c; c = c->next_in_order) {
        c->next_name = nullptr;
        bool seen = false;
        for (ezxml_t f : firsts)
            if (SameName(f->name, c->name)) {
                seen = true;
                break;
            }
        if (!seen) {
            if (!firsts.empty())
                firsts.back()->next_name = c;
            firsts.push_back(c);
        }
    }
}

} // namespace ezxml_detail

using namespace ezxml_detail;

extern "C" {

// Stands for an empty attribute list and, through casts, for an empty list of lists. It is
// recognised by address, must not be freed, and has nothing behind its single null.
char *EZXML_NIL[] = {nullptr};

// Follows next_name only, so the result is the first child of that name; its namesakes are reached
// through next_same.
ezxml_t ezxml_child(ezxml_t xml, const char *name)
{
    if (!xml || !name)
        return nullptr;
    for (ezxml_t c = xml->first_child; c; c = c->next_name)
        if (c->name && !strcmp(c->name, name))
            return c;
    return nullptr;
}

// Counts along next_same from xml itself: 0 or a negative idx returns xml, and an idx past the
// last namesake returns null.
ezxml_t ezxml_idx(ezxml_t xml, int idx)
{
    for (; xml && idx > 0; idx--)
        xml = xml->next_same;
    return xml;
}

// Reads name and int index pairs until a null or empty name, or a negative index, which returns
// the first child of the name just read. A failed lookup does not stop the loop; null passes
// through the remaining steps, so the argument list must be terminated in either case.
ezxml_t ezxml_vget(ezxml_t xml, va_list ap)
{
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (!name || !*name)
            return xml;
        int idx = va_arg(ap, int);
        xml = ezxml_child(xml, name);
        if (idx < 0)
            return xml;
        xml = ezxml_idx(xml, idx);
    }
}

ezxml_t ezxml_get(ezxml_t xml, ...)
{
    va_list ap;
    va_start(ap, xml);
    ezxml_t r = ezxml_vget(xml, ap);
    va_end(ap);
    return r;
}

static const char *OwnAttr(ezxml_t xml, const char *attr)
{
    for (size_t i = 0; xml->attrs[i]; i += 2)
        if (!strcmp(xml->attrs[i], attr))
            return xml->attrs[i + 1];
    return nullptr;
}

// The declared defaults of elements named name: attr, value, mark triples.
static char **Defaults(ezxml_doc *doc, const char *name)
{
    if (!name)
        return nullptr;
    // Slot 0 of a record is the element name, so the triples start one slot further on.
    for (char ***l = doc->default_attrs; *l; l++)
        if (!strcmp((*l)[0], name))
            return *l + 1;
    return nullptr;
}

// An attribute set on the element wins over a declared default. A declaration without a default
// value has null in its value slot and so reads like a missing attribute.
const char *ezxml_attr(ezxml_t xml, const char *attr)
{
    if (!xml || !attr)
        return nullptr;
    const char *v = OwnAttr(xml, attr);
    if (v)
        return v;
    char **d = Defaults(DocOf(xml), xml->name);
    for (; d && *d; d += 3)
        if (!strcmp(d[0], attr))
            return d[1];
    return nullptr;
}

// Returns the instructions stored behind the target name, ending in null. A miss gives the empty
// list rather than null, so callers can loop without a check.
const char **ezxml_pi(ezxml_t xml, const char *target)
{
    if (!xml || !target)
        return const_cast<const char **>(EZXML_NIL);
    ezxml_doc *doc = DocOf(xml);
    for (char ***l = doc->pis; *l; l++)
        if (!strcmp((*l)[0], target))
            return const_cast<const char **>(*l + 1);
    return const_cast<const char **>(EZXML_NIL);
}

const char *ezxml_error(ezxml_t xml)
{
    return xml ? DocOf(xml)->error : "";
}

static void FreeDocParts(ezxml_doc *doc)
{
    // Strings inside the parsed text belong to that buffer, and only those outside it were
    // allocated singly. In a document made by NewDoc both bounds are null, so any non-null string
    // counts as outside.
    auto outside = [doc](const char *s) { return s && (s < doc->text_start || s >= doc->text_end); };
    for (size_t i = kPredefinedEntries; doc->entities[i]; i += 2)
        if (outside(doc->entities[i + 1]))
            free(doc->entities[i + 1]);
    free(doc->entities);
    if (doc->default_attrs != reinterpret_cast<char ***>(EZXML_NIL)) {
        for (char ***l = doc->default_attrs; *l; l++) {
            for (char **a = *l + 1; *a; a += 3)
                if (outside(a[1]))
                    free(a[1]);
            free(*l);
        }
        free(doc->default_attrs);
    }
    if (doc->pis != reinterpret_cast<char ***>(EZXML_NIL)) {
        for (char ***l = doc->pis; *l; l++) {
            // The string of position marks sits one slot after the null, so the null has to be
            // found first.
            size_t k = 1;
            while ((*l)[k])
                k++;
            free((*l)[k + 1]);
            free(*l);
        }
        free(doc->pis);
    }
    // The sign of source_len tells how the source was obtained: negative for a heap buffer,
    // positive for a mapping of that many bytes, zero for nothing to release here.
    if (doc->source_len < 0)
        free(doc->source);
    else if (doc->source_len > 0)
        munmap(doc->source, static_cast<size_t>(doc->source_len));
    free(doc->utf8_copy);
}

// The element goes last because its flags decide how its name and its own memory are released.
static void FreeOne(ezxml_t e)
{
    FreeAttrs(e->attrs, e->flags & kArenaAttrs);
    FreeText(e);
    if (e->flags & EZXML_OWN_NAME)
        free(e->name);
    if (e->flags & kArenaNode)
        ArenaFree(e);
    else
        free(e);
}

// Frees an element with its subtree, and for a root the document's tables too. An element still
// linked to its parent is cut first, so the parent keeps no pointer to it.
void ezxml_free(ezxml_t xml)
{
    if (!xml)
        return;
    // A null parent is what marks a root, whose address is also that of its DocRecord. The cast is
    // valid for roots only.
    if (!xml->parent && reinterpret_cast<DocRecord *>(xml)->asParsed) {
        // as parsed: the tree's pieces are listed
        DocRecord *r = reinterpret_cast<DocRecord *>(xml);
        FreeDocParts(&r->doc);
        for (size_t i = 0; i < r->heapCount; i++)
            free(r->heap[i]);
        free(r->heap);
        for (ArenaHeader *b = r->blocks; b;) {
            ArenaHeader *next = b->next;
            free(b);
            b = next;
        }
        free(r);
        return;
    }
    if (xml->parent && !(xml->flags & kDetached))
        ezxml_cut(xml);
    // Depth first without a stack: an element is freed once its children
    // are (its first_child cleared on the way down), then the walk goes on
    // with its next sibling or back up to its parent.
    ezxml_t e = xml->first_child;
    // For xml with children a and b, where a holds x and y, the order is x, y, a, b. After y the
    // walk climbs to a, whose first_child is already null, so a is freed as a leaf. Reaching xml
    // ends the loop.
    while (e && e != xml) {
        if (e->first_child) {
            ezxml_t c = e->first_child;
            e->first_child = nullptr;
            e = c;
            continue;
        }
        // Must be read before FreeOne releases e.
        ezxml_t next = e->next_in_order ? e->next_in_order : e->parent;
        FreeOne(e);
        e = next;
    }
    // The tables hang on the root's own memory, so they go before FreeOne releases it.
    if (!xml->parent)
        FreeDocParts(reinterpret_cast<ezxml_doc *>(xml));
    FreeOne(xml);
}

// The name is not copied, so the caller's string must outlive the root unless EZXML_OWN_NAME is
// set to hand it over.
ezxml_t ezxml_new(const char *name)
{
    ezxml_doc *doc = NewDoc(const_cast<char *>(name));
    return doc ? &doc->root : nullptr;
}

// Links xml under dest at text offset off. The element should be out of any child list, since its
// sibling links are cleared here without unlinking it from an old parent. If either argument is
// null, xml comes back unchanged.
ezxml_t ezxml_insert(ezxml_t xml, ezxml_t dest, size_t off)
{
    if (!xml || !dest)
        return xml;
    Touch(dest);
    xml->next_in_order = xml->next_same = xml->next_name = nullptr;
    xml->flags &= static_cast<uint16_t>(~kDetached);
    xml->offset = off > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(off);
    xml->parent = dest;

    ezxml_t *link = &dest->first_child;
    // Passing equal offsets keeps insertion order: with offsets 0, 5, 5, 9, a new 5 lands after
    // the second 5.
    while (*link && (*link)->offset <= xml->offset)
        link = &(*link)->next_in_order;
    xml->next_in_order = *link;
    *link = xml;

    // Finds the nearest namesake ahead of xml. If there is one, xml is spliced in behind it;
    // otherwise xml becomes the first of its name and must point at the next namesake further on.
    ezxml_t before = nullptr;
    for (ezxml_t c = dest->first_child; c != xml; c = c->next_in_order)
        if (SameName(c->name, xml->name))
            before = c;
    if (before) {
        xml->next_same = before->next_same;
        before->next_same = xml;
    } else {
        ezxml_t after = xml->next_in_order;
        while (after && !SameName(after->name, xml->name))
            after = after->next_in_order;
        xml->next_same = after;
    }
    // A new first of its name replaces the former one on the next_name list, so that list is
    // rebuilt.
    RelinkNames(dest);
    return xml;
}

// The name is kept by pointer, while attributes and text start as shared constants that must not
// be freed.
ezxml_t ezxml_add_child(ezxml_t xml, const char *name, size_t off)
{
    if (!xml)
        return nullptr;
    ezxml_t child = static_cast<ezxml_t>(calloc(1, sizeof(ezxml_node)));
    if (!child)
        return nullptr;
    child->name = const_cast<char *>(name);
    child->attrs = EZXML_NIL;
    child->text = kEmptyText;
    return ezxml_insert(child, xml, off);
}

// Unlinks xml together with its subtree and returns it for reuse or freeing. On a root this only
// clears the sibling links.
ezxml_t ezxml_cut(ezxml_t xml)
{
    if (!xml)
        return nullptr;
    ezxml_t parent = xml->parent;
    if (parent) {
        Touch(xml);
        ezxml_t *link = &parent->first_child;
        while (*link && *link != xml)
            link = &(*link)->next_in_order;
        // The element may already be off the list from an earlier cut, and then there is nothing
        // to relink.
        if (*link) {
            *link = xml->next_in_order;
            for (ezxml_t c = parent->first_child; c; c = c->next_in_order)
                if (c->next_same == xml) {
                    c->next_same = xml->next_same;
                    break;
                }
            RelinkNames(parent);
        }
        // The parent pointer stays set, so the flag is what tells a cut element from a linked one.
        // With a null parent, ezxml_free would take the element for a root and free document
        // tables it does not have.
        xml->flags |= kDetached;
    }
    xml->next_in_order = xml->next_same = xml->next_name = nullptr;
    return xml;
}

// Keeps txt by pointer; null selects the shared empty string, so text stays readable.
ezxml_t ezxml_set_txt(ezxml_t xml, const char *txt)
{
    if (!xml)
        return nullptr;
    Touch(xml);
    FreeText(xml);
    xml->text = const_cast<char *>(txt ? txt : kEmptyText);
    return xml;
}

// Moves the arena attribute list of xml (n entries before its NULL) to two
// heap allocations, as the editing functions keep them. False when memory
// runs out (nothing changed).
static bool AttrsToHeap(ezxml_t xml, size_t n)
{
    char **old = xml->attrs;
    // For n = 4 this makes 6 slots, two pairs, the null and the marks pointer, plus 3 mark bytes
    // counting the terminator.
    char **list = static_cast<char **>(malloc((n + 2) * sizeof(char *)));
    char *own = static_cast<char *>(malloc(n / 2 + 1));
    if (!list || !own) {
        free(list);
        free(own);
        return false;
    }
    memcpy(list, old, (n + 1) * sizeof(char *));
    memcpy(own, old[n + 1], n / 2 + 1);
    list[n + 1] = own;
    xml->attrs = list;
    xml->flags &= static_cast<uint16_t>(~kArenaAttrs);
    // Both copies are made from the old list, so it is given back only now.
    ArenaFree(old);
    return true;
}

// Adds, replaces or, with a null value, removes an attribute. The index l ends on the matching
// name or on the closing null, and that decides between changing and adding.
ezxml_t ezxml_set_attr(ezxml_t xml, const char *name, const char *value)
{
    if (!xml)
        return nullptr;
    Touch(xml);
    // EZXML_OWN_ATTR holds for one call only: it says that name and value are heap strings handed
    // over to the element. It is cleared at once so that the next call does not inherit it.
    const bool own = xml->flags & EZXML_OWN_ATTR;
    xml->flags &= ~EZXML_OWN_ATTR;
    if (!name) {
        if (own)
            free(const_cast<char *>(value));
        return xml;
    }
    size_t l = 0;
    while (xml->attrs[l] && strcmp(xml->attrs[l], name))
        l += 2;
    if (!xml->attrs[l]) {
        if (!value) {
            if (own)
                free(const_cast<char *>(name));
            return xml;
        }
        char **attrs;
        char *ownStr;
        if (xml->attrs == EZXML_NIL) {
            attrs = static_cast<char **>(malloc(4 * sizeof(char *)));
            ownStr = static_cast<char *>(malloc(2));
            if (!attrs || !ownStr) {
                free(attrs);
                free(ownStr);
                return xml;
            }
            ownStr[0] = '\0';
        } else {
            // An arena list cannot be passed to realloc, so it moves to the heap before growing.
            if ((xml->flags & kArenaAttrs) && !AttrsToHeap(xml, l))
                return xml;
            ownStr = xml->attrs[l + 1];
            // With one attribute l is 2, so the list grows to 6 slots and the marks to 3 bytes.
            // The old marks pointer is fetched first because the new value slot overwrites it.
            attrs = static_cast<char **>(realloc(xml->attrs, (l + 4) * sizeof(char *)));
            if (!attrs)
                return xml;
            // Stored at once, since realloc may have moved the list and the early return below
            // would otherwise leave a stale pointer.
            xml->attrs = attrs;
            char *grown = static_cast<char *>(realloc(ownStr, l / 2 + 2));
            if (!grown) {
                attrs[l + 1] = ownStr;
                return xml;
            }
            ownStr = grown;
        }
        xml->attrs = attrs;
        attrs[l] = const_cast<char *>(name);
        attrs[l + 1] = nullptr;
        attrs[l + 2] = nullptr;
        attrs[l + 3] = ownStr;
        ownStr[l / 2] = own ? static_cast<char>(EZXML_OWN_NAME) : ' ';
        ownStr[l / 2 + 1] = '\0';
    } else if (own) {
        // The list keeps the name it already has, so the duplicate handed over is released.
        free(const_cast<char *>(name));
    }

    // The marks lie behind the closing null, so the rest of the list is walked to find them.
    size_t n = l;
    while (xml->attrs[n])
        n += 2;
    char *ownStr = xml->attrs[n + 1];
    // The mark still describes the old value here, so that value is released before the mark is
    // updated for the new one.
    if (ownStr[l / 2] & EZXML_OWN_TEXT)
        free(xml->attrs[l + 1]);
    if (own)
        ownStr[l / 2] |= EZXML_OWN_TEXT;
    else
        ownStr[l / 2] &= ~EZXML_OWN_TEXT;

    if (value) {
        xml->attrs[l + 1] = const_cast<char *>(value);
        return xml;
    }
    if (ownStr[l / 2] & EZXML_OWN_NAME)
        free(xml->attrs[l]);
    // Closes the gap and carries the null and the marks pointer along. Removing the first of two
    // pairs (l = 0, n = 4) moves slots 2 to 5 down to 0 to 3, and the marks shift by one byte with
    // their terminator.
    memmove(xml->attrs + l, xml->attrs + l + 2, (n - l) * sizeof(char *));
    memmove(ownStr + l / 2, ownStr + l / 2 + 1, n / 2 - l / 2);
    // The removed pair was the only one, so the element returns to EZXML_NIL, which the adding
    // branch and FreeAttrs recognise.
    if (n == 2) {
        if (xml->flags & kArenaAttrs) {
            ArenaFree(xml->attrs);
        } else {
            free(ownStr);
            free(xml->attrs);
        }
        xml->attrs = EZXML_NIL;
        xml->flags &= static_cast<uint16_t>(~kArenaAttrs);
    }
    return xml;
}

// Bits are only added, never cleared.
ezxml_t ezxml_set_flag(ezxml_t xml, short flag)
{
    if (xml) {
        Touch(xml);
        xml->flags |= static_cast<uint16_t>(flag);
    }
    return xml;
}

} // extern "C"

namespace {

// Growing heap output of ezxml_toxml.
struct Out {
    char *s = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool oom = false;

    // Makes room for n more bytes plus one for the final terminator. Once an allocation fails, oom
    // stays set and later writes do nothing, so callers check it once at the end.
    bool Reserve(size_t n)
    {
        if (oom)
            return false;
        if (len + n + 1 <= cap)
            return true;
        // Adding the old capacity at least doubles the buffer, rounded up to 1024. With len 2000,
        // n 100 and cap 2048 the new size is 5120.
        size_t ncap = (len + n + 1 + cap + 1023) / 1024 * 1024;
        char *g = static_cast<char *>(realloc(s, ncap));
        if (!g) {
            oom = true;
            return false;
        }
        s = g;
        cap = ncap;
        return true;
    }
    void Put(const char *b, size_t n)
    {
        if (!Reserve(n))
            return;
        memcpy(s + len, b, n);
        len += n;
    }
    void Put(const char *b) { Put(b, strlen(b)); }

    // Escapes b[0..n) as text, or (attr) as a double-quoted attribute value.
    void Escaped(const char *b, size_t n, bool attr)
    {
        // A parser turns raw newlines and tabs in attribute values into spaces, and a raw carriage
        // return into a newline, so these are written as references to survive a round trip.
        const char *specials = attr ? "&<>\r\"\n\t" : "&<>\r";
        size_t i = 0;
        while (i < n) {
            size_t run = 0;
            // strchr also matches the terminator of specials, so without the zero test a null byte
            // would end the run and be dropped by the switch.
            while (i + run < n && (!b[i + run] || !strchr(specials, b[i + run])))
                run++;
            Put(b + i, run);
            i += run;
            if (i >= n)
                break;
            switch (b[i++]) {
            case '&': Put("&amp;"); break;
            case '<': Put("&lt;"); break;
            case '>': Put("&gt;"); break;
            case '\r': Put("&#xD;"); break;
            case '"': Put("&quot;"); break;
            case '\n': Put("&#xA;"); break;
            case '\t': Put("&#x9;"); break;
            }
        }
    }
    void Attr(const char *name, const char *value)
    {
        Put(" ");
        Put(name);
        Put("=\"");
        Escaped(value, strlen(value), true);
        Put("\"");
    }
};

void WriteOpen(Out &out, ezxml_t e, ezxml_doc *doc)
{
    out.Put("<");
    out.Put(e->name);
    // OwnAttr finds the first entry of a name, so comparing value pointers leaves out later
    // duplicates, which would make the tag malformed.
    for (size_t i = 0; e->attrs[i]; i += 2)
        if (OwnAttr(e, e->attrs[i]) == e->attrs[i + 1])
            out.Attr(e->attrs[i], e->attrs[i + 1]);
    // Declared defaults are written out too, because the output carries no declarations to supply
    // them.
    for (char **d = Defaults(doc, e->name); d && *d; d += 3)
        if (d[1] && !OwnAttr(e, d[0]))
            out.Attr(d[0], d[1]);
    out.Put(">");
}

void WriteClose(Out &out, ezxml_t e)
{
    out.Put("</");
    out.Put(e->name);
    out.Put(">");
}

// Writes e and its subtree, children between the pieces of their parent's
// text at their offsets (clamped to the text).
void WriteTree(Out &out, ezxml_t top, ezxml_doc *doc)
{
    // One open element: next is the child to write next, done the number of text bytes already
    // written, and len the text length, measured once.
    struct Level {
        ezxml_t e;
        ezxml_t next;
        size_t done;
        size_t len;
    };
    std::vector<Level> stack;
    // A leaf is finished on the spot. An element with children is pushed instead, so depth uses
    // heap memory rather than the call stack.
    auto enter = [&](ezxml_t e) {
        WriteOpen(out, e, doc);
        if (!e->first_child) {
            out.Escaped(e->text, strlen(e->text), false);
            WriteClose(out, e);
            return;
        }
        stack.push_back({e, e->first_child, 0, strlen(e->text)});
    };
    enter(top);
    while (!stack.empty() && !out.oom) {
        Level &l = stack.back();
        if (!l.next) {
            out.Escaped(l.e->text + l.done, l.len - l.done, false);
            WriteClose(out, l.e);
            stack.pop_back();
            continue;
        }
        ezxml_t c = l.next;
        // Everything in l is updated before enter(c), whose push may move the stack and leave l
        // dangling.
        l.next = c->next_in_order;
        size_t off = c->offset < l.len ? c->offset : l.len;
        // Text "abcd" with a child at offset 2 gives "ab", the child, then "cd". Children sharing
        // an offset write no text between them.
        if (off > l.done) {
            out.Escaped(l.e->text + l.done, off - l.done, false);
            l.done = off;
        }
        enter(c);
    }
}

// The marks string has one character per instruction, so the instruction in slot i has its mark at
// i - 1. Instructions before the root end in a newline and those after it start with one.
void WritePis(Out &out, ezxml_doc *doc, char where)
{
    for (char ***l = doc->pis; *l; l++) {
        char **list = *l;
        size_t k = 1;
        while (list[k])
            k++;
        const char *pos = list[k + 1];
        for (size_t i = 1; i < k; i++) {
            if (pos[i - 1] != where)
                continue;
            if (where == '>')
                out.Put("\n");
            out.Put("<?");
            out.Put(list[0]);
            if (*list[i])
                out.Put(" ");
            out.Put(list[i]);
            out.Put("?>");
            if (where == '<')
                out.Put("\n");
        }
    }
}

} // namespace

// Returns a heap string for the caller to free, or null when memory runs out. A null or nameless
// element gives an empty string, which is why the buffer is reserved first. Processing
// instructions are written only with a root.
extern "C" char *ezxml_toxml(ezxml_t xml)
{
    Out out;
    if (!out.Reserve(1024))
        return nullptr;
    if (xml && xml->name) {
        ezxml_doc *doc = DocOf(xml);
        if (!xml->parent)
            WritePis(out, doc, '<');
        WriteTree(out, xml, doc);
        if (!xml->parent)
            WritePis(out, doc, '>');
    }
    if (out.oom) {
        free(out.s);
        return nullptr;
    }
    out.s[out.len] = '\0';
    char *trimmed = static_cast<char *>(realloc(out.s, out.len + 1));
    // If shrinking fails, the larger block is still valid and is returned instead.
    return trimmed ? trimmed : out.s;
}

// Puts children on lines of their own, two spaces per level, by replacing the blank text of their
// parents. Text with other characters is left alone, though the elements inside it are still
// visited.
extern "C" ezxml_t ezxml_pretty(ezxml_t xml)
{
    if (!xml)
        return nullptr;
    Touch(xml);
    std::vector<std::pair<ezxml_t, size_t>> todo{{xml, 0}};
    while (!todo.empty()) {
        auto [e, depth] = todo.back();
        todo.pop_back();
        if (!e->first_child)
            continue;
        bool blank = true;
        for (const char *t = e->text; *t && blank; t++)
            blank = IsSpace(*t);
        size_t children = 0;
        for (ezxml_t c = e->first_child; c; c = c->next_in_order) {
            children++;
            todo.push_back({c, depth + 1});
        }
        if (!blank)
            continue;
        // A child line takes a newline and 2 * (depth + 1) spaces, the closing one a newline, 2 *
        // depth spaces and the terminator. Two children at depth 0 need 2 * 3 + 2 = 8 bytes, with
        // offsets 3 and 6.
        const size_t size = children * (2 * depth + 3) + 2 * depth + 2;
        char *text = static_cast<char *>(malloc(size));
        if (!text)
            continue;
        size_t n = 0;
        auto indent = [&](size_t level) {
            text[n++] = '\n';
            memset(text + n, ' ', 2 * level);
            n += 2 * level;
        };
        for (ezxml_t c = e->first_child; c; c = c->next_in_order) {
            indent(depth + 1);
            c->offset = static_cast<uint32_t>(n);
        }
        indent(depth);
        text[n] = '\0';
        // The old text goes only after the new one is complete, so a failed allocation leaves the
        // element as it was.
        FreeText(e);
        e->text = text;
        e->flags |= EZXML_OWN_TEXT;
    }
    return xml;
}
