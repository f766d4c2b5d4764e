// Regular expressions over the output of programs under test. <regex> costs seconds of
// compile time in every file that instantiates it, in every configuration: it is compiled
// here once, and the tests include only this.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct TextMatch {
    bool found = false;
    size_t position = 0;             // of the whole match in the text
    std::vector<std::string> groups; // [0] the whole match, then each group (empty when unmatched)
    std::string suffix;              // the text after the match

    explicit operator bool() const { return found; }
    const std::string& operator[](size_t i) const { return groups.at(i); }
};

enum class Syntax { ECMAScript, Extended };

struct PatternOptions {
    Syntax syntax = Syntax::ECMAScript;
    bool multiline = false; // ^ and $ at each line's start and end
};

// A pattern compiled once, for a loop over many lines.
class Pattern {
public:
    explicit Pattern(const std::string& pattern, PatternOptions options = {});
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    TextMatch search(const std::string& text) const;            // the first match anywhere
    TextMatch match(const std::string& text) const;             // the whole of text
    std::vector<TextMatch> search_all(const std::string& text) const; // in order, none overlapping

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

inline TextMatch search_text(const std::string& text, const std::string& pattern, PatternOptions options = {})
{
    return Pattern(pattern, options).search(text);
}

inline std::vector<TextMatch> search_all(const std::string& text, const std::string& pattern)
{
    return Pattern(pattern).search_all(text);
}
