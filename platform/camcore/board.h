// Board facts inside the library: files under "/run/camcore/board/".
#ifndef CAMCORE_BOARD_H
#define CAMCORE_BOARD_H

#include <string>

// The decimal (or 0x hex) value of a board fact; def when missing.
long camcoreBoardValue(const char *name, long def);
// The text of a board fact without its line end; "" when missing.
std::string camcoreBoardText(const char *name);

#endif
