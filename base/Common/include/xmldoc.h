/*
 * Handle-based reading of XML documents over the DOM of ezxml.h.
 *
 * An owning handle (from xml_parse_string or xml_parse_filename) frees its
 * whole document in xml_free; a borrowed handle (from xml_get_child or
 * xml_get_last_child) is a view of an element and xml_free frees only the
 * handle. Every handle obtained is freed by its caller. Syntax errors are
 * not reported: lookups find what was parsed before the error.
 *
 * These names are also bound at load time by libraries that take the
 * parser from the program that loads them: such programs export them (see
 * zel_export_xml in base/Common/xml.cmake).
 */
#ifndef ZEL_XMLDOC_H
#define ZEL_XMLDOC_H

#include <stddef.h>
#include <stdint.h>

#include "ezxml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xmldoc {
    ezxml_t node;
    int32_t borrowed; /* 0: owns the document; 1: view of an element */
} xmldoc;

typedef int (*xml_text_callback)(void *context, const char *text);
typedef int (*xml_child_callback)(void *context, xmldoc *child);

/* Owning handle over ezxml_parse_str; s must stay valid (and is freed by
 * the caller) until xml_free. NULL only when memory runs out. */
xmldoc *xml_parse_string(char *s, size_t len);
/* Owning handle over a file; NULL when it cannot be opened. */
xmldoc *xml_parse_filename(const char *path);
/* Frees an owning handle with its document, or a borrowed handle alone. */
void xml_free(xmldoc *doc);
/* New borrowed handle of the first / last child of that name, or NULL. */
xmldoc *xml_get_child(xmldoc *doc, const char *name);
xmldoc *xml_get_last_child(xmldoc *doc, const char *name);
/* The element's attribute (own or DTD default), or NULL. */
const char *xml_get_attr(xmldoc *doc, const char *name);
/* The element's text, "" when there is no element. */
const char *xml_get_text(xmldoc *doc);
/* Calls cb for each child of that name in document order (with its text,
 * or with a borrowed handle valid only during the call). */
void xml_for_each_child_text(xmldoc *doc, const char *name, void *context, xml_text_callback cb);
void xml_for_each_child(xmldoc *doc, const char *name, void *context, xml_child_callback cb);
/* Heap text of the element and its subtree (free with free()). */
char *xml_to_string(xmldoc *doc);

#ifdef __cplusplus
}
#endif

#endif
