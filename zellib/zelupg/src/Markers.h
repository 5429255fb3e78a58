// The upgrade marker files: each holds one version text, read whole and
// replaced whole.
#ifndef ZELUPG_MARKERS_H
#define ZELUPG_MARKERS_H

#include <string>

namespace zelupg {

// Whether the marker at devicePath can be opened for reading.
bool MarkerReadable(const std::string &devicePath);

// Reads the whole marker at devicePath (under the device root); false when
// it cannot be opened.
bool ReadMarker(const std::string &devicePath, std::string &content);

// Replaces the marker's content with text: written under a temporary name
// in the same directory (created exclusively, so no link is followed) and
// renamed over the marker, so a reader sees the old or the new text whole.
// A failure is logged at ERR under the operation op.
bool WriteMarker(const std::string &devicePath, const std::string &text, const char *op);

} // namespace zelupg

#endif
