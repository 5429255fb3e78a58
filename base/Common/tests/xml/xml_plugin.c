/* A library that takes the XML wrapper from the program that loads it: the
 * four functions stay undefined here and bind to the host at load time. */
#include <stdlib.h>
#include <string.h>

#include "xmldoc.h"

/* Reads attribute attr of the first child named child of the document
 * text into out (size n). Returns 0, or -1 when something is missing. */
int plugin_read_child_attr(const char *text, const char *child, const char *attr, char *out, size_t n)
{
    char *copy = strdup(text);
    if (!copy)
        return -1;
    int rc = -1;
    xmldoc *doc = xml_parse_string(copy, strlen(copy));
    if (doc) {
        xmldoc *c = xml_get_child(doc, child);
        const char *v = c ? xml_get_attr(c, attr) : NULL;
        if (v && strlen(v) < n) {
            strcpy(out, v);
            rc = 0;
        }
        xml_free(c);
        xml_free(doc);
    }
    free(copy);
    return rc;
}

/* The addresses this library resolved for the four names. */
void plugin_bound_addresses(void *out[4])
{
    out[0] = (void *)&xml_parse_string;
    out[1] = (void *)&xml_get_child;
    out[2] = (void *)&xml_get_attr;
    out[3] = (void *)&xml_free;
}
