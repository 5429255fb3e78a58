/* JEDEC fuse-file reader (JESD3 fields as the loader uses them). */
#include "jedec.h"

#include <stdlib.h>
#include <string.h>

/* The text buffer starts at TEXT_START bytes and then grows by TEXT_GROW: 80, 2128, 4176. */
enum { ETX = 0x03, TEXT_START = 80, TEXT_GROW = 2048, FEATURE_LEN = 10 };

size_t jedecPackBits(uint8_t *dst, const uint8_t *text, size_t n)
{
    /* Packing in place works because a byte is stored only after its eight digits have been read,
       so the write position never passes the read position. */
    size_t bits = 0;
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        /* Line breaks and other characters between the digits are skipped and do not count as
           bits. */
        if (text[i] != '0' && text[i] != '1')
            continue;
        acc = (uint8_t)(acc << 1 | (text[i] == '1'));
        if (++bits % 8 == 0) {
            dst[bits / 8 - 1] = acc;
            acc = 0;
        }
    }
    /* A last partial byte is filled with zeros on the right: "101" gives 0xA0 and a length of 1. */
    if (bits % 8 != 0)
        dst[bits / 8] = (uint8_t)(acc << (8 - bits % 8));
    return (bits + 7) / 8;
}

/* Bit 0 becomes bit 7 and so on: 0x12 gives 0x48. */
static uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = (uint8_t)(r << 1 | ((b >> i) & 1));
    return r;
}

/* Reverses n bytes in byte order and each byte in bit order. */
static void reverseField(uint8_t *p, size_t n)
{
    /* Turns the field around as one long bit string: 01 02 becomes 40 80. */
    for (size_t i = 0; i < n / 2; i++) {
        uint8_t t = p[i];
        p[i] = reverseBits(p[n - 1 - i]);
        p[n - 1 - i] = reverseBits(t);
    }
    /* With an odd length the middle byte keeps its place, but its bits still have to be turned. */
    if (n % 2)
        p[n / 2] = reverseBits(p[n / 2]);
}

static int isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Reads up to "*" into f->buf (NUL-terminated); returns the text length or
 * -1 after a message. */
static long readText(FILE *in, JedecField *f, FILE *err)
{
    size_t n = 0;
    for (;;) {
        /* Keeps one byte spare for the NUL. It also makes the first read allocate, so even an
           empty field ends up with a valid buffer. */
        if (n + 1 >= f->cap) {
            size_t cap = f->cap ? f->cap + TEXT_GROW : TEXT_START;
            uint8_t *b = realloc(f->buf, cap);
            if (b == NULL) {
                fprintf(err, "Out of memory\n");
                return -1;
            }
            /* Stored in f at once, so jedecFieldFree still finds the buffer if the read fails
               later on. */
            f->buf = b;
            f->cap = cap;
        }
        int c = getc(in);
        if (c == EOF) {
            fprintf(err, "Unexpected end of file\n");
            return -1;
        }
        if (c == '*')
            break;
        f->buf[n++] = (uint8_t)c;
    }
    f->buf[n] = 0;
    return (long)n;
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int parseFuse(JedecField *f, size_t n, FILE *err)
{
    size_t eol = 0;
    /* The first line holds the address and the rest the data, so a field without a line break is
       refused. */
    while (eol < n && f->buf[eol] != '\r' && f->buf[eol] != '\n')
        eol++;
    if (eol == n) {
        fprintf(err, "Unexpected end of file\n");
        return 0;
    }
    /* The file counts fuses, that is bits: 128 becomes byte address 16. This has to come before
       the packing, which overwrites the digits at the start of buf. */
    f->number = (uint32_t)(strtoul((char *)f->buf, NULL, 10) / 8);
    f->len = jedecPackBits(f->buf, f->buf + eol, n - eol);
    return 1;
}

static int parseFeature(JedecField *f, size_t n, FILE *err)
{
    f->len = jedecPackBits(f->buf, f->buf, n);
    if (f->len != FEATURE_LEN) {
        fprintf(err, "Unexpected data length '%d' for feature row/bits.  Expected 10 bytes.\n", (int)f->len);
        return 0;
    }
    /* The row and the bits are turned around separately, so each keeps its place in the buffer.
       featureRow sends them from offsets 0 and 8. */
    reverseField(f->buf, 8);
    reverseField(f->buf + 8, 2);
    return 1;
}

static void parseUserCode(JedecField *f, size_t n)
{
    uint8_t b[4] = {0, 0, 0, 0};
    /* Three notations: A for up to four characters, H for hexadecimal, else binary digits.
       Characters fill from the most significant byte, and missing ones stay zero: "AB1" gives
       0x42310000. */
    if (n >= 1 && f->buf[0] == 'A') {
        for (size_t i = 0; i < 4 && i + 1 < n; i++)
            b[i] = f->buf[i + 1];
        f->number = be32(b);
    } else if (n >= 1 && f->buf[0] == 'H') {
        f->number = (uint32_t)strtoul((char *)f->buf + 1, NULL, 16);
    } else {
        f->len = jedecPackBits(f->buf, f->buf, n);
        memcpy(b, f->buf, f->len < 4 ? f->len : 4);
        f->number = be32(b);
    }
}

int jedecReadField(FILE *in, JedecField *f, FILE *err)
{
    int c;
    do {
        c = getc(in);
    } while (c != EOF && isSpace(c));
    if (c == EOF) {
        fprintf(err, "Truncated file\n");
        return 0;
    }
    /* Nothing carries over from the field before, but buf and cap are kept so that its memory is
       used again. */
    f->number = 0;
    f->len = 0;
    if (c == ETX) {
        f->type = JED_END;
        return 1;
    }
    if (c == '*') {
        f->type = JED_EMPTY;
        return 1;
    }
    /* The letter in c is already consumed, so buf starts with the character after it. */
    long n = readText(in, f, err);
    if (n < 0)
        return 0;
    switch (c) {
    case 'N': f->type = JED_NOTE; return 1;
    case 'Q': f->type = (n > 0 && f->buf[0] == 'F') ? JED_FUSE_COUNT : JED_COUNT; return 1;
    case 'F': f->type = JED_DEFAULT; return 1;
    case 'G': f->type = JED_SECURITY; return 1;
    case 'C': f->type = JED_CHECKSUM; return 1;
    case 'L': f->type = JED_FUSE; return parseFuse(f, (size_t)n, err);
    case 'E': f->type = JED_FEATURE; return parseFeature(f, (size_t)n, err);
    case 'U': f->type = JED_USERCODE; parseUserCode(f, (size_t)n); return 1;
    default:
        fprintf(err, "Unknown field '%c'\n", c);
        return 0;
    }
}

void jedecFieldFree(JedecField *f)
{
    free(f->buf);
    /* Clearing the pointer and cap lets f be read into again, and makes a second free harmless. */
    f->buf = NULL;
    f->cap = 0;
    f->len = 0;
}
