// Shortening of DCP name texts ("DppUploadState::uploading") for log lines.
#ifndef POEHUB_DCPTEXT_H
#define POEHUB_DCPTEXT_H

#include <string>

// Erases everything up to and including the last ':'; returns the new length.
size_t RemoveDcpPrefix(std::string &text);

#endif
