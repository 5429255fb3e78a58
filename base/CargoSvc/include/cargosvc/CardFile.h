// Files written on the docked camera's card that no reader may see
// half-written: the content goes to a temporary name beside the file, is
// synced and closed, and only then renamed over the file.
#ifndef CARGOSVC_CARDFILE_H
#define CARGOSVC_CARDFILE_H

#include <string>

enum class CardWrite { Done, OpenFailed, WriteFailed, RenameFailed };

// Writes content to temp (created or truncated) and renames it over path.
// On a failure temp is removed, path is left as it was and errno tells why.
CardWrite ReplaceCardFile(const std::string &temp, const std::string &path, const std::string &content);

#endif
