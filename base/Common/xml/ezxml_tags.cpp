// The markup loop of the parser: elements and their attributes, text,
// comments, CDATA sections and processing instructions; builds the element
// tree in place.
#include "ezxml_parser.h"

#include <stdlib.h>

namespace ezxml_detail {

namespace {

const char kSpaces[] = " \t\n\v\f\r";

// Appends a decoded piece to the open element's text (the piece is taken
// over when heap).
void AppendText(Parser &p, char *s, size_t n, bool heap)
{
    Frame *f = Top(p);
    if (!f || !n) {
        if (heap)
            free(s);
        return;
    }
    ezxml_t e = f->node;
    if (!f->textLen) {
        if (e->flags & EZXML_OWN_TEXT)
            free(e->text);
        e->text = s;
        f->textLen = n;
        f->textCap = heap ? n + 1 : 0;
        e->flags = heap ? (e->flags | EZXML_OWN_TEXT) : (e->flags & ~EZXML_OWN_TEXT);
        return;
    }
    size_t need = f->textLen + n + 1;
    if (!(e->flags & EZXML_OWN_TEXT) || need > f->textCap) {
        size_t cap = 2 * need + 64;
        char *t;
        if (e->flags & EZXML_OWN_TEXT) {
            t = static_cast<char *>(realloc(e->text, cap));
        } else {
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

constexpr size_t kIndexedNames = 16;

Chain *FindChain(Frame &f, const char *name)
{
    if (f.index) {
        auto it = f.index->find(name);
        return it == f.index->end() ? nullptr : &f.chains[it->second];
    }
    for (Chain &c : f.chains)
        if (!strcmp(c.head->name, name))
            return &c;
    if (f.chains.size() >= kIndexedNames) {
        f.index = std::make_unique<std::unordered_map<std::string_view, size_t>>();
        for (size_t i = 0; i < f.chains.size(); i++)
            f.index->emplace(f.chains[i].head->name, i);
    }
    return nullptr;
}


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
    char **attrs = TakeAttrs(p);
    if (!attrs)
        return;
    ezxml_t e;
    if (!p.rootOpened) {
        e = &p.doc->root;
        e->name = name;
        e->attrs = attrs;
        p.rootOpened = true;
    } else {
        Frame &f = p.stack.back();
        e = static_cast<ezxml_t>(calloc(1, sizeof(ezxml_node)));
        if (!e) {
            FreeAttrs(attrs);
            p.oom = true;
            return;
        }
        e->name = name;
        e->attrs = attrs;
        e->text = kEmptyText;
        e->offset = f.textLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f.textLen);
        e->parent = f.node;
        if (f.lastChild)
            f.lastChild->next_in_order = e;
        else
            f.node->first_child = e;
        f.lastChild = e;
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
    p.stack.emplace_back();
    p.stack.back().node = e;
    p.doc->current = e;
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
    s += strcspn(s, "\t\r\n />");
    if (IsSpace(*s)) {
        char *e = SkipSpaces(s);
        Mark(p, e);
        memset(s, 0, static_cast<size_t>(e - s));
        s = e;
    }
    while (*s && *s != '/' && *s != '>') {
        char *attr = s;
        s += strcspn(s, "\t\r\n =/>");
        char *value = kEmptyText;
        bool heap = false;
        if (*s == '=' || IsXmlSpace(*s)) {
            Mark(p, s + 1);
            *s++ = '\0';
            s += strspn(s, "= \t\n\v\f\r");
            if (*s == '"' || *s == '\'') {
                char quote = *s;
                char *v = s + 1;
                char *e = strchr(v, quote);
                if (!e) {
                    FreeScratchAttrs(p);
                    FAIL(p, s, "missing %c", quote);
                    return nullptr;
                }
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
        p.doc->current = p.stack.back().node;
    }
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
    const char pos = p.rootOpened ? '>' : '<';
    size_t i = 0;
    if (doc->pis != reinterpret_cast<char ***>(EZXML_NIL))
        for (; doc->pis[i]; i++)
            if (!strcmp(doc->pis[i][0], target))
                break;
    if (doc->pis == reinterpret_cast<char ***>(EZXML_NIL) || !doc->pis[i]) {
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

void ParseText(Parser &p, char *s)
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
        if (!q || Failed(p))
            return;
        if (q >= p.end)
            break;
        *q++ = '\0';
        char *text = q;
        q = strchr(q, '<');
        if (!q)
            break;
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
    if (!p.rootOpened)
        FAIL(p, p.end, "root tag missing");
    else if (!p.rootClosed)
        FAIL(p, p.end, "unclosed tag <%s>", p.stack.back().node->name);
}

} // namespace ezxml_detail
