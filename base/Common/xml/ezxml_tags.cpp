// The markup loop of the parser: elements and their attributes, text,
// comments, CDATA sections and processing instructions; builds the element
// tree in place.
#include "ezxml_parser.h"

#include <stdlib.h>

namespace ezxml_detail {

namespace {

// White space that RecordPi skips on either side of the = after standalone.
const char kSpaces[] = " \t\n\v\f\r";

// Appends a decoded piece to the open element's text (the piece is taken
// over when heap); the text is joined when the element closes.
void AppendText(Parser &p, char *s, size_t n, bool heap)
{
    Frame *f = Top(p);
    // Empty pieces are dropped, so JoinText sees only pieces with bytes in them. A heap piece that
    // is not recorded has no other owner and is freed here.
    if (!f || !n) {
        if (heap)
            free(s);
        return;
    }
    p.pieces.emplace_back(Piece{s, n, heap});
    // The running length serves twice: OpenElement stores it as the offset of a new child, and
    // JoinText sizes the joined string with it.
    f->textLen += n;
}

// Gives the element of f its text: a single piece as it is, several joined
// into one owned string.
void JoinText(Parser &p, Frame &f)
{
    // The range runs to the end of p.pieces, so f must be the innermost open element. Pieces of a
    // child still open would otherwise be joined into its parent.
    const Piece *first = p.pieces.data() + f.firstPiece;
    const Piece *end = p.pieces.data() + p.pieces.size();
    ezxml_t e = f.node;
    if (end - first == 1) {
        e->text = first->s;
        if (first->heap) {
            e->flags |= EZXML_OWN_TEXT;
            p.heapInTree.push_back(first->s);
        }
    } else if (end - first > 1) {
        const size_t n = f.textLen;
        // For "ab", a child, then "cd", textLen is 4 and 5 bytes are requested. When the arena
        // gives none, malloc is tried, and only its failure sets oom.
        char *t = static_cast<char *>(p.arena.Alloc(n + 1));
        const bool inArena = t;
        if (!t && (t = static_cast<char *>(malloc(n + 1))))
            p.heapInTree.push_back(t);
        if (t) {
            char *w = t;
            for (const Piece *piece = first; piece < end; piece++) {
                memcpy(w, piece->s, piece->n);
                w += piece->n;
            }
            *w = '\0';
            e->text = t;
            e->flags |= EZXML_OWN_TEXT | (inArena ? kArenaText : 0);
        } else {
            p.oom = true;
        }
        // The bytes are copied by now, or memory ran out; either way the heap pieces are no longer
        // needed.
        for (const Piece *piece = first; piece < end; piece++)
            if (piece->heap)
                free(piece->s);
    }
    // Every piece is now freed or owned by the tree. Dropping the entries keeps ~Parser from
    // freeing them again and makes the parent's range the last one.
    p.pieces.resize(f.firstPiece);
}

// Closes the innermost open element.
void CloseFrame(Parser &p)
{
    // The text must be joined before the pop, which destroys the frame f refers to.
    Frame &f = p.stack.back();
    JoinText(p, f);
    p.chains.resize(f.firstChain);
    p.stack.pop_back();
    if (p.stack.empty()) {
        p.rootClosed = true;
        p.doc->current = nullptr;
    } else {
        p.doc->current = p.stack.back().node;
    }
}

// Number of distinct child names from which a failed lookup builds the hash index.
constexpr size_t kIndexedNames = 16;

// Finds the chain of elements called name under f, or returns NULL. Without an index it scans to
// the end of p.chains, so f must be the innermost open element. The pointer holds only until
// p.chains grows.
Chain *FindChain(Parser &p, Frame &f, const char *name)
{
    if (f.index) {
        auto it = f.index->find(name);
        return it == f.index->end() ? nullptr : &p.chains[it->second];
    }
    for (Chain *c = p.chains.data() + f.firstChain, *end = p.chains.data() + p.chains.size(); c < end; c++) {
        const char *head = c->head->name;
        if (head[0] == name[0] && !strcmp(head, name))
            return c;
    }
    // A miss with 16 names present indexes those 16; OpenElement then adds the 17th itself because
    // f.index is set. The index holds positions, not pointers, since p.chains may move when it
    // grows.
    if (p.chains.size() - f.firstChain >= kIndexedNames) {
        f.index = std::make_unique<std::unordered_map<std::string_view, size_t>>();
        for (size_t i = f.firstChain; i < p.chains.size(); i++)
            f.index->emplace(p.chains[i].head->name, i);
    }
    return nullptr;
}

// Drops the attributes of a tag that did not become an element. owners has one mark per name and
// value pair, so the value of pair i is attrs[2 * i + 1].
void FreeScratchAttrs(Parser &p)
{
    for (size_t i = 0; i < p.owners.size(); i++)
        if (p.owners[i] & EZXML_OWN_TEXT)
            free(p.attrs[2 * i + 1]);
    p.attrs.clear();
    p.owners.clear();
}

// Moves the collected attributes into e's list (EZXML_NIL when there are
// none): one arena piece holding the list and its ownership string, or for
// a long list two heap allocations. False when memory runs out.
bool TakeAttrs(Parser &p, ezxml_t e)
{
    e->attrs = EZXML_NIL;
    if (p.attrs.empty())
        return true;
    const size_t n = p.attrs.size();
    // Two more slots hold the closing NULL and the pointer to the ownership string. Two attributes
    // give n = 4, so 6 pointers, followed by 2 marks and a NUL.
    const size_t listBytes = (n + 2) * sizeof(char *);
    char **list;
    char *own;
    // The pointers come first in the block because they need alignment; the string after them does
    // not.
    if (char *block = static_cast<char *>(p.arena.Alloc(listBytes + p.owners.size() + 1))) {
        list = reinterpret_cast<char **>(block);
        own = block + listBytes;
        e->flags |= kArenaAttrs;
    } else {
        list = static_cast<char **>(malloc(listBytes));
        own = static_cast<char *>(malloc(p.owners.size() + 1));
        // One of the two may have succeeded, and free accepts NULL for the other.
        if (!list || !own) {
            free(list);
            free(own);
            FreeScratchAttrs(p);
            p.oom = true;
            return false;
        }
        p.heapInTree.push_back(list);
        p.heapInTree.push_back(own);
    }
    // Decoded values pass to the tree only once the list exists; until then FreeScratchAttrs is
    // what releases them.
    for (size_t i = 0; i < p.owners.size(); i++)
        if (p.owners[i] & EZXML_OWN_TEXT)
            p.heapInTree.push_back(p.attrs[2 * i + 1]);
    memcpy(list, p.attrs.data(), n * sizeof(char *));
    memcpy(own, p.owners.data(), p.owners.size());
    own[p.owners.size()] = '\0';
    list[n] = nullptr;
    list[n + 1] = own;
    e->attrs = list;
    p.attrs.clear();
    p.owners.clear();
    return true;
}

// Opens an element with the collected attributes; empty ones close at once.
void OpenElement(Parser &p, char *name, size_t nameLen, bool empty)
{
    ezxml_t e;
    if (!p.rootOpened) {
        e = &p.doc->root;
        if (!TakeAttrs(p, e))
            return;
        e->name = name;
        p.rootOpened = true;
    } else {
        // Some element is open here: the root has been opened, and OpenTag refuses a tag once it
        // is closed.
        Frame &f = p.stack.back();
        e = static_cast<ezxml_t>(p.arena.Alloc(sizeof(ezxml_node)));
        if (!e) {
            FreeScratchAttrs(p);
            p.oom = true;
            return;
        }
        *e = ezxml_node{};
        e->flags = kArenaNode;
        // Attributes are taken before the node is linked anywhere, so on failure it can go
        // straight back to the arena.
        if (!TakeAttrs(p, e)) {
            ArenaFree(e);
            return;
        }
        e->name = name;
        e->text = kEmptyText;
        // Position of the child within its parent's decoded text, capped at the largest 32-bit
        // value.
        e->offset = f.textLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f.textLen);
        e->parent = f.node;
        if (f.lastChild)
            f.lastChild->next_in_order = e;
        else
            f.node->first_child = e;
        f.lastChild = e;
        // Children a, b, a are linked three ways: next_in_order runs a, b, a; next_same joins the
        // two a elements; next_name leads from the first a to b.
        Chain *chain = FindChain(p, f, name);
        if (chain) {
            chain->tail->next_same = e;
            chain->tail = e;
        } else {
            if (f.lastFirst)
                f.lastFirst->next_name = e;
            f.lastFirst = e;
            p.chains.push_back({e, e});
            // Tested after FindChain, which may have just built the index without this name.
            if (f.index)
                f.index->emplace(e->name, p.chains.size() - 1);
        }
    }
    if (empty) {
        // An empty element gets no frame, so CloseFrame does not run for it and an empty root must
        // be marked closed here.
        if (e == &p.doc->root) {
            p.rootClosed = true;
            p.doc->current = nullptr;
        }
        return;
    }
    // Adding a frame may move the stack, so references to the parent's frame must not be used past
    // this point.
    p.stack.emplace_back();
    Frame &f = p.stack.back();
    f.node = e;
    f.nameLen = nameLen;
    f.firstPiece = p.pieces.size();
    f.firstChain = p.chains.size();
    p.doc->current = e;
}

// Terminates the white space from s on (counting its line feeds first);
// returns the byte after it.
char *CutSpaces(Parser &p, char *s)
{
    char *e = s;
    bool lf = false;
    while (IsSpace(*e))
        lf |= *e++ == '\n';
    // memset is about to erase these line feeds, and later line numbers would come out too low
    // without this count.
    if (lf)
        Mark(p, e);
    memset(s, 0, static_cast<size_t>(e - s));
    return e;
}

// A quoted attribute value; s is at the quote. Sets *value (and *heap for a
// decoder copy) and returns the byte after the closing quote, NULL on error.
char *AttrValue(Parser &p, char *s, const char *element, const char *attr, char **value, bool *heap)
{
    const char quote = *s;
    char *v = s + 1;
    // Once default_attrs is set, even a plain value goes through Decode, because the attribute's
    // declared type selects the mode.
    const bool declared = p.doc->default_attrs != reinterpret_cast<char ***>(EZXML_NIL);
    char *e = ScanTo<kEndValue>(v, p.end);
    // The scan stops at both kinds of quote; the other kind is ordinary content, as the apostrophe
    // in "it's".
    while (*e && *e != quote && (*e == '"' || *e == '\''))
        e = ScanTo<kEndValue>(e + 1, p.end);
    if (*e == quote && !declared) {
        // nothing to decode
        *e = '\0';
        *value = v;
        return e + 1;
    }
    // The scan stopped at a reference, line end, tab or the NUL, so the closing quote is searched
    // for from there. From the NUL, strchr finds none and the value is reported as unclosed.
    if (*e != quote)
        e = strchr(e, quote);
    if (!e) {
        FAIL(p, s, "missing %c", quote);
        return nullptr;
    }
    Mark(p, e);
    *e = '\0';
    size_t n;
    *value = Decode(p, v, declared ? AttrMode(p, element, attr) : ' ', heap, &n);
    // Decode may return a value and still have set an error; a heap copy is then not yet recorded
    // in owners and must be freed here.
    if (!*value || Failed(p)) {
        if (*heap)
            free(*value);
        return nullptr;
    }
    return e + 1;
}

// "<" name attributes ("/>" | ">"); s is at the name. Returns the position
// of the closing '>' (or the terminator), NULL on error.
char *OpenTag(Parser &p, char *s)
{
    if (p.rootClosed) {
        FAIL(p, s - 1, "markup outside of root element");
        return nullptr;
    }
    char *name = s;
    s = ScanTo<kEndName>(s, p.end);
    // The name is not terminated yet; the NUL written over the white space, / or > after it does
    // that. CloseTag compares against this length.
    const size_t nameLen = static_cast<size_t>(s - name);
    if (IsSpace(*s))
        s = CutSpaces(p, s);
    while (*s && *s != '/' && *s != '>') {
        char *attr = s;
        s = ScanTo<kEndAttr>(s, p.end);
        char *value = kEmptyText;
        bool heap = false;
        // In <a b c="1"> the space after b becomes its terminator; c is no quote, so b keeps
        // kEmptyText and c is read on the next round.
        if (*s == '=' || IsXmlSpace(*s)) {
            if (*s == '\n')
                Mark(p, s + 1);
            *s++ = '\0';
            while (Is(*s, kEqSpace))
                s++;
            if (*s == '"' || *s == '\'') {
                s = AttrValue(p, s, name, attr, &value, &heap);
                if (!s) {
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
        // When > was the last byte of the input, p.end holds a NUL in its place and p.last tells
        // what it was.
        if (s[1] == '>' || (s + 1 == p.end && p.last == '>')) {
            *s = '\0';
            OpenElement(p, name, nameLen, true);
            return s + 1;
        }
    } else if (IsGt(p, s)) {
        *s = '\0';
        OpenElement(p, name, nameLen, false);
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
    s = ScanTo<kEndClose>(s, p.end);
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
    // Lengths are compared first, so memcmp stays inside both names. f is NULL when no element is
    // open.
    if (!f || n != f->nameLen || memcmp(f->node->name, name, n)) {
        FAIL(p, name, "unexpected closing tag </%.*s>", static_cast<int>(n), name);
        return nullptr;
    }
    CloseFrame(p);
    return s;
}

} // namespace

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
    if (!strcmp(target, "xml")) {
        const char *st = strstr(s, "standalone");
        if (st) {
            // Skips the 10 letters of "standalone", leaving the = and the quoted value to check.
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
    // Marks whether the instruction came after the root was opened (>) or before it (<).
    const char pos = p.rootOpened ? '>' : '<';
    size_t i = 0;
    if (doc->pis != reinterpret_cast<char ***>(EZXML_NIL))
        for (; doc->pis[i]; i++)
            if (!strcmp(doc->pis[i][0], target))
                break;
    if (doc->pis == reinterpret_cast<char ***>(EZXML_NIL) || !doc->pis[i]) {
        // EZXML_NIL is a shared marker, not a heap block, so realloc gets NULL in its place.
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
            // Restores the closing NULL of the grown array, which doc already holds.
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
    // A list is the target, its texts, NULL, then the positions string. For the first text k is 1:
    // the list grows to 4 slots and positions to 2 bytes, and positions[k - 1] belongs to list[k].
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
    // Stored at once because realloc may have moved the list; if the next realloc fails, doc still
    // holds a complete one.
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

namespace {

// Each round starts with q at a <, which may already be overwritten with a NUL, so only the bytes
// after it are tested. Every branch leaves q at the closing > or the terminator.
void ParseMarkup(Parser &p, char *s)
{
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
            if (!e || !IsGt(p, e + 2)) {
                FAIL(p, q - 1, "unclosed <!--");
                return;
            }
            q = e + 2;
        } else if (!strncmp(q, "![CDATA[", 8)) {
            char *e = strstr(q + 8, "]]");
            // Moving on by one byte finds overlapping ends: in "a]]]>" the first ]] is followed by
            // ], the second by >, and the content is "a]".
            while (e && !IsGt(p, e + 2))
                e = strstr(e + 1, "]]");
            if (!e) {
                FAIL(p, q - 1, "unclosed <![CDATA[");
                return;
            }
            Mark(p, e);
            *e = '\0';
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
        // Failed is needed besides the NULL test: OpenElement and RecordPi return nothing, so
        // running out of memory there shows only in p.
        if (!q || Failed(p))
            return;
        if (q >= p.end)
            break;
        *q++ = '\0';
        char *text = q;
        q = ScanTo<kEndText>(q, p.end);
        // Text without references or carriage returns stays in the buffer; the NUL over the <
        // terminates it, and the next round steps past that byte.
        if (*q == '<') {
            // nothing to decode
            if (q > text && Top(p)) {
                *q = '\0';
                AppendText(p, text, static_cast<size_t>(q - text), false);
            }
            continue;
        }
        // Text outside the root is skipped without decoding.
        if (!Top(p)) {
            q = strchr(q, '<');
            if (!q)
                break;
            continue;
        }
        bool heap;
        size_t n;
        // Decoding starts at q, where the scan stopped, and moves q to the next <. With none left,
        // the checks after the loop decide the error.
        char *t = DecodeText(p, text, q, &q, &heap, &n);
        if (!q)
            break;
        if (!t)
            return;
        AppendText(p, t, n, heap);
        if (Failed(p))
            return;
    }
    if (!p.rootOpened)
        FAIL(p, p.end, "root tag missing");
    else if (!p.rootClosed)
        FAIL(p, p.end, "unclosed tag <%s>", p.stack.back().node->name);
}

} // namespace

void ParseText(Parser &p, char *s)
{
    ParseMarkup(p, s);
    // Runs only when parsing stopped early. Elements go innermost first, as JoinText requires, and
    // without CloseFrame, so rootClosed and doc->current keep their values from the stop.
    while (!p.stack.empty()) {
        JoinText(p, p.stack.back());
        p.chains.resize(p.stack.back().firstChain);
        p.stack.pop_back();
    }
}

} // namespace ezxml_detail
