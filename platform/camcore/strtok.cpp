// StringTok (camcore_strtok.h).
#include "camcore_strtok.h"

// Splits the text once, at construction, treating a run of separators as one, so "a,,b," split at
// "," gives just "a" and "b".
StringTok::StringTok(const std::string &text, const std::string &separators)
{
    size_t at = text.find_first_not_of(separators);
    while (at != std::string::npos) {
        size_t end = text.find_first_of(separators, at);
        tokens_.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
}

const std::string &StringTok::operator[](size_t i) const
{
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return i < tokens_.size() ? tokens_[i] : empty;
}
