// State of one parse and the steps the parser's files share: the markup
// loop and tags (ezxml_tags.cpp), decoding of references and line ends
// (ezxml_decode.cpp), the internal DTD subset (ezxml_dtd.cpp), and input,
// line numbers and error texts (ezxml_input.cpp).
#ifndef ZEL_EZXML_PARSER_H
#define ZEL_EZXML_PARSER_H

#include "ezxml_internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ezxml_detail {

// The elements of one name under an open element.
struct Chain {
    ezxml_t head;
    ezxml_t tail;
};

// A piece of an open element's text: in the buffer, or a heap copy.
struct Piece {
    char *s;
    size_t n;
    bool heap;
};

// An open element. Its text pieces and chains of names are the ranges of the
// parser's pieces and chains from firstPiece and firstChain on: an element
// takes new ones only while it is the innermost one open.
struct Frame {
    ezxml_t node;
    size_t nameLen = 0;
    size_t textLen = 0;
    size_t firstPiece = 0;
    size_t firstChain = 0;
    ezxml_t lastChild = nullptr;
    ezxml_t lastFirst = nullptr; // last element of the chain of names
    // chains by name, once there are many distinct names
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> index;
};

struct Parser {
    ezxml_doc *doc;
    char *end;  // position of the terminator written over the last byte
    char last;  // the byte it replaced
    // Line count: lineNo is 1 plus the line feeds before linePos. Bytes are
    // counted (Mark) before any step that removes or adds a line feed.
    char *linePos;
    int lineNo = 1;
    size_t budget;
    bool oom = false;
    bool rootOpened = false;
    bool rootClosed = false;
    size_t nEntities = kPredefinedEntries;
    std::vector<char *> params; // parameter entities: name, value pairs + NULL
    std::vector<Frame> stack;
    std::vector<Piece> pieces;
    std::vector<Chain> chains;
    std::vector<const char *> sources;
    std::vector<char *> attrs;
    std::string owners;
    Arena arena;
    std::vector<void *> heapInTree; // strings and lists the tree owns

    ~Parser()
    {
        for (const Piece &piece : pieces)
            if (piece.heap)
                free(piece.s);
        // parameter entity values the decoder copied (only the parse uses them)
        for (size_t i = 1; i < params.size(); i += 2)
            if (params[i] && (params[i] < doc->text_start || params[i] >= doc->text_end))
                free(params[i]);
    }
};

// Byte classes of the scanners; the NUL ends every scan.
enum : uint8_t {
    kEndName = 0x01,  // end of an element name: \t \r \n space / >
    kEndAttr = 0x02,  // end of an attribute name: the same and =
    kEndClose = 0x04, // end of a closing tag's name: \t \r \n space >
    kEndText = 0x08,  // stops a text scan: < & \r
    kEndValue = 0x10, // stops an attribute value scan: quotes & \r \n \t
    kEqSpace = 0x20,  // = and white space (C locale)
    kEndTextLf = 0x40, // stops a text scan that counts lines: < & \r \n
};

constexpr uint8_t ClassOf(unsigned char c)
{
    const bool nameEnd = c == 0 || c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == '>';
    uint8_t k = 0;
    if (nameEnd || c == '/')
        k |= kEndName | kEndAttr;
    if (nameEnd)
        k |= kEndClose;
    if (c == '=')
        k |= kEndAttr;
    if (c == 0 || c == '<' || c == '&' || c == '\r')
        k |= kEndText;
    if (c == 0 || c == '<' || c == '&' || c == '\r' || c == '\n')
        k |= kEndTextLf;
    if (c == 0 || c == '"' || c == '\'' || c == '&' || c == '\r' || c == '\n' || c == '\t')
        k |= kEndValue;
    if (c == '=' || c == ' ' || (c >= '\t' && c <= '\r'))
        k |= kEqSpace;
    return k;
}

struct ByteClasses {
    uint8_t of[256];
    constexpr ByteClasses() : of{}
    {
        for (int i = 0; i < 256; i++)
            of[i] = ClassOf(static_cast<unsigned char>(i));
    }
};

inline constexpr ByteClasses kByteClasses;

inline bool Is(char c, uint8_t cls) { return kByteClasses.of[static_cast<unsigned char>(c)] & cls; }

#ifdef __SSE2__
// The bytes a block scan stops at for a class: every byte up to le and the
// bytes a, b, c, d (a superset of the class; each candidate is checked).
struct Candidates {
    char le, a, b, c, d;
};

