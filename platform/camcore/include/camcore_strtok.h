// StringTok: splits a text into its words at any of the separator
// characters (blank and tab by default); runs of separators give no empty
// words.
#ifndef CAMCORE_STRTOK_H
#define CAMCORE_STRTOK_H

#include <cstddef>
#include <string>
#include <vector>

class StringTok {
public:
    explicit StringTok(const std::string &text, const std::string &separators = " \t");

    size_t count() const { return tokens_.size(); }
    // The word at index i; empty when i is past the last word.
    const std::string &operator[](size_t i) const;
    const std::vector<std::string> &tokens() const { return tokens_; }

private:
    std::vector<std::string> tokens_;
};

#endif
