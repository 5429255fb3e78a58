// Helpers shared by the parser and the tree functions of the XML DOM.
#ifndef ZEL_EZXML_INTERNAL_H
#define ZEL_EZXML_INTERNAL_H

#include "ezxml.h"

#include <string.h>

namespace ezxml_detail {

// Text of an element that has none; never written.
extern char kEmptyText[];
// Type marks of declared attributes.
extern char kMarkCdata[];
extern char kMarkOther[];
// Flag bit of an element that ezxml_cut detached (its parent pointer stays
// set but its parent no longer lists it); ezxml_insert clears it.
constexpr uint16_t kDetached = 0x01;
// Number of entries of the five predefined entity pairs.
constexpr int kPredefinedEntries = 10;

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool SameName(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

inline ezxml_doc *DocOf(ezxml_t xml)
{
    while (xml->parent)
        xml = xml->parent;
    return reinterpret_cast<ezxml_doc *>(xml);
}

// A zero-filled document record with the predefined entities and empty
// lists; NULL when memory runs out.
ezxml_doc *NewDoc(char *rootName);

// Frees an attribute list by its ownership string (never EZXML_NIL).
void FreeAttrs(char **attrs);

// Re-links the chain of first-of-name elements of parent from document order.
void RelinkNames(ezxml_t parent);

} // namespace ezxml_detail

#endif
