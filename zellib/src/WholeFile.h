// Small files read whole and replaced whole.
#ifndef ZELLIB_WHOLEFILE_H
#define ZELLIB_WHOLEFILE_H

#include <string>

namespace zellib {

// Reads the file at path (a real path, not rooted here) into content, which
// is only replaced on success. Returns 0, or the errno of the failure
// (ENOENT: there is no file).
int ReadWholeFile(const std::string &path, std::string &content);

// Replaces the file at path with content: written under a temporary name in
// the same directory (created exclusively, so no link is followed), mode
// 0644, synced, and renamed over path, so that a reader sees the old or the
// new content whole. Returns 0, or the errno of the failure; nothing is left
// behind then.
int ReplaceWholeFile(const std::string &path, const std::string &content);

} // namespace zellib

#endif
