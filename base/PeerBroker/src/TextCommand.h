// The text commands of the database and the power protocol: "Name=a/b/c".
#ifndef PEERBROKER_TEXTCOMMAND_H
#define PEERBROKER_TEXTCOMMAND_H

#include <string>
#include <vector>

namespace peerbroker {

struct TextCommand {
    std::string name;   // before the first "=", or the whole text
    std::string params; // after it; empty without "="
    std::vector<std::string> fields; // params split at "/"
};

TextCommand SplitTextCommand(const std::string &command);

// The leading decimal number of a field, 0 when there is none.
long LeadingNumber(const std::string &field);

} // namespace peerbroker

#endif
