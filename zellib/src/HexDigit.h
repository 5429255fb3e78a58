// Value of one hexadecimal digit, -1 for any other character (no locale,
// no sign, no prefix).
#ifndef ZELLIB_HEXDIGIT_H
#define ZELLIB_HEXDIGIT_H

inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