constexpr Candidates CandidatesOf(uint8_t cls)
{
    switch (cls) {
    case kEndName: return {' ', '/', '>', '>', '>'};
    case kEndAttr: return {' ', '/', '>', '=', '='};
    case kEndClose: return {' ', '>', '>', '>', '>'};
    case kEndValue: return {'\r', '"', '\'', '&', '&'};
    case kEndText: return {'\0', '<', '&', '\r', '\r'};
    default: return {'\0', '<', '&', '\r', '\n'}; // kEndTextLf
    }
}
#endif

// The first byte from s on of class cls (or the NUL). With limit (the
// position of the buffer's terminator, at or after s's NUL) the bytes up to
// it may be read in blocks.
template <uint8_t cls>
char *ScanTo(char *s, const char *limit = nullptr)
{
#ifdef __SSE2__
    if (limit) {
        constexpr Candidates c = CandidatesOf(cls);
        const __m128i le = _mm_set1_epi8(c.le), a = _mm_set1_epi8(c.a), b = _mm_set1_epi8(c.b),
                      cc = _mm_set1_epi8(c.c), d = _mm_set1_epi8(c.d);
        for (; limit - s >= 15; s += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            const __m128i m = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, le), x), _mm_cmpeq_epi8(x, a)),
                _mm_or_si128(_mm_cmpeq_epi8(x, b), _mm_or_si128(_mm_cmpeq_epi8(x, cc), _mm_cmpeq_epi8(x, d))));
            for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits; bits &= bits - 1) {
                char *at = s + __builtin_ctz(bits);
                if (Is(*at, cls))
                    return at;
            }
        }
    }
#else
    (void)limit;
#endif
    for (;;) {
        if (Is(s[0], cls))
            return s;
        if (Is(s[1], cls))
            return s + 1;
        if (Is(s[2], cls))
            return s + 2;
        if (Is(s[3], cls))
            return s + 3;
        s += 4;
    }
}

inline bool IsNameStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// A '>', or the terminator when the byte it replaced was one.
inline bool IsGt(const Parser &p, const char *s)
{
    return *s == '>' || (!*s && s == p.end && p.last == '>');
}

inline char *SkipSpaces(char *s)
{
    while (IsSpace(*s))
        s++;
    return s;
}

inline bool Failed(const Parser &p) { return p.doc->error[0] || p.oom; }

inline Frame *Top(Parser &p) { return p.stack.empty() ? nullptr : &p.stack.back(); }

// Line numbers and error texts (ezxml_input.cpp).

// Counts the line feeds up to s; called before the bytes before s change.
void Mark(Parser &p, const char *s);
// Line of the position at (from the last mark on).
int LineAt(Parser &p, const char *at);
// Sets the document's error text, unless one is set already.
void FailLine(Parser &p, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define FAIL(p, at, ...) FailLine((p), LineAt((p), (at)), __VA_ARGS__)

// Decoding (ezxml_decode.cpp).

// Writes c as UTF-8 to out (room for 4 bytes); returns the byte count.
size_t PutUtf8(uint32_t c, char *out);
// Decodes the NUL-terminated s in one of the modes:
//   '&' text, 'c' CDATA, ' ' CDATA attribute, '*' other declared attribute,
//   '%' entity value.
// Returns s (changed in place) or a heap copy (*heap set); *len is the
// decoded length. NULL only when memory runs out.
char *Decode(Parser &p, char *s, char mode, bool *heap, size_t *len);
// Decodes character data in place from s, whose first byte to decode is at
// first, up to the next '<', which it overwrites with a NUL and sets *lt to. Returns the text as Decode does;
// NULL when memory runs out or (*lt NULL) no '<' follows.
char *DecodeText(Parser &p, char *s, char *first, char **lt, bool *heap, size_t *len);

// Markup (ezxml_tags.cpp).

// Parses the NUL-terminated text s whose last byte was p.last; every
// element still open at the end gets its text.
void ParseText(Parser &p, char *s);
// Records "<?" target text "?>"; s is after "<?", e at the closing '?'.
void RecordPi(Parser &p, char *s, char *e);

// The document type declaration (ezxml_dtd.cpp).

// "<!DOCTYPE"; s is after it. Returns the position of the closing '>', NULL
// on error.
char *Doctype(Parser &p, char *s);
// Decoding mode of attribute attr of element (its DTD type mark).
char AttrMode(const Parser &p, const char *element, const char *attr);

} // namespace ezxml_detail

#endif
