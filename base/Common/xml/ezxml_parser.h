// State of one parse and the steps the parser's files share: the markup
// loop and tags (ezxml_tags.cpp), decoding of references and line ends
// (ezxml_decode.cpp), the internal DTD subset (ezxml_dtd.cpp), and input,
// line numbers and error texts (ezxml_input.cpp).
#ifndef ZEL_EZXML_PARSER_H
#define ZEL_EZXML_PARSER_H

#include "ezxml_internal.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ezxml_detail {

struct Chain {
    ezxml_t head;
    ezxml_t tail;
};

// An open element: its text grows here, its children are appended here.
struct Frame {
    ezxml_t node;
    size_t textLen = 0;
    size_t textCap = 0; // capacity of a heap text this frame grew
    ezxml_t lastChild = nullptr;
    ezxml_t lastFirst = nullptr; // last element of the chain of names
    std::vector<Chain> chains;
    // by name, once there are many distinct names
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> index;
};

struct Parser {
    ezxml_doc *doc;
    char *end;  // position of the terminator written over the last byte
    char last;  // the byte it replaced
    char *linePos;
    int lineNo = 1;
    size_t budget;
    bool oom = false;
    bool rootOpened = false;
    bool rootClosed = false;
    size_t nEntities = kPredefinedEntries;
    std::vector<char *> params; // parameter entities: name, value pairs + NULL
    std::vector<Frame> stack;
    std::vector<const char *> sources;
    std::vector<char *> attrs;
    std::string owners;
};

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

// Markup (ezxml_tags.cpp).

// Parses the NUL-terminated text s whose last byte was p.last.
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
