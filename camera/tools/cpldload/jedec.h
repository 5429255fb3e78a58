/* JEDEC fuse-file reader: one field per call, from the byte after STX on. */
#ifndef CPLDLOAD_JEDEC_H
#define CPLDLOAD_JEDEC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum JedecType {
    JED_EMPTY = 0,      /* "*" alone */
    JED_END = 1,        /* ETX */
    JED_NOTE = 2,       /* N: text */
    JED_COUNT = 3,      /* Q, other than QF */
    JED_FUSE_COUNT = 4, /* QF */
    JED_DEFAULT = 5,    /* F */
    JED_SECURITY = 6,   /* G: text */
    JED_FUSE = 7,       /* L: number = byte address, data packed */
    JED_CHECKSUM = 8,   /* C */
    JED_FEATURE = 9,    /* E: 8 bytes feature row, 2 bytes feature bits */
    JED_USERCODE = 10,  /* U: number = user code */
};

/* One field. buf holds the field's text (NUL-terminated) or, for L, E and
 * bit-string U fields, the packed bytes (len of them); it is reused by the
 * next read and freed by jedecFieldFree. */
typedef struct {
    int type;
    uint32_t number;
    uint8_t *buf;
    size_t len;
    size_t cap;
} JedecField;

/* Reads the next field; 1 on success, 0 after a message on err. */
int jedecReadField(FILE *in, JedecField *f, FILE *err);
void jedecFieldFree(JedecField *f);

/* Packs the "0"/"1" characters of text[0..n) into bytes at dst (which may be
 * text itself), most significant bit first; returns the byte count. */
size_t jedecPackBits(uint8_t *dst, const uint8_t *text, size_t n);

#ifdef __cplusplus
}
#endif

#endif
