// Brand word marks: where the brand words stand in prose, in UTF-16 units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/text/wordmarks.api.h"

namespace vesk::kit::wordmarks {

// A case-insensitive pattern for an ASCII word: each letter becomes a class of
// its lower- and upper-case forms; everything else is copied as it stands.
std::string ci(std::string_view word);

// The pattern of the maker's word and its product words (group 1 the word, group 2 the product word).
std::string maker_pattern();

std::vector<WordmarkHit> find(std::string_view text);

}  // namespace vesk::kit::wordmarks

namespace vesk::kit {

std::vector<WordmarkHit> wordmark_hits(const std::string& text);

}  // namespace vesk::kit
