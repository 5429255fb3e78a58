// Handle wrapper over the XML DOM.
#include "xmldoc.h"

#include <stdlib.h>

namespace {

// Wraps tree elements in small heap handles that record whether they own what they point to. A
// parsed handle owns its tree and frees it, while handles from child lookups only borrow an
// element and must not be used after the tree is gone. Both kinds are released with xml_free.
xmldoc *NewHandle(ezxml_t node, int32_t borrowed)
{
    xmldoc *h = static_cast<xmldoc *>(malloc(sizeof(xmldoc)));
    if (h) {
        h->node = node;
        h->borrowed = borrowed;
    }
    return h;
}

// Takes over the tree: if no handle can be allocated, the tree is freed here, since the caller
// gets nothing to free it by.
xmldoc *Owning(ezxml_t node)
{
    if (!node)
        return nullptr;
    xmldoc *h = NewHandle(node, 0);
    if (!h)
        ezxml_free(node);
    return h;
}

ezxml_t NodeOf(xmldoc *doc) { return doc ? doc->node : nullptr; }

} // namespace

extern "C" {

xmldoc *xml_parse_string(char *s, size_t len) { return Owning(ezxml_parse_str(s, len)); }

xmldoc *xml_parse_filename(const char *path) { return path ? Owning(ezxml_parse_file(path)) : nullptr; }

void xml_free(xmldoc *doc)
{
    if (!doc)
        return;
    if (!doc->borrowed)
        ezxml_free(doc->node);
    free(doc);
}

xmldoc *xml_get_child(xmldoc *doc, const char *name)
{
    ezxml_t c = ezxml_child(NodeOf(doc), name);
    return c ? NewHandle(c, 1) : nullptr;
}

// Walks the namesakes to the end, so the cost grows with their number.
xmldoc *xml_get_last_child(xmldoc *doc, const char *name)
{
    ezxml_t c = ezxml_child(NodeOf(doc), name);
    if (!c)
        return nullptr;
    while (c->next_same)
        c = c->next_same;
    return NewHandle(c, 1);
}

const char *xml_get_attr(xmldoc *doc, const char *name) { return ezxml_attr(NodeOf(doc), name); }

const char *xml_get_text(xmldoc *doc)
{
    ezxml_t node = NodeOf(doc);
    return node ? node->text : "";
}

void xml_for_each_child_text(xmldoc *doc, const char *name, void *context, xml_text_callback cb)
{
    if (!cb)
        return;
    for (ezxml_t c = ezxml_child(NodeOf(doc), name); c; c = c->next_same)
        cb(context, c->text);
}

void xml_for_each_child(xmldoc *doc, const char *name, void *context, xml_child_callback cb)
{
    if (!cb)
        return;
    // One stack handle serves the whole loop, so the callback must neither keep it nor pass it to
    // xml_free. It must also leave the current element in place, as next_same is read afterwards.
    xmldoc view{nullptr, 1};
    for (ezxml_t c = ezxml_child(NodeOf(doc), name); c; c = c->next_same) {
        view.node = c;
        view.borrowed = 1;
        cb(context, &view);
    }
}

// A null doc gives an empty string; the caller frees the result.
char *xml_to_string(xmldoc *doc) { return ezxml_toxml(NodeOf(doc)); }

} // extern "C"
