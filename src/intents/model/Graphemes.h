#pragma once
// User-perceived characters: extended grapheme clusters (Unicode text segmentation), counted with
// ICU's character break rules. Invalid UTF-8 counts one character per replaced sequence.

#include <cstddef>
#include <string_view>

namespace orvil::intents {

std::size_t countGraphemes(std::string_view utf8);

// The same count, remembered for recent texts: the history is counted again at every question
// while it changes by one exchange.
std::size_t countGraphemesKeepingCounts(std::string_view utf8);

}  // namespace orvil::intents
