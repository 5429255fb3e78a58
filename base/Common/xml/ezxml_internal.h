// Helpers shared by the parser and the tree functions of the XML DOM.
#ifndef ZEL_EZXML_INTERNAL_H
#define ZEL_EZXML_INTERNAL_H

#include "ezxml.h"

#include <stdlib.h>
#include <string.h>

namespace ezxml_detail {

// Text of an element that has none; never written.
extern char kEmptyText[];
// Type marks of declared attributes.
extern char kMarkCdata[];
extern char kMarkOther[];
// Flag bit of an element that ezxml_cut detached (its parent pointer stays
// set but its parent no longer lists it); ezxml_insert clears it.
constexpr uint16_t kDetached = 0x01;
// Flag bits of an element whose record, attribute list or (owned) text lives
// in a parse's arena blocks rather than in its own heap allocation.
constexpr uint16_t kArenaNode = 0x02;
constexpr uint16_t kArenaAttrs = 0x04;
constexpr uint16_t kArenaText = 0x08;
// Number of entries of the five predefined entity pairs.
constexpr int kPredefinedEntries = 10;

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool SameName(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

inline ezxml_doc *DocOf(ezxml_t xml)
{
    while (xml->parent)
        xml = xml->parent;
    return reinterpret_cast<ezxml_doc *>(xml);
}

// A zero-filled document record with the predefined entities and empty
// lists; NULL when memory runs out.
ezxml_doc *NewDoc(char *rootName);

// The parser takes records, attribute lists and joined texts from blocks of
// kArenaBlock bytes aligned to their size. A block counts its live pieces and
// goes with the last of them, so a cut element may outlive its document.
// Like the rest of a document, a block is used by one thread at a time.
constexpr size_t kArenaBlock = 32 * 1024;
// Larger pieces come from the heap.
constexpr size_t kArenaLargest = 4096;

struct ArenaHeader {
    size_t live;       // pieces handed out, and one while a holder keeps it
    ArenaHeader *next; // the block taken before it by the same arena
};

// Gives a piece back to its block.
inline void ArenaFree(void *piece)
{
    auto *h = reinterpret_cast<ArenaHeader *>(reinterpret_cast<uintptr_t>(piece) & ~uintptr_t{kArenaBlock - 1});
    if (--h->live == 0)
        free(h);
}

// Drops the holds on a chain of blocks: each goes with its last piece.
void ReleaseBlocks(ArenaHeader *blocks);

// Hands out pieces of blocks, 8-byte aligned, and holds every block it took
// until it is destroyed or hands them over (Take).
class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() { ReleaseBlocks(Take()); }

    // NULL when n exceeds kArenaLargest or memory runs out.
    void *Alloc(size_t n)
    {
        if (n > kArenaLargest)
            return nullptr;
        n = (n + 7) & ~size_t{7};
        if (static_cast<size_t>(end_ - pos_) < n && !Grow())
            return nullptr;
        void *r = pos_;
        pos_ += n;
        blocks_->live++;
        return r;
    }

    // The blocks taken, newest first, with their holds.
    ArenaHeader *Take()
    {
        ArenaHeader *b = blocks_;
        blocks_ = nullptr;
        pos_ = end_ = nullptr;
        return b;
    }

private:
    bool Grow();

    ArenaHeader *blocks_ = nullptr;
    char *pos_ = nullptr;
    char *end_ = nullptr;
};

// The document record as allocated: the public record and what the tree
// functions keep beside it.
struct DocRecord {
    ezxml_doc doc;
    // While the tree is as parsed (asParsed), every piece of it lies in the
    // buffer, in these blocks (held) or in the heap list, so the document
    // goes by freeing them whole. Cleared when the tree changes; never set for
    // a built document.
    bool asParsed;
    ArenaHeader *blocks;
    void **heap;
    size_t heapCount;
};

// Called before a change to the tree that xml belongs to: its document's
// blocks go back to counting pieces. Stops at a cut subtree (its document was
// told when it was cut).
inline void Touch(ezxml_t xml)
{
    while (xml->parent && !(xml->flags & kDetached))
        xml = xml->parent;
    if (xml->parent)
        return;
    DocRecord *r = reinterpret_cast<DocRecord *>(xml);
    if (!r->asParsed)
        return;
    r->asParsed = false;
    ReleaseBlocks(r->blocks);
    r->blocks = nullptr;
    free(r->heap);
    r->heap = nullptr;
    r->heapCount = 0;
}

// Frees an attribute list by its ownership string (never EZXML_NIL); inArena:
// the list and the string are one arena piece.
void FreeAttrs(char **attrs, bool inArena);

// Frees the element's text when it owns it and clears the ownership bits.
inline void FreeText(ezxml_t e)
{
    if (e->flags & EZXML_OWN_TEXT) {
        if (e->flags & kArenaText)
            ArenaFree(e->text);
        else
            free(e->text);
    }
    e->flags &= static_cast<uint16_t>(~(EZXML_OWN_TEXT | kArenaText));
}

// Re-links the chain of first-of-name elements of parent from document order.
void RelinkNames(ezxml_t parent);

} // namespace ezxml_detail

#endif
