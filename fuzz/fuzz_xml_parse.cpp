// XML documents come from files, peers and the upload server: any bytes must
// parse (or fail with an error text) without a crash, and the tree must then
// stand navigation, editing, indentation, serialisation and freeing.
#include "ezxml.h"
#include "xmldoc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void Walk(ezxml_t e, int depth)
{
    for (ezxml_t c = e->first_child; c && depth < 64; c = c->next_in_order) {
        (void)ezxml_attr(c, "id");
        (void)ezxml_child(c, c->name);
        (void)ezxml_idx(c, 2);
        Walk(c, depth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    ezxml_t x = ezxml_parse_str(buf.data(), buf.size());
    if (!x)
        return 0;
    (void)ezxml_error(x);
    (void)ezxml_pi(x, "xml-stylesheet");
    if (x->name) {
        Walk(x, 0);
        (void)ezxml_get(x, "a", 0, "b", -1);
        char *out = ezxml_toxml(x);
        // what was written parses again
        ezxml_t y = ezxml_parse_str(out, strlen(out));
        ezxml_free(y);
        free(out);
        if (x->first_child)
            ezxml_free(x->first_child); // unlinks it first
        ezxml_set_attr(x, "fz", "1");
        ezxml_set_attr(x, x->attrs[0] ? x->attrs[0] : "fz", nullptr);
        ezxml_add_child(x, "added", 1);
        if (size < 4096) { // indentation grows with depth times children
            ezxml_pretty(x);
            free(ezxml_toxml(x));
        }
    }
    ezxml_free(x);

    // the handle wrapper over the same bytes
    std::vector<char> again(data, data + size);
    xmldoc *doc = xml_parse_string(again.data(), again.size());
    xmldoc *child = xml_get_child(doc, "Packages");
    (void)xml_get_attr(child, "version");
    xmldoc *last = xml_get_last_child(doc, "Package");
    (void)xml_get_text(last);
    xml_free(last);
    xml_free(child);
    xml_free(doc);
    return 0;
}
