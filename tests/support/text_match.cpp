#include "text_match.h"

#include <regex>

struct Pattern::Compiled {
    std::regex re;
};

namespace {

TextMatch from(const std::smatch& m)
{
    TextMatch t;
    t.found = true;
    t.position = static_cast<size_t>(m.position(0));
    for (const auto& g : m)
        t.groups.push_back(g.str());
    t.suffix = m.suffix().str();
    return t;
}

} // namespace

Pattern::Pattern(const std::string& pattern, PatternOptions options)
{
    auto flags = options.syntax == Syntax::Extended ? std::regex::extended : std::regex::ECMAScript;
    if (options.multiline)
        flags |= std::regex::multiline;
    compiled_ = std::make_unique<Compiled>(Compiled{std::regex(pattern, flags)});
}

Pattern::~Pattern() = default;

TextMatch Pattern::search(const std::string& text) const
{
    std::smatch m;
    return std::regex_search(text, m, compiled_->re) ? from(m) : TextMatch{};
}

TextMatch Pattern::match(const std::string& text) const
{
    std::smatch m;
    return std::regex_match(text, m, compiled_->re) ? from(m) : TextMatch{};
}

std::vector<TextMatch> Pattern::search_all(const std::string& text) const
{
    std::vector<TextMatch> all;
    for (std::sregex_iterator it(text.begin(), text.end(), compiled_->re), end; it != end; ++it)
        all.push_back(from(*it));
    return all;
}
