/*
 * Splits a text command at the first equals sign into name and parameters, and the parameters at
 * slashes into fields.
 */
#include "TextCommand.h"

#include "zellib/StringTools.h"

#include <cstdlib>

namespace peerbroker {

TextCommand SplitTextCommand(const std::string &command)
{
    TextCommand c;
    size_t eq = command.find('=');
    if (eq == std::string::npos) {
        c.name = command;
    } else {
        c.name = command.substr(0, eq);
        c.params = command.substr(eq + 1);
    }
    c.fields = StringTools::tokenizer(c.params, '/');
    return c;
}

// Reads up to the first non-digit: 12ab gives 12, and text without a leading number gives 0.
long LeadingNumber(const std::string &field) { return std::strtol(field.c_str(), nullptr, 10); }

} // namespace peerbroker
