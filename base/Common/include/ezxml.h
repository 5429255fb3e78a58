/*
 * Small non-validating XML DOM reader and writer with a C interface.
 *
 * A document is parsed in place, inside the caller's (or the parser's own)
 * buffer: names, plain attribute values and texts point into that buffer,
 * which the parser rewrites (terminators over delimiters). Mixed content is
 * kept: an element's text holds all its text pieces concatenated, and each
 * child records in `offset` the position in its parent's text where it
 * stands. ezxml_toxml writes a parsed or built tree back to text.
 *
 * Errors: a syntax error leaves the tree built so far and the text
 * "[error near line N]: <message>" in ezxml_error(). A NULL document means
 * only that a file could not be opened or memory ran out.
 *
 * Ownership: the building functions never copy. Heap strings handed over
 * are marked with EZXML_OWN_NAME (after ezxml_add_child), EZXML_OWN_TEXT
 * (after ezxml_set_txt) or EZXML_OWN_ATTR (before ezxml_set_attr, consumed
 * by that call). ezxml_toxml returns heap text the caller frees with free().
 *
 * One document (and every element in it) is used by one thread at a time;
 * different documents are independent.
 */
#ifndef ZEL_EZXML_H
#define ZEL_EZXML_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EZXML_OWN_NAME 0x80 /* name is heap-owned */
#define EZXML_OWN_TEXT 0x40 /* text is heap-owned */
#define EZXML_OWN_ATTR 0x20 /* next ezxml_set_attr hands over heap copies */

#define EZXML_ERRSIZE 128

/* Element record. */
struct ezxml_node {
    char *name;          /* element name; NULL only before the root opened */
    char **attrs;        /* name, value pairs, NULL, ownership string */
    char *text;          /* character content, "" when none */
    uint32_t offset;     /* position in the parent's text */
    struct ezxml_node *next_same;     /* next sibling of the same name */
    struct ezxml_node *next_name;     /* first sibling of the next name */
    struct ezxml_node *next_in_order; /* next sibling in document order */
    struct ezxml_node *first_child;   /* first child; head of the names */
    struct ezxml_node *parent;        /* NULL for a document's root */
    uint16_t flags;
};
typedef struct ezxml_node *ezxml_t;

/* Document record: the root element followed by the document's state. */
struct ezxml_doc {
    struct ezxml_node root;
    struct ezxml_node *current; /* element being filled while parsing */
    char *source;               /* text buffer */
    int32_t source_len;         /* 0 caller's, -1 heap, >0 mapping length */
    char *utf8_copy;            /* UTF-8 conversion of UTF-16 input */
    char *text_start;           /* bounds of the parsed text */
    char *text_end;
    char **entities;            /* name (with ';'), replacement, ..., NULL */
    char ***default_attrs;      /* per element: name, (attr, value, mark)*, NULL */
    char ***pis;                /* per target: target, texts, NULL, positions */
    uint16_t standalone;
    char error[EZXML_ERRSIZE];
};

/* The shared empty list (one NULL); never written or freed. */
extern char *EZXML_NIL[];

/* Parses len bytes of s in place (a NUL ends it early). s must stay valid
 * and untouched until ezxml_free; the caller frees it afterwards. */
ezxml_t ezxml_parse_str(char *s, size_t len);
/* Parses a file descriptor (private writable mapping, or a heap copy). */
ezxml_t ezxml_parse_fd(int fd);
/* Opens and parses a file; NULL when it cannot be opened. */
ezxml_t ezxml_parse_file(const char *path);
/* Reads a stream to its end and parses it. */
ezxml_t ezxml_parse_fp(FILE *fp);

/* First child named name, or NULL. */
ezxml_t ezxml_child(ezxml_t xml, const char *name);
/* The element idx steps along the chain of its name, or NULL. */
ezxml_t ezxml_idx(ezxml_t xml, int idx);
/* Walks (name, index) pairs ending with "" or NULL; a negative index ends
 * the walk at the head of that name's chain. */
ezxml_t ezxml_get(ezxml_t xml, ...);
ezxml_t ezxml_vget(ezxml_t xml, va_list ap);
/* Own value, else the DTD default for this element, else NULL. */
const char *ezxml_attr(ezxml_t xml, const char *attr);
/* NULL-terminated instruction texts of target in xml's document. */
const char **ezxml_pi(ezxml_t xml, const char *target);
/* The document's error text, "" when none. */
const char *ezxml_error(ezxml_t xml);

/* Heap text of xml and its subtree; "" for NULL or an unnamed element. */
char *ezxml_toxml(ezxml_t xml);
/* Indents the subtree in place, two spaces a level: the white-space-only
 * text of every element with children is replaced by line breaks and
 * indentation before each child and before the closing tag. Elements with
 * other text keep it. Returns xml. */
ezxml_t ezxml_pretty(ezxml_t xml);

/* Frees xml and its subtree (unlinking it from its parent first); for a
 * document root also the document's lists, buffer and mapping. */
void ezxml_free(ezxml_t xml);

/* New empty document whose root has that name (not copied). */
ezxml_t ezxml_new(const char *name);
/* New child (name not copied) at offset off in the parent's text. */
ezxml_t ezxml_add_child(ezxml_t xml, const char *name, size_t off);
/* Links a detached element under dest at offset off; returns xml. */
ezxml_t ezxml_insert(ezxml_t xml, ezxml_t dest, size_t off);
/* Unlinks xml from its parent's children (parent stays set); returns xml. */
ezxml_t ezxml_cut(ezxml_t xml);
/* Replaces the text (not copied); returns xml. */
ezxml_t ezxml_set_txt(ezxml_t xml, const char *txt);
/* Adds, replaces or (value NULL) removes an attribute; returns xml. */
ezxml_t ezxml_set_attr(ezxml_t xml, const char *name, const char *value);
/* Sets bits in flags; returns xml. */
ezxml_t ezxml_set_flag(ezxml_t xml, short flag);

#ifdef __cplusplus
}
#endif

#endif
