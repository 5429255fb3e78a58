// The internal DTD subset: general and parameter entities and attribute
// defaults and types.
#include "ezxml_parser.h"

#include <stdlib.h>

namespace ezxml_detail {

// Reads the internal DTD subset in place. Doctype finds where the subset ends, ParseDtd picks a
// handler for each declaration, and the handlers cut names out of the buffer with NULs, decode the
// values and store the pointers. General entities go to doc->entities, parameter entities to
// p.params, and attribute types and defaults to doc->default_attrs, where AttrMode looks up how a
// value is to be decoded. Line numbers are counted from the same bytes, so Mark has to pass a line
// end before it is overwritten.
char AttrMode(const Parser &p, const char *element, const char *attr)
{
    for (char ***l = p.doc->default_attrs; *l; l++) {
        if (strcmp((*l)[0], element))
            continue;
        // After the element name come triples of attribute, default and mark. The first match
        // wins, so an earlier declaration takes precedence over a later one.
        for (char **a = *l + 1; *a; a += 3)
            if (!strcmp(a[0], attr))
                return a[2][0];
    }
    return ' ';
}

namespace {

// True when value reaches the general entity name (with its ';'), directly
// or through other general entities. Each entity is scanned once.
bool RefersTo(Parser &p, const char *value, const char *name)
{
    char **ents = p.doc->entities;
    const size_t nameLen = strlen(name);
    // nEntities counts pointers, two to an entity, so the flag of the entity at index i is i / 2.
    std::vector<bool> seen(p.nEntities / 2, false);
    // An explicit stack replaces recursion, so a long chain of entities does not deepen the call
    // stack.
    std::vector<const char *> todo{value};
    while (!todo.empty()) {
        const char *s = todo.back();
        todo.pop_back();
        for (s = strchr(s, '&'); s; s = strchr(s + 1, '&')) {
            if (s[1] == '#')
                continue;
            // Because name ends in ';', a prefix match is a whole match: "a;" does not match
            // "&ab;".
            if (!strncmp(name, s + 1, nameLen))
                return true;
            for (size_t i = kPredefinedEntries; ents[i]; i += 2)
                if (!strncmp(ents[i], s + 1, strlen(ents[i]))) {
                    // Flagging an entity when it is pushed makes the search end even if values
                    // share references.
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

// Appends a name and value to the table and moves its closing NULL. The pointers are stored
// without copying, so both strings must outlive the table; on false the caller still owns value.
bool AddEntity(Parser &p, bool param, char *name, char *value)
{
    if (param) {
        if (p.params.empty())
            p.params.push_back(nullptr);
        // The last slot is the closing NULL, which the name takes over: the list grows from 1 to 3
        // to 5 pointers.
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
    // A declaration without a quoted value, such as one with SYSTEM, is skipped up to the next '>'
    // and declares nothing.
    if (quote != '"' && quote != '\'') {
        char *gt = strchr(v, '>');
        return gt ? gt + 1 : nullptr;
    }
    Mark(p, name);
    const int line = p.lineNo;
    Mark(p, v + 1);
    // The ';' becomes part of the name so that it compares directly with a reference. With a
    // single blank before the value, the NUL lands on the opening quote, which is why quote was
    // read beforehand.
    s[0] = ';';
    s[1] = '\0';
    char *e = strchr(v + 1, quote);
    if (!e)
        return nullptr;
    Mark(p, e);
    *e = '\0';
    bool heap;
    size_t n;
    // Mode '%' expands parameter entities and character references but leaves general references
    // as written, so RefersTo can still follow them.
    char *value = Decode(p, v + 1, '%', &heap, &n);
    if (!value || Failed(p)) {
        // Decode can return text even though an error was recorded. The heap flag tells a separate
        // copy from text inside the buffer, which must not be freed.
        if (heap)
            free(value);
        return nullptr;
    }
    // The check runs before the entity is added. With a as "&b;" already declared, declaring b as
    // "&a;" leads through a back to "b;" and is refused.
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

// Adds one triple to the element's list, creating the list on first use. A NULL value records a
// type without a default; on false the caller still owns value.
bool AddDefault(Parser &p, char *element, char *attr, char *value, char *mark)
{
    ezxml_doc *doc = p.doc;
    // EZXML_NIL is a shared placeholder, not a heap block, so it must not reach realloc.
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
            // In a newly allocated table this slot is still unset, so it is closed here before
            // giving up.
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
    // k stops at the closing NULL. With one triple stored k is 4, and 8 pointers hold the element,
    // two triples and a new NULL.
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
            // The length test keeps longer words that merely begin with CDATA from counting as it.
            mark = (s - type == 5 && !strncmp(type, "CDATA", 5)) ? kMarkCdata : kMarkOther;
        }
        s = SkipSpaces(s);
        if (!strncmp(s, "#FIXED", 6))
            s = SkipSpaces(s + 6);
        if (*s == '#') {
            s += strcspn(s, "\t\r\n >");
            // A keyword such as #IMPLIED brings no default. Types other than CDATA are still
            // recorded so that AttrMode finds their mark; an unlisted CDATA attribute gets its
            // fallback, ' '.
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
            // The default is decoded in the mode of its declared type, with the general entities
            // declared so far.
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
            // A parameter entity reference between declarations is not expanded. Unless the
            // document is standalone, the rest of the subset is left unread and the declarations
            // so far stay in force.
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
            // Other declarations, such as <!ELEMENT, are skipped up to the next '>'.
            s = strchr(s, '>');
            if (s)
                s++;
        }
        if (Failed(p))
            break;
    }
    return !Failed(p);
}

} // namespace

char *Doctype(Parser &p, char *s)
{
    char *e = s + strcspn(s, "[>");
    if (*e == '[') {
        char *sub = e + 1;
        char *close = nullptr;
        char *gt = nullptr;
        // A ']' can also stand inside a quoted value, so one counts only when '>' follows it, with
        // or without spaces: in "x]y" it is passed over.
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
        return gt;
    }
    if (IsGt(p, e))
        return e;
    FAIL(p, s, "unclosed <!DOCTYPE");
    return nullptr;
}

} // namespace ezxml_detail
